// The pallet retriever on simulated ifm cameras: construction, the
// calibrating daemon with a checkerboard laid at several places, and the
// dimensioning daemon riding out a camera reset.
#include "config/kl_config.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_forklift_dim.h"
#include "platform/ifm3d/ifm3d_sim.h"
#include "retriever/kl_pallet_retriever.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_ext_cam.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_scene_file.h"
#include "sensors/kl_media.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"
#include "tests/sensors/kl_calib_rig.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pt = boost::property_tree;

namespace {

// A stream that does not open is offered to every video back end; libgphoto2's
// leaks the USB device list it scans, and no test uses such a camera.
const bool kNoGphoto = ::setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0) == 0;

// Two ifm cameras 3 m above the floor; the checkerboard lies at five places
// (from 10 s on, one second each) and nowhere before. A camera is rebooted
// only after it answers a ping from its own address, which the loopback
// interface of the test's network gives for 127.0.0.1.
const char* const kRig = R"({
  "seed": 7,
  "cameras": [
    {"name": "left", "family": "ifm", "address": "127.0.0.1", "mac": "00:02:01:40:7C:31", "firmware": "1.23.1522",
     "position": [-600, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 4}},
    {"name": "right", "family": "ifm", "address": "127.0.0.32", "mac": "00:02:01:40:7C:32", "firmware": "1.23.1522",
     "position": [600, 30, 2980], "lookingDown": {"yaw": 2, "tilt": -3}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "checkerboard", "position": [0, 0], "yaw": 5, "appear": 10, "leave": 11},
    {"type": "checkerboard", "position": [-200, -300], "yaw": -10, "appear": 11, "leave": 12},
    {"type": "checkerboard", "position": [200, 300], "yaw": 15, "appear": 12, "leave": 13},
    {"type": "checkerboard", "position": [100, -350], "yaw": 0, "appear": 13, "leave": 14},
    {"type": "checkerboard", "position": [-150, 350], "yaw": 8, "appear": 14, "leave": 15}
  ]
})";

// Time runs twenty times faster than real time, for every thread alike:
// waits of minutes pass in seconds and still overlap as real ones do. Each
// wait first lets the simulated cameras deliver what they owe. A test done
// with long waits turns it back to real time, so a stop on a loaded machine
// gets its whole deadline for real.
class FastClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return nowLocked();
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        ifm3d::sim::Settle();
        std::this_thread::sleep_for(d / m_factor.load());
    }
    void realTime()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fastStart = nowLocked();
        m_start = std::chrono::steady_clock::now();
        m_factor = 1;
    }

private:
    std::chrono::steady_clock::time_point nowLocked() const
    {
        return m_fastStart + (std::chrono::steady_clock::now() - m_start) * m_factor.load();
    }
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_fastStart = m_start;
    std::atomic<int> m_factor{20};
};

