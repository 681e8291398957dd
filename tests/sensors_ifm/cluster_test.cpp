/*
 * Runs the camera cluster against simulated cameras and checks what it stores, logs, writes to
 * disk and asks of each camera. A test adds cameras with chosen specs or faults, builds a cluster
 * from a generated configuration, calls it directly and then reads its status, device, grabber and
 * thread maps. The simulation and the cluster normally share one controllable clock, so timeouts
 * and periods are measured in simulated time. Reset threads change the camera status in the
 * background, so a test joins them or has the cluster disconnect before it reads the final state.
 * Loops over cases use a log capture of their own, so that the expected counts hold for each case.
 */
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"
#include "sensors/kl_cam_view.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/sensors_ifm/ifm_test_util.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ifm3d::sim::Camera;
using ifm3d::sim::CameraSpec;

namespace {

// Points into the cluster's own buffer at slot 0, where a grab leaves its result. Tests call this
// again after a grab instead of keeping the pointer.
int32_t* newestFrame(KL_IfmO3D3Cluster& c, int index)
{
    return c.views[index]->frameBuffer->frames[0];
}

// Counts int32_t values, not bytes, over all planes: five planes of 352 x 264 pixels give 464640.
// The cast comes first so that the whole product is computed as size_t.
size_t frameValues(KL_IfmO3D3Cluster& c, int index)
{
    const KL_FrameBuffer* r = c.views[index]->frameBuffer;
    return static_cast<size_t>(r->channels) * r->width * r->height;
}

bool allZero(const int32_t* frame, size_t n)
{
    return std::all_of(frame, frame + n, [](int32_t v) { return v == 0; });
}

}  // namespace

// Simulated cameras on loopback addresses, in a network of the test's own
// (the reset threads ping them), with every wait on a settling clock.
class IfmCluster : public ::testing::Test {
protected:
    // The simulation gets the clock before any camera exists. build() hands the same clock to the
    // cluster, so moving it in a test moves both sides.
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        ifm3d::sim::SetClock(&clock);
    }
    // The cluster goes first, while the cameras and the clock it works with still exist. The
    // simulation then lets go of the clock, which is a member of the fixture and is destroyed
    // after this method.
    void TearDown() override
    {
        cluster.reset();
        ifm3d::sim::ClearCameras();
        ifm3d::sim::SetClock(nullptr);
    }
    // Returns the handle through which a test injects faults and reads counters. The firmware, MAC
    // address and password stay at the defaults of CameraSpec; tests that need others fill in a
    // spec themselves.
    std::shared_ptr<Camera> camera(const std::string& ip, int16_t z = 1000)
    {
        CameraSpec spec;
        spec.ip = ip;
        spec.frames = KL_FlatFrames(z);
        spec.traceLines = {"trace one", "trace two"};
        return ifm3d::sim::AddCamera(spec);
    }
    // Replaces the cluster without connecting it. The old cluster is destroyed before its
    // configuration is replaced, so it never outlives the configuration it was built from. The
    // second argument is XML for settings common to the cameras, such as the required firmware or
    // the password.
    void build(const std::vector<IfmTestSensor>& sensors, const std::string& shared = "")
    {
        cluster.reset();
        config = KL_IfmConfig(sensors, shared);
        cluster.reset(new KL_IfmO3D3Cluster(*config, clock));
    }
    // Waits for the threads but leaves their entries in the map. The joinable() check is needed
    // because joining a thread that was already joined is an error.
    void joinResetThreads()
    {
        for (auto& t : cluster->resetThreads)
            if (t.second.joinable())
                t.second.join();
    }

    // Members are destroyed in reverse order, so the cluster at the end goes before the
    // configuration, the log capture and the clock even if TearDown() did not reset it.
    KL_TestRoot root;
    KL_SettlingClock clock;
    KL_LogCapture log;
    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_IfmO3D3Cluster> cluster;
};

// --- connection ---------------------------------------------------------------------

