#pragma once
// The camera families the appliance drives and the HwModel words the
// configuration names them by. The word is read once, where the cluster is
// made; the code compares the enum.
#include <string>

enum class KL_CameraFamily { unknown, sick, ifm };

// The family a HwModel word of the configuration names ("SICKVIZ",
// "IFM_O3D3"); unknown for any other word.
KL_CameraFamily KL_cameraFamily(const std::string& hwModel);

// The value the clusters write for a camera's amplitude a into the frames'
// intensity plane, before rounding down (and, for SICK, clamping to 0..255):
// scale x ln(a + 12) - 185, scale 70 for SICK and 75 for ifm. And the
// amplitude back from such a value (SICK's 255 stands for 525 and above).
double KL_intensityOf(KL_CameraFamily family, double amplitude);
double KL_amplitudeOf(KL_CameraFamily family, double value);
