// The SICK cluster against simulated cameras on loopback addresses, each test
// in a network namespace of its own: the settings written at connection, the
// strikes and the automatic reboot, synchronised grabs, recovery from a
// stalled camera, and the disconnection.
#include "platform/visionary/kl_visionary_sim.h"
#include "sensors/kl_cam_view.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_visionary_test_source.h"
#include "tests/sensors_sick/sick_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

// A refusal of one of these fails the connection, while refused filter and stream settings are
// reported and passed over. The test that walks this list gives each name a camera of its own.
std::vector<std::string> kEssential = {
    "timeSynchronizationEnabled", "timeSynchronizationOffset", "timeSynchronizationFPS", "timeSyncMode",
    "ntpClientServerAddress",     "ntpClientServerPort",       "ntpClientTimeout"};

// Sleeps of the test's own thread pass at once; other threads (reset
// threads) sleep for real, so a test can catch them in the middle.
class CallerQuickClock : public KL_FakeClock {
public:
    CallerQuickClock() : KL_FakeClock(std::chrono::milliseconds(2)) {}
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        // The clock tells the threads apart by the id of the one that built it, so it has to be
        // made on the test's own thread: connect's pauses then pass at once, and a reset thread's
        // pause of a second lasts a second.
        if (std::this_thread::get_id() == m_caller)
            KL_FakeClock::sleepFor(d);
        else
            std::this_thread::sleep_for(d);
    }

private:
    std::thread::id m_caller = std::this_thread::get_id();
};

// The flat scene, with camera parameters that are not numbers while hostile is set.
class HostileLensSource : public KL_FlatVisionarySource {
public:
    HostileLensSource() : KL_FlatVisionarySource(16, 12) {}
    // The flat scene fills the frame first and the bad numbers are written over it, so the depth
    // data stays as it was and the camera model alone is at fault. fx, fy and k1 are all NaN; the
    // cluster's messages name fx.
    bool render(int64_t n, KL_VisionarySimFrame& frame) override
    {
        if (!KL_FlatVisionarySource::render(n, frame))
            return false;
        if (hostile)
            frame.params.fx = frame.params.fy = frame.params.k1 = std::nan("");
        return true;
    }
    std::atomic<bool> hostile{true};
};

class SickCameras : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }
    void TearDown() override { KL_VisionarySimHost::instance().clear(); }

    // phaseMs: the camera takes its frames this much later, by its own stamps.
    std::shared_ptr<KL_VisionarySimCamera> camera(const std::string& ip, int phaseMs = 0,
                                                  const std::string& password = "DOCK_WARD")
    {
        KL_VisionarySimSettings s = KL_TestCameraSettings(ip, "SN" + ip.substr(ip.rfind('.') + 1));
        s.servicePassword = password;
        // A camera whose trigger ignores the time synchronisation keeps its phase.
        s.followsTimeSync = phaseMs == 0;
        auto cam = KL_VisionarySimHost::instance().add(
            s, std::make_shared<KL_FlatVisionarySource>(16, 12, 8000, 300, phaseMs));
        // EXPECT and not ASSERT: Google Test's ASSERT macros return without a value and do not
        // compile in a function that returns one. A null camera is handed on to the test.
        EXPECT_TRUE(cam) << ip;
        return cam;
    }

    // Waits until no sensor is busy (a reset thread has ended).
    static void settle(KL_SickCluster& cluster)
    {
        // Polls for about 10 s, 2000 rounds of 5 ms. Tests call this after a connect that may have
        // started a reset thread, since the state and the log counts are final once the busy bits
        // are gone.
        for (int i = 0; i < 2000 && (cluster.state() & KL_SENSOR_BUSY_MASK); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(cluster.state() & KL_SENSOR_BUSY_MASK, 0);
    }

    KL_FakeClock clock{std::chrono::milliseconds(2)};
};

// Turns the camera's record of writes into name=value texts in the order they came, so comparing
// the whole list also shows a setting that is missing, extra, repeated or out of place.
std::vector<std::string> written(const KL_VisionarySimCamera& cam)
{
    std::vector<std::string> out;
    for (const auto& w : cam.writes())
        out.push_back(w.name + "=" + w.value);
    return out;
}

}  // namespace

