// An ifm rig taken the way a user takes it, with the real program in a
// throw-away appliance root and a network of the test's own: the cameras
// found on the network (slist, then the first start), calibrated on the
// checkerboard through the calibrating daemon, a parcel measured by the
// dimensioning daemon; and a camera that refuses the configured password.
#include "config/kl_config.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"
#include "tests/sensors_ifm/ifm_responder.h"
#include "utilities/kl_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

std::string scene(const std::string& name)
{
    return KL_SourceDir() + "/sim/scenes/" + name;
}

// The sensors of an slist reply as "Id:IpHostname:SerialNo:Found".
std::vector<std::string> listed(const std::string& reply)
{
    std::vector<std::string> sensors;
    const pt::ptree doc = KL_ParseXmlText(reply);
    const pt::ptree list = doc.get_child("SensorList", pt::ptree());
    for (const auto& child : list)
        if (child.first == "Sensor")
            sensors.push_back(child.second.get<std::string>("Id", "") + ":" +
                              child.second.get<std::string>("DeviceConfig.IpHostname", "") + ":" +
                              child.second.get<std::string>("DeviceConfig.SerialNo", "") + ":" +
                              child.second.get<std::string>("Found", ""));
    return sensors;
}

std::vector<std::string> rigCameras(const std::string& id)
{
    std::vector<std::string> out;
    for (int i = 1; i <= 4; ++i)
        out.push_back((id.empty() ? std::to_string(i) : id) + ":127.0.0.2" + std::to_string(i) + ":O3D303-40-7C-2" +
                      std::to_string(i) + ":true");
    return out;
}

class IfmRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        root.write("/usr/protected/bin/fwcrc.sh", "#!/bin/sh\nexit 0\n");
        boost::filesystem::permissions(root.path("/usr/protected/bin/fwcrc.sh"), boost::filesystem::owner_all);
    }
    void TearDown() override
    {
        if (daemon && !daemon->ended()) {
            KL_RunTracker({"-stop"});
            daemon->wait();
        }
        unsetenv("KL_SIM_SCENE");
    }

    // The model's preset as the appliance's configuration (the ifm family,
    // auto-discovery on, no camera yet) with one change: no RFID reader to
    // look for.
    void configureAppliance()
    {
        std::string preset = root.read("/var/karlon/configuration_presets/KLPD-100_default_config.xml");
        const std::pair<std::string, std::string> changes[] = {
            {"<ReaderType>AUTO</ReaderType>", "<ReaderType>NONE</ReaderType>"},
        };
        for (const auto& change : changes) {
            ASSERT_NE(preset.find(change.first), std::string::npos) << change.first;
            preset.replace(preset.find(change.first), change.first.size(), change.second);
        }
        root.write("/data/karlon/appliance.xml", preset);
        const KL_TrackerRun run = KL_RunTracker({"-setconfig", root.path("/data/karlon/appliance.xml")});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // The daemon runs for as long as the route takes.
    void startDaemon(const std::string& sceneFile, const std::string& mode)
    {
        setenv("KL_SIM_SCENE", sceneFile.c_str(), 1);
        daemon.reset(new KL_Child(KL_BuildProgram("app/kltracker"), {"-start", mode}));
    }
    // Stops the daemon; what it logged.
    std::string stopDaemon()
    {
        const KL_TrackerRun stop = KL_RunTracker({"-stop"});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_TRUE(daemon->wait());
        EXPECT_EQ(daemon->exitStatus(), 0);
        return daemon->err();
    }

    pt::ptree statusDoc() const
    {
        const std::string text = root.read("/dev/shm/karlon/KarlonStatus.xml");
        return text.empty() ? pt::ptree() : KL_ParseXmlText(text);
    }
    std::string state() const { return statusDoc().get<std::string>("KLStatus.<xmlattr>.Status", ""); }
    // Waits (for real, bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 12000; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static pt::ptree request(const std::string& xml)
    {
        KL_TcpClient client(KL_TcpServer::kCommandPort);
        auto reply = client.sendRequest(xml);
        EXPECT_TRUE(reply) << xml;
        return reply ? KL_ParseXmlText(*reply) : pt::ptree();
    }
    static std::string calibration(const std::string& step)
    {
        return request("<Calibration><" + step + "/></Calibration>")
            .get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "no reply");
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::unique_ptr<KL_Child> daemon;
};

}  // namespace