class PalletRetriever : public ::testing::Test {
protected:
    virtual const char* scene() const { return kRig; }
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(scene(), *rig, error)) << error;
        // The cameras show the scene at the time the test sets.
        ifm3d::sim::AddRigCameras(rig);
        for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam) {
            auto camera = ifm3d::sim::FindCamera(rig->cameras[cam].address);
            ASSERT_TRUE(camera);
            cameras.push_back(camera);
            camera->setFrameSource([this, cam](std::uint64_t, ifm3d::sim::FrameData& frame) {
                KL_SimIfmFrame f;
                if (!rig->renderIfm(cam, sceneTime.load(), triggers++, f))
                    return false;
                frame.width = f.width;
                frame.height = f.height;
                frame.xyz = std::move(f.xyz);
                frame.amplitude = std::move(f.amplitude);
                frame.confidence = std::move(f.confidence);
                std::copy(std::begin(f.diagnostic), std::end(f.diagnostic), frame.diagnostic.begin());
                return true;
            });
        }
    }
    void TearDown() override
    {
        fast.realTime();
        if (retriever) {
            retriever->stopDaemon(0, "");
            retriever.reset();
        }
        ifm3d::sim::ClearCameras();
        ifm3d::sim::SetClock(nullptr);
    }

    // The daemon's waits, the cameras' and the test's go by the real clock
    // unless the test needs long ones.
    void build(bool calibrated)
    {
        KL_StoreRigConfiguration(*rig, calibrated);
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, *clock));
    }
    // The appliance as it stands before its first calibration: the cameras
    // with the family's nominal model, as discovery stores them (no lens, no
    // pose), the preset's calibration parameters with those of change.
    void buildUncalibrated(const std::function<void(pt::ptree&)>& change = nullptr)
    {
        KL_StoreRigConfiguration(*rig, false);
        KL_Config config(KL_Config::configPath(), true);
        int i = 0;
        for (auto& sensor : config.m_config.get_child("Configuration.CalibrationData.Sensors"))
            if (sensor.first == "Sensor")
                sensor.second.put_child("CamView", KL_UncalibratedView(rig->cameras.at(i++)));
        if (change)
            change(config.m_config.get_child("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters"));
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, *clock));
    }
    void shortenWaits()
    {
        clock = &fast;
        ifm3d::sim::SetClock(&fast);
    }
    // Waits (for real, bounded) until the daemon is in the state.
    bool reaches(KL_DaemonState state)
    {
        for (int i = 0; i < 30000; ++i) {
            if (retriever->currentState() == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until the daemon ends on its own. Its reconnection attempts take
    // real time, longer on a loaded machine; ctest's timeout ends a daemon
    // that never stops.
    void waitForStop()
    {
        while (retriever->m_running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pt::ptree statusDoc() const { return KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml")); }
    // The status document once it shows the state (it is written just after
    // the state changes).
    pt::ptree statusDocIn(const std::string& state) const
    {
        pt::ptree doc = statusDoc();
        for (int i = 0; i < 5000 && doc.get<std::string>("KLStatus.<xmlattr>.Status", "") != state; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            doc = statusDoc();
        }
        return doc;
    }
    // The calibration command's outcome: its error message, "" on success.
    std::string calibration(int command)
    {
        KL_ThreadError::clearError();
        retriever->triggerCalibration(command);
        return KL_ThreadError::errorMessage();
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    FastClock fast;
    const KL_Clock* clock = &KL_Clock::real();
    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
    std::vector<std::shared_ptr<ifm3d::sim::Camera>> cameras;
    std::atomic<double> sceneTime{0.0};
    std::atomic<std::uint64_t> triggers{0};
    std::unique_ptr<KL_PalletRetriever> retriever;
};

// The calibration of a view, to compare before and after.
struct ViewCalibration {
    bool calibrated;
    float score, focLength, depthBias;
    float location[3], orientation[9];
    bool operator==(const ViewCalibration& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

ViewCalibration calibrationOf(const KL_CamView* v)
{
    ViewCalibration c;
    std::memset(&c, 0, sizeof c);
    c.calibrated = v->isCalibrated;
    c.score = v->calibrationScore;
    c.focLength = v->focLength;
    c.depthBias = v->depthBias;
    std::copy(v->location, v->location + 3, c.location);
    std::copy(v->orientation, v->orientation + 9, c.orientation);
    return c;
}

}  // namespace

TEST_F(PalletRetriever, AnUnknownCameraFamilyStopsTheConstruction)
{
    KL_StoreRigConfiguration(*rig, true);
    KL_Config config(KL_Config::configPath(), true);
    config.m_config.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", "KINECT");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
    KL_LogCapture log;
    retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, *clock));
    EXPECT_FALSE(retriever->m_sensorCluster);
    EXPECT_FALSE(retriever->m_dropAndClearDim);
    EXPECT_FALSE(retriever->m_forkliftDim);
    EXPECT_EQ(KL_DaemonState::stopped, retriever->currentState());
    pt::ptree doc = statusDoc();
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("The pallet dimensioner only supports IFM O3D3 or Sick Visionary sensor clusters.",
              doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
    const auto lines = log.lines();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        "The pallet dimensioner only supports IFM O3D3 or Sick Visionary sensor clusters."));
    // The command server still runs: the start sees the error code instead.
    EXPECT_TRUE(retriever->commandServer()->isRunning());
}

TEST_F(PalletRetriever, BothDimensionersAreBuiltOnTheCluster)
{
    build(true);
    ASSERT_TRUE(retriever->m_sensorCluster);
    EXPECT_TRUE(retriever->m_dropAndClearDim);
    EXPECT_TRUE(retriever->m_forkliftDim);
    EXPECT_EQ(KL_DaemonState::starting, retriever->currentState());
    EXPECT_EQ("0", statusDoc().get<std::string>("KLStatus.Error.<xmlattr>.Code", "0"));
}

TEST_F(PalletRetriever, TheDimensionersTakeACapturesOverrideAndLeaveItWithThePop)
{
    // As the daemon does around a capture, and before it tracks the fork.
    build(true);
    ASSERT_TRUE(retriever->m_forkliftDim && retriever->m_forkliftDim->markerBuffer);
    const KL_MarkerSettings& markers = retriever->m_forkliftDim->markerBuffer->m_settings;
    std::lock_guard<std::mutex> config(retriever->m_configMutex);
    const float stored = markers.distance;
    ASSERT_NE(650.f, stored);
    retriever->m_config->push();
    retriever->m_config->overrideConfig(KL_ParseXmlText("<ProtectedParameters><TareParameters>"
                                                        "<MarkersDistance>650</MarkersDistance>"
                                                        "<MarkersHandedness>right</MarkersHandedness>"
                                                        "</TareParameters></ProtectedParameters>"),
                                        "Configuration");
    retriever->refreshDimSettings();
    EXPECT_EQ(650.f, markers.distance);
    EXPECT_TRUE(markers.rightHanded);
    retriever->m_config->pop();
    retriever->refreshDimSettings();
    EXPECT_EQ(stored, markers.distance);
    EXPECT_FALSE(markers.rightHanded);
}

TEST_F(PalletRetriever, ExternalCamerasAreBuiltOnlyWhenConfigured)
{
    build(true);
    EXPECT_FALSE(retriever->m_extCam);
    retriever.reset();

    // A camera whose stream does not open leaves the set, disabled.
    KL_Config config(KL_Config::configPath(), true);
    config.m_config.put("Configuration.UnprotectedParameters.ExternalCameras.ExternalCamera.Path",
                        "http://127.0.0.1:1/cam");  // nothing listens there
    config.m_config.put("Configuration.UnprotectedParameters.ExternalCameras.ExternalCamera.<xmlattr>.Name", "Door");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
    KL_LogCapture log;
    retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, *clock));
    ASSERT_TRUE(retriever->m_extCam);
    EXPECT_FALSE(retriever->m_extCam->enabled());
    const auto lines = log.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Failed to connect to any external camera"));
}

TEST_F(PalletRetriever, OnlyTheStoredConfigurationIsWrittenBack)
{
    KL_StoreRigConfiguration(*rig, true);
    const std::string elsewhere = root.path("/tmp/other.xml");
    boost::filesystem::create_directories(root.path("/tmp"));
    boost::filesystem::copy_file(KL_Config::configPath(), elsewhere);
    // A key the preset has and the file lacks makes the loaded document changed.
    KL_Config trimmed(elsewhere, true);
    trimmed.m_config.erase("Configuration.UnprotectedParameters.MotionDetection");
    ASSERT_TRUE(trimmed.saveToFile(elsewhere, false));
    const std::string before = root.read("/tmp/other.xml");
    retriever.reset(new KL_PalletRetriever(elsewhere, 0, *clock));
    EXPECT_TRUE(retriever->m_config->m_changed);
    EXPECT_EQ(before, root.read("/tmp/other.xml"));
}

TEST_F(PalletRetriever, CalibratingDaemonCalibratesTheRigAndSavesItOnCommand)
{
    build(false);
    ASSERT_TRUE(retriever->startDaemon(1));
    ASSERT_TRUE(reaches(KL_DaemonState::configuring));

    // What the operator watches: one intensity image per camera, linked from
    // the status document; the tracking camera's is the live one.
    for (int i = 0; i < 30000 && !root.exists("/dev/shm/karlon/Intensity_2.jpg"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/Intensity_1.jpg"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/Intensity_2.jpg"));
    pt::ptree doc = statusDoc();
    EXPECT_EQ("CONFIGURING", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("The system needs to be calibrated", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
    std::vector<std::string> links;
    for (const auto& link : doc.get_child("KLStatus.CapturedData.LowResImages"))
        links.push_back(link.second.get<std::string>("<xmlattr>.Name") + " " +
                        link.second.get<std::string>("<xmlattr>.Url"));
    EXPECT_EQ(
        (std::vector<std::string>{"Intensity_1 /Results/Intensity_1.jpg", "Intensity_2 /Results/Intensity_2.jpg"}),
        links);
    EXPECT_EQ("/Results/Intensity_1.jpg", doc.get<std::string>("KLStatus.CapturedData.TrackerImage.<xmlattr>.Url"));
    EXPECT_EQ("/Results/Intensity_1.jpg", doc.get<std::string>("KLStatus.LiveData.LiveImage"));

    {
        KL_LogCapture log;
        EXPECT_EQ("Calibration failed: no frames were collected: grab frames with the board lying whole in the "
                  "cameras' views first",
                  calibration(2));
        EXPECT_EQ(1, log.count("There are no frames to calibrate from"));
        EXPECT_EQ(1, log.count("Failed to save the calibration frames to /dev/shm/karlon/"));
        EXPECT_EQ(KL_DaemonState::configuring, retriever->currentState());
    }
    sceneTime = 5.0;  // no board in sight
    EXPECT_EQ("Failed to add calibration frame", calibration(1));
    for (double t : {10.5, 11.5, 12.5, 13.5, 14.5}) {
        sceneTime = t;
        EXPECT_EQ("", calibration(1)) << "board at " << t << " s";
    }
    EXPECT_EQ(5, retriever->m_sensorCluster->calibrator->frameCount);

    const std::string storedBefore = root.read("/var/protected/karlon/config.xml");
    EXPECT_EQ("", calibration(2));
    EXPECT_EQ(KL_DaemonState::configuring, retriever->currentState());
    // The failure before is gone from the status document.
    EXPECT_EQ("The system needs to be calibrated", statusDoc().get<std::string>("KLStatus.Error.<xmlattr>.Message"));
    EXPECT_EQ(0, retriever->m_sensorCluster->calibrator->frameCount);
    EXPECT_TRUE(root.exists("/dev/shm/karlon/tmpConfig.xml"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/CalibCamView_1.dat"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/CalibCamView_2.dat"));
    EXPECT_EQ(storedBefore, root.read("/var/protected/karlon/config.xml")) << "stored only by the save command";
    for (int cam = 0; cam < 2; ++cam) {
        SCOPED_TRACE(cam);
        const KL_CamView* view = retriever->m_sensorCluster->views[cam].get();
        EXPECT_TRUE(view->isCalibrated);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rig->cameras[cam].t[k], view->location[k], 25.0) << "axis " << k;
    }
    EXPECT_TRUE(retriever->m_sensorCluster->referenceView->isCalibrated);

    EXPECT_EQ("", calibration(3));
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster saved(stored);
    ASSERT_EQ(2, saved.sensorCount);
    EXPECT_TRUE(saved.views[0]->isCalibrated);
    EXPECT_TRUE(saved.views[1]->isCalibrated);
    EXPECT_EQ("1.0.0-test", stored.m_config.get<std::string>("Configuration.CalibrationData.Info.Firmware", ""));
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

// The picture the operator places the board by shows what the cameras see
// of the work area (yellow) and the zone of interest (green).
TEST_F(PalletRetriever, CalibrationPicturesOutlineTheWorkAreaAndTheZone)
{
    build(true);
    ASSERT_TRUE(retriever->startDaemon(1));
    ASSERT_TRUE(reaches(KL_DaemonState::configuring));
    const std::string file = "/dev/shm/karlon/Intensity_1.jpg";
    for (int i = 0; i < 30000 && !root.exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const cv::Mat picture = KL_imread(root.path(file), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, 352);
    EXPECT_EQ(picture.rows, 264);
    // The camera's grey picture has no colour of its own; the compression
    // only blurs the outlines' colours.
    int yellow = 0, green = 0;
    for (int r = 0; r < picture.rows; ++r)
        for (int c = 0; c < picture.cols; ++c) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(r, c);  // blue, green, red
            yellow += std::min(p[1], p[2]) > p[0] + 80;
            green += p[1] > std::max(p[0], p[2]) + 80;
        }
    // The left camera sees the work area's left side and the whole zone.
    EXPECT_GT(yellow, 100);
    EXPECT_GT(green, 400);
}

TEST_F(PalletRetriever, AFailedCalibrationLeavesTheCamerasAsTheyWere)
{
    build(true);
    ASSERT_TRUE(retriever->startDaemon(1));
    ASSERT_TRUE(reaches(KL_DaemonState::configuring));
    for (double t : {10.5, 11.5, 12.5, 13.5}) {
        sceneTime = t;
        ASSERT_EQ("", calibration(1)) << "board at " << t << " s";
    }
    // The temporary result cannot be written: the last step fails.
    boost::filesystem::create_directories(root.path("/dev/shm/karlon/tmpConfig.xml/x"));
    KL_SensorCluster& cluster = *retriever->m_sensorCluster;
    std::vector<ViewCalibration> before;
    for (const auto& view : cluster.views)
        before.push_back(calibrationOf(view.get()));
    const KL_CamView* referenceBefore = cluster.referenceView.get();
    const ViewCalibration referenceCalibration = calibrationOf(referenceBefore);
    const pt::ptree documentBefore = retriever->m_config->m_config;
    const pt::ptree infoBefore = cluster.calibrationInfo;

    KL_LogCapture log;
    EXPECT_EQ("Calibration failed: the calibration could not be saved to /dev/shm/karlon/tmpConfig.xml",
              calibration(2));
    EXPECT_EQ(1, log.count("Failed to save the temporary calibration"));
    for (size_t i = 0; i < cluster.views.size(); ++i)
        EXPECT_TRUE(before[i] == calibrationOf(cluster.views[i].get())) << "view " << i;
    EXPECT_EQ(referenceBefore, cluster.referenceView.get());
    EXPECT_TRUE(referenceCalibration == calibrationOf(cluster.referenceView.get()));
    EXPECT_EQ(documentBefore, retriever->m_config->m_config);
    EXPECT_EQ(infoBefore, cluster.calibrationInfo);
    EXPECT_EQ(KL_DaemonState::configuring, retriever->currentState());
}

TEST_F(PalletRetriever, ACameraResetIsRiddenOutWithALiveHeartbeat)
{
    shortenWaits();
    build(true);
    ASSERT_TRUE(retriever->startDaemon(0));
    ASSERT_TRUE(reaches(KL_DaemonState::started));

    // The left camera hangs: it takes no trigger and no new connection until
    // a reboot, which takes a minute.
    ifm3d::sim::Faults faults;
    faults.ignoresTriggers = true;
    faults.grabberNeverStarts = true;
    faults.rebootWaits = 60;
    cameras[0]->setFaults(faults);
    ASSERT_TRUE(reaches(KL_DaemonState::recovering));
    pt::ptree doc = statusDocIn("RECOVERING");
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("Recovering - Attempting to reset a sensor - This could take up to a couple of minutes, please wait",
              doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));

    // All along, well past the watchdog's limit, the daemon beats.
    const auto entered = fast.now();
    std::chrono::nanoseconds oldestBeat{0};
    while (retriever->currentState() == KL_DaemonState::recovering) {
        auto heartbeat = retriever->heartbeat();
        ASSERT_TRUE(heartbeat);
        oldestBeat = std::max(oldestBeat, heartbeat->age());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(fast.now() - entered, std::chrono::seconds(35));
    EXPECT_LT(oldestBeat, std::chrono::seconds(30));

    // Back from the reboot: every camera is reconnected and the daemon goes on.
    EXPECT_EQ(KL_DaemonState::started, retriever->currentState());
    doc = statusDocIn("STARTED");
    EXPECT_EQ("STARTED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("0", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_TRUE(retriever->m_running);
    fast.realTime();
    EXPECT_TRUE(retriever->stopDaemon(0, ""));
    EXPECT_EQ(KL_DaemonState::stopped, retriever->currentState());
}

TEST_F(PalletRetriever, ALostCameraStopsTheDaemonWithTheReason)
{
    shortenWaits();
    build(true);
    ASSERT_TRUE(retriever->startDaemon(0));
    ASSERT_TRUE(reaches(KL_DaemonState::started));
    KL_LogCapture log;
    ifm3d::sim::Faults faults;
    faults.unreachable = true;
    cameras[1]->setFaults(faults);
    waitForStop();
    ASSERT_FALSE(retriever->m_running);
    EXPECT_FALSE(retriever->heartbeat());
    EXPECT_EQ(1, log.count("State: STOPPING"));
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("A sensor is not responding", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
}

TEST_F(PalletRetriever, CamerasThatCannotBeConnectedEndTheDaemon)
{
    ifm3d::sim::Faults faults;
    faults.unreachable = true;
    cameras[0]->setFaults(faults);
    cameras[1]->setFaults(faults);
    shortenWaits();
    build(true);
    retriever->startDaemon(1);
    waitForStop();
    EXPECT_FALSE(retriever->m_running);
    EXPECT_FALSE(retriever->heartbeat());
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("Failed to connect to the sensors after a recovery attempt",
              doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
}

namespace {

// Three ifm cameras 3 m up; the checkerboard lies at four places under the
// first two, far from the third, which never sees it at all.
const char* const kUnseenRig = R"({
  "seed": 9,
  "cameras": [
    {"name": "left", "family": "ifm", "address": "127.0.0.1", "mac": "00:02:01:40:7C:31", "firmware": "1.23.1522",
     "position": [-600, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 4}},
    {"name": "right", "family": "ifm", "address": "127.0.0.32", "mac": "00:02:01:40:7C:32", "firmware": "1.23.1522",
     "position": [600, 30, 2980], "lookingDown": {"yaw": 2, "tilt": -3}},
    {"name": "far", "family": "ifm", "address": "127.0.0.33", "mac": "00:02:01:40:7C:33", "firmware": "1.23.1522",
     "position": [5000, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 0}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "checkerboard", "position": [0, 0], "yaw": 5, "appear": 10, "leave": 11},
    {"type": "checkerboard", "position": [-200, -300], "yaw": -10, "appear": 11, "leave": 12},
    {"type": "checkerboard", "position": [200, 300], "yaw": 15, "appear": 12, "leave": 13},
    {"type": "checkerboard", "position": [100, -350], "yaw": 0, "appear": 13, "leave": 14}
  ]
})";

class UnseenBoard : public PalletRetriever {
protected:
    const char* scene() const override { return kUnseenRig; }
};

}  // namespace

// The operator learns which camera to lay the board under: the reply and
// the status document name it, with its address and what it lacked.
TEST_F(UnseenBoard, TheCameraThatNeverSawTheWholeBoardIsNamedWithItsFrameCount)
{
    build(false);
    ASSERT_TRUE(retriever->startDaemon(1));
    ASSERT_TRUE(reaches(KL_DaemonState::configuring));
    for (double t : {10.5, 11.5, 12.5, 13.5}) {
        sceneTime = t;
        ASSERT_EQ("", calibration(1)) << "board at " << t << " s";
    }
    const std::string why = "Calibration failed: camera 3 (127.0.0.33) saw the whole board in 0 of the 3 frames "
                            "needed (4 frames collected): grab frames with the board lying flat and whole in the "
                            "view of each camera named";
    EXPECT_EQ(why, calibration(2));
    pt::ptree doc = statusDocIn("CONFIGURING");
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ(why, doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
    for (const auto& view : retriever->m_sensorCluster->views)
        EXPECT_FALSE(view->isCalibrated);
}

namespace {

// Three ifm cameras 3 m up whose lenses are distorted as a real camera's
// (k1 0.07 to 0.09); the checkerboard lies at six places from 10 s on, a
// second each.
const char* const kDistortedRig = R"({
  "seed": 12,
  "cameras": [
    {"name": "left", "family": "ifm", "address": "127.0.0.1", "mac": "00:02:01:40:7C:31", "firmware": "1.23.1522",
     "position": [-650, -300, 3000], "lookingDown": {"yaw": 0, "tilt": 6}, "lens": {"k1": 0.08, "k2": 0.01}},
    {"name": "right", "family": "ifm", "address": "127.0.0.32", "mac": "00:02:01:40:7C:32", "firmware": "1.23.1522",
     "position": [650, -280, 3020], "lookingDown": {"yaw": 2, "tilt": 5}, "lens": {"k1": 0.07, "k2": 0.012}},
    {"name": "back", "family": "ifm", "address": "127.0.0.33", "mac": "00:02:01:40:7C:33", "firmware": "1.23.1522",
     "position": [0, 550, 2980], "lookingDown": {"yaw": 180, "tilt": 5}, "lens": {"k1": 0.09, "k2": 0.008}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "checkerboard", "position": [0, 0], "yaw": 5, "appear": 10, "leave": 11},
    {"type": "checkerboard", "position": [-450, -250], "yaw": -15, "appear": 11, "leave": 12},
    {"type": "checkerboard", "position": [450, -250], "yaw": 20, "appear": 12, "leave": 13},
    {"type": "checkerboard", "position": [-350, 300], "yaw": 10, "appear": 13, "leave": 14},
    {"type": "checkerboard", "position": [350, 300], "yaw": -25, "appear": 14, "leave": 15},
    {"type": "checkerboard", "position": [0, 400], "yaw": 35, "appear": 15, "leave": 16}
  ]
})";

class DistortedLenses : public PalletRetriever {
protected:
    const char* scene() const override { return kDistortedRig; }

    // One frame per board place, then the calibration; its outcome.
    std::string calibrateOnTheBoards()
    {
        EXPECT_TRUE(retriever->startDaemon(1));
        EXPECT_TRUE(reaches(KL_DaemonState::configuring));
        for (double t : {10.5, 11.5, 12.5, 13.5, 14.5, 15.5}) {
            sceneTime = t;
            EXPECT_EQ("", calibration(1)) << "board at " << t << " s";
        }
        return calibration(2);
    }
    std::string statusError()
    {
        return statusDocIn("CONFIGURING").get<std::string>("KLStatus.Error.<xmlattr>.Message");
    }
    pt::ptree storedCalibration() const
    {
        return KL_Config(KL_Config::configPath(), true).m_config.get_child("Configuration.CalibrationData");
    }
};

}  // namespace

// Through the user's route with the shipped preset, cameras whose lenses
// bend the board's corners by up to 25 pixels come out where they hang: the
// lens is estimated from each camera's own points and the corners rectified.
TEST_F(DistortedLenses, CamerasComeOutWhereTheyHangThroughTheShippedPreset)
{
    buildUncalibrated();
    ASSERT_EQ("", calibrateOnTheBoards());
    EXPECT_EQ("The system needs to be calibrated", statusError());
    const KL_SensorCluster& cluster = *retriever->m_sensorCluster;
    const std::vector<KL_RigPose> truth = KL_CalibrationFrameTruth(rig->cameras, cluster.trackerIndex());
    for (size_t v = 0; v < truth.size(); ++v) {
        SCOPED_TRACE("camera " + std::to_string(v + 1));
        const KL_CamView& view = *cluster.views[v];
        EXPECT_TRUE(view.isCalibrated);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(truth[v].t[k], view.location[k], 5.0) << "axis " << k;
        EXPECT_LT(KL_RotationAngleDeg(view.orientation, truth[v].R), 0.15);
        EXPECT_LT(view.distCoeffs.at<double>(0, 0), -0.05) << "the lens was estimated";
    }
    EXPECT_EQ("", calibration(3));
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster saved(stored);
    ASSERT_EQ(3, saved.sensorCount);
    for (size_t v = 0; v < truth.size(); ++v) {
        EXPECT_TRUE(saved.views[v]->isCalibrated);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(truth[v].t[k], saved.views[v]->location[k], 5.0) << "camera " << v + 1 << " axis " << k;
    }
}

// A stored configuration of before, whose corners are not rectified: the
// poses come out tilted, the floor through them is not level, and the
// calibration is refused with the reason. Nothing is adopted, and a save
// afterwards stores the calibration data as they were.
TEST_F(DistortedLenses, AnInconsistentCalibrationIsRefusedAndChangesNothing)
{
    buildUncalibrated([](pt::ptree& parameters) { parameters.put("NeedsRadialRectification", "false"); });
    const pt::ptree storedBefore = storedCalibration();
    const pt::ptree documentBefore = retriever->m_config->m_config;
    KL_LogCapture log;
    const std::string why = calibrateOnTheBoards();
    EXPECT_EQ(why, statusError());
    EXPECT_EQ(0u, why.find("Calibration failed: camera ")) << why;
    EXPECT_NE(std::string::npos, why.find("tilted")) << why;
    EXPECT_EQ(1, log.count("Calibration refused: " + why.substr(20)));
    for (const auto& view : retriever->m_sensorCluster->views)
        EXPECT_FALSE(view->isCalibrated);
    EXPECT_FALSE(retriever->m_sensorCluster->referenceView->isCalibrated);
    EXPECT_EQ(documentBefore, retriever->m_config->m_config);
    EXPECT_EQ(KL_DaemonState::configuring, retriever->currentState());

    EXPECT_EQ("", calibration(3));
    EXPECT_EQ(storedBefore, storedCalibration());
}
