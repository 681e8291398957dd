#pragma once
// The Corvale weight indicator: replies to "SF#1\r\n" and the set-up
// commands (tare, zero, unit, filter speed, calibration, save and exit).
#include "scales/kl_serial_scale.h"

#include <string>
#include <vector>

class KL_CorvaleIndicator final : public KL_SerialScale {
public:
    KL_CorvaleIndicator(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_CorvaleIndicator() override;

    bool parseScaleResponse(const std::string& reply) override;

protected:
    // Tare and zero work while polling; unit, filter and calibration stop the
    // polling first and leave it stopped until finalizeConfiguration.
    bool setTare() override;
    bool setZero() override;
    bool setDeviceUnit(const std::string& unit) override;
    bool setFilterSpeed(const std::string& speed) override;
    bool calibrateZero() override;
    bool calibrateSpan(const std::string& weight) override;
    bool finalizeConfiguration() override;

private:
    bool send(const std::string& bytes);
    // Sends one set-up command and watches the acknowledgements for the given
    // number of 100 ms cycles: the last "OK" or "??" decides.
    Outcome sendCmdAndAcknowledge(const std::string& command, int cycles);
    // Stops the polling, then sends the commands in order while each is
    // acknowledged "OK".
    bool configure(const std::vector<std::string>& commands);
};