TEST_F(IfmRoute, DiscoverCalibrateAndMeasureAParcel)
{
    ASSERT_NO_FATAL_FAILURE(configureAppliance());
    setenv("KL_SIM_SCENE", scene("ifm_calibration.json").c_str(), 1);

    // The cameras on the network, each once, with the serial number it announces.
    KL_TrackerRun run = KL_RunTracker({"-slist"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listed(run.out), rigCameras("0")) << run.out;
    EXPECT_NE(run.err.find("Found 4 device(s)"), std::string::npos) << run.err;

    // The first start finds them, stores them and calibrates.
    startDaemon(scene("ifm_calibration.json"), "calibrating");
    ASSERT_TRUE(eventually([&] { return state() == "CONFIGURING"; })) << state();
    {
        KL_Config stored(KL_Config::configPath(), true);
        KL_SensorCluster cluster(stored);
        ASSERT_EQ(cluster.sensorCount, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(cluster.views[i]->isCalibrated);
    }
    // Listed again while the daemon has them: still once each, now configured.
    run = KL_RunTracker({"-slist"});
    EXPECT_EQ(listed(run.out), rigCameras("")) << run.out;

    // The board lies at a new place every 5 s, for 4 s: one frame per place.
    ASSERT_EQ(calibration("Start"), "");
    int frames = 0;
    for (int attempt = 0; attempt < 60 && frames < 8; ++attempt) {
        const std::string message = calibration("GrabFrame");
        if (message.empty()) {
            ++frames;
            std::this_thread::sleep_for(5s);
        } else {
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_EQ(frames, 8);
    ASSERT_EQ(calibration("Calibrate"), "");
    ASSERT_EQ(calibration("Save"), "");
    std::string log = stopDaemon();
    EXPECT_NE(log.find("Found 4 device(s)"), std::string::npos);
    EXPECT_NE(log.find("Adding 4 sensor(s)"), std::string::npos);
    {
        KL_Config stored(KL_Config::configPath(), true);
        KL_SensorCluster cluster(stored);
        ASSERT_EQ(cluster.sensorCount, 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(cluster.views[i]->isCalibrated) << i;
            EXPECT_EQ(cluster.deviceConfigs[i].get<std::string>("SerialNo", ""),
                      "O3D303-40-7C-2" + std::to_string(i + 1));
        }
    }

    // The parcel is set down 25 s after the cameras came up. Its sides lie
    // near the middle between two values the display shows (0.5 in apart),
    // so what is shown is within one division when the measurement is.
    startDaemon(scene("ifm_parcel.json"), "dimensioning");
    ASSERT_TRUE(eventually([&] { return state() == "READY"; })) << state();
    ASSERT_TRUE(eventually([&] {
        return request("<Status/>").get<std::string>("KLStatus.<xmlattr>.ExtendedStatus", "").find("ItemDetected") !=
               std::string::npos;
    }));
    const pt::ptree reply = request("<Capture><Name>default</Name><Wait/></Capture>");
    EXPECT_EQ(reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", ""), "0");
    run = KL_RunTracker({"-result"});
    ASSERT_EQ(run.status, 0) << run.err;
    root.write("/data/karlon/result.xml", run.out);
    std::string truth;
    const int status = KL_Run(
        {KL_BuildProgram("sim/klsimtruth"), scene("ifm_parcel.json"), root.path("/data/karlon/result.xml")}, &truth);
    std::cout << truth;
    RecordProperty("parcel", truth);
    EXPECT_EQ(status, 0) << "not within one division:\n" << truth;
    log = stopDaemon();
    EXPECT_EQ(log.find("Failed to configure"), std::string::npos);
}

namespace {

// Two ifm cameras of the scene, stored calibrated, with a password they do
// not know.
const char* const kPair = R"({
  "seed": 3,
  "cameras": [
    {"name": "left", "family": "ifm", "address": "127.0.0.41", "mac": "00:02:01:40:7C:41", "firmware": "1.23.1522",
     "position": [-600, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 4}},
    {"name": "right", "family": "ifm", "address": "127.0.0.42", "mac": "00:02:01:40:7C:42", "firmware": "1.23.1522",
     "position": [600, 30, 2980], "lookingDown": {"yaw": 2, "tilt": -3}}
  ],
  "objects": [{"type": "floor", "reflectivity": 0.3}]
})";

}  // namespace

TEST_F(IfmRoute, ACameraThatRefusesThePasswordIsNotUsed)
{
    KL_SimRig rig;
    std::string error;
    ASSERT_TRUE(KL_ParseSimScene(kPair, rig, error)) << error;
    KL_StoreRigConfiguration(rig, false);
    {
        KL_Config config(KL_Config::configPath(), true);
        config.m_config.put("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.Password",
                            "wrong-pw");
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    }
    const std::string stored = root.read("/var/protected/karlon/config.xml");
    root.write("/scene.json", kPair);
    setenv("KL_SIM_SCENE", root.path("/scene.json").c_str(), 1);

    KL_TrackerRun run = KL_RunTracker({"-ct_sensors"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "<hr><h3>Connecting to the sensors defined in the configuration...</h3><pre>\n</pre>");
    EXPECT_NE(run.err.find("Failed to configure O3D3 #0: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the camera refused the password"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Successfully connected"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("wrong-pw"), std::string::npos) << run.err;
    EXPECT_FALSE(root.exists("/dev/shm/karlon/test_int_0.jpg"));

    // The calibrating daemon gets no camera to calibrate: it stops at once
    // and the stored cameras stay as they were, none calibrated.
    run = KL_RunTracker({"-start", "calibrating"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("wrong-pw"), std::string::npos) << run.err;
    const pt::ptree doc = statusDoc();
    EXPECT_EQ(doc.get<std::string>("KLStatus.<xmlattr>.Status", ""), "STOPPED");
    EXPECT_EQ(root.read("/var/protected/karlon/config.xml"), stored);
    KL_Config config(KL_Config::configPath(), true);
    KL_SensorCluster cluster(config);
    ASSERT_EQ(cluster.sensorCount, 2);
    EXPECT_FALSE(cluster.views[0]->isCalibrated);
    EXPECT_FALSE(cluster.views[1]->isCalibrated);
}

namespace {

// The same appliance with something hostile on the dock's network.
class IfmHostileNetwork : public IfmRoute {};

// Printable ASCII in lines.
bool printable(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

// A peer floods the discovery port with replies of ever new cameras (markup
// and control bytes in their serial numbers) and echoes every request: the
// listing is well-formed XML with the real cameras and one record for the
// peer, and what was dropped is one line.
TEST_F(IfmHostileNetwork, SlistUnderAFloodListsTheRealCameras)
{
    ASSERT_NO_FATAL_FAILURE(configureAppliance());
    setenv("KL_SIM_SCENE", scene("ifm_calibration.json").c_str(), 1);
    IfmFlood flood("127.0.0.66");
    ASSERT_TRUE(eventually([&] { return flood.sent() > 1000; }));

    const KL_TrackerRun run = KL_RunTracker({"-slist"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> sensors = listed(run.out);  // throws on XML that is not well-formed
    ASSERT_EQ(sensors.size(), 5u) << run.out;
    const auto peer = std::find_if(sensors.begin(), sensors.end(),
                                   [](const std::string& s) { return s.find(":127.0.0.66:") != std::string::npos; });
    ASSERT_NE(peer, sensors.end()) << run.out;
    const std::string fake = *peer;
    sensors.erase(peer);
    EXPECT_EQ(sensors, rigCameras("0"));
    EXPECT_EQ(fake.compare(0, 16, "0:127.0.0.66:FAK"), 0) << fake;
    EXPECT_TRUE(printable(run.out)) << run.out;
    EXPECT_EQ(run.err.find("unknown response"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("discovery: ignored"), std::string::npos) << run.err;
    EXPECT_LT(std::count(run.err.begin(), run.err.end(), '\n'), 20) << run.err;
}

// A peer that answers the search but is no camera: the first start stores
// the real cameras only, names the peer, and its daemon runs.
TEST_F(IfmHostileNetwork, TheFirstStartStoresOnlyTheRealCameras)
{
    ASSERT_NO_FATAL_FAILURE(configureAppliance());
    IfmResponderCamera peer("127.0.0.66");
    peer.mac = "00:02:01:00:00:66";
    peer.serial = "O3D303-00-00-66";
    IfmResponder impostor({peer});

    startDaemon(scene("ifm_calibration.json"), "calibrating");
    ASSERT_TRUE(eventually([&] { return state() == "CONFIGURING" || daemon->ended(); })) << state();
    EXPECT_EQ(state(), "CONFIGURING") << daemon->err();
    EXPECT_GE(impostor.requests(), 1);
    {
        KL_Config stored(KL_Config::configPath(), true);
        KL_SensorCluster cluster(stored);
        ASSERT_EQ(cluster.sensorCount, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(cluster.deviceConfigs[i].get<std::string>("IpHostname", ""), "127.0.0.2" + std::to_string(i + 1));
    }
    // Listed while the daemon has them: the stored cameras found, the peer
    // still only a device on the network.
    const KL_TrackerRun run = KL_RunTracker({"-slist"});
    std::vector<std::string> expected = rigCameras("");
    expected.push_back("0:127.0.0.66:O3D303-00-00-66:true");
    EXPECT_EQ(listed(run.out), expected) << run.out;

    const std::string log = stopDaemon();
    EXPECT_NE(log.find("Found 5 device(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("The device at 127.0.0.66 (O3D303-00-00-66) is not used: it does not answer as an O3D3xx "
                       "camera"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1 of the 5 device(s) found did not answer as cameras and are left out"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Adding 4 sensor(s)"), std::string::npos) << log;
}
