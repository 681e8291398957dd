// kltracker -start on the simulated ifm cameras of a scene file, in a
// throw-away appliance root and a network of the test's own: the calibrating
// daemon end to end, a second start, the stop, and a start refused for its
// camera family.
#include "config/kl_config.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "sensors/kl_sensor_cluster.h"
#include "sensors/kl_cam_view.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Two ifm cameras 3 m up; from the start the checkerboard moves between
// five places, a second at each.
std::string sceneText()
{
    const char* const places[] = {"[0, 0], \"yaw\": 5", "[-200, -300], \"yaw\": -10", "[200, 300], \"yaw\": 15",
                                  "[100, -350], \"yaw\": 0", "[-150, 350], \"yaw\": 8"};
    // A board lies 0.85 s of each second, then none: a grab whose cameras'
    // triggers straddle a move sees one place or none, never two.
    std::string boards;
    for (int second = 0; second < 600; ++second)
        boards += ",\n    {\"type\": \"checkerboard\", \"position\": " + std::string(places[second % 5]) +
                  ", \"appear\": " + std::to_string(second) + ", \"leave\": " + std::to_string(second) + ".85}";
    return R"({
  "seed": 11,
  "cameras": [
    {"name": "left", "family": "ifm", "address": "127.0.0.41", "mac": "00:02:01:40:7C:41", "firmware": "1.23.1522",
     "position": [-600, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 4}},
    {"name": "right", "family": "ifm", "address": "127.0.0.42", "mac": "00:02:01:40:7C:42", "firmware": "1.23.1522",
     "position": [600, 30, 2980], "lookingDown": {"yaw": 2, "tilt": -3}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3})" +
           boards + "\n  ]\n}\n";
}

class TrackerOnRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        root.write("/usr/protected/bin/fwcrc.sh", "#!/bin/sh\nexit 0\n");
        boost::filesystem::permissions(root.path("/usr/protected/bin/fwcrc.sh"), boost::filesystem::owner_all);
        root.write("/scene.json", sceneText());
        setenv("KL_SIM_SCENE", root.path("/scene.json").c_str(), 1);
        std::string error;
        ASSERT_TRUE(KL_LoadSimScene(root.path("/scene.json"), rig, error)) << error;
    }
    void TearDown() override { unsetenv("KL_SIM_SCENE"); }

    pt::ptree statusDoc() const
    {
        const std::string text = root.read("/dev/shm/karlon/KarlonStatus.xml");
        return text.empty() ? pt::ptree() : KL_ParseXmlText(text);
    }
    std::string state() const { return statusDoc().get<std::string>("KLStatus.<xmlattr>.Status", ""); }
    // Waits (for real, bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 6000; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Sends a request to the running daemon; the reply's error message ("" for none).
    pt::ptree request(const std::string& xml)
    {
        KL_TcpClient client(KL_TcpServer::kCommandPort);
        auto reply = client.sendRequest(xml);
        EXPECT_TRUE(reply) << xml;
        return reply ? KL_ParseXmlText(*reply) : pt::ptree();
    }
    std::string calibration(const std::string& step)
    {
        return request("<Calibration><" + step + "/></Calibration>")
            .get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "no reply");
    }

    // Stops a daemon that runs and gives what it logged, for a failure's message.
    static std::string stopped(std::future<KL_TrackerRun>& daemon)
    {
        KL_RunTracker({"-stop"});
        return daemon.wait_for(60s) == std::future_status::ready ? daemon.get().err : "(still running)";
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_SimRig rig;
};

}  // namespace

