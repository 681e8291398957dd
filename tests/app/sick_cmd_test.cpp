// The commands of kltracker on a SICK configuration: the cluster the factory
// builds, what getconfig shows, and slist and ct_sensors on simulated cameras.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "sensors/kl_media.h"
#include "tests/app/kl_tracker_run.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_visionary_test_source.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_process.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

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
        std::unique_ptr<KL_SensorCluster> cluster = app.newSensorCluster(config);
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

namespace {

// Two simulated SICK cameras over a box, in a scene file of the rig.
const char* const kScene = R"({"seed": 5, "cameras": [
    {"name": "a", "family": "sick", "address": "127.0.0.11", "serial": "11", "mac": "00:06:77:00:00:0b",
     "image": [64, 53], "focal": 46, "position": [-300, 0, 2500], "lookingDown": {"yaw": 0, "tilt": 0}},
    {"name": "b", "family": "sick", "address": "127.0.0.12", "serial": "12", "mac": "00:06:77:00:00:0c",
     "image": [64, 53], "focal": 46, "position": [300, 0, 2500], "lookingDown": {"yaw": 0, "tilt": 0},
     "clock": {"phaseMs": 13}}],
  "objects": [{"type": "floor"}, {"type": "box", "size": [800, 600, 400], "position": [0, 0]}]})";

std::string sensorXml(int id, const std::string& serial)
{
    return "<Sensor><Id>" + std::to_string(id) + "</Id><DeviceConfig><IpHostname>127.0.0." + serial +
           "</IpHostname><SerialNo>" + serial +
           "</SerialNo></DeviceConfig><CamView><DataType>XYZIF</DataType>"
           "<ImageSize>64 53</ImageSize><ImageCenter>32 26</ImageCenter><FocLength>46</FocLength></CamView></Sensor>";
}

std::string sickDocument(const std::string& sensors)
{
    return "<Configuration Version=\"2.1\"><ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\">"
           "<CalibrationParameters/></SensorCluster></ProtectedParameters><CalibrationData>"
           "<Sensors HwModel=\"SICKVIZ\" TrackerId=\"1\">" +
           sensors + "</Sensors></CalibrationData></Configuration>";
}

// kltracker runs on the simulated cameras of the scene, in a network of the test's own.
class SickSceneCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        root.write("/scene.json", kScene);
        setenv("KL_SIM_SCENE", root.path("/scene.json").c_str(), 1);
    }
    void TearDown() override { unsetenv("KL_SIM_SCENE"); }

    KL_TestRoot root;
};

}  // namespace

TEST_F(SickSceneCommands, SlistListsConfiguredCamerasAndTheOnesFound)
{
    root.write("/var/protected/karlon/config.xml", sickDocument(sensorXml(1, "11")));
    // Discovery skips loopback interfaces: the cameras answer a scan of another address.
    ASSERT_EQ(KL_Run({"ip", "addr", "add", "10.20.0.1/24", "dev", "lo"}), 0);
    const KL_TrackerRun run = KL_RunTracker({"-slist"});
    ASSERT_EQ(run.status, 0) << run.err;
    const boost::property_tree::ptree doc = KL_ParseXmlText(run.out);
    std::vector<std::string> sensors;
    for (const auto& child : doc.get_child("SensorList"))
        if (child.first == "Sensor")
            sensors.push_back(child.second.get<std::string>("Id") + ":" +
                              child.second.get<std::string>("DeviceConfig.IpHostname") + ":" +
                              child.second.get<std::string>("Found"));
    EXPECT_EQ(sensors, (std::vector<std::string>{"1:127.0.0.11:true", "0:127.0.0.12:true"}));
    EXPECT_NE(run.err.find("Found 2 device(s)"), std::string::npos) << run.err;
}