TEST_F(IfmCluster, FirmwareIsCheckedAgainstTheRequiredVersion)
{
    // The comparison is for equality, not for a minimum: a newer patch, a pre-release and even a
    // mere build suffix are refused. An empty requirement accepts any firmware, while a text that
    // cannot be read as a version accepts none.
    const struct {
        const char* name;
        const char* camera;
        const char* required;
        bool connected;
    } cases[] = {
        {"same version", "1.23.1522", "1.23.1522", true}, {"no requirement", "9.9.9", "", true},
        {"other patch", "1.23.1523", "1.23.1522", false}, {"pre-release", "1.23.1522-beta.2", "1.23.1522", false},
        {"build", "1.23.1522+7", "1.23.1522", false},     {"required is no version", "1.23.1522", "latest", false},
    };
    for (const auto& c : cases) {
        CameraSpec spec;
        spec.ip = "127.0.0.1";
        spec.firmware = c.camera;
        // A new camera for each case, so that grabberStarts() counts from zero.
        auto cam = ifm3d::sim::AddCamera(spec);
        build({{"127.0.0.1"}}, std::string("<RequiredFwVersion>") + c.required + "</RequiredFwVersion>");
        KL_LogCapture lines;

        EXPECT_EQ(cluster->connectSensor(0, false), c.connected) << c.name;
        EXPECT_EQ(cluster->sensorStatus[0], c.connected ? 0 : 1) << c.name;
        const std::string message = std::string("IFM sensor connected to 127.0.0.1 is running FW.ver. ") + c.camera +
                                    " instead of required version " + c.required + ". Please install the required FW.";
        EXPECT_EQ(lines.count(message), c.connected ? 0 : 1) << c.name;
        // A wrong firmware gets no further attempt and no grabber.
        EXPECT_EQ(cam->grabberStarts(), c.connected ? 1 : 0) << c.name;
        EXPECT_EQ(cluster->o3dDevices.count(0), c.connected ? 1u : 0u) << c.name;
        EXPECT_EQ(lines.count("Strike"), 0) << c.name;
    }
}

// What the first start stores: only a camera that answers with the required
// firmware and whose MAC address is the one its announced serial stands for.
TEST_F(IfmCluster, VerifyingAFoundCameraReadsItsFirmwareAndMacAddress)
{
    camera("127.0.0.1");  // MAC 00:02:01:40:7C:D1, firmware 1.23.1522
    const struct {
        const char* name;
        const char* ip;
        const char* serial;
        const char* required;
        const char* fault;  // "": answers
    } cases[] = {
        {"a camera", "127.0.0.1", "O3D303-40-7C-D1", "", ""},
        {"the required firmware", "127.0.0.1", "O3D303-40-7C-D1", "1.23.1522", ""},
        {"another firmware", "127.0.0.1", "O3D303-40-7C-D1", "1.23.1600",
         "it runs firmware 1.23.1522 instead of 1.23.1600"},
        {"another camera's serial", "127.0.0.1", "O3D303-40-7C-66", "",
         "its MAC address does not match the serial number it announced"},
        {"nothing there", "127.0.0.9", "O3D303-40-7C-D1", "", "it does not answer as an O3D3xx camera"},
    };
    for (const auto& c : cases) {
        // The cluster is built without sensors because verifySensor() works on the description it
        // is given, not on a configured camera.
        build({}, std::string("<RequiredFwVersion>") + c.required + "</RequiredFwVersion>");
        boost::property_tree::ptree found;
        found.put("DeviceConfig.IpHostname", c.ip);
        found.put("DeviceConfig.SerialNo", c.serial);
        KL_LogCapture lines;
        EXPECT_EQ(cluster->verifySensor(found), std::string(c.fault).empty()) << c.name;
        // Without a fault this text ends after "is not used: ", the part common to these warnings,
        // so a count of 0 rules out every one of them for this device.
        const std::string warning =
            std::string("The device at ") + c.ip + " (" + c.serial + ") is not used: " + c.fault;
        EXPECT_EQ(lines.count(warning), std::string(c.fault).empty() ? 0 : 1) << c.name;
        // Verification keeps no connection: the device map stays empty for accepted and refused
        // cameras alike.
        EXPECT_TRUE(cluster->o3dDevices.empty()) << c.name;
    }
}

TEST_F(IfmCluster, AGrabberThatNeverStartsCostsThreeStrikes)
{
    auto cam = camera("127.0.0.1");
    ifm3d::sim::Faults f;
    f.grabberNeverStarts = true;
    cam->setFaults(f);
    build({{"127.0.0.1"}});

    EXPECT_FALSE(cluster->connectSensor(0, false));
    EXPECT_EQ(cluster->sensorStatus[0], 1);
    EXPECT_EQ(cam->grabberStarts(), 3);
    // Collecting the lines and comparing the whole list checks the order of the strikes and that
    // there is no fourth, which separate counts would not.
    std::vector<std::string> strikes;
    for (const auto& l : log.lines())
        if (l.find("Failed to start the frame grabber - Strike ") == 0)
            strikes.push_back(l);
    EXPECT_EQ(strikes, (std::vector<std::string>{"Failed to start the frame grabber - Strike 1",
                                                 "Failed to start the frame grabber - Strike 2",
                                                 "Failed to start the frame grabber - Strike 3"}));
    // After the last strike both the grabber and the device are given up, so a later attempt
    // starts from nothing.
    EXPECT_TRUE(cluster->frameGrabbers.empty());
    EXPECT_TRUE(cluster->o3dDevices.empty());
}