TEST_F(TrackerOnRig, CalibratingDaemonCalibratesSavesAndStops)
{
    KL_StoreRigConfiguration(rig, false);
    auto daemon = std::async(std::launch::async, [] { return KL_RunTracker({"-start", "calibrating"}); });
    ASSERT_TRUE(eventually([&] {
        return state() == "CONFIGURING" && root.exists("/dev/shm/karlon/Intensity_1.jpg") &&
               root.exists("/dev/shm/karlon/Intensity_2.jpg");
    })) << state();

    // A second start leaves the running daemon and its status document alone.
    const std::string before = root.read("/dev/shm/karlon/KarlonStatus.xml");
    KL_TrackerRun second = KL_RunTracker({"-start"});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("Another daemon is already running")) << second.err;
    EXPECT_EQ(std::string::npos, second.err.find("Verifying the firmware's signature")) << second.err;
    EXPECT_EQ(before, root.read("/dev/shm/karlon/KarlonStatus.xml"));
    EXPECT_EQ("CONFIGURING", request("<Status/>").get<std::string>("KLStatus.<xmlattr>.Status", ""));

    EXPECT_EQ("Calibration failed: no frames were collected: grab frames with the board lying whole in the cameras' "
              "views first",
              calibration("Calibrate"));
    // Some grabs fall between two places on the real clock: more frames
    // than the three per camera the calibration needs, so that a busy
    // machine still leaves enough with the board.
    int collected = 0;
    for (int attempt = 0; attempt < 30 && collected < 8; ++attempt) {
        if (calibration("GrabFrame").empty())
            ++collected;
        std::this_thread::sleep_for(1s);  // the board moves on in the scene
    }
    EXPECT_EQ(8, collected);
    EXPECT_EQ("", calibration("Calibrate"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/tmpConfig.xml"));
    EXPECT_EQ("", calibration("Save"));
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster cluster(stored);
    ASSERT_EQ(2, cluster.sensorCount);
    EXPECT_TRUE(cluster.views[0]->isCalibrated);
    EXPECT_TRUE(cluster.views[1]->isCalibrated);
    EXPECT_TRUE(KL_CertLogAgrees(root));

    KL_TrackerRun stop = KL_RunTracker({"-stop"});
    EXPECT_EQ(0, stop.status) << stop.err;
    ASSERT_EQ(std::future_status::ready, daemon.wait_for(60s));
    KL_TrackerRun run = daemon.get();
    EXPECT_EQ(0, run.status) << run.err;
    for (const char* line :
         {"Stopping the retriever daemon", "Stopping TCP server", "TCP server was stopped", "Goodbye"})
        EXPECT_NE(std::string::npos, run.err.find(line)) << line;
    EXPECT_EQ("STOPPED", state());
}

TEST_F(TrackerOnRig, AnUnknownCameraFamilyFailsTheStart)
{
    KL_StoreRigConfiguration(rig, true);
    KL_Config config(KL_Config::configPath(), true);
    for (const char* model : {"Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel",
                              "Configuration.CalibrationData.Sensors.<xmlattr>.HwModel"})
        config.m_config.put(model, "KINECT");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    KL_TrackerRun run = KL_RunTracker({"-start"});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos,
              run.err.find("The pallet dimensioner only supports IFM O3D3 or Sick Visionary sensor clusters."))
        << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("Starting the retriever daemon"));
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status", ""));
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code", ""));
    EXPECT_EQ("Failed to start the system", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message", ""));
}

TEST_F(TrackerOnRig, DimensioningDaemonStartsAndStops)
{
    KL_StoreRigConfiguration(rig, true);
    auto daemon = std::async(std::launch::async, [] { return KL_RunTracker({"-start"}); });
    ASSERT_TRUE(eventually([&] { return state() == "STARTED"; })) << state();
    // The start counts as started when its daemon still runs a second after
    // it reported (before STARTED); a stop within that second fails the start.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(0, KL_RunTracker({"-stop"}).status);
    ASSERT_EQ(std::future_status::ready, daemon.wait_for(60s));
    KL_TrackerRun run = daemon.get();
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Stopping the retriever daemon"));
    EXPECT_NE(std::string::npos, run.err.find("Goodbye"));
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status", ""));
    EXPECT_EQ("0", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code", ""));
}
