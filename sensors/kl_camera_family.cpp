#include "sensors/kl_camera_family.h"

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
