/*
 * Picks the camera family from the configuration and builds its sensor cluster through a table of
 * factory functions.
 */
#include "retriever/kl_camera_family.h"

#include "config/kl_config.h"
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"
#include "sensors/kl_sensor_cluster.h"
#include "sensors/sick/kl_sick_cluster.h"

namespace {

// Gives every cluster type the same signature, so that a plain function pointer fits in the table.
template <class Cluster>
std::unique_ptr<KL_SensorCluster> make(KL_Config& config, const KL_Clock& clock)
{
    return std::make_unique<Cluster>(config, clock);
}

struct FamilyRow {
    KL_CameraFamily family;
    std::unique_ptr<KL_SensorCluster> (*makeCluster)(KL_Config&, const KL_Clock&);
};

// A family without a row here gets a null cluster.
const FamilyRow kFamilies[] = {
    {KL_CameraFamily::sick, make<KL_SickCluster>},
    {KL_CameraFamily::ifm, make<KL_IfmO3D3Cluster>},
};

}  // namespace

KL_CameraFamily KL_configuredFamily(const KL_Config& config)
{
    // A missing HwModel reaches KL_cameraFamily as empty text instead of throwing.
    return KL_cameraFamily(
        config.m_config.get<std::string>("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", ""));
}

std::unique_ptr<KL_SensorCluster> KL_makeSensorCluster(KL_CameraFamily family, KL_Config& config, const KL_Clock& clock)
{
    for (const FamilyRow& row : kFamilies)
        if (family == row.family)
            return row.makeCluster(config, clock);
    return nullptr;
}
