// The dimensioning daemon on four simulated SICK cameras over a loading
// dock: READY with live data on the empty floor, a loaded pallet set down and
// measured on request, REMOVE with the slot's files, and READY again once the
// pallet has gone; the refusals and the time-out of an empty floor; what a
// client sees of the zone on the command channel; the housekeeping of READY
// (external cameras, calibration check).
#include "config/kl_config.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "platform/visionary/kl_visionary_rig_source.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "retriever/kl_pallet_retriever.h"
#include "sensors/kl_ext_cam.h"
#include "sim/kl_sim_scene_clock.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_mjpeg_camera.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_small_fs.h"
#include "tests/common/kl_slow_clock.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Four cameras 3.3 m up at the corners of the zone; a pallet of 1200 x 800 x
// 144 mm with a load of 1150 x 760 x 1050 mm stands in the zone from scene
// time 1000 s to 2000 s.
const char* const kDock = R"({
  "seed": 2,
  "cameras": [
    {"name": "cam1", "family": "sick", "address": "127.0.0.11", "serial": "23010011", "mac": "00:06:77:10:00:11",
     "position": [-900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
    {"name": "cam2", "family": "sick", "address": "127.0.0.12", "serial": "23010012", "mac": "00:06:77:10:00:12",
     "position": [900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}, "clock": {"phaseMs": 11}},
    {"name": "cam3", "family": "sick", "address": "127.0.0.13", "serial": "23010013", "mac": "00:06:77:10:00:13",
     "position": [-900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}, "clock": {"phaseMs": 4}},
    {"name": "cam4", "family": "sick", "address": "127.0.0.14", "serial": "23010014", "mac": "00:06:77:10:00:14",
     "position": [900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}, "clock": {"phaseMs": 20}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "pallet", "name": "pallet", "position": [150, -80], "yaw": 8, "appear": 1000, "leave": 2000,
     "load": {"size": [1150, 760, 1050], "offset": [0, 0], "reflectivity": 0.55}}
  ]
})";
constexpr double kPalletAppears = 1000.0, kPalletLeaves = 2000.0;
constexpr double kTrueLength = 1200.0, kTrueWidth = 800.0, kTrueHeight = 144.0 + 1050.0;  // mm
constexpr double kInch = 25.4, kDivision = 0.5;                                           // in

// The dock's cameras over other objects (a JSON array); the camera of index
// biased, if any, measures every depth biasMm too far.
std::string dockWith(const char* objects, int biased = -1, double biasMm = 0)
{
    nlohmann::json scene = nlohmann::json::parse(kDock);
    scene["objects"] = nlohmann::json::parse(objects);
    if (biased >= 0)
        scene["cameras"][biased]["depthBias"] = biasMm;
    return scene.dump();
}
const char* const kFloorOnly = R"([{"type": "floor", "reflectivity": 0.3}])";
// The dock's pallet set down a second of scene time later.
const char* const kPalletASecondLater = R"([{"type": "floor", "reflectivity": 0.3},
  {"type": "pallet", "name": "pallet", "position": [150, -80], "yaw": 8, "appear": 1001, "leave": 2000,
   "load": {"size": [1150, 760, 1050], "offset": [0, 0], "reflectivity": 0.55}}])";

// The rig's frames of one camera; from scene time `from` on each is out only
// after a delay of its own, as on a machine too slow to render them in time:
// the cameras' frames come late and out of step.
class LateSource : public KL_VisionaryFrameSource {
public:
    LateSource(const KL_SimRig& rig, int camera, double from) : m_frames(rig, camera), m_camera(camera), m_from(from) {}
    int64_t frameAt(double sceneTime) const override { return m_frames.frameAt(sceneTime); }
    double frameTime(int64_t n) const override { return m_frames.frameTime(n); }
    bool render(int64_t n, KL_VisionarySimFrame& frame) override
    {
        // 20 to 145 ms, against a period of 33 ms.
        if (frameTime(n) >= m_from)
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (n * 7 + m_camera * 3) % 6 * 25));
        return m_frames.render(n, frame);
    }
    void synchronise(int framesPerSecond) override { m_frames.synchronise(framesPerSecond); }

