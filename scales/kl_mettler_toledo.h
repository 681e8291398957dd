#pragma once
// A Mettler Toledo scale on the simple weight-request protocol: request "W",
// no unit in the reply, so the unit is learned once from the status record
// (request "S\r").
#include "scales/kl_serial_scale.h"

#include <string>

class KL_MettlerToledo final : public KL_SerialScale {
public:
    KL_MettlerToledo(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_MettlerToledo() override;

    // Asks for the status record first while the unit is not known.
    bool parseScaleResponse(const std::string& reply) override;
    // Reads the unit from a 21-character status record; false when the
    // record is not of the supported protocol.
    bool parseStatus(const std::string& line);

private:
    weight_units m_scaleUnit = NO_UNIT;
    std::string m_unitText;
};
