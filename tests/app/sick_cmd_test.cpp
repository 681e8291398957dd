// The commands of kltracker on a SICK configuration: the cluster the factory
// builds and what getconfig shows.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

const char* const kSickDocument =
    "<Configuration Version=\"2.1\"><ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\"><CalibrationParameters/>"
    "<SensorSharedProperties><ServicePassword>S3CRET_PW</ServicePassword></SensorSharedProperties>"
    "</SensorCluster></ProtectedParameters></Configuration>";

}  // namespace

TEST(SickCommands, TheFactoryBuildsTheSickClusterForSickvizOnly)
{
    struct Case {
        const char* model;
        bool sick;
    };
    const Case cases[] = {{"SICKVIZ", true}, {"sickviz", false}, {"IFM_O3D3", false}, {"", false}};
    for (const auto& c : cases) {
        KL_Config config;
        config.m_config.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", c.model);
        config.m_config.put_child("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters", {});
        OmvarPallet app;
        std::unique_ptr<KL_SensorCluster> cluster(app.newSensorCluster(config));
        ASSERT_TRUE(cluster);
        EXPECT_EQ(dynamic_cast<KL_SickCluster*>(cluster.get()) != nullptr, c.sick) << c.model;
    }
}

TEST(SickCommands, GetconfigLeavesTheServicePasswordOut)
{
    KL_TestRoot root;
    root.write("/var/protected/karlon/config.xml", kSickDocument);
    const KL_TrackerRun run = KL_RunTracker({"-getconfig"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("SICKVIZ"), std::string::npos);
    EXPECT_EQ(run.out.find("S3CRET_PW"), std::string::npos);
    EXPECT_EQ(run.out.find("ServicePassword"), std::string::npos);
}
