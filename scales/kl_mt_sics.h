#pragma once
// A Mettler Toledo scale on the MT-SICS command set: "SI\r\n" asks for the
// weight at once, stable or not; the weight may come split into a main and
// a sub unit (pounds and ounces, kilograms and grams).
#include "scales/kl_serial_scale.h"

#include <string>

class KL_MT_SICS final : public KL_SerialScale {
public:
    KL_MT_SICS(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_MT_SICS() override;

    bool parseScaleResponse(const std::string& reply) override;

private:
    // The reading of a reply that matched, under the scale's lock; true when
    // it carries a weight that was taken.
    bool takeReading(const boost::smatch& match);
};