private:
    KL_RigVisionarySource m_frames;
    const int m_camera;
    const double m_from;
};

class DimensioningDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        build(kDock);
    }
    void TearDown() override { tearDownRig(); }

    // The scene's SICK cameras (whose frames come late from scene time
    // lateFrom on, if given), the appliance's configuration for them (changed
    // by configure, if given) and the daemon object on them, whose waits go
    // by the cameras' scene.
    void build(const std::string& scene, const std::function<void(pt::ptree&)>& configure = nullptr,
               double lateFrom = -1)
    {
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(scene, *rig, error)) << error;
        if (lateFrom >= 0) {
            sceneClock->begin();
            for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam)
                ASSERT_TRUE(KL_VisionarySimHost::instance().add(KL_RigCameraSettings(rig->cameras[cam]),
                                                                std::make_shared<LateSource>(*rig, cam, lateFrom),
                                                                sceneClock));
        } else {
            ASSERT_EQ(4, KL_VisionarySimHost::instance().addRigCameras(rig, sceneClock));
        }
        KL_StoreRigConfiguration(*rig, true);
        if (configure) {
            KL_Config config(KL_Config::configPath(), true);
            configure(config.m_config);
            ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
        }
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, *sceneClock));
    }
    // The scene runs at this share of real time from here on.
    void sceneRuns(double rate)
    {
        sceneBase = std::make_unique<KL_SlowClock>(rate);
        sceneClock = std::make_shared<KL_SimSceneClock>(*sceneBase);
    }
    void tearDownRig()
    {
        if (retriever) {
            retriever->stopDaemon(0, "");
            retriever.reset();
        }
        KL_VisionarySimHost::instance().clear();
    }

    // Waits (for real, bounded) until the condition holds.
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
    // Waits until the daemon has begun n more passes (each beats once).
    bool passes(int n)
    {
        const std::shared_ptr<KL_Heartbeat> record = retriever->heartbeat();
        if (!record)
            return false;
        const auto lastBeat = [&] {
            std::unique_lock<boost::shared_mutex> lock(record->lock);
            return record->lastBeat;
        };
        for (int i = 0; i < n; ++i) {
            const auto before = lastBeat();
            if (!eventually([&] { return lastBeat() != before; }))
                return false;
        }
        return true;
    }
    pt::ptree status() { return retriever->getStatusTree().get_child("KLStatus"); }
    pt::ptree statusFile()
    {
        return KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml")).get_child("KLStatus");
    }
    std::string extendedStatus() { return status().get<std::string>("<xmlattr>.ExtendedStatus", ""); }
    // Connecting four cameras takes a few seconds of the scene, which a
    // loaded machine runs slowly.
    bool startsReady()
    {
        return retriever->startDaemon(0) &&
               eventually([&] { return retriever->currentState() == KL_DaemonState::ready; }, 300s);
    }

    // A Capture request as the command server hands it over: true when
    // accepted; the code and message of the outcome, and the captured data.
    struct Outcome {
        bool accepted;
        int code;
        std::string message;
        pt::ptree data;
    };
    Outcome capture(const std::string& xml)
    {
        return std::async(std::launch::async,
                          [&] {
                              pt::ptree request = KL_ParseXmlText(xml).get_child("Capture");
                              Outcome o;
                              KL_ThreadError::clearError();
                              o.accepted = retriever->captureRequest("127.0.0.1", request, o.data);
                              o.code = KL_ThreadError::errorCode();
                              o.message = KL_ThreadError::errorMessage();
                              return o;
                          })
            .get();
    }

    // A waiting capture whose definition sets the tare mode.
    Outcome captureWithTareMode(const std::string& mode)
    {
        return capture("<Capture><Wait/><ConfigurationOverride><ProtectedParameters><TareParameters><TareMode>" + mode +
                       "</TareMode></TareParameters></ProtectedParameters></ConfigurationOverride></Capture>");
    }

    // The scene runs on its own, held while the machine is too slow to
    // render it so; a test moves it on.
    void skipSceneTo(double seconds) { sceneClock->skipTo(seconds); }

    // A capture published with code 0 is within one division of the true
    // size; any other is refused by the dimensioner, with its reason and
    // without dimensions, and never for want of time.
    static void expectRightOrRefused(const Outcome& o)
    {
        ASSERT_TRUE(o.accepted) << o.message;
        EXPECT_EQ(std::string::npos, o.message.find("Capture timed out")) << o.message;
        const pt::ptree dims = o.data.get_child("Dimensions", pt::ptree());
        if (o.code != 0) {
            EXPECT_EQ("true", dims.get<std::string>("<xmlattr>.UnknownDimensions", "")) << o.message;
            EXPECT_FALSE(o.message.empty());
            return;
        }
        ASSERT_EQ("in", dims.get<std::string>("<xmlattr>.DimUnit", ""));
        EXPECT_EQ("false", dims.get<std::string>("<xmlattr>.UnknownDimensions", ""));
        EXPECT_NEAR(kTrueLength / kInch, dims.get<double>("Length", 0), kDivision);
        EXPECT_NEAR(kTrueWidth / kInch, dims.get<double>("Width", 0), kDivision);
        EXPECT_NEAR(kTrueHeight / kInch, dims.get<double>("Height", 0), kDivision);
    }
    // The item stays: for n more passes the daemon runs, keeps its capture
    // (REMOVE) and beats well within the watchdog's limit, on its own clock.
    void keepsTheCaptureFor(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(passes(1)) << retriever->currentState();
            EXPECT_EQ(KL_DaemonState::remove, retriever->currentState()) << "pass " << i;
            ASSERT_TRUE(retriever->m_running);
            const std::shared_ptr<KL_Heartbeat> beat = retriever->heartbeat();
            ASSERT_TRUE(beat);
            EXPECT_LT(beat->age(), beat->limit);
        }
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    // A quarter of real time spares a loaded machine three frames in four.
    std::unique_ptr<KL_SlowClock> sceneBase = std::make_unique<KL_SlowClock>(0.25);
    std::shared_ptr<KL_SimSceneClock> sceneClock = std::make_shared<KL_SimSceneClock>(*sceneBase);
    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
    // A peer of the daemon, gone after it.
    std::unique_ptr<KL_MjpegCamera> videoCamera;
    std::unique_ptr<KL_PalletRetriever> retriever;
};

