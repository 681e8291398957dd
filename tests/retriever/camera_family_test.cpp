// The one place that makes a camera family's cluster from the configuration's word.
#include "config/kl_config.h"
#include "retriever/kl_camera_family.h"
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"
#include "sensors/kl_sensor_cluster.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

TEST(CameraFamily, EachWordMakesItsFamilysClusterAndNoOther)
{
    KL_TestRoot root;
    KL_Config config(KL_Config::configPath(), true);
    struct Row {
        const char* hwModel;
        KL_CameraFamily family;
    };
    const Row rows[] = {
        {"SICKVIZ", KL_CameraFamily::sick},       {"IFM_O3D3", KL_CameraFamily::ifm},
        {"INTEL_D415", KL_CameraFamily::unknown}, {"sickviz", KL_CameraFamily::unknown},
        {"", KL_CameraFamily::unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hwModel);
        config.m_config.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", row.hwModel);
        ASSERT_EQ(row.family, KL_configuredFamily(config));
        const std::unique_ptr<KL_SensorCluster> cluster = KL_makeSensorCluster(row.family, config);
        EXPECT_EQ(row.family == KL_CameraFamily::sick, dynamic_cast<KL_SickCluster*>(cluster.get()) != nullptr);
        EXPECT_EQ(row.family == KL_CameraFamily::ifm, dynamic_cast<KL_IfmO3D3Cluster*>(cluster.get()) != nullptr);
        EXPECT_EQ(row.family == KL_CameraFamily::unknown, cluster == nullptr);
    }
}