TEST_F(SickCameras, ConnectWritesTheSettingsInOrderAndStartsTheStream)
{
    auto cam = camera("127.0.0.11");
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}}, "<EdgeCorr><Enabled>yes</Enabled></EdgeCorr>");
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    ASSERT_TRUE(cluster.connect());
    EXPECT_EQ(cluster.state(), 0);
    EXPECT_TRUE(cam->acquiring());

    // The probe connection to port 2114 tells the camera's view of this host.
    const std::vector<std::string> peers = cam->streamPeers();
    // Calling front on an empty vector is undefined, hence the ASSERT. The address the camera saw
    // is carried into the expected settings, as the server the camera is to ask for the time.
    ASSERT_FALSE(peers.empty());
    const std::string host = peers.front();
    EXPECT_EQ(host, "127.0.0.1");
    // Two stream settings come first, then the seven of kEssential in their order, then the
    // filters. The edge correction is on because the configuration above says yes; the stream port
    // 2114 is the one the probe connection used.
    const std::vector<std::string> expected = {
        "BlobTransportProtocolAPI=0",
        "BlobTcpPortAPI=2114",
        "timeSynchronizationEnabled=1",
        "timeSynchronizationOffset=0",
        "timeSynchronizationFPS=30",
        "timeSyncMode=1",
        "ntpClientServerAddress=" + host,
        "ntpClientServerPort=123",
        "ntpClientTimeout=10000",
        "enEdgeCorr=1",
        "lowerEdgeCorrThresh=0.25",
        "upperEdgeCorrThresh=125",
        "enDepthMask=0",
        "enDistFilter=1",
        "minDistThresh=100",
        "maxDistThresh=9000",
        "enIntFilter=1",
        "minIntThresh=5",
        "maxIntThresh=20000",
        "enIsoPixFilter=1",
        "isoPixelDistThres=300",
        "enAmbFilter=1",
        "scaleAmbFilter=0.55",
        "enRemFilter=1",
        "lowerRemFilterThresh=0.1",
        "upperRemFilterThresh=1",
    };
    EXPECT_EQ(written(*cam), expected);
    EXPECT_EQ(log.count("Connecting to sensor #0 at [127.0.0.11] ..."), 1);
    EXPECT_EQ(log.count("Local endpoint for the connection to 127.0.0.11  is: " + host), 1);
    EXPECT_EQ(log.count("Connected to sensor #0 at [127.0.0.11] "), 1);
    EXPECT_EQ(log.count("DOCK_WARD"), 0) << "the password is never logged";

    // The view takes the camera's intrinsics from the first frame.
    EXPECT_FLOAT_EQ(cluster.views[0]->focLength, 16.f);
    // The middle of pixels numbered 0 to 15 is (16 - 1) / 2 = 7.5, and of 0 to 11 it is (12 - 1) /
    // 2 = 5.5.
    EXPECT_FLOAT_EQ(cluster.views[0]->cx, 7.5f);
    EXPECT_FLOAT_EQ(cluster.views[0]->cy, 5.5f);

    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    const KL_FrameBuffer* ring = cluster.views[0]->frameBuffer;
    const size_t n = 16 * 12;
    // Index 2 * 192 + 6 * 16 + 8 = 488 is row 6, column 8 of plane 2, next to the picture's centre
    // at (7.5, 5.5); 8000 * 0.25 mm makes 2000.
    EXPECT_NEAR(ring->frames[0][2 * n + 6 * 16 + 8], 2000, 2) << "8000 units of 0.25 mm straight ahead";
    EXPECT_GT(ring->timeStamps[0], 0u);

    EXPECT_TRUE(cluster.disconnect());
    EXPECT_EQ(cluster.sensorStatus, std::vector<int32_t>{KL_SENSOR_NOT_CONNECTED});
    EXPECT_FALSE(cam->acquiring());
    EXPECT_TRUE(cluster.controls.empty() && cluster.frameGrabbers.empty() && cluster.dataHandlers.empty() &&
                cluster.captureThreads.empty());
    EXPECT_TRUE(cluster.disconnect()) << "a second disconnect does nothing";

    // And again, from scratch.
    ASSERT_TRUE(cluster.connect());
    EXPECT_TRUE(cluster.grabDataFrame(0, 0));
}