// The daemon on a scene each test chooses.
class DockDaemon : public DimensioningDaemon {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }
};

// The daemon on the dock with its shared-memory folder on a small filesystem
// of its own, which the test fills up.
class FullStorage : public DimensioningDaemon {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        storage.reset(new KL_SmallFilesystem(root.path("/dev/shm/karlon"), 512 * 1024));
        KL_REQUIRE_SMALL_FILESYSTEM(*storage);
        build(kDock);
    }
    void TearDown() override
    {
        tearDownRig();
        storage.reset();
    }

    std::unique_ptr<KL_SmallFilesystem> storage;
};

}  // namespace

TEST_F(DimensioningDaemon, MeasuresAPalletSetDownOnRequestAndReturnsToReadyWhenItHasGone)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    // The empty floor: live data and the live picture, nothing detected.
    ASSERT_TRUE(eventually([&] { return status().get_optional<std::string>("LiveData.LiveImage").has_value(); }));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/KLLiveImage.jpg"));
    pt::ptree live = status();
    EXPECT_EQ("", live.get<std::string>("<xmlattr>.ExtendedStatus"));
    EXPECT_TRUE(live.get_optional<std::string>("LiveData.FrameRate"));
    EXPECT_TRUE(live.get_optional<std::string>("LiveData.Motion"));
    EXPECT_EQ("/Results/KLLiveImage.jpg", live.get<std::string>("LiveData.LiveImage", ""));
    EXPECT_FALSE(live.get_optional<std::string>("LiveData.DisplayWeight"));  // no scale

    skipSceneTo(kPalletAppears);
    ASSERT_TRUE(eventually([&] { return extendedStatus() == "ItemDetected"; }, 60s))
        << extendedStatus() << " motion " << status().get<std::string>("LiveData.Motion", "");

    const Outcome o = capture("<Capture><Wait/></Capture>");
    ASSERT_TRUE(o.accepted) << o.message;
    EXPECT_EQ(0, o.code) << o.message;
    EXPECT_EQ(KL_DaemonState::remove, retriever->currentState());
    const pt::ptree dims = o.data.get_child("Dimensions", pt::ptree());
    ASSERT_EQ("in", dims.get<std::string>("<xmlattr>.DimUnit", ""));
    EXPECT_EQ("false", dims.get<std::string>("<xmlattr>.UnknownDimensions", ""));
    EXPECT_NEAR(kTrueLength / kInch, dims.get<double>("Length", 0), kDivision);
    EXPECT_NEAR(kTrueWidth / kInch, dims.get<double>("Width", 0), kDivision);
    EXPECT_NEAR(kTrueHeight / kInch, dims.get<double>("Height", 0), kDivision);

    // The capture's slot and the cameras' frames of the measurement.
    const int id = o.data.get<int>("<xmlattr>.CaptureId", -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(std::to_string(id), root.read("/data/karlon/klcaptureid"));
    const std::string slot = "/dev/shm/karlon/" + std::to_string(id % 5) + "/";
    for (const char* file : {"KarlonStatus.xml", "config.xml", "ProjectionBlob.jpg"})
        EXPECT_TRUE(root.exists(slot + file)) << file;
    for (int camera = 1; camera <= 4; ++camera)
        EXPECT_TRUE(root.exists("/dev/shm/karlon/CamView_" + std::to_string(camera) + ".dat")) << camera;
    // REMOVE shows no live picture until the zone is clear.
    EXPECT_TRUE(eventually([&] { return !status().get_optional<std::string>("LiveData.LiveImage"); }));

    skipSceneTo(kPalletLeaves);
    ASSERT_TRUE(eventually([&] { return retriever->currentState() == KL_DaemonState::ready; }))
        << retriever->currentState();
    const pt::ptree ready = status();
    EXPECT_FALSE(ready.get_child_optional("CapturedData"));
    EXPECT_EQ("0", ready.get<std::string>("Error.<xmlattr>.Code"));
}

