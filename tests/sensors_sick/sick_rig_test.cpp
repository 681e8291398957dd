// The SICK cluster on cameras of the simulated rig: the frames it loads are
// the rig's own picture of the scene, time synchronisation aligns cameras
// whose free-running phases differ, and a camera that ignores it stays out
// of step.
#include "platform/visionary/kl_visionary_rig_source.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "sensors/kl_cam_view.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/sensors_sick/sick_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Two small cameras with distorted lenses over a box on the floor; the
// second one's free-running phase is 11 ms behind the first's.
std::string sceneText(const std::string& noise = "")
{
    const std::string camera =
        R"("family": "sick", "image": [64, 53], "focal": 46, "lens": {"k1": -0.08, "k2": 0.01, "f2rc": 1.5},
           "lookingDown": {"yaw": 0, "tilt": 5})" +
        noise;
    return R"({"seed": 3, "cameras": [
        {"name": "a", "address": "127.0.0.11", "serial": "11", "mac": "00:06:77:00:00:0b", "position": [-300, 0, 2500],
         "clock": {"offsetMs": 2, "phaseMs": 0}, )" +
           camera + R"(},
        {"name": "b", "address": "127.0.0.12", "serial": "12", "mac": "00:06:77:00:00:0c", "position": [300, 0, 2500],
         "clock": {"offsetMs": -1, "phaseMs": 11}, )" +
           camera + R"(}],
      "objects": [{"type": "floor"}, {"type": "box", "size": [800, 600, 400], "position": [0, 0], "yaw": 20}]})";
}

class SickRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(sceneText(R"(, "noise": {"floor": 0, "perMetre": 0, "shot": 0, "amplitude": 0})"),
                                     rig, error))
            << error;
        config = KL_SickConfig({{"127.0.0.11", "11", 64, 53}, {"127.0.0.12", "12", 64, 53}});
    }
    void TearDown() override { KL_VisionarySimHost::instance().clear(); }

    // The frame of camera cam of a rig whose stamp is stampMs.
    static int64_t frameOf(const KL_SimRig& r, int cam, uint64_t stampMs)
    {
        int64_t n = static_cast<int64_t>((stampMs - r.epochMs) * r.cameras[cam].frameRate / 1000.0);
        for (int64_t k = n - 2; k <= n + 2; ++k)
            if (r.frameTime(cam, k).stampMs == stampMs)
                return k;
        return -1;
    }

    KL_SimRig rig;
    std::unique_ptr<KL_Config> config;
    KL_FrameGatedClock clock;
};

}  // namespace

TEST_F(SickRig, LoadedFramesAreTheRigsPictureOfTheScene)
{
    ASSERT_EQ(KL_VisionarySimHost::instance().addRigCameras(std::make_shared<KL_SimRig>(rig)), 2);
    KL_SickCluster cluster(*config, clock);
    clock.watch(cluster);
    ASSERT_TRUE(cluster.connect());
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    ASSERT_EQ(cluster.syncFailures, 0) << "the grab found a synchronised frame set";
    const size_t n = 64 * 53;
    std::vector<int32_t> expected(5 * n);
    for (int cam = 0; cam < 2; ++cam) {
        // The camera took its frames on the synchronised schedule.
        KL_SimRig synced = rig;
        synced.cameras[cam].frameRate = 30;
        synced.cameras[cam].phaseMs = 0;
        const KL_FrameBuffer* ring = cluster.views[cam]->frameBuffer;
        const int64_t frame = frameOf(synced, cam, ring->timeStamps[0] / 1000);
        ASSERT_GE(frame, 0) << "camera " << cam;
        // The rig's picture of that frame as the cluster should load it:
        // the library's point cloud inverts the rig's lens and range model.
        ASSERT_TRUE(synced.renderXyzif(cam, frame, expected.data()));
        int seen = 0;
        for (size_t i = 0; i < n; ++i) {
            for (int plane = 0; plane < 3; ++plane)
                ASSERT_NEAR(ring->frames[0][plane * n + i], expected[plane * n + i], 1) << "pixel " << i;
            ASSERT_EQ(ring->frames[0][3 * n + i], expected[3 * n + i]) << "amplitude of pixel " << i;
            ASSERT_EQ(ring->frames[0][4 * n + i], expected[4 * n + i]) << "flags of pixel " << i;
            seen += ring->frames[0][2 * n + i] > 0;
        }
        EXPECT_GT(seen, static_cast<int>(n * 9 / 10)) << "the floor and the box have distances";
        const KL_SimCamera& c = rig.cameras[cam];
        EXPECT_NEAR(cluster.views[cam]->focLength, 46.f, 1e-3);
        EXPECT_NEAR(cluster.views[cam]->cx, static_cast<float>(c.cx), 1e-3);
    }
    // Time synchronisation took both on the same moments despite their phases.
    EXPECT_LE(std::llabs(static_cast<long long>(cluster.views[0]->frameBuffer->timeStamps[0]) -
                         static_cast<long long>(cluster.views[1]->frameBuffer->timeStamps[0])),
              1000);
    EXPECT_EQ(cluster.obstructionBits, 0);
}

TEST_F(SickRig, ACameraThatIgnoresTimeSynchronisationNeverMatches)
{
    auto shared = std::make_shared<KL_SimRig>(rig);
    KL_VisionarySimHost& host = KL_VisionarySimHost::instance();
    ASSERT_TRUE(host.add(KL_RigCameraSettings(rig.cameras[0]), std::make_shared<KL_RigVisionarySource>(*shared, 0)));
    KL_VisionarySimSettings faulty = KL_RigCameraSettings(rig.cameras[1]);
    faulty.followsTimeSync = false;  // keeps its phase 11 ms behind
    ASSERT_TRUE(host.add(faulty, std::make_shared<KL_RigVisionarySource>(*shared, 1)));
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    EXPECT_FALSE(cluster.connect());
    EXPECT_EQ(log.count("The sensors are not synchronized properly :-("), 1);
}