// Here the camera library throws, whereas in the test above the camera answers and only its
// grabber fails. Both paths allow three attempts but log different messages.
TEST_F(IfmCluster, AnUnreachableCameraCostsThreeStrikes)
{
    build({{"127.0.0.1"}});  // no camera answers there
    EXPECT_FALSE(cluster->connectSensor(0, false));
    EXPECT_EQ(cluster->sensorStatus[0], 1);
    for (int strike = 1; strike <= 3; ++strike)
        EXPECT_EQ(log.count("Exception generated by ifm3d - Strike " + std::to_string(strike)), 1);
}

TEST_F(IfmCluster, AFailedConnectionNeverLeavesTheCameraBusy)
{
    // No address: the quick reconnection and the reset thread both fail.
    build({{""}});
    cluster->recoverSensor(0);
    // The reset thread writes the status too, so reading it before the join would be a race.
    joinResetThreads();
    // The status must end at 1, not at connecting or resetting: recoverSensor() skips a camera in
    // those two states, so one left there would never be recovered again.
    EXPECT_EQ(cluster->sensorStatus[0], 1);
    EXPECT_EQ(log.count("Attempting to reset sensor #1"), 1);
}

TEST_F(IfmCluster, RecoveryLeavesABusyCameraAlone)
{
    camera("127.0.0.1");
    build({{"127.0.0.1"}});
    // The status is set by hand to stand for another thread at work on the camera. An empty device
    // map and an empty thread map show that neither a quick reconnection nor a second reset was
    // begun.
    for (int busy : {KL_SENSOR_CONNECTING, KL_SENSOR_RESETTING}) {
        cluster->sensorStatus[0] = busy;
        cluster->recoverSensor(0);
        EXPECT_EQ(cluster->sensorStatus[0], busy);
        EXPECT_TRUE(cluster->o3dDevices.empty());
        EXPECT_TRUE(cluster->resetThreads.empty());
    }
}

TEST_F(IfmCluster, AResetThreadRebootsAHungCameraAndReconnectsIt)
{
    auto cam = camera("127.0.0.1");
    ifm3d::sim::Faults f;
    // The grabber fault exhausts the strikes, so only the reboot can help. With rebootWaits at 2
    // the camera returns after a while; the next test uses -1 to keep it away.
    f.grabberNeverStarts = true;
    f.rebootWaits = 2;
    cam->setFaults(f);
    build({{"127.0.0.1"}});

    EXPECT_TRUE(cluster->connect());  // the camera is being reset, not failed
    joinResetThreads();
    EXPECT_EQ(cluster->sensorStatus[0], 0);
    EXPECT_EQ(cam->reboots(), 1);
    EXPECT_EQ(log.count("Attempting to reset sensor #1"), 1);
    EXPECT_EQ(log.count("Rebooting sensor 127.0.0.1"), 1);
    EXPECT_EQ(log.count("127.0.0.1 came back"), 1);
}

TEST_F(IfmCluster, DisconnectEndsAResetThreadThatWaitsForARebootingCamera)
{
    KL_GateClock gate;  // the simulated camera's waits hold until interrupted
    // Only the simulation uses the gate. The cluster is still built with the settling clock, so
    // its own pauses pass and just the wait for the camera holds.
    ifm3d::sim::SetClock(&gate);
    auto cam = camera("127.0.0.1");
    ifm3d::sim::Faults f;
    f.grabberNeverStarts = true;
    f.rebootWaits = -1;
    cam->setFaults(f);
    build({{"127.0.0.1"}});

    cluster->connect();
    // Makes sure the reset thread is really inside the wait; otherwise disconnect() could come too
    // early and the test would pass without interrupting anything.
    ASSERT_TRUE(gate.waitForSleeper());
    EXPECT_EQ(cluster->sensorStatus[0], KL_SENSOR_RESETTING);
    EXPECT_TRUE(cluster->disconnect());
    // An empty map means that disconnect() has finished with the thread, so the status checked
    // next can no longer change behind the test.
    EXPECT_TRUE(cluster->resetThreads.empty());
    EXPECT_EQ(cluster->sensorStatus[0], 1);
    // A wait that was interrupted must not be reported as a camera that failed to return.
    EXPECT_EQ(log.count("The sensor never came back"), 0);
    // The ifm3d logger is shared by the whole process, so an interrupted reset has to leave its
    // level at Warning for whatever runs next.
    EXPECT_EQ(ifm3d::Logger::Get().LogLevel(), ifm3d::LogLevel::Warning);
    gate.open();
}