TEST_F(SickCameras, TheServicePasswordComesFromTheSettings)
{
    auto cam = camera("127.0.0.11", 0, "HARBOUR_7");
    {
        auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
        KL_SickCluster cluster(*config, clock);
        KL_LogCapture log;
        // The return value is not checked, because connect reports success while a reset thread is
        // still at work; settle waits for the outcome.
        cluster.connect();
        settle(cluster);
        EXPECT_EQ(cluster.state(), KL_SENSOR_NOT_CONNECTED);
        // Two tries of three strikes make 6. The reset thread adds none: a reboot needs the
        // service login as well, so it stops at the refused login and does not come to a third
        // try.
        EXPECT_EQ(log.count("Failed to log in to S#0 ip:127.0.0.11 - Strike "), 6);
        EXPECT_EQ(log.count("rebootSensor(): Failed to log in to SICK sensor ip127.0.0.11"), 1);
    }
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}}, "<ServicePassword>HARBOUR_7</ServicePassword>");
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    EXPECT_TRUE(cluster.connect());
    EXPECT_EQ(cluster.state(), 0);
    EXPECT_EQ(log.count("HARBOUR_7"), 0);
}

TEST_F(SickCameras, ARefusedEssentialWriteFailsTheConnectionStrikeByStrike)
{
    for (const std::string& variable : kEssential) {
        auto cam = camera("127.0.0.11");
        cam->refuse(variable, visionary::CoLaError::LOCAL_CONDITION_FAILED);
        auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
        KL_SickCluster cluster(*config, clock);
        KL_LogCapture log;
        cluster.connect();
        settle(cluster);
        EXPECT_EQ(cluster.state(), KL_SENSOR_NOT_CONNECTED) << variable;
        // Three strikes, a second try of three, then the reset thread's three after the reboot.
        for (int strike = 1; strike <= 3; ++strike)
            EXPECT_EQ(log.count("Failed to configure sensor S#0 ip:127.0.0.11 - Strike " + std::to_string(strike)), 3)
                << variable;
        EXPECT_EQ(log.count("Attempting to reset sensor #1"), 1) << variable;
        EXPECT_EQ(log.count("Failed to connect to sensor #0 at [127.0.0.11]"), 3) << variable;
        EXPECT_EQ(cam->reboots(), 1) << variable;
        if (variable == "ntpClientServerAddress") {
            // Three tries of three strikes send the address 9 times, and each is refused; 4 is the
            // number of LOCAL_CONDITION_FAILED.
            EXPECT_EQ(log.count("Failed sending CoLa command ntpClientServerAddress val 127.0.0.1 returned 4"), 9);
        }
        KL_VisionarySimHost::instance().clear();
    }
}

TEST_F(SickCameras, RefusedFilterAndStreamWritesOnlyWarn)
{
    auto cam = camera("127.0.0.11");
    cam->refuse("enAmbFilter", visionary::CoLaError::LOCAL_CONDITION_FAILED);
    cam->refuse("upperEdgeCorrThresh", visionary::CoLaError::INVALID_DATA);
    cam->refuse("BlobTcpPortAPI", visionary::CoLaError::LOCAL_CONDITION_FAILED);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    // The refused port write is reported on stderr and the filter writes in the log, which is why
    // both are captured. The numbers are the camera's error codes, 4 for LOCAL_CONDITION_FAILED
    // and 5 for INVALID_DATA.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cluster.connect());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failure writing BlobTcpPortAPI: 4\n"), std::string::npos);
    EXPECT_EQ(log.count("Failed sending CoLa command enAmbFilter val 1 returned 4"), 1);
    EXPECT_EQ(log.count("Failed sending CoLa command upperEdgeCorrThresh val 125 returned 5"), 1);
    EXPECT_EQ(log.count("Failed to configure"), 0);
    EXPECT_EQ(cluster.state(), 0);
}