TEST_F(DimensioningDaemon, RefusesWhatItCannotServeAndTimesOutOnAnEmptyFloor)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    const Outcome elsewhere = capture("<Capture><Target>not-this-one</Target></Capture>");
    EXPECT_FALSE(elsewhere.accepted);
    EXPECT_EQ(404, elsewhere.code);

    const Outcome urgent = capture("<Capture><Priority>5</Priority></Capture>");
    ASSERT_TRUE(urgent.accepted) << urgent.message;
    const Outcome usual = capture("<Capture/>");
    EXPECT_FALSE(usual.accepted);
    EXPECT_EQ(1, usual.code);
    EXPECT_EQ("Ignoring the incoming capture request because another one is already pending", usual.message);

    // Nothing comes into sight within the 5 s the request has.
    const std::string idBefore = root.read("/data/karlon/klcaptureid");
    skipSceneTo(sceneClock->sceneTime() + 5.1);
    ASSERT_TRUE(eventually([&] { return root.read("/data/karlon/klcaptureid") != idBefore; }));
    const int id = std::stoi(root.read("/data/karlon/klcaptureid"));
    const std::string slotStatus = "/dev/shm/karlon/" + std::to_string(id % 5) + "/KarlonStatus.xml";
    ASSERT_TRUE(eventually([&] { return root.exists(slotStatus); }));
    const pt::ptree doc = KL_ParseXmlText(root.read(slotStatus)).get_child("KLStatus");
    EXPECT_EQ("REMOVE", doc.get<std::string>("<xmlattr>.Status"));
    EXPECT_EQ("-1", doc.get<std::string>("Error.<xmlattr>.Code"));
    EXPECT_EQ("Capture timed out (nothing in sight)", doc.get<std::string>("Error.<xmlattr>.Message"));
    EXPECT_EQ("true", doc.get<std::string>("CapturedData.Dimensions.<xmlattr>.UnknownDimensions"));
    EXPECT_EQ("Capture timed out (nothing in sight)",
              doc.get<std::string>("CapturedData.Dimensions.<xmlattr>.UnknownDimensionsReason"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/" + std::to_string(id % 5) + "/config.xml"));
    // The floor is still empty: READY again, without the error.
    EXPECT_TRUE(eventually([&] { return retriever->currentState() == KL_DaemonState::ready; }));
}

TEST_F(DimensioningDaemon, AClientSeesAnItemComeIntoTheZoneThroughTheCommandChannel)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    ASSERT_TRUE(retriever->commandServer());
    const int port = retriever->commandServer()->getPort();
    // The Status reply as the client reads it, and its text.
    std::string text;
    const auto channelStatus = [&] {
        KL_TcpClient client(port);
        const auto reply = client.sendRequest("<Status/>");
        text = reply ? *reply : "";
        return reply ? KL_ParseXmlText(*reply).get_child("KLStatus", pt::ptree()) : pt::ptree();
    };
    ASSERT_TRUE(
        eventually([&] { return channelStatus().get_optional<std::string>("LiveData.LiveImage").has_value(); }));
    EXPECT_EQ("READY", channelStatus().get<std::string>("<xmlattr>.Status", ""));
    EXPECT_NE(std::string::npos, text.find("ExtendedStatus=\"\"")) << text;

    skipSceneTo(kPalletAppears);
    // The document drops the blank after the last word.
    ASSERT_TRUE(eventually(
        [&] {
            channelStatus();
            return text.find("ExtendedStatus=\"ItemDetected\"") != std::string::npos;
        },
        60s))
        << text;
    // Nobody asked for a capture: the item only shows in the live status.
    const pt::ptree live = channelStatus();
    EXPECT_EQ("READY", live.get<std::string>("<xmlattr>.Status", ""));
    EXPECT_FALSE(live.get_child_optional("CapturedData"));
    EXPECT_TRUE(live.get_optional<std::string>("LiveData.Motion"));
    EXPECT_EQ("/Results/KLLiveImage.jpg", live.get<std::string>("LiveData.LiveImage", ""));
}

