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

double KL_amplitudeLogScale(KL_CameraFamily family)
{
    return family == KL_CameraFamily::ifm ? 75.0 : 70.0;
}

double KL_amplitudeOf(KL_CameraFamily family, double value)
{
    return std::exp((value + 185.0) / KL_amplitudeLogScale(family)) - 12.0;
}
