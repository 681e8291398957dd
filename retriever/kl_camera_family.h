#pragma once
// The one place that makes a camera family's sensor cluster: the daemon,
// discovery and the sensor commands all build theirs here.
#include "sensors/kl_camera_family.h"
#include "utilities/kl_clock.h"

#include <memory>

class KL_Config;
class KL_SensorCluster;

// The family of the configuration's sensor cluster.
KL_CameraFamily KL_configuredFamily(const KL_Config& config);

// A cluster of the family on the configuration; null for an unknown family.
std::unique_ptr<KL_SensorCluster> KL_makeSensorCluster(KL_CameraFamily family, KL_Config& config,
                                                       const KL_Clock& clock = KL_Clock::real());
