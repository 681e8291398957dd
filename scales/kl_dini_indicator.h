#pragma once
// The Dini weight indicator: replies to "READ\r\n", and the alibi record
// ("PID\r\n") that gives each recorded weighing its alibi number.
#include "scales/kl_serial_scale.h"

#include <string>

class KL_DiniIndicator final : public KL_SerialScale {
public:
    KL_DiniIndicator(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_DiniIndicator() override;

    bool parseScaleResponse(const std::string& reply) override;

protected:
    // Asks for the alibi record, refreshes the reading from it and returns
    // its alibi number; empty when there is none or the exchange failed.
    std::string RecordAlibi() override;
};
