#pragma once
// The camera families the appliance drives and the HwModel words the
// configuration names them by. The word is read once, where the cluster is
// made; the code compares the enum.
#include <string>

enum class KL_CameraFamily { unknown, sick, ifm };

// The family a HwModel word of the configuration names ("SICKVIZ",
// "IFM_O3D3"); unknown for any other word.
KL_CameraFamily KL_cameraFamily(const std::string& hwModel);

// The clusters write a camera's amplitude a into the frames' intensity plane
// as scale x ln(a + 12) - 185 (scale 70 for SICK, 75 for ifm), clamped to
// 0..255 for SICK; the amplitude back from such a value (SICK's 255 stands
// for 525 and above).
double KL_amplitudeLogScale(KL_CameraFamily family);
double KL_amplitudeOf(KL_CameraFamily family, double value);