// Every few passes in READY the daemon looks at the external cameras: it sets
// their clocks to the 3-D frames', and warns while one does not answer.
TEST_F(DockDaemon, ExternalCamerasAreCheckedWhileReady)
{
    ASSERT_TRUE(KL_NoGphotoStreams());
    videoCamera = std::make_unique<KL_MjpegCamera>();
    const std::string stream = videoCamera->url();
    ASSERT_NO_FATAL_FAILURE(build(dockWith(kFloorOnly), [&](pt::ptree& doc) {
        pt::ptree camera;
        camera.put("<xmlattr>.Name", "Gate");
        camera.put("Path", stream);
        doc.put_child("Configuration.UnprotectedParameters.ExternalCameras.ExternalCamera", camera);
    }));
    ASSERT_TRUE(retriever->m_extCam);
    ASSERT_EQ(1u, retriever->m_extCam->buffers().size());
    KL_cvImgBuffer& gate = *retriever->m_extCam->buffers()[0];
    KL_LogCapture log;
    ASSERT_TRUE(startsReady()) << retriever->currentState();

    // Answering: its frames are stamped on the 3-D frames' clock (the scene's
    // cameras count from 2024), and it is looked at again 30 s later.
    constexpr uint64_t kSceneEpochMs = 1704067200000ULL;
    ASSERT_TRUE(eventually([&] { return gate.nextCheckTime() > kSceneEpochMs + 30000; }));
    EXPECT_GE(gate.lastTimeStampMs(), kSceneEpochMs);
    EXPECT_LE(gate.nextCheckTime(), gate.lastTimeStampMs() + 30000);
    EXPECT_TRUE(gate.running());
    const std::string notResponding = "Error Dispatch: [1] WARNING: External camera is not responding";
    EXPECT_EQ(0, log.count(notResponding));

    // Gone: its frame thread ends, the daemon finds the stream closed and
    // warns; the daemon goes on. (Each poll makes the camera due at once.)
    videoCamera->cut(true);
    const std::string openFailure = "Error opening video stream: " + stream + "?resolution=800x600&fps=10";
    const auto daemonLines = [&](const std::string& line) {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), line);
    };
    ASSERT_TRUE(eventually([&] {
        gate.setNextCheckTime(0);
        return daemonLines(openFailure) > 0 && log.count(notResponding) > 0;
    })) << log.text();
    EXPECT_FALSE(gate.running());
    EXPECT_EQ(KL_DaemonState::ready, retriever->currentState());

    // Back: the daemon opens its stream again and records.
    videoCamera->resume();
    ASSERT_TRUE(eventually([&] {
        gate.setNextCheckTime(0);
        return gate.opened() && gate.running();
    })) << log.text();
    tearDownRig();
}