TEST_F(SickSceneCommands, CtSensorsShowsAPictureOfEveryCamera)
{
    root.write("/var/protected/karlon/config.xml", sickDocument(sensorXml(1, "11") + sensorXml(2, "12")));
    const KL_TrackerRun run = KL_RunTracker({"-ct_sensors"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "<hr><h3>Connecting to the sensors defined in the configuration...</h3><pre>\n"
                       "</pre><hr><h3>Grabbing data frames from each sensor...</h3><pre>\n"
                       "</pre><img src=\"/Results/test_int_0.jpg\" width=\"160\" height=\"120\"><pre>"
                       "</pre><img src=\"/Results/test_int_1.jpg\" width=\"160\" height=\"120\"><pre>"
                       "</pre><hr><h3>Disconnecting from all sensors...</h3><pre>\n</pre>");
    for (const char* name : {"test_int_0.jpg", "test_int_1.jpg"}) {
        const cv::Mat picture = KL_imread(root.path(std::string("/dev/shm/karlon/") + name));
        ASSERT_FALSE(picture.empty()) << name;
        EXPECT_EQ(picture.cols, 64);
        EXPECT_EQ(picture.rows, 53);
        EXPECT_GT(cv::mean(picture)[0], 5.0) << "the scene is lit";
    }
    EXPECT_NE(run.err.find("Successfully received data frames from the sensor(s)"), std::string::npos);
}

TEST_F(SickSceneCommands, CtSensorsFailsWhenACameraIsMissing)
{
    root.write("/var/protected/karlon/config.xml", sickDocument(sensorXml(1, "11") + sensorXml(2, "13")));
    const KL_TrackerRun run = KL_RunTracker({"-ct_sensors"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "<hr><h3>Connecting to the sensors defined in the configuration...</h3><pre>\n</pre>");
    EXPECT_FALSE(root.exists("/dev/shm/karlon/test_int_0.jpg"));
}

namespace {

// The flat scene of a test camera, its camera parameters not numbers.
class NanLensSource : public KL_FlatVisionarySource {
public:
    NanLensSource() : KL_FlatVisionarySource(16, 12) {}
    bool render(int64_t n, KL_VisionarySimFrame& frame) override
    {
        if (!KL_FlatVisionarySource::render(n, frame))
            return false;
        frame.params.fx = frame.params.fy = frame.params.cx = frame.params.cy = frame.params.k1 = frame.params.k2 =
            std::nan("");
        return true;
    }
};

// kltracker's SICK cluster on a clock whose waits pass at once.
class QuickSickApp : public OmvarPallet {
public:
    std::unique_ptr<KL_SensorCluster> newSensorCluster(KL_Config& config) override
    {
        return std::make_unique<KL_SickCluster>(config, clock);
    }
    KL_FakeClock clock{std::chrono::milliseconds(2)};
};

}  // namespace

TEST(SickCommandsOnHostileCameras, CtSensorsFailsOnACameraWhoseFramesHaveNoUsableCameraModel)
{
    KL_REQUIRE_PRIVATE_NETWORK();
    KL_TestRoot root;
    root.write("/var/protected/karlon/config.xml",
               "<Configuration Version=\"2.1\"><ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\">"
               "<CalibrationParameters/></SensorCluster></ProtectedParameters><CalibrationData>"
               "<Sensors HwModel=\"SICKVIZ\" TrackerId=\"1\"><Sensor><Id>1</Id><DeviceConfig>"
               "<IpHostname>127.0.0.21</IpHostname><SerialNo>21</SerialNo></DeviceConfig><CamView>"
               "<DataType>XYZIF</DataType><ImageSize>16 12</ImageSize><ImageCenter>8 6</ImageCenter>"
               "<FocLength>16</FocLength></CamView></Sensor></Sensors></CalibrationData></Configuration>");
    auto camera = KL_VisionarySimHost::instance().add(KL_TestCameraSettings("127.0.0.21", "21"),
                                                      std::make_shared<NanLensSource>());
    ASSERT_TRUE(camera);
    QuickSickApp app;
    std::ostringstream out;
    KL_LogCapture log;
    const int status = KL_ct_sensors(app, app.clock, out);
    KL_VisionarySimHost::instance().clear();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "<hr><h3>Connecting to the sensors defined in the configuration...</h3><pre>\n</pre>");
    EXPECT_EQ(log.count("Successfully"), 0) << log.text();
    EXPECT_GT(log.count("Unusable camera model from S#0 (fx is not finite) - Strike 1"), 0);
    EXPECT_FALSE(root.exists("/dev/shm/karlon/test_int_0.jpg"));
}