TEST_F(SickCameras, ACameraThatFailsTwiceIsRebootedAndConnectedByItsResetThread)
{
    auto cam = camera("127.0.0.11");
    cam->refuse("timeSyncMode", visionary::CoLaError::LOCAL_CONDITION_FAILED);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    // The reset thread runs on: connect reports success while it does.
    EXPECT_TRUE(cluster.connect());
    // The refusal is held until the camera has counted a reboot, for which the loop waits up to
    // 2000 rounds of 1 ms. Lifted then, it lets one of the reset thread's strikes after the reboot
    // succeed.
    for (int i = 0; i < 2000 && cam->reboots() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cam->refuse("timeSyncMode", 0);  // the reboot cured it
    settle(cluster);
    EXPECT_EQ(cluster.state(), 0);
    EXPECT_EQ(log.count("Attempting to reset sensor #1"), 1);
    EXPECT_EQ(log.count("rebootSensor(): Rebooting SICK sensor 127.0.0.11"), 1);
    EXPECT_EQ(log.count("Waiting for it to come back... (this might take a few seconds)"), 1);
    EXPECT_EQ(log.count("127.0.0.11 came back"), 1);
    EXPECT_TRUE(cluster.grabDataFrame(0, 0));
}

TEST_F(SickCameras, ACameraThatNeverAnswersEndsNotConnected)
{
    auto config = KL_SickConfig({{"127.0.0.30", "SN30"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    cluster.connect();
    settle(cluster);
    EXPECT_EQ(cluster.state(), KL_SENSOR_NOT_CONNECTED);
    EXPECT_EQ(log.count("Failed to open a control connection to device - Strike 1"), 2);
    EXPECT_EQ(log.count("Failed to open a control connection to device - Strike 3"), 2);
    EXPECT_EQ(log.count("rebootSensor(): Failed to open control connection to device - Strike 3"), 1);
    // The wording keeps the counts apart: connect's message says "a control connection", the reset
    // thread's leaves out the "a". The 4 is made of the reset thread's three strikes and one
    // closing message without a strike number.
    EXPECT_EQ(log.count("rebootSensor(): Failed to open control connection to device"), 4);
}

TEST_F(SickCameras, ASensorWithoutAddressFailsAtOnceWithoutAReset)
{
    auto config = KL_SickConfig({{"", "SN0"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    // There is no address to reach or reboot, so connect itself fails and leaves no thread behind;
    // that is why settle is not needed here.
    EXPECT_FALSE(cluster.connect());
    EXPECT_EQ(cluster.sensorStatus, std::vector<int32_t>{KL_SENSOR_NOT_CONNECTED});
    EXPECT_EQ(log.count("Attempting to reset"), 0);
    EXPECT_TRUE(cluster.resetThreads.empty());
}

TEST_F(SickCameras, AClusterWithoutSensorsDoesNotConnect)
{
    auto config = KL_SickConfig({});
    KL_SickCluster cluster(*config, clock);
    EXPECT_FALSE(cluster.connect());
    EXPECT_TRUE(cluster.disconnect());
}

TEST_F(SickCameras, DisconnectEndsAResetThreadAlsoWithoutCaptureThreads)
{
    CallerQuickClock mixed;
    auto config = KL_SickConfig({{"127.0.0.30", "SN30"}});
    KL_SickCluster cluster(*config, mixed);
    cluster.connect();
    // With this clock connect returns soon while the reset thread is in a real pause, so the busy
    // bits must still be set. Without that the test would end a thread that had already finished
    // and prove nothing.
    ASSERT_NE(cluster.sensorStatus[0] & KL_SENSOR_BUSY_MASK, 0)
        << "the reset thread pauses a real second between strikes";
    EXPECT_TRUE(cluster.disconnect());
    EXPECT_TRUE(cluster.resetThreads.empty());
    EXPECT_EQ(cluster.sensorStatus[0], KL_SENSOR_NOT_CONNECTED) << "never left busy";
}

TEST_F(SickCameras, TwoCamerasWithinAQuarterPeriodGrabMatchingFrames)
{
    auto a = camera("127.0.0.11");
    auto b = camera("127.0.0.12", 7);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}, {"127.0.0.12", "SN12"}});
    // The clock is declared before the cluster that is built with it, so it is destroyed after it.
    // watch needs the finished cluster and is called before connect, so that the clock is already
    // watching when the first frames come in.
    KL_FrameGatedClock gated;
    KL_SickCluster cluster(*config, gated);
    gated.watch(cluster);
    ASSERT_TRUE(cluster.connect());
    for (int grab = 0; grab < 3; ++grab) {
        ASSERT_TRUE(cluster.grabDataFrame(0, 0));
        const uint64_t ta = cluster.views[0]->frameBuffer->timeStamps[0];
        const uint64_t tb = cluster.views[1]->frameBuffer->timeStamps[0];
        // Stamps are in microseconds, so 7 ms show as 7000. At 30 frames a second the period is
        // about 33 ms and a quarter of it about 8 ms: a phase of 7 still pairs, and the next test
        // shows that 8 does not.
        EXPECT_EQ(tb - ta, 7000u) << "the same moment, as the second camera's clock shows it";
        EXPECT_EQ(cluster.obstructionBits, 0);
        EXPECT_EQ(cluster.syncFailures, 0);
    }
}

TEST_F(SickCameras, TwoCamerasAQuarterPeriodApartNeverSynchronise)
{
    auto a = camera("127.0.0.11");
    auto b = camera("127.0.0.12", 8);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}, {"127.0.0.12", "SN12"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    EXPECT_FALSE(cluster.connect());
    EXPECT_EQ(log.count("The sensors are not synchronized properly :-("), 1);
    EXPECT_EQ(cluster.sensorStatus, (std::vector<int32_t>{1, 1}));
    EXPECT_FALSE(a->acquiring());
}

TEST_F(SickCameras, AStalledCameraStrikesTenGrabsThenTheClusterReconnects)
{
    auto a = camera("127.0.0.11");
    auto b = camera("127.0.0.12");
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}, {"127.0.0.12", "SN12"}});
    KL_SickCluster cluster(*config, clock);
    ASSERT_TRUE(cluster.connect());
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    // At 30 frames a second the 400 ms below bring about 12 new frames, more than the nine stamps
    // listed per sensor, so no frame of the first camera is left that matches the last ones of the
    // second.
    b->stall();
    // Let the first camera's ring move past every frame the second one sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    KL_LogCapture log;
    for (int strike = 1; strike <= 9; ++strike) {
        // A marker in the newest frame: it reads 0 after the grab, so the cluster has cleared the
        // frame in this round and not in an earlier one. The grab itself still returns true, so a
        // caller has to look at syncFailures to notice.
        cluster.views[0]->frameBuffer->frames[0][0] = 42;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(cluster.grabDataFrame(0, 0));
        const std::string dump = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.count("No synchronized frame set was found among the following time stamps - Strike " +
                            std::to_string(strike)),
                  1);
        EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 9) << "nine stamps per sensor";
        EXPECT_NE(dump.find(", "), std::string::npos);
        EXPECT_EQ(cluster.views[0]->frameBuffer->frames[0][0], 0) << "the newest frame is cleared";
    }
    EXPECT_EQ(log.count("Cluster already connected"), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cluster.grabDataFrame(0, 0)) << "the tenth failure reconnects, which restarts the stream";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.count("No synchronized frame set was found among the following time stamps - Strike 10"), 1);
    EXPECT_EQ(log.count("Cluster already connected to 2 sensors! Disconnecting the sensor cluster"), 1);
    EXPECT_EQ(cluster.state(), 0);
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    EXPECT_EQ(cluster.syncFailures, 0);
    // Index 2 * 16 * 12 = 384 is the first pixel of plane 2 of the camera that had stalled; a
    // value there shows that its stream runs again.
    EXPECT_NE(cluster.views[1]->frameBuffer->frames[0][2 * 16 * 12], 0);
}