// Still and empty, the zone shows each camera's floor where its calibration
// puts it; a camera that measures it 50 mm off fails the check.
struct CalibrationCase {
    const char* name;
    double biasMm;
    bool stopOnBadCal;
    const char* warning;  // dispatched by the check; nullptr: none
};
void PrintTo(const CalibrationCase& c, std::ostream* out)
{
    *out << c.name;
}

class CalibrationCheck : public DockDaemon, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(CalibrationCheck, WarnsOrStopsTheDaemonWhenItFails)
{
    const CalibrationCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(build(dockWith(kFloorOnly, 1, c.biasMm), [&](pt::ptree& doc) {
        const std::string monitor =
            "Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor.";
        doc.put(monitor + "Enabled", "true");
        doc.put(monitor + "CalErrorThresh", "20");
        doc.put(monitor + "StopOnBadCal", c.stopOnBadCal ? "true" : "false");
    }));
    KL_LogCapture log;
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    if (c.stopOnBadCal && c.warning) {
        ASSERT_TRUE(eventually([&] { return !retriever->m_running; }));
        // Clients see why the daemon has gone.
        const pt::ptree doc = statusFile();
        EXPECT_EQ("STOPPED", doc.get<std::string>("<xmlattr>.Status", ""));
        EXPECT_EQ("1", doc.get<std::string>("Error.<xmlattr>.Code", ""));
        EXPECT_EQ(c.warning, doc.get<std::string>("Error.<xmlattr>.Message", ""));
    } else {
        // The first check gives the live data its floor error.
        std::string calError;
        ASSERT_TRUE(eventually([&] {
            calError = status().get<std::string>("LiveData.CalError", "");
            return !calError.empty();
        }));
        const float mean = std::fabs(std::stof(calError));
        EXPECT_EQ(c.biasMm > 0, mean > 20.f) << calError;
        ASSERT_TRUE(passes(3));
        EXPECT_TRUE(retriever->m_running);
        EXPECT_EQ(KL_DaemonState::ready, retriever->currentState());
        EXPECT_EQ(c.warning != nullptr, log.count("Error Dispatch: [1] WARNING: this system may require") > 0);
    }
    EXPECT_TRUE(root.exists("/dev/shm/karlon/calReport.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationCheck,
    ::testing::Values(CalibrationCase{"GoodCalibration", 0, true, nullptr},
                      CalibrationCase{"BadGoesOn", 50, false, "WARNING: this system may require re-calibration"},
                      CalibrationCase{"BadStops", 50, true, "The system needs to be re-calibrated"}),
    KL_CaseName());

// A live image that cannot be written fails again on every pass: the first
// failure is logged, the rest are counted into a line a minute.
TEST_F(FullStorage, TheLiveImageFailureIsLoggedOnceAndThenCounted)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    ASSERT_TRUE(eventually([&] { return root.exists("/dev/shm/karlon/KLLiveImage.jpg"); }));
    KL_LogCapture log;
    ASSERT_TRUE(storage->fill());
    const std::string failure = "Failed to save data to " + root.path("/dev/shm/karlon/KLLiveImage.jpg");
    ASSERT_TRUE(passes(30));
    EXPECT_EQ(1, log.count(failure)) << log.text();

    skipSceneTo(sceneClock->sceneTime() + 61);
    ASSERT_TRUE(passes(3));
    EXPECT_EQ(2, log.count(failure)) << log.text();
    boost::smatch counted;
    const std::string text = log.text();
    ASSERT_TRUE(boost::regex_search(text, counted, boost::regex(" \\((\\d+) times since the last report\\)\n")))
        << text;
    EXPECT_GE(std::stoi(counted[1]), 20);  // nearly every pass of the 30 and more

    // Room again: the picture is written and the run of failures ends.
    storage->drain();
    ASSERT_TRUE(eventually([&] { return log.count("; it works again") == 1; })) << log.text();
    EXPECT_EQ(KL_DaemonState::ready, retriever->currentState());
}

// A capture whose result cannot be written answers with the code that says
// so and the file, before its own outcome; no look-up finds it afterwards.
TEST_F(FullStorage, ACaptureWhoseResultCannotBeStoredSaysSo)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    ASSERT_TRUE(storage->fill());
    auto reply = std::async(std::launch::async, [&] { return capture("<Capture><Wait/></Capture>"); });
    // Nothing comes into sight: the request's 5 s pass.
    for (int i = 0; i < 300 && reply.wait_for(200ms) != std::future_status::ready; ++i)
        skipSceneTo(sceneClock->sceneTime() + 5.1);
    ASSERT_EQ(std::future_status::ready, reply.wait_for(0s));
    const Outcome o = reply.get();
    ASSERT_TRUE(o.accepted);
    EXPECT_EQ(KL_ERROR_NOT_STORED, o.code);
    const int id = o.data.get<int>("<xmlattr>.CaptureId", -1);
    ASSERT_GT(id, 0);
    // The file named is the first write that failed, which varies with the
    // threads' timing: on two loaded cores the capture's configuration was.
    const std::string head = "Failed to store the result of capture " + std::to_string(id) + ": could not write " +
                             root.path("/dev/shm/karlon/");
    ASSERT_EQ(0u, o.message.rfind(head, 0)) << o.message;
    EXPECT_TRUE(boost::regex_match(o.message.substr(head.size()),
                                   boost::regex("\\S+ and 2 other files; Capture timed out \\(nothing in sight\\)")))
        << o.message;
    int lookedUp = id;
    KL_ThreadError::clearError();
    EXPECT_TRUE(KL_StateMachine::getResultTree(lookedUp).empty());
    EXPECT_EQ("Failed to find Capture ID " + std::to_string(id), KL_ThreadError::errorMessage());
}

