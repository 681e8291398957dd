// The appliance end to end on four simulated ifm cameras, in a network of the
// test's own: the dimensioning daemon with its command port 54321, a Mettler
// Toledo MT-SICS indicator on a pseudo-terminal, an LLRP reader stand-in that
// sees a forklift's truck tag, and kleid, whose capture URL a stand-in for the
// web server turns into a Capture request.
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "platform/ifm3d/ifm3d_sim.h"
#include "retriever/kl_pallet_retriever.h"
#include "rfid/kl_rfid_tag.h"
#include "sim/kl_sim_scene_clock.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_llrp_standin.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_slow_clock.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_web_standin.h"
#include "tests/common/kl_xml_text.h"
#include "tests/extif/extif_test_util.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Four ifm cameras over the zone, as on the appliance; a loaded pallet
// (1200 x 800 pallet of 144 mm, a 1100 x 760 x 900 mm load) stands in the
// zone from scene time 1000 s on. The test sets the scene's time, or lets the
// scene run.
const char* const kRig = R"({
  "seed": 9,
  "cameras": [
    {"name": "cam1", "family": "ifm", "address": "127.0.0.21", "mac": "00:02:01:40:7C:21", "firmware": "1.23.1522",
     "position": [-900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
    {"name": "cam2", "family": "ifm", "address": "127.0.0.22", "mac": "00:02:01:40:7C:22", "firmware": "1.23.1522",
     "position": [900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
    {"name": "cam3", "family": "ifm", "address": "127.0.0.23", "mac": "00:02:01:40:7C:23", "firmware": "1.23.1522",
     "position": [-900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}},
    {"name": "cam4", "family": "ifm", "address": "127.0.0.24", "mac": "00:02:01:40:7C:24", "firmware": "1.23.1522",
     "position": [900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "pallet", "position": [100, -50], "yaw": 12, "appear": 1000,
     "load": {"size": [1100, 760, 900], "reflectivity": 0.55}}
  ]
})";
constexpr double kTrue[3] = {1200, 800, 1044};  // length, width, height in mm
constexpr double kDivisionMm = 12.7;            // 0.5 in, the preset's division
constexpr double kItemTime = 1000;

std::string xmlText(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_xml(out, tree);
    return out.str();
}

// The MT-SICS indicator's stable reading.
const char* const kWeighing = "S S     412.50 kg\r\n";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(kRig, *rig, error)) << error;
        sceneRuns(1.0);
        ifm3d::sim::AddRigCameras(rig);
        for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam) {
            auto camera = ifm3d::sim::FindCamera(rig->cameras[cam].address);
            ASSERT_TRUE(camera);
            camera->setFrameSource([this, cam](std::uint64_t triggerUs, ifm3d::sim::FrameData& frame) {
                const std::uint64_t n = triggers++;
                if (late)
                    std::this_thread::sleep_for(lateness(cam, n));
                KL_SimIfmFrame f;
                if (!rig->renderIfm(cam, followScene ? sceneTimeOf(triggerUs) : sceneTime.load(), n, f))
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
        KL_StoreRigConfiguration(*rig, true);
        configure("UnprotectedParameters.CaptureDefinitions.CaptureDefinitionDetail.LowResImages", "");
    }
    void TearDown() override
    {
        if (retriever) {
            retriever->stopDaemon(0, "");
            retriever.reset();
        }
        if (reader) {
            reader->signal(SIGTERM);
            reader->wait();
        }
        ifm3d::sim::ClearCameras();
        ifm3d::sim::SetSceneClock(nullptr);
    }

    // The cameras' scene runs at this share of real time: the daemon's waits
    // go by it, and a camera holds it at its trigger until the frame is out.
    void sceneRuns(double rate)
    {
        sceneBase = std::make_unique<KL_SlowClock>(rate);
        scene = std::make_shared<KL_SimSceneClock>(*sceneBase);
        scene->begin();
        ifm3d::sim::SetSceneClock(scene);
    }
    double sceneTimeOf(std::uint64_t triggerUs) const
    {
        const auto zero = std::chrono::duration_cast<std::chrono::microseconds>(scene->timeOf(0).time_since_epoch());
        return (static_cast<double>(triggerUs) - static_cast<double>(zero.count())) / 1e6;
    }
    // How late a camera's frame of the trigger comes, when they come late:
    // 0.1 to 1.6 s, every camera's at other moments, some after the second
    // the cluster waits for a frame.
    static std::chrono::milliseconds lateness(int cam, std::uint64_t trigger)
    {
        static const int kOwn[] = {100, 700, 1300, 400};
        return std::chrono::milliseconds(kOwn[cam % 4] + static_cast<int>(trigger % 3) * 150);
    }

    // Changes one key of the stored configuration ("Configuration." + key).
    void configure(const std::string& key, const std::string& value)
    {
        KL_Config config(KL_Config::configPath(), true);
        config.m_config.put("Configuration." + key, value);
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
    }

    // The MT-SICS indicator on a pseudo-terminal listed as a USB serial port.
    void connectScale()
    {
        indicator = std::make_unique<KL_FakeIndicator>();
        indicator->answer("SI\r\n", {kWeighing});
        KL_listSerialPorts(root, {indicator->path()});
        configure("UnprotectedParameters.ScaleParameters.ScaleType", "MTSICS");
        // Pseudo-terminals take no 7-bit characters.
        configure("UnprotectedParameters.ScaleParameters.ScaleCommsParams", "9600,E,8,1");
    }

    // The LLRP reader stand-in (scripts/setup.sh installs it) with the tag of
    // truck FLT07 in view.
    void connectReader()
    {
        const KL_ByteString epc = KL_RfidTag::epcEncode(1, "FLT07", 785, 135, 500, 0);
        ASSERT_EQ(12u, epc.size());
        std::string why;
        reader = KL_StartLlrpStandIn(root, epc, why);
        ASSERT_TRUE(reader) << why;
        configure("UnprotectedParameters.RfidParameters.ReaderType", "LLRP");
        configure("UnprotectedParameters.RfidParameters.IpHostname", "127.0.0.1");
    }

    // Builds the daemon on the command port and waits for READY on the empty floor.
    void startDaemon()
    {
        retriever = std::make_unique<KL_PalletRetriever>(KL_Config::configPath(), KL_TcpServer::kCommandPort, *scene);
        ASSERT_TRUE(retriever->commandServer());
        ASSERT_TRUE(retriever->startDaemon(0));
        ASSERT_TRUE(reaches(KL_DaemonState::ready)) << retriever->currentState();
    }
    // The scene a loaded machine runs slowly may take minutes of wall time.
    bool reaches(KL_DaemonState state)
    {
        for (int i = 0; i < 300000; ++i) {
            if (retriever->currentState() == state)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The item stays: for n more passes the daemon runs, keeps its capture
    // (REMOVE) and beats well within the watchdog's limit, on its own clock.
    void keepsTheCaptureFor(int n)
    {
        const std::shared_ptr<KL_Heartbeat> beat = retriever->heartbeat();
        ASSERT_TRUE(beat);
        const auto lastBeat = [&] {
            std::unique_lock<boost::shared_mutex> lock(beat->lock);
            return beat->lastBeat;
        };
        for (int i = 0; i < n; ++i) {
            const auto before = lastBeat();
            for (int wait = 0; wait < 300000 && lastBeat() == before && retriever->m_running; ++wait)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(retriever->m_running) << retriever->currentState();
            ASSERT_NE(before, lastBeat()) << "no pass";
            EXPECT_EQ(KL_DaemonState::remove, retriever->currentState()) << "pass " << i;
            EXPECT_LT(beat->age(), beat->limit);
        }
    }
    // A capture published with code 0 is within one division of the true
    // size; any other is refused by the dimensioner, with its reason and
    // without dimensions, and never for want of time.
    static void expectRightOrRefused(const pt::ptree& reply)
    {
        const std::string code = reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", "");
        const std::string message = reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "");
        const pt::ptree dims = reply.get_child("KLServiceResponse.CapturedData.Dimensions", pt::ptree());
        EXPECT_EQ(std::string::npos, message.find("Capture timed out")) << message;
        if (code != "0") {
            EXPECT_EQ("true", dims.get<std::string>("<xmlattr>.UnknownDimensions", "")) << xmlText(reply);
            EXPECT_FALSE(message.empty());
            return;
        }
        EXPECT_EQ("false", dims.get<std::string>("<xmlattr>.UnknownDimensions", "")) << xmlText(reply);
        expectTrueSize(dims);
    }
    // The daemon sees the item: its pass has published "ItemDetected" (the
    // live status, which the status file shows only at the next state change).
    bool itemDetected()
    {
        for (int i = 0; i < 20000; ++i) {
            const pt::ptree live = request("<Status/>");
            if (live.get<std::string>("KLStatus.<xmlattr>.ExtendedStatus", "").find("ItemDetected") !=
                std::string::npos)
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
    // Length, width and height (display unit inches) within one division.
    static void expectTrueSize(const pt::ptree& dims)
    {
        EXPECT_EQ("in", dims.get<std::string>("<xmlattr>.DimUnit", ""));
        const char* const names[] = {"Length", "Width", "Height"};
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(std::fabs(dims.get<double>(names[i], 0) * 25.4 - kTrue[i]), kDivisionMm) << names[i];
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
    std::unique_ptr<KL_SlowClock> sceneBase;
    std::shared_ptr<KL_SimSceneClock> scene;
    // The cameras show the scene at the time the test sets, or at the
    // scene's time of their trigger; their frames come in time, or late.
    std::atomic<double> sceneTime{0.0};
    std::atomic<bool> followScene{false};
    std::atomic<bool> late{false};
    std::atomic<std::uint64_t> triggers{0};
    std::unique_ptr<KL_FakeIndicator> indicator;
    std::unique_ptr<KL_Child> reader;
    std::unique_ptr<KL_PalletRetriever> retriever;
};

}  // namespace

TEST_F(EndToEnd, ACaptureCarriesTheScaleWeightAndTheTruckTag)
{
    ASSERT_NO_FATAL_FAILURE(connectScale());
    ASSERT_NO_FATAL_FAILURE(connectReader());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    sceneTime = kItemTime;
    ASSERT_TRUE(itemDetected());

    const pt::ptree reply = request("<Capture><Name>default</Name><Wait/></Capture>");
    EXPECT_EQ("0", reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", "")) << xmlText(reply);
    const pt::ptree none;  // a default that outlives the references below
    const pt::ptree& data = reply.get_child("KLServiceResponse.CapturedData", none);
    expectTrueSize(data.get_child("Dimensions", pt::ptree()));
    EXPECT_EQ("412.50 kg", data.get<std::string>("ScaleData.DisplayWeight", ""));
    EXPECT_EQ("true", data.get<std::string>("ScaleData.IsStable", ""));
    std::vector<std::string> trucks;
    for (const auto& tag : data.get_child("RfidTags", none))
        if (tag.second.get<std::string>("KltrkType", "") == "Forktruck")
            trucks.push_back(tag.second.get<std::string>("Id", ""));
    EXPECT_EQ(std::vector<std::string>{"FLT07"}, trucks) << xmlText(data);
    bool forktruckId = false;
    for (const auto& tag : data.get_child("Tags", none))
        forktruckId |= tag.second.get<std::string>("<xmlattr>.Name", "") == "ForktruckId" &&
                       tag.second.get<std::string>("<xmlattr>.Value", "") == "FLT07";
    EXPECT_TRUE(forktruckId) << xmlText(data);
}

TEST_F(EndToEnd, KleidTriggersACaptureThroughTheWebServerAndServesItsLine)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const int before =
        KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml")).get<int>("KLStatus.<xmlattr>.CaptureId", -1);
    // The web server answers the capture URL by asking the daemon for a capture.
    std::atomic<int> asked{0};
    KL_WebStandIn web([&asked](const std::string& line) {
        if (line != "GET /capture?captureDefinitionName=default HTTP/1.1")
            return 404;
        ++asked;
        const pt::ptree reply = request("<Capture><Name>default</Name></Capture>");
        return reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", "") == "0" ? 200 : 500;
    });
    ASSERT_TRUE(web.ok());
    KL_Child kleid(KL_BuildProgram("extif/kleid"), {"-p", "0"});
    ASSERT_TRUE(kleid.awaitErr("TCP server started")) << kleid.report();
    boost::smatch match;
    const std::string err = kleid.err();
    ASSERT_TRUE(boost::regex_search(err, match, boost::regex("Listening on port:(\\d+)"))) << err;

    sceneTime = kItemTime;
    ASSERT_TRUE(itemDetected());
    KL_LoopbackClient client(std::stoi(match[1]));
    // kleid's waits are the peer's own, on the wall clock, while the daemon
    // measures at the pace the machine renders the scene: the trigger asks
    // for no wait, and the line is asked for with a wait long enough for a
    // busy machine (answered as soon as the capture reaches REMOVE).
    client.send("C\r");
    EXPECT_EQ("OK\r\n", client.readUntil("\r\n"));
    EXPECT_EQ(1, asked.load());
    client.send("d300000\r");
    const std::string line = client.readUntil("\r\n", 400000);
    const pt::ptree doc = KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml"));
    EXPECT_EQ("REMOVE", doc.get<std::string>("KLStatus.<xmlattr>.Status", ""));
    EXPECT_EQ(before + 1, doc.get<int>("KLStatus.<xmlattr>.CaptureId", -1));
    const pt::ptree dims = doc.get_child("KLStatus.CapturedData.Dimensions", pt::ptree());
    expectTrueSize(dims);
    // Capture id, length, width, height, unit, then the weight's fields.
    const std::string fields = std::to_string(before + 1) + "," + dims.get<std::string>("Length", "?") + "," +
                               dims.get<std::string>("Width", "?") + "," + dims.get<std::string>("Height", "?") +
                               ",in,";
    EXPECT_EQ(fields, line.substr(0, fields.size())) << line;
    kleid.signal(SIGTERM);
    EXPECT_TRUE(kleid.wait());
}

// The scene runs ten times slower than the wall clock, as on a machine far
// too slow for the rig: the daemon's waits go by the scene. A request made a
// second of the scene before the pallet is set down is served, and the
// capture stays while the pallet does.
TEST_F(EndToEnd, ASceneTenTimesSlowerThanTheWallClockChangesNothingButTheWallTime)
{
    sceneRuns(0.1);
    followScene = true;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    scene->skipTo(kItemTime - 1);
    const pt::ptree reply = request("<Capture><Name>default</Name><Wait/></Capture>");
    expectRightOrRefused(reply);
    EXPECT_GE(scene->sceneTime(), kItemTime);
    EXPECT_EQ(KL_DaemonState::remove, retriever->currentState());
    keepsTheCaptureFor(5);
}

// Each camera's frames come 0.1 to 1.6 s late, every camera's at other
// moments: the cluster's frame waits go by the scene, which waits for them,
// so no frame set lacks a camera and the daemon measures as on a fast machine.
TEST_F(EndToEnd, CamerasWhoseFramesComeLateAndOutOfStepChangeNothingButTheWallTime)
{
    late = true;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    sceneTime = kItemTime;
    ASSERT_TRUE(itemDetected());
    const pt::ptree reply = request("<Capture><Name>default</Name><Wait/></Capture>");
    expectRightOrRefused(reply);
    EXPECT_EQ(KL_DaemonState::remove, retriever->currentState());
    keepsTheCaptureFor(5);
}

// A camera that takes its triggers and sends nothing: the frame set of the
// capture lacks its frame, and a measurement without the sides it sees comes
// out wrong. The capture is refused at its deadline with the reason, never
// published with code 0.
TEST_F(EndToEnd, AFrameSetWithoutACamerasFrameIsNotMeasured)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    sceneTime = kItemTime;
    ASSERT_TRUE(itemDetected());
    ifm3d::sim::Faults silent;
    silent.silent = true;
    const auto camera = ifm3d::sim::FindCamera(rig->cameras[2].address);
    ASSERT_TRUE(camera);
    camera->setFaults(silent);

    const pt::ptree reply = request("<Capture><Name>default</Name><Wait/></Capture>");
    EXPECT_EQ("-1", reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", "")) << xmlText(reply);
    EXPECT_EQ("Capture timed out (a sensor is not responding)",
              reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
    const pt::ptree dims = reply.get_child("KLServiceResponse.CapturedData.Dimensions", pt::ptree());
    EXPECT_EQ("true", dims.get<std::string>("<xmlattr>.UnknownDimensions", "")) << xmlText(reply);
    // The pallet is still there: its capture stays.
    keepsTheCaptureFor(2);
}