TEST_F(IfmCluster, ConnectForcesTriggerModeAndRectification)
{
    // The simulated application starts in another trigger mode and with rectification on, so both
    // corrections have something to do.
    auto cam = camera("127.0.0.1");
    build({{"127.0.0.1"}});
    EXPECT_TRUE(cluster->connect());
    EXPECT_EQ(log.count("This sensor was not set to use the proper trigger mode! -> Forcing O3D3 #0 to \"Process "
                        "Interface\" trigger mode"),
              1);
    EXPECT_EQ(log.count("Amplitude image rectification appears to be enabled -> Disabling image rectification for "
                        "O3D3 #0"),
              1);
    // Read back from the camera, so the checks show that the changes reached it and were not just
    // logged. The values are strings, even for numbers and flags.
    const auto app = cam->parameters()["ifm3d"]["Apps"][0];
    EXPECT_EQ(app["TriggerMode"], "2");
    EXPECT_EQ(app["Imager"]["EnableRectificationAmplitudeImage"], "false");
    EXPECT_EQ(app["Imager"]["ExposureTime"], "1000");  // the rest of the application stays

    // A camera already set up is left alone.
    KL_LogCapture again;
    // The second connection reads the settings the first one left on the camera. No message in the
    // new capture means it found nothing to correct.
    cluster->disconnect();
    EXPECT_TRUE(cluster->connect());
    EXPECT_EQ(again.count("Forcing"), 0);
    EXPECT_EQ(again.count("rectification"), 0);
}

TEST_F(IfmCluster, SerialNumberFollowsTheMacAddress)
{
    // The last three bytes of the MAC address must equal the end of the serial, letter case
    // included: 00:02:01:40:7C:D1 matches O3D313-40-7C-D1, whose model prefix is then kept. On a
    // mismatch the serial is rebuilt as O3D303- plus those bytes as the camera wrote them, so
    // 40:7c:d1 gives O3D303-40-7c-d1. A serial too short to hold the three bytes counts as a
    // mismatch.
    const struct {
        const char* name;
        const char* recorded;  // "-": none recorded
        const char* mac;
        bool consistent;
        const char* serial;
    } cases[] = {
        {"default serial", "-", "00:02:01:40:7C:D1", false, "O3D303-40-7C-D1"},
        {"recorded default", "O3D303-00-00-00", "00:02:01:40:7C:D1", false, "O3D303-40-7C-D1"},
        {"matching", "O3D303-40-7C-D1", "00:02:01:40:7C:D1", true, "O3D303-40-7C-D1"},
        {"letter case differs", "O3D303-40-7C-D1", "00:02:01:40:7c:d1", false, "O3D303-40-7c-d1"},
        {"other model prefix", "O3D313-40-7C-D1", "00:02:01:40:7C:D1", true, "O3D313-40-7C-D1"},
        {"short serial", "X", "00:02:01:40:7C:D1", false, "O3D303-40-7C-D1"},
    };
    for (const auto& c : cases) {
        CameraSpec spec;
        spec.ip = "127.0.0.1";
        spec.mac = c.mac;
        ifm3d::sim::AddCamera(spec);
        build({{"127.0.0.1", c.recorded}});
        KL_LogCapture lines;
        // A mismatch does not stop the connection. It only costs the camera its calibration: the
        // flag is cleared and the score falls from 0.9 to 0.
        ASSERT_TRUE(cluster->connect()) << c.name;
        // With no serial recorded, the message names the default O3D303-00-00-00.
        const std::string recorded = std::string(c.recorded) == "-" ? "O3D303-00-00-00" : c.recorded;
        EXPECT_EQ(lines.count(std::string("MAC Address for sensor #0 is: ") + c.mac +
                              " while the recorded serial number is: " + recorded +
                              ". These are not consistent -> marking this sensor as not calibrated"),
                  c.consistent ? 0 : 1)
            << c.name;
        EXPECT_EQ(cluster->deviceConfigs[0].get<std::string>("SerialNo", ""), c.serial) << c.name;
        EXPECT_EQ(cluster->views[0]->isCalibrated, c.consistent) << c.name;
        EXPECT_FLOAT_EQ(cluster->views[0]->calibrationScore, c.consistent ? 0.9f : 0.f) << c.name;
    }
}

TEST_F(IfmCluster, TheCameraPasswordIsASettingAndNeverLogged)
{
    const std::string password = "s3cret-pw";
    CameraSpec spec;
    spec.ip = "127.0.0.1";
    spec.password = password;
    auto cam = ifm3d::sim::AddCamera(spec);

    build({{"127.0.0.1"}}, "<Password>" + password + "</Password>");
    EXPECT_TRUE(cluster->connect());
    // Connecting changes the trigger mode on the camera, so the new value shows that the
    // configured password was sent and accepted, not merely stored.
    EXPECT_EQ(cam->parameters()["ifm3d"]["Apps"][0]["TriggerMode"], "2");
    EXPECT_EQ(log.count("Failed to configure"), 0);
    EXPECT_EQ(log.count(password), 0);
}

