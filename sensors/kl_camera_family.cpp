/*
 * Maps HwModel words to camera families by an exact, case-sensitive table lookup, and converts
 * amplitudes to logarithmic intensity values and back; both directions take their factor from
 * logScale(), which keeps them inverse to each other.
 */
#include "sensors/kl_camera_family.h"

#include <cmath>

namespace {

struct FamilyWord {
    const char* hwModel;
    KL_CameraFamily family;
};

const FamilyWord kFamilyWords[] = {
    {"SICKVIZ", KL_CameraFamily::sick},
    {"IFM_O3D3", KL_CameraFamily::ifm},
};

}  // namespace

KL_CameraFamily KL_cameraFamily(const std::string& hwModel)
{
    for (const FamilyWord& row : kFamilyWords)
        if (hwModel == row.hwModel)
            return row.family;
    return KL_CameraFamily::unknown;
}

namespace {

// An unknown family gets the factor 70 as well.
double logScale(KL_CameraFamily family)
{
    return family == KL_CameraFamily::ifm ? 75.0 : 70.0;
}

}  // namespace

// The amplitude must lie above -12; amplitude 0 at scale 70 gives about -11.1.
double KL_intensityOf(KL_CameraFamily family, double amplitude)
{
    return logScale(family) * std::log(amplitude + 12.0) - 185.0;
}

double KL_amplitudeOf(KL_CameraFamily family, double value)
{
    return std::exp((value + 185.0) / logScale(family)) - 12.0;
}
