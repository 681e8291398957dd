#pragma once
// The camera families the appliance drives, and the one place that makes a
// family's sensor cluster: the daemon, discovery and the sensor commands all
// build theirs here.
#include "utilities/kl_clock.h"

#include <memory>
#include <string>

class KL_Config;
class KL_SensorCluster;

enum class KL_CameraFamily { unknown, sick, ifm };

// The family a HwModel word of the configuration names ("SICKVIZ",
// "IFM_O3D3"); unknown for any other word.
KL_CameraFamily KL_cameraFamily(const std::string& hwModel);
// The family of the configuration's sensor cluster.
KL_CameraFamily KL_configuredFamily(const KL_Config& config);

// A cluster of the family on the configuration; null for an unknown family.
std::unique_ptr<KL_SensorCluster> KL_makeSensorCluster(KL_CameraFamily family, KL_Config& config,
                                                       const KL_Clock& clock = KL_Clock::real());