// A camera whose configuration fails is not used and its calibration not
// trusted: the cluster does not count it as connected, whatever the other
// cameras do.
TEST_F(IfmCluster, AFailedConfigurationFailsTheCameraAndItsCalibration)
{
    // In the first two rows the camera's password differs from the configured one, and a camera
    // without a password refuses it as well. In the third row the passwords agree, so the missing
    // MAC address is the only cause of failure.
    const struct {
        const char* name;
        const char* password;  // the camera's; the configuration's is "wrong-pw"
        const char* mac;
        const char* reason;
    } cases[] = {
        {"refused password", "right-pw", "00:02:01:40:7C:D1", "the camera refused the password"},
        {"no password set", "", "00:02:01:40:7C:D1", "the camera refused the password"},
        {"MAC address unreadable", "wrong-pw", "", "its MAC address cannot be read"},
    };
    for (const auto& c : cases) {
        CameraSpec failing;
        failing.ip = "127.0.0.1";
        failing.password = c.password;
        failing.mac = c.mac;
        failing.frames = KL_FlatFrames(1000);
        auto cam = ifm3d::sim::AddCamera(failing);
        // This camera accepts the configured password, and its MAC address ends in 40:7C:D2 like
        // its recorded serial, so nothing but its neighbour's failure could spoil its state.
        CameraSpec good;
        good.ip = "127.0.0.2";
        good.password = "wrong-pw";
        good.mac = "00:02:01:40:7C:D2";
        good.frames = KL_FlatFrames(1000);
        auto other = ifm3d::sim::AddCamera(good);
        build({{"127.0.0.1"}, {"127.0.0.2", "O3D303-40-7C-D2"}}, "<Password>wrong-pw</Password>");
        KL_LogCapture lines;

        // One camera that cannot be configured makes the whole call return false, although the
        // other is connected. A camera that is being reset does not, as
        // AResetThreadRebootsAHungCameraAndReconnectsIt shows.
        EXPECT_FALSE(cluster->connect()) << c.name;
        EXPECT_EQ(lines.count(std::string("Failed to configure O3D3 #0: ")), 1) << c.name;
        EXPECT_EQ(lines.count(c.reason), 1) << c.name;
        EXPECT_EQ(lines.count("wrong-pw"), 0) << c.name;
        EXPECT_EQ(cluster->sensorStatus[0], KL_SENSOR_NOT_CONNECTED) << c.name;
        EXPECT_EQ(cluster->o3dDevices.count(0), 0u) << c.name;
        EXPECT_EQ(cluster->frameGrabbers.count(0), 0u) << c.name;
        EXPECT_FALSE(cluster->views[0]->isCalibrated) << c.name;
        EXPECT_FLOAT_EQ(cluster->views[0]->calibrationScore, 0.f) << c.name;
        EXPECT_EQ(cluster->resetThreads.count(0), 0u) << c.name << ": a reset cures no configuration";
        // The other camera is configured, connected and keeps its calibration.
        EXPECT_EQ(cluster->sensorStatus[1], KL_SENSOR_OK) << c.name;
        EXPECT_TRUE(cluster->views[1]->isCalibrated) << c.name;
        EXPECT_EQ(other->parameters()["ifm3d"]["Apps"][0]["TriggerMode"], "2") << c.name;
        // A grab leaves the failed camera alone.
        const int triggers = cam->triggers();
        EXPECT_TRUE(cluster->grabDataFrame(0, 0)) << c.name;
        EXPECT_EQ(cam->triggers(), triggers) << c.name;
        EXPECT_EQ(lines.count("Failed to receive"), 0) << c.name;
        // Same order as in TearDown(): the cluster is gone before its cameras are removed, and the
        // next case starts with none.
        cluster.reset();
        ifm3d::sim::ClearCameras();
    }
}

TEST_F(IfmCluster, ConnectWithoutCamerasFails)
{
    build({});
    EXPECT_FALSE(cluster->connect());
}

// --- discovery ------------------------------------------------------------------------

TEST(IfmClusterDiscovery, LinkLocalCamerasAreCountedButNotDescribed)
{
    KL_LogCapture log;
    kltrk::ifm3d::IFMNetworkDevice local, camera;
    // 169.254.x.x is the link-local range. This device counts among the three found but is neither
    // logged as usable nor described.
    local.ipAddress = "169.254.10.2";
    local.serialNumber = "O3D303-00-00-01";
    camera.ipAddress = "192.168.0.70";
    camera.serialNumber = "O3D303-40-7C-D1";

    const auto found = KL_IfmO3D3Cluster::describeSensors({local, camera, camera});
    EXPECT_EQ(log.count("Found 3 device(s)"), 1);
    EXPECT_EQ(log.count("192.168.0.70 (O3D303-40-7C-D1)"), 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], found[1]);  // a camera that answered twice stays twice
    std::ostringstream xml;
    boost::property_tree::write_xml(xml, found[0]);
    // Each description gets Id 0 and is marked as not calibrated. The image centre is half the
    // image size: 352 264 gives 176 132.
    EXPECT_NE(xml.str().find("<Id>0</Id><DeviceConfig><IpHostname>192.168.0.70</IpHostname><SerialNo>O3D303-40-7C-D1"
                             "</SerialNo></DeviceConfig><CamView><DataType>XYZIF</DataType><IsCalibrated>false"
                             "</IsCalibrated><ImageSize>352 264</ImageSize><ImageCenter>176 132</ImageCenter>"
                             "<FocLength>353.5</FocLength></CamView><Found>true</Found>"),
              std::string::npos)
        << xml.str();

    // An empty list gives no descriptions, but a hint about the network mask in the log.
    EXPECT_TRUE(KL_IfmO3D3Cluster::describeSensors({}).empty());
    EXPECT_EQ(log.count("Didn't find any :-(\nMake sure your network mask is set to 255.255.255.0"), 1);
}

