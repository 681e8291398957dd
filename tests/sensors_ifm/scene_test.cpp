/*
 * Loads a scene file into the simulated ifm cameras and drives a cluster against them, so the
 * scene, the camera and the frame grabbing are checked in one pass. The fixture puts its own clock
 * into the simulation first; a test then writes the scene, names it in KL_SIM_SCENE and calls
 * LoadScene, which goes by that variable. A second test feeds a broken scene and reads the
 * complaint from stderr.
 */
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"
#include "sensors/kl_cam_view.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/sensors_ifm/ifm_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// One ifm camera 2.5 m above the floor looking straight down on a box 400 mm
// high, and a SICK camera the ifm layer leaves alone.
const char* const kScene = R"({
  "seed": 3,
  "cameras": [
    {"name": "ifm1", "family": "ifm", "address": "127.0.0.21", "mac": "00:02:01:AA:BB:CC", "firmware": "1.23.1522",
     "position": [0, 0, 2500], "lookingDown": {"yaw": 0, "tilt": 0}},
    {"name": "sick1", "family": "sick", "address": "127.0.0.22", "position": [900, 0, 3000]}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "box", "size": [600, 600, 400], "reflectivity": 0.6}
  ]
})";

}  // namespace

class IfmScene : public ::testing::Test {
protected:
    void SetUp() override { ifm3d::sim::SetClock(&clock); }
    void TearDown() override
    {
        // The cluster goes first, while the cameras and the clock it works with still exist. The
        // simulation has to let go of the clock here, because the clock is a member of this
        // fixture and ends with it.
        cluster.reset();
        ifm3d::sim::ClearCameras();
        ifm3d::sim::SetClock(nullptr);
        unsetenv("KL_SIM_SCENE");
    }
    KL_TestRoot root;
    KL_SettlingClock clock;
    KL_LogCapture log;
    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_IfmO3D3Cluster> cluster;
};

TEST_F(IfmScene, TheSceneFilesIfmCamerasAnswerWithFramesOfTheScene)
{
    root.write("/scene.json", kScene);
    setenv("KL_SIM_SCENE", root.path("/scene.json").c_str(), 1);
    ifm3d::sim::LoadScene();
    ASSERT_TRUE(ifm3d::sim::FindCamera("127.0.0.21"));
    EXPECT_FALSE(ifm3d::sim::FindCamera("127.0.0.22"));

    config = KL_IfmConfig({{"127.0.0.21", "O3D303-AA-BB-CC"}}, "<RequiredFwVersion>1.23.1522</RequiredFwVersion>");
    cluster.reset(new KL_IfmO3D3Cluster(*config, clock));
    ASSERT_TRUE(cluster->connect());
    EXPECT_EQ(log.count("MAC Address"), 0);
    ASSERT_TRUE(cluster->grabDataFrame(0, 0));
    EXPECT_EQ(log.count("Failed to receive"), 0);

    const int32_t* frame = cluster->views[0]->frameBuffer->frames[0];
    // A frame holds its planes one after another, each 352 wide and 264 high. Pixel (132, 176) of
    // plane 2 is at 2 * 92928 + 132 * 352 + 176 = 232496, the middle of the picture, where 2500 -
    // 400 = 2100 mm is expected.
    const size_t n = 352 * 264;
    auto z = [&](int row, int col) { return frame[2 * n + static_cast<size_t>(row) * 352 + col]; };
    EXPECT_NEAR(z(132, 176), 2100, 30);  // the box top
    EXPECT_NEAR(z(10, 10), 2500, 200);   // the floor near a corner, seen obliquely
    EXPECT_GT(frame[3 * n + 132 * 352 + 176], 0);
    EXPECT_EQ(cluster->obstructionBits, 0);

    // The camera warms up from 25 degrees (tenths of a degree, as delivered).
    const auto temps = cluster->getSensorTemperaturesTree(false);
    const int illumination = temps.get<int>("Sensor.IlluminationTemp");
    EXPECT_GE(illumination, 250);
    EXPECT_LT(illumination, 500);
}

TEST_F(IfmScene, ABrokenSceneFileGivesNoCameraAndSaysWhy)
{
    root.write("/scene.json", "{\"cameras\": [{\"family\": \"ifm\"}]}");
    setenv("KL_SIM_SCENE", root.path("/scene.json").c_str(), 1);
    ::testing::internal::CaptureStderr();
    ifm3d::sim::LoadScene();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KL_SIM_SCENE"), std::string::npos) << err;
    EXPECT_NE(err.find("position"), std::string::npos) << err;
}