TEST_F(SickCameras, ConnectingAConnectedClusterStartsAfresh)
{
    auto cam = camera("127.0.0.11");
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
    KL_SickCluster cluster(*config, clock);
    ASSERT_TRUE(cluster.connect());
    KL_LogCapture log;
    ASSERT_TRUE(cluster.connect());
    EXPECT_EQ(log.count("Cluster already connected to 1 sensors! Disconnecting the sensor cluster"), 1);
    EXPECT_EQ(log.count("Sensor# 0: Stopping acquisition..."), 1);
    EXPECT_EQ(log.count("Sensor# 0: Closing control..."), 1);
    EXPECT_EQ(log.count("Sensor# 0: Resetting frame grabber..."), 1);
    EXPECT_TRUE(cluster.grabDataFrame(0, 0));
}

TEST_F(SickCameras, ACameraWhoseFramesHaveNoUsableCameraModelNeverConnects)
{
    auto source = std::make_shared<HostileLensSource>();
    auto cam = KL_VisionarySimHost::instance().add(KL_TestCameraSettings("127.0.0.11", "SN11"), source);
    ASSERT_TRUE(cam);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    cluster.connect();
    settle(cluster);
    EXPECT_EQ(cluster.state(), KL_SENSOR_NOT_CONNECTED);
    // Every attempt gets its frame and strikes it: twice three, then three after the reboot.
    for (int strike = 1; strike <= 3; ++strike)
        EXPECT_EQ(log.count("Unusable camera model from S#0 (fx is not finite) - Strike " + std::to_string(strike)), 3);
    EXPECT_EQ(cam->reboots(), 1);
    // A NaN taken over from a frame would fail here, since NaN compares equal to nothing.
    EXPECT_FLOAT_EQ(cluster.views[0]->focLength, 16.f) << "the view keeps the camera model it was given";
}