// --- frame grab -----------------------------------------------------------------------

TEST_F(IfmCluster, ASilentCameraIsNamedOnceAndItsFrameZeroed)
{
    // The two distances differ so that a frame stored in the wrong view would show.
    camera("127.0.0.1", 1001);
    auto second = camera("127.0.0.2", 1002);
    build({{"127.0.0.1"}, {"127.0.0.2"}});
    ASSERT_TRUE(cluster->connect());
    ifm3d::sim::Faults f;
    f.silent = true;
    second->setFaults(f);
    // Something old in the second view, to see it cleared.
    std::fill_n(newestFrame(*cluster, 1), frameValues(*cluster, 1), 7);
    KL_FrameBuffer* ring = cluster->views[1]->frameBuffer;
    // The second slot is filled too, so zeros in the newest frame can only come from the grab,
    // whichever slot it uses.
    std::fill_n(ring->frames[1], frameValues(*cluster, 1), 7);

    const auto start = clock.now();
    // A silent camera does not fail the grab; it is logged and its view is zeroed instead.
    EXPECT_TRUE(cluster->grabDataFrame(0, 0));
    EXPECT_EQ(log.count("Failed to receive a new frame from sensor(s) #2 (127.0.0.2)"), 1);
    // count() also matches part of a line, so the full text is compared here to make sure that the
    // first camera is not named as well. Sensor #2 is index 1: this message counts from 1, while
    // the configuration messages count from 0.
    for (const auto& l : log.lines()) {
        if (l.find("Failed to receive") == 0) {
            EXPECT_EQ(l, "Failed to receive a new frame from sensor(s) #2 (127.0.0.2)");
        }
    }
    EXPECT_TRUE(allZero(newestFrame(*cluster, 1), frameValues(*cluster, 1)));
    // Planes lie one after another in the order X, Y, Z, I, F. With n = 92928, Z starts at value
    // 185856 and the amplitude at 278784.
    const size_t n = 352 * 264;
    EXPECT_EQ(newestFrame(*cluster, 0)[2 * n], 1001);  // Z of the first pixel
    EXPECT_EQ(newestFrame(*cluster, 0)[3 * n], 168);   // amplitude 100
    // Both views carry the time at which the grab began, although the wait for the second camera
    // takes at least another second. The clock's ticks are divided by 1000 for the stamp.
    const uint64_t stamp = static_cast<uint64_t>(start.time_since_epoch().count() / 1000);
    EXPECT_EQ(cluster->views[0]->frameBuffer->timeStamps[0], stamp);
    EXPECT_EQ(cluster->views[1]->frameBuffer->timeStamps[0], stamp);
    EXPECT_EQ(cluster->sensorStatus[1], 0);  // no recovery for a camera that only stayed silent
    EXPECT_GE(clock.now() - start, 1s);      // ten checks 100 ms apart
}

TEST_F(IfmCluster, ASingleCameraGrabTurnsIntoAFullGrabEvery120Seconds)
{
    auto first = camera("127.0.0.1");
    auto second = camera("127.0.0.2");
    build({{"127.0.0.1"}, {"127.0.0.2"}});
    ASSERT_TRUE(cluster->connect());

    // The first grab reaches both cameras and starts the period at t0.
    const auto t0 = clock.now();
    cluster->grabDataFrame(0, 0);
    EXPECT_EQ(first->triggers(), 1);
    EXPECT_EQ(second->triggers(), 1);

    // 100 s is still within the period, so only the camera with Id 2, which is index 1, is
    // triggered.
    clock.set(t0 + 100s);
    cluster->grabDataFrame(0, 2);
    EXPECT_EQ(first->triggers(), 1);
    EXPECT_EQ(second->triggers(), 2);

    // Single grabs do not restart the period; otherwise the call at 121 s would not be a full
    // grab.
    clock.set(t0 + 110s);
    cluster->grabDataFrame(0, 7);  // no such Id: camera index 0
    EXPECT_EQ(first->triggers(), 2);
    EXPECT_EQ(second->triggers(), 2);

    clock.set(t0 + 121s);
    cluster->grabDataFrame(0, 2);  // a full grab, and a new period
    EXPECT_EQ(first->triggers(), 3);
    EXPECT_EQ(second->triggers(), 3);
    // 221 s is 100 s into the period begun at 121 s, so this is a single grab again. Counted from
    // t0 it would have been a full one.
    clock.set(t0 + 221s);
    cluster->grabDataFrame(0, 2);
    EXPECT_EQ(first->triggers(), 3);
    EXPECT_EQ(second->triggers(), 4);

    cluster->grabDataFrame(0, -1);  // below 0: one camera, whatever the time
    // 500 s is 379 s after the last full grab, yet only the first camera is triggered: its count
    // goes from 3 to 5 over the two calls while the second stays at 4.
    clock.set(t0 + 500s);
    cluster->grabDataFrame(0, -1);
    EXPECT_EQ(first->triggers(), 5);
    EXPECT_EQ(second->triggers(), 4);
    EXPECT_EQ(log.count("Failed to receive"), 0);
}