// The scene runs ten times slower than the wall clock, as on a machine far
// too slow for the rig: the daemon's waits go by the scene. A request made a
// second of the scene before the pallet is set down is served, and the
// capture stays while the pallet does.
TEST_F(DockDaemon, ASceneTenTimesSlowerThanTheWallClockChangesNothingButTheWallTime)
{
    sceneRuns(0.1);
    ASSERT_NO_FATAL_FAILURE(build(dockWith(kPalletASecondLater)));
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    skipSceneTo(kPalletAppears);
    const Outcome o = capture("<Capture><Wait/></Capture>");
    expectRightOrRefused(o);
    EXPECT_GE(sceneClock->sceneTime(), kPalletAppears + 1.0);
    EXPECT_EQ(KL_DaemonState::remove, retriever->currentState());
    keepsTheCaptureFor(10);
}

// Once the pallet is there each camera's frames come 20 to 145 ms late,
// against a period of 33 ms, and every camera's at other moments: the scene
// waits for them, the cameras keep their stamps in step, and the daemon
// measures as on a fast machine.
TEST_F(DockDaemon, CamerasWhoseFramesComeLateAndOutOfStepChangeNothingButTheWallTime)
{
    sceneRuns(1.0);
    ASSERT_NO_FATAL_FAILURE(build(kDock, nullptr, kPalletAppears));
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    skipSceneTo(kPalletAppears);
    ASSERT_TRUE(eventually([&] { return extendedStatus() == "ItemDetected"; })) << extendedStatus();
    const Outcome o = capture("<Capture><Wait/></Capture>");
    expectRightOrRefused(o);
    EXPECT_EQ(KL_DaemonState::remove, retriever->currentState());
    keepsTheCaptureFor(10);
}

