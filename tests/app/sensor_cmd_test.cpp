// The sensor commands of kltracker: slist, sadd, sdel and strack on a
// throw-away appliance root (run as the real program), the discovery merge
// of slist with a stand-in camera family, and snap.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "retriever/kl_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/app/kl_discovering_cluster.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_mjpeg_camera.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdio>

namespace pt = boost::property_tree;

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string deviceXml(const std::string& serial)
{
    return "<DeviceConfig><IpHostname>192.168.0.1</IpHostname><SerialNo>" + serial + "</SerialNo></DeviceConfig>";
}

std::string sensorXml(const std::string& serial)
{
    return "<Sensor><Id>0</Id>" + deviceXml(serial) +
           "<CamView><DataType>XYZIF</DataType><IsCalibrated>false</IsCalibrated><ImageSize>352 264</ImageSize>"
           "<ImageCenter>176 132</ImageCenter><FocLength>353.5</FocLength></CamView></Sensor>";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The sensors of an slist reply as "Id:SerialNo:Found", and the tracker Id.
struct Listing {
    std::string trackerId;
    std::vector<std::string> sensors;
};

Listing listing(const std::string& reply)
{
    Listing l;
    const pt::ptree doc = KL_ParseXmlText(reply);
    l.trackerId = doc.get<std::string>("SensorList.TrackerId", "");
    for (const auto& child : doc.get_child("SensorList")) {
        if (child.first == "Sensor")
            l.sensors.push_back(child.second.get<std::string>("Id", "") + ":" +
                                child.second.get<std::string>("DeviceConfig.SerialNo", "") + ":" +
                                child.second.get<std::string>("Found", ""));
    }
    return l;
}

// Most cases call the commands in this process (starting the program for
// each step would be slow); a few run the real program end to end.
class SensorCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Listing discovers cameras: only on the test's own loopback network.
        KL_REQUIRE_PRIVATE_NETWORK();
        // The gphoto2 video back end leaks while it searches USB for still
        // cameras when no other back end opens a stream; no test camera is one.
        setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1);
    }

    Listing slist()
    {
        testing::internal::CaptureStdout();
        const int status = KL_cmd_slist(app, {});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        return listing(out);
    }
    // Three cameras A, B, C with Ids 1, 2, 3 and the given tracker.
    void threeCameras(const std::string& tracker)
    {
        ASSERT_EQ(KL_cmd_sadd(app, {sensorXml("A") + sensorXml("B") + sensorXml("C")}), 0);
        ASSERT_EQ(KL_cmd_strack(app, {tracker}), 0);
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_LogCapture log;  // keeps the discovery's log lines off the captured standard output
    OmvarPallet app;
};

}  // namespace