TEST_F(IfmCluster, ATriggerThatIsNotAcceptedStartsRecoveryWithoutWaitingForItsFrame)
{
    auto cam = camera("127.0.0.1");
    build({{"127.0.0.1"}});
    ASSERT_TRUE(cluster->connect());
    // A good grab first, so that the zeros found later prove that the old frame was cleared and
    // not that the buffer was never filled.
    ASSERT_TRUE(cluster->grabDataFrame(0, 0));
    ASSERT_FALSE(allZero(newestFrame(*cluster, 0), frameValues(*cluster, 0)));
    ifm3d::sim::Faults f;
    f.ignoresTriggers = true;
    cam->setFaults(f);

    const auto start = clock.now();
    EXPECT_TRUE(cluster->grabDataFrame(0, 0));
    // Waiting for the frame as well would add ten checks of 100 ms and bring the total to about 2
    // s, beyond this limit.
    EXPECT_LT(clock.now() - start, 1500ms);  // 1 s for the trigger, no frame wait
    EXPECT_EQ(log.count("Failed to receive"), 0);
    EXPECT_TRUE(allZero(newestFrame(*cluster, 0), frameValues(*cluster, 0)));
    // One start comes from connect() and one from the recovery. The status is back at 0 without
    // joining any thread, so the quick reconnection was enough.
    EXPECT_EQ(cam->grabberStarts(), 2);  // reconnected by the recovery
    EXPECT_EQ(cluster->sensorStatus[0], 0);
}

// --- temperatures and dumps -------------------------------------------------------------

TEST_F(IfmCluster, TemperaturesComeFromTheLastDiagnostics)
{
    camera("127.0.0.1");
    // Only the first address has a camera. The second sensor is still listed in the tree, and the
    // result of connect() is not checked because that sensor cannot connect.
    build({{"127.0.0.1"}, {"127.0.0.2"}});
    auto tree = cluster->getSensorTemperaturesTree(false);
    std::ostringstream before;
    boost::property_tree::write_xml(before, tree);
    EXPECT_NE(before.str().find("<Sensor Id=\"1\"><IlluminationTemp>0</IlluminationTemp><FrontEnd1Temp>0"
                                "</FrontEnd1Temp><FrontEnd2Temp>0</FrontEnd2Temp><Imx6Temp>0</Imx6Temp></Sensor>"
                                "<Sensor Id=\"2\">"),
              std::string::npos)
        << before.str();

    cluster->connect();
    tree = cluster->getSensorTemperaturesTree(true);
    ASSERT_EQ(tree.count("Sensor"), 2u);
    const auto& first = tree.front().second;
    EXPECT_EQ(first.get<std::string>("<xmlattr>.Id"), "1");
    EXPECT_EQ(first.get<int>("IlluminationTemp"), 40);
    EXPECT_EQ(first.get<int>("FrontEnd1Temp"), 41);
    EXPECT_EQ(first.get<int>("FrontEnd2Temp"), 42);
    EXPECT_EQ(first.get<int>("Imx6Temp"), 43);
    // The diagnostics hold six values; the four temperatures in the tree are the first four of
    // them, 40 to 43.
    EXPECT_EQ(cluster->cameraDiagnostics[0], (std::array<int32_t, 6>{40, 41, 42, 43, 44, 45}));
}

