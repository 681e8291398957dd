// The calibrating daemon on simulated SICK cameras whose lenses are
// distorted as real ones (k1 0.07 and 0.08): the calibration commands as the
// operator sends them, with the shipped preset, and the depth biases fitted
// to the floor. The cameras run at 2 frames a second, which the calibration
// does not need more of.
#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "retriever/kl_pallet_retriever.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"
#include "tests/sensors/kl_calib_rig.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Two cameras 3.3 m up facing each other across the zone; the board lies
// at five places both see, from 10 s on, nine seconds each (ten apart). The
// test skips from place to place, so long stays cost no wall time and give a
// grab that comes late on a busy machine time to see the board.
const char* const kRig = R"({
  "seed": 4,
  "cameras": [
    {"name": "cam1", "family": "sick", "address": "127.0.0.11", "serial": "23010011", "mac": "00:06:77:10:00:11",
     "position": [-650, 0, 3300], "lookingDown": {"yaw": 0, "tilt": 6}, "lens": {"k1": 0.08, "k2": 0.01},
     "frameRate": 2},
    {"name": "cam2", "family": "sick", "address": "127.0.0.12", "serial": "23010012", "mac": "00:06:77:10:00:12",
     "position": [650, 30, 3280], "lookingDown": {"yaw": 180, "tilt": 5}, "lens": {"k1": 0.07, "k2": 0.012},
     "frameRate": 2, "clock": {"phaseMs": 40}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "checkerboard", "position": [0, 0], "yaw": 5, "appear": 10, "leave": 19},
    {"type": "checkerboard", "position": [-350, -350], "yaw": -10, "appear": 20, "leave": 29},
    {"type": "checkerboard", "position": [350, 350], "yaw": 20, "appear": 30, "leave": 39},
    {"type": "checkerboard", "position": [-300, 400], "yaw": -25, "appear": 40, "leave": 49},
    {"type": "checkerboard", "position": [350, -400], "yaw": 35, "appear": 50, "leave": 59}
  ]
})";
const double kFirstPlace = 10.0, kPlaceSeconds = 10.0;
const int kPlaces = 5;

class SickCalibration : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }
    void TearDown() override
    {
        if (retriever) {
            retriever->stopDaemon(0, "");
            retriever.reset();
        }
        KL_VisionarySimHost::instance().clear();
    }

    // The rig with the ranges of camera `biased` (if any) biasMm too long,
    // stored as discovery stores its cameras (no pose), at 2 frames a second;
    // the calibrating daemon started on it.
    void start(int biased = -1, double biasMm = 0)
    {
        nlohmann::json scene = nlohmann::json::parse(kRig);
        if (biased >= 0)
            scene["cameras"][biased]["depthBias"] = biasMm;
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(scene.dump(), *rig, error)) << error;
        ASSERT_EQ(2, KL_VisionarySimHost::instance().addRigCameras(rig, KL_Clock::real()));
        KL_StoreRigConfiguration(*rig, false);
        KL_Config config(KL_Config::configPath(), true);
        for (auto& sensor : config.m_config.get_child("Configuration.CalibrationData.Sensors"))
            if (sensor.first == "Sensor") {
                pt::ptree view;
                view.put("DataType", "XYZIF");
                view.put("ImageSize", "512 424");
                view.put("ImageCenter", "256 212");
                view.put("FocLength", "367");
                sensor.second.put_child("CamView", view);
            }
        config.m_config.put("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.FrameRate", "2");
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, KL_Clock::real()));
        ASSERT_TRUE(retriever->startDaemon(1));
        ASSERT_TRUE(eventually([&] { return retriever->currentState() == KL_DaemonState::configuring; }));
    }

    static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Moves the scene on to t s and waits until every camera has sent its
    // frames of the second after t. A camera rendering when the scene moved
    // sends that older frame late, and meanwhile the scene runs on unheld:
    // a grab that comes before the camera catches up finds no frame set of
    // the new moment.
    void showSceneAt(double t)
    {
        KL_VisionarySimHost& host = KL_VisionarySimHost::instance();
        host.find(rig->cameras.at(0).address)->skipSceneTo(t);
        for (const KL_SimCamera& c : rig->cameras) {
            const auto camera = host.find(c.address);
            ASSERT_TRUE(camera);
            ASSERT_TRUE(eventually([&] { return camera->lastFrameSent() >= t + 1.0; })) << c.address;
        }
    }
    std::string calibration(int command)
    {
        KL_ThreadError::clearError();
        retriever->triggerCalibration(command);
        return KL_ThreadError::errorMessage();
    }
    // One frame per board place, then the calibration; its outcome.
    std::string calibrateOnTheBoards()
    {
        EXPECT_EQ("", calibration(0));
        for (int place = 0; place < kPlaces; ++place) {
            showSceneAt(kFirstPlace + place * kPlaceSeconds + 0.2);
            EXPECT_EQ("", calibration(1)) << "place " << place;
        }
        return calibration(2);
    }
    std::string statusError() const
    {
        return KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml"))
            .get<std::string>("KLStatus.Error.<xmlattr>.Message", "");
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
    std::unique_ptr<KL_PalletRetriever> retriever;
};

}  // namespace

// The user's route with the shipped preset: every camera within 5 mm and
// 0.15 degrees of where it hangs, each depth bias the camera's own (camera 2
// measures 6 mm long); the floor, checked afterwards on frames loaded with
// those biases, at z = 0 and not at the board's top.
TEST_F(SickCalibration, DistortedLensesCalibrateAndTheBiasesFitTheFloor)
{
    start(1, 6.0);
    ASSERT_EQ("", calibrateOnTheBoards());
    EXPECT_EQ("The system needs to be calibrated", statusError()) << "no refusal to show";
    KL_SensorCluster& cluster = *retriever->m_sensorCluster;
    const std::vector<KL_RigPose> truth = KL_CalibrationFrameTruth(rig->cameras, cluster.trackerIndex());
    for (size_t v = 0; v < truth.size(); ++v) {
        SCOPED_TRACE("camera " + std::to_string(v + 1));
        const KL_CamView& view = *cluster.views[v];
        EXPECT_TRUE(view.isCalibrated);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(truth[v].t[k], view.location[k], 5.0) << "axis " << k;
        EXPECT_LT(KL_RotationAngleDeg(view.orientation, truth[v].R), 0.15);
        EXPECT_NEAR(v == 1 ? 6.0 : 0.0, view.depthBias, 1.5);
    }
    EXPECT_EQ("", calibration(3));
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster saved(stored);
    ASSERT_EQ(2, saved.sensorCount);
    for (size_t v = 0; v < truth.size(); ++v) {
        EXPECT_TRUE(saved.views[v]->isCalibrated) << v;
        EXPECT_EQ(cluster.views[v]->depthBias, saved.views[v]->depthBias) << v;
    }

    // Frames of the bare floor loaded with the new biases: the check of the
    // calibration finds the floor where the poses put it.
    showSceneAt(kFirstPlace + kPlaces * kPlaceSeconds + 1.0);
    const uint64_t after = cluster.views[0]->frameBuffer->timeStamps[0];
    ASSERT_TRUE(eventually([&] { return cluster.views[0]->frameBuffer->timeStamps[0] > after + 1000000; }));
    retriever->stopDaemon(0, "");
    float mean = 99.f, spread = 99.f;
    EXPECT_TRUE(cluster.monitorCalibration(stored, false, 0, &mean, &spread, true));
    EXPECT_LT(std::fabs(mean), 1.5f) << "the floor, worst camera";
}