// The dock's loaded pallet carried through the zone at 3 m/s from scene time
// 1000 s, in sight for about three seconds: a capture for a still item waits
// on it, and when its time is up the zone is empty again.
const char* const kPalletCarriedThrough = R"([{"type": "floor", "reflectivity": 0.3},
  {"type": "pallet", "name": "pallet", "position": [-7000, -80], "path": [[-7000, -80], [14000, -80]], "speed": 3.0,
   "yaw": 8, "appear": 1000, "start": 1000, "load": {"size": [1150, 760, 1050], "offset": [0, 0], "reflectivity": 0.55}}])";

TEST_F(DockDaemon, ARequestThatOutlivesAnItemCarriedThroughSaysItMoved)
{
    ASSERT_NO_FATAL_FAILURE(build(dockWith(kPalletCarriedThrough)));
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    skipSceneTo(1000.0);
    ASSERT_TRUE(eventually([&] { return extendedStatus() == "MotionDetected ItemDetected"; })) << extendedStatus();
    const Outcome o = captureWithTareMode("None");
    ASSERT_TRUE(o.accepted) << o.message;
    EXPECT_EQ(-1, o.code);
    EXPECT_EQ("Capture timed out motion detected", o.message);
    EXPECT_EQ("true", o.data.get<std::string>("Dimensions.<xmlattr>.UnknownDimensions", ""));
}

// A forklift creeping in at 0.15 m/s, its 800 mm load's centre short of a
// small zone of interest when the request's five seconds are up: its markers
// in sight, moving, keep the request alive until the load is in the zone.
const char* const kForkCreepingIn = R"([{"type": "floor", "reflectivity": 0.3},
  {"type": "forklift", "name": "forklift FLT-7", "path": [[-4000, 0], [4000, 0]], "speed": 0.15, "followPath": true,
   "yaw": -90, "appear": 1000, "start": 1000, "bladeHeight": 200,
   "load": {"size": [1000, 800, 600], "pallet": true, "setback": 40, "reflectivity": 0.5}}])";

TEST_F(DockDaemon, AForkCreepingInKeepsItsRequestUntilItsLoadIsInTheZone)
{
    ASSERT_NO_FATAL_FAILURE(build(dockWith(kForkCreepingIn), [](pt::ptree& doc) {
        doc.put("Configuration.UnprotectedParameters.ZoneOfInterestMM.W", 400);
        doc.put("Configuration.UnprotectedParameters.ZoneOfInterestMM.H", 400);
    }));
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    // The markers come into the work area at about 1018 s; the load's centre
    // into the zone of interest at about 1022 s.
    skipSceneTo(1015.0);
    const Outcome o = captureWithTareMode("Forktruck");
    ASSERT_TRUE(o.accepted) << o.message;
    EXPECT_EQ(0, o.code) << o.message;
    EXPECT_EQ("false", o.data.get<std::string>("Dimensions.<xmlattr>.UnknownDimensions", ""));
}

// A camera that stops sending leaves grab after grab without a synchronised
// frame set, and the frames zeroed: the daemon decides nothing on them, so
// the pallet's capture stays in REMOVE instead of the zone counting as clear.
TEST_F(DimensioningDaemon, GrabsWithoutAFrameSetLeaveTheCaptureInRemove)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    skipSceneTo(kPalletAppears);
    ASSERT_TRUE(eventually([&] { return extendedStatus() == "ItemDetected"; })) << extendedStatus();
    const Outcome o = capture("<Capture><Wait/></Capture>");
    expectRightOrRefused(o);
    ASSERT_EQ(KL_DaemonState::remove, retriever->currentState());

    KL_LogCapture log;
    const auto camera = KL_VisionarySimHost::instance().find(rig->cameras.at(2).address);
    ASSERT_TRUE(camera);
    camera->stall();
    // The frames it sent before stalling can still make a set or two.
    ASSERT_TRUE(eventually([&] {
        return log.count("No synchronized frame set was found among the following time stamps - Strike ") >= 1;
    }));
    keepsTheCaptureFor(3);
}