TEST_F(IfmCluster, ErrorsDumpTheCameraRateLimitedAndKeepTheNewestFew)
{
    namespace fs = boost::filesystem;
    auto cam = camera("127.0.0.1");
    build({{"127.0.0.1"}});
    ASSERT_TRUE(cluster->connect());
    const std::string folder = root.path("/dev/shm/karlon/");
    // Lists the files of one kind for one camera. The time stamp in the name is written from year
    // to second, so sorting by name also sorts by age.
    auto dumps = [&](const std::string& prefix) {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            const std::string n = it->path().filename().string();
            if (n.compare(0, prefix.size(), prefix) == 0)
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    cam->raiseError(-9001, "boom");
    // The error is handled in the background, so the log and the files may only be read once the
    // simulation has settled.
    ASSERT_TRUE(ifm3d::sim::Settle());
    EXPECT_EQ(log.count("O3D3XX error [-9001] from O3D303-40-7C-D1 (at 127.0.0.1):\nboom"), 1);
    const auto traces = dumps("IFMTrace-Id1-");
    ASSERT_EQ(traces.size(), 1u);
    const boost::regex name("IFMTrace-Id1-(\\d{8}T\\d{6})\\.log");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(traces[0], m, name)) << traces[0];
    // The three files of one dump share the camera Id and the time stamp, so the stamp taken from
    // the trace name leads to the other two.
    const std::string suffix = "Id1-" + m[1].str();
    EXPECT_EQ(root.read("/dev/shm/karlon/IFMTrace-" + suffix + ".log"), "trace one\ntrace two\n");
    const std::string app = root.read("/dev/shm/karlon/IFMApp-" + suffix + ".json");
    EXPECT_EQ(app, cam->parameters().dump());
    const std::string temps = root.read("/dev/shm/karlon/IFMTemps-" + suffix + ".xml");
    EXPECT_EQ(temps.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Sensor Id=\"1\"><IlluminationTemp>"), 0u)
        << temps;
    EXPECT_EQ(log.count("Saved sensor trace to IFMTrace-" + suffix + ".log"), 1);
    EXPECT_EQ(log.count("Saved sensor application to IFMApp-" + suffix + ".json"), 1);
    EXPECT_EQ(log.count("Saved sensor temperatures to IFMTemps-" + suffix + ".xml"), 1);

    // A second error within the minute is logged, not dumped.
    cam->raiseAsyncError(-9002, "again");
    ASSERT_TRUE(ifm3d::sim::Settle());
    EXPECT_EQ(log.count("O3D3XX asynchronous error [-9002] from O3D303-40-7C-D1 (at 127.0.0.1):\nagain"), 1);
    EXPECT_EQ(log.count("Saved sensor trace to"), 1);

    // Older dumps beyond the newest few are removed.
    for (const char* prefix : {"IFMTrace-Id1-", "IFMApp-Id1-", "IFMTemps-Id1-"})
        for (const auto& n : dumps(prefix))
            fs::remove(folder + n);
    // Seven sets dated 20200101 to 20200107. One digit is enough for the day, which keeps the date
    // at eight digits and the names in order of age.
    for (int i = 0; i < 7; ++i)
        for (const char* f : {"IFMTrace-Id1-2020010%dT000000.log", "IFMApp-Id1-2020010%dT000000.json",
                              "IFMTemps-Id1-2020010%dT000000.xml"}) {
            char file[64];
            std::snprintf(file, sizeof file, f, i + 1);
            root.write(std::string("/dev/shm/karlon/") + file, "old");
        }
    // Id12 begins like Id1, so a clean-up that matched the name without the dash after the Id
    // would take this file for one of camera 1.
    root.write("/dev/shm/karlon/IFMTrace-Id12-20200101T000000.log", "another camera");
    // Moves past the limit on dumps, so the next error writes files again and triggers the
    // clean-up.
    clock.set(clock.now() + KL_IfmO3D3Cluster::kDumpInterval);
    cam->raiseError(-9003, "later");
    ASSERT_TRUE(ifm3d::sim::Settle());
    EXPECT_EQ(log.count("Saved sensor trace to"), 2);
    for (const char* prefix : {"IFMTrace-Id1-", "IFMApp-Id1-", "IFMTemps-Id1-"}) {
        const auto kept = dumps(prefix);
        ASSERT_EQ(kept.size(), static_cast<size_t>(KL_IfmO3D3Cluster::kDumpsKept)) << prefix;
        // Searching from position 9 skips the dash after the file kind and finds the one after the
        // Id, for the shorter IFMApp names too. With the new dump there are eight files; the
        // oldest left is from 20200104, so the first three went and four old ones stay beside the
        // new one.
        EXPECT_EQ(kept.front().substr(kept.front().find('-', 9) + 1, 9), "20200104T") << prefix;
        EXPECT_EQ(kept.back().find("2020"), std::string::npos) << prefix;  // the new dump
    }
    EXPECT_TRUE(root.exists("/dev/shm/karlon/IFMTrace-Id12-20200101T000000.log"));

    // A notification is no error: it is logged with its own text, which carries an Id instead of a
    // number.
    cam->notify("id-7", "note");
    ASSERT_TRUE(ifm3d::sim::Settle());
    EXPECT_EQ(log.count("O3D3XX asynchronous notification [id-7]:\nnote"), 1);
}