TEST_F(SensorCommands, SlistWithoutSensorsHoldsOnlyTheTracker)
{
    const KL_TrackerRun run = KL_RunTracker({"-slist"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kDeclaration + "<SensorList><TrackerId>1</TrackerId></SensorList>\n");
}

TEST_F(SensorCommands, SaddAddsOnceAndRefusesTheSameCamera)
{
    KL_TrackerRun run = KL_RunTracker({"-sadd", sensorXml("A")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "1 sensor(s) were added to the cluster")) << run.err;
    EXPECT_TRUE(root.exists("/var/protected/karlon/config.xml"));

    run = KL_RunTracker({"-sadd", sensorXml("A")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "No sensor were added")) << run.err;

    const Listing l = slist();
    EXPECT_EQ(l.trackerId, "1");
    EXPECT_EQ(l.sensors, std::vector<std::string>{"1:A:false"});
}

TEST_F(SensorCommands, SaddIsAllOrNothing)
{
    KL_LogCapture log;
    // B is new but the second A is refused: nothing is saved.
    EXPECT_EQ(KL_cmd_sadd(app, {sensorXml("A") + sensorXml("B") + sensorXml("A")}), 1);
    EXPECT_EQ(log.count("No sensor were added"), 1);
    EXPECT_TRUE(slist().sensors.empty());
    EXPECT_FALSE(root.exists("/var/protected/karlon/config.xml"));

    // Sensors below the top level are not descriptors.
    EXPECT_EQ(KL_cmd_sadd(app, {"<SensorList>" + sensorXml("A") + "</SensorList>"}), 0);
    EXPECT_EQ(log.count("0 sensor(s) were added to the cluster"), 1);
    EXPECT_TRUE(slist().sensors.empty());
}

TEST_F(SensorCommands, ValueCountsAndBadXml)
{
    using Command = int (*)(OmvarApp&, const KL_Values&);
    struct Case {
        Command command;
        KL_Values values;
        std::string message;
    };
    const Case cases[] = {
        {KL_cmd_sadd, {}, "Expects a single argument for -sadd and received 0 instead."},
        {KL_cmd_sdel, {"a", "b"}, "Expects a single argument for -sdel and received 2 instead."},
        {KL_cmd_strack, {}, "Expects a single argument for -strack and received 0 instead."},
        {KL_cmd_snap, {"a", "b"}, "Expects a single argument for -snap and received 2 instead."},
        {KL_cmd_sadd, {"<Sensor>"}, "XML parsing error"},
        {KL_cmd_sdel, {"<Sensor"}, "XML parsing error"},
        {KL_cmd_snap, {"<Configuration>"}, "XML parsing error: <Configuration>"},
        {KL_cmd_strack, {"-"}, "Invalid tracker Id: -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        KL_LogCapture log;
        EXPECT_EQ(c.command(app, c.values), 1);
        EXPECT_EQ(log.count(c.message), 1);
    }
    EXPECT_TRUE(sudo.calls().empty());

    const KL_TrackerRun run = KL_RunTracker({"-strack", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Invalid tracker Id: x")) << run.err;
}

TEST_F(SensorCommands, SdelRenumbersAndFollowsTheTracker)
{
    struct Case {
        std::string tracker;
        std::string removed;
        std::vector<std::string> left;
        std::string trackerAfter;
    };
    const Case cases[] = {
        {"3", "B", {"1:A:false", "2:C:false"}, "2"},
        {"3", "C", {"1:A:false", "2:B:false"}, "2"},
        {"2", "A", {"1:B:false", "2:C:false"}, "1"},
        {"1", "A", {"1:B:false", "2:C:false"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracker + " " + c.removed);
        boost::filesystem::remove(root.path("/var/protected/karlon/config.xml"));
        threeCameras(c.tracker);
        KL_LogCapture log;
        EXPECT_EQ(KL_cmd_sdel(app, {sensorXml(c.removed)}), 0);
        EXPECT_EQ(log.count("(SN " + c.removed + ")"), 1);
        EXPECT_EQ(log.count("1 sensor(s) were removed from the cluster"), 1);
        const Listing l = slist();
        EXPECT_EQ(l.sensors, c.left);
        EXPECT_EQ(l.trackerId, c.trackerAfter);
    }
}

TEST_F(SensorCommands, SdelNeedsAnEqualDeviceConfig)
{
    threeCameras("1");
    struct Case {
        std::string descriptor;
    };
    const Case cases[] = {
        // Same values, children in another order.
        {"<Sensor><DeviceConfig><SerialNo>B</SerialNo><IpHostname>192.168.0.1</IpHostname></DeviceConfig></Sensor>"},
        {"<Sensor><Id>2</Id></Sensor>"},
        // Removal is all or nothing.
        {sensorXml("A") + sensorXml("Z")},
    };
    for (const auto& c : cases) {
        KL_LogCapture log;
        EXPECT_EQ(KL_cmd_sdel(app, {c.descriptor}), 1);
        EXPECT_EQ(log.count("No sensor were removed"), 1);
    }
    EXPECT_EQ(slist().sensors.size(), 3u);

    const KL_TrackerRun run = KL_RunTracker({"-sdel", sensorXml("C") + sensorXml("A")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "Removing sensor#2 (SN C)")) << run.err;
    EXPECT_TRUE(contains(run.err, "Removing sensor#0 (SN A)")) << run.err;
    EXPECT_EQ(slist().sensors, std::vector<std::string>{"1:B:false"});
}

TEST_F(SensorCommands, StrackStoresTheNumberAsTyped)
{
    threeCameras("1");
    KL_LogCapture log;
    EXPECT_EQ(KL_cmd_strack(app, {" +2abc"}), 0);
    EXPECT_EQ(log.count("The cluster's tracker ID was set to  +2abc"), 1);
    EXPECT_EQ(slist().trackerId, "2");

    // No range check; a tracker that is no configured camera lists as 1.
    EXPECT_EQ(KL_cmd_strack(app, {"7"}), 0);
    EXPECT_EQ(slist().trackerId, "1");
}

namespace {

class DiscoveringApp : public OmvarApp {
public:
    explicit DiscoveringApp(std::vector<pt::ptree> found) : m_found(found) {}
    std::unique_ptr<KL_SensorCluster> newSensorCluster(KL_Config& config) override
    {
        return std::make_unique<KL_DiscoveringCluster>(config, m_found);
    }
    std::unique_ptr<KL_Retriever> newRetriever(std::string) override { return nullptr; }

private:
    std::vector<pt::ptree> m_found;
};

pt::ptree discovered(const std::string& serial)
{
    pt::ptree d = KL_ParseXmlText(sensorXml(serial)).get_child("Sensor");
    if (serial.empty())
        d.get_child("DeviceConfig").erase("SerialNo");
    d.put("Found", "true");
    return d;
}

}  // namespace

TEST_F(SensorCommands, SlistMarksKnownCamerasAndAppendsNewOnes)
{
    ASSERT_EQ(KL_cmd_sadd(app, {sensorXml("A") + sensorXml("nobody")}), 0);
    // A camera without a serial number stands for "nobody".
    DiscoveringApp discovering({discovered("N1"), discovered(""), discovered("A")});
    testing::internal::CaptureStdout();
    const int status = KL_cmd_slist(discovering, {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind(kDeclaration + "<SensorList><TrackerId>1</TrackerId><Sensor><Id>1</Id>", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), kDeclaration.size() - 1);
    EXPECT_EQ(listing(out).sensors, (std::vector<std::string>{"1:A:true", "2:nobody:true", "0:N1:true"}));
}

namespace {

std::string snapXml(const std::string& path, const std::string& nameAttr)
{
    return "<Configuration><UnprotectedParameters><ExternalCameras><ExternalCamera" + nameAttr + ">" +
           (path.empty() ? std::string() : "<Path>" + path + "</Path>") +
           "</ExternalCamera></ExternalCameras></UnprotectedParameters></Configuration>";
}

}  // namespace

TEST_F(SensorCommands, SnapWritesOneFrameOfTheCamera)
{
    KL_MjpegCamera camera;
    KL_TrackerRun run = KL_RunTracker({"-snap", snapXml(camera.url(), " Name=\"Dock 3\"")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(root.exists("/dev/shm/karlon/Dock 3.jpg"));

    run = KL_RunTracker({"-snap", snapXml(camera.url(), "")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(root.exists("/dev/shm/karlon/Unknown.jpg"));
}

TEST_F(SensorCommands, SnapRefusesBadNamesAndMissingCameras)
{
    const std::string clip = root.path("/data/karlon/none");
    struct Case {
        std::string xml;
        std::string message;
    };
    const Case cases[] = {
        {snapXml("", " Name=\"cam\""), "No external camera path given"},
        {snapXml(clip, " Name=\"\""), "Invalid external camera name: []"},
        {snapXml(clip, " Name=\"../../../tmp/x\""), "Invalid external camera name"},
        {snapXml(clip, " Name=\"sub/x\""), "Invalid external camera name"},
        {snapXml(clip, " Name=\"..\""), "Invalid external camera name"},
        {snapXml(clip, " Name=\"a&#9;b\""), "Invalid external camera name"},
        {snapXml(clip, " Name=\"cam\""), "Unable to open the external camera"},
        // Nothing listens there; the log names the camera without its credentials.
        {snapXml("http://op:Zq7x@127.0.0.1:9/cam", " Name=\"cam\""),
         "Unable to open the external camera http://***@127.0.0.1:9/cam"},
        {"<Configuration><Path>rtsp://op:Zq7x@127.0.0.1/cam", "XML parsing error: <Configuration><Path>rtsp://***@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        KL_LogCapture log;
        EXPECT_EQ(KL_cmd_snap(app, {c.xml}), 1);
        EXPECT_EQ(log.count(c.message), 1);
        EXPECT_EQ(log.count("Zq7x"), 0);
    }
    const KL_TrackerRun run = KL_RunTracker({"-snap", snapXml(clip, " Name=\"../x\"")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Invalid external camera name: [../x]")) << run.err;
    EXPECT_TRUE(boost::filesystem::is_empty(root.path("/dev/shm/karlon")));
}
