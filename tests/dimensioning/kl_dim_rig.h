#pragma once
// A measuring rig for the dimensioner tests and figures: the simulated
// cameras' frames in the rings of a sensor cluster built from the
// configuration, with a top-down reference view and the platform tables.
#include "config/kl_config.h"
#include "config/kl_dim_settings.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"

#include <memory>
#include <string>

// A camera of the family at (x, y, z) looking at the floor point (tx, ty),
// its image x as close to the floor's x as it goes.
KL_SimCamera KL_CameraLookingAt(KL_SimFamily family, double x, double y, double z, double tx, double ty);

// The usual mountings, 3.3 m above the floor, every camera turned towards
// the middle: 1 over a corner, 2 across a diagonal, 4 at the corners.
void KL_AddCameras(KL_SimRig& rig, int count, KL_SimFamily family = KL_SimFamily::Sick);

// Every camera's range noise: a constant sigma in mm (0: none, and no
// dropouts), or the family's own model when sigma is negative.
void KL_SetRangeNoise(KL_SimRig& rig, double sigma);

// The cameras' clocks of the example scenes, synchronised as the cluster
// does it: offsets of a few milliseconds, half a millisecond of jitter.
void KL_SetCameraClocks(KL_SimRig& rig);

// A forklift heading along the world's +x (its blades point that way), the
// middle of its carriage face on the line y = 0: standing at x when speed is
// 0, else driving at speed m/s and passing x at scene time KL_ForkliftTime.
constexpr double KL_ForkliftTime = 10.0;
KL_SimObject KL_ForkliftAlongX(const KL_SimForkliftSpec& spec, double x, double speed);

struct KL_DimRig {
    KL_SimRig rig;
    std::string hwModel = "SICKVIZ";
    int frames = 1;                       // ring slots filled by render()
    int refWidth = 512, refHeight = 424;  // the top-down reference view
    float refFocal = 400.f;
    float refLocation[3] = {0.f, 0.f, 3353.f};
    int workArea[4] = {0, 0, 3400, 2800};  // Cx, Cy, W, H in the reference camera's frame
    int zoneOfInterest[4] = {0, 0, 1800, 1400};
    std::string protectedXml;    // further elements of ProtectedParameters
    std::string clusterXml;      // further elements of its SensorCluster
    std::string unprotectedXml;  // further elements of UnprotectedParameters

    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_SensorCluster> cluster;

    // Configuration, cluster, rings of `frames` slots and the platform tables.
    bool build();
    // The dimensioners' settings of the configuration as it stands (built).
    KL_DimSettings settings() const { return KL_DimSettingsOf(*config, cluster->family == KL_CameraFamily::sick); }
    // Fills every ring with a frame set as the cluster grabs it: the first
    // camera's frames taken at or before scene time t, the newest in slot 0,
    // and each other camera's frames of the nearest stamps (microseconds).
    bool render(double sceneTime = 0.0);
};