TEST_F(SickCameras, FramesWithoutAUsableCameraModelAreStruckAsMissing)
{
    auto source = std::make_shared<HostileLensSource>();
    // The source is hostile by default, and the camera has to start with good frames, as the
    // cluster would not connect to it otherwise.
    source->hostile = false;
    auto cam = KL_VisionarySimHost::instance().add(KL_TestCameraSettings("127.0.0.11", "SN11"), source);
    ASSERT_TRUE(cam);
    auto config = KL_SickConfig({{"127.0.0.11", "SN11"}});
    KL_SickCluster cluster(*config, clock);
    ASSERT_TRUE(cluster.connect());
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    ASSERT_EQ(cluster.syncFailures, 0);
    const KL_FrameBuffer* ring = cluster.views[0]->frameBuffer;
    const size_t n = 16 * 12;
    // Plane 2 must hold something now, or the zeros checked later would prove nothing.
    ASSERT_NE(ring->frames[0][2 * n], 0);

    KL_LogCapture log;
    source->hostile = true;
    testing::internal::CaptureStdout();
    // The frames taken before the change are grabbed first.
    for (int grab = 0; grab < 10 && cluster.syncFailures == 0; ++grab)
        ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    // The loop ends at the first failed set; one more grab then brings the second strike. The
    // strikes are counted in a row: the good grab at the end sets the count back to 0.
    EXPECT_EQ(cluster.syncFailures, 1) << "the camera's frames no longer form sets";
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cluster.syncFailures, 2);
    EXPECT_EQ(log.count("No synchronized frame set was found among the following time stamps - Strike 2"), 1);
    for (int plane = 0; plane < 5; ++plane)
        EXPECT_EQ(ring->frames[0][plane * n], 0) << "nothing of the camera's frames is loaded";
    // Several frames are dropped in the meantime, but the message appears once, so a lasting fault
    // does not fill the log.
    EXPECT_EQ(log.count("Sensor #0 sends frames with an unusable camera model (fx is not finite): frames dropped"), 1);

    // Frames that fit again are grabbed again.
    source->hostile = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(cluster.grabDataFrame(0, 0));
    EXPECT_EQ(cluster.syncFailures, 0);
    EXPECT_NE(ring->frames[0][2 * n], 0);
}

// What the first start stores: only a camera that opens its control
// connection and takes the service login with the configured password.
TEST_F(SickCameras, VerifyingAFoundCameraTakesItsConnectionAndServiceLogin)
{
    camera("127.0.0.11");
    camera("127.0.0.12", 0, "HARBOUR_7");
    auto config = KL_SickConfig({});
    KL_SickCluster cluster(*config, clock);
    const struct {
        const char* ip;
        bool answers;
        const char* fault;
    } cases[] = {
        {"127.0.0.11", true, ""},
        {"127.0.0.12", false, "it refuses the service login"},
        {"127.0.0.13", false, "it does not open a control connection"},
    };
    for (const auto& c : cases) {
        boost::property_tree::ptree found;
        found.put("DeviceConfig.IpHostname", c.ip);
        found.put("DeviceConfig.SerialNo", "SN");
        KL_LogCapture log;
        EXPECT_EQ(cluster.verifySensor(found), c.answers) << c.ip;
        // For the camera that answers, the fault is empty, so the text is just the start of the
        // warning, and a count of 0 rules out a warning with whatever reason.
        const std::string warning = std::string("The device at ") + c.ip + " (SN) is not used: " + c.fault;
        EXPECT_EQ(log.count(warning), c.answers ? 0 : 1) << c.ip;
        EXPECT_EQ(log.count("DOCK_WARD"), 0);
    }
    EXPECT_EQ(cluster.sensorCount, 0) << "nothing is added or kept connected";
}
