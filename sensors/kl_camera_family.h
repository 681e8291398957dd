#pragma once
// The camera families the appliance drives and the HwModel words the
// configuration names them by. The word is read once, where the cluster is
// made; the code compares the enum.
#include <string>

enum class KL_CameraFamily { unknown, sick, ifm };

// The family a HwModel word of the configuration names ("SICKVIZ",
// "IFM_O3D3"); unknown for any other word.
KL_CameraFamily KL_cameraFamily(const std::string& hwModel);
