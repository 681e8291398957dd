// The daemon object's side of the command channel: requests sent over a
// live connection to the retriever's own command server.
#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "scales/kl_corvale_indicator.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_definition_refusals.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_daemon.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_wait.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace pt = boost::property_tree;

namespace {

pt::ptree parse(const std::string& text)
{
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    return tree;
}

class CommandChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.reset(new KL_TestDaemon(0));
        ASSERT_TRUE(daemon->commandServer()->isRunning());
        port = daemon->commandServer()->getPort();
    }
    void TearDown() override
    {
        daemon->stopDaemon(0, "");
        daemon.reset();
    }

    pt::ptree request(const std::string& text)
    {
        KL_TcpClient client(port);
        auto reply = client.sendRequest(text);
        EXPECT_TRUE(reply);
        return reply ? parse(*reply) : pt::ptree();
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::unique_ptr<KL_TestDaemon> daemon;
    int port = 0;
};

}  // namespace

TEST_F(CommandChannel, RefusalsAndAnswersOfTheDaemonObject)
{
    struct Row {
        const char* name;
        const char* request;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {"target missing", "<TargetCheck/>", 404, "No target was provided"},
        {"target unknown", "<TargetCheck><Target>nobody</Target></TargetCheck>", 404,
         "No match found for target [nobody]"},
        {"target found in lower case", "<TargetCheck><Target>karlon-test</Target></TargetCheck>", 0,
         "Target [karlon-test] was found"},
        {"calibration while dimensioning", "<Calibration><Start/></Calibration>", 1,
         "Ignoring the incoming calibration request because the retriever's daemon is not running in calibrating "
         "mode"},
        {"no scale", "<Scale><SetTare/></Scale>", 1, "No scale is connected"},
        {"older scale form, no scale", "<Scale/><SetTare/>", 1, "No scale is connected"},
        {"zero height", "<ZeroHeight/>", 1, "This function is not supported for this application."},
        {"enrolment", "<Enroll><TruckId>T1</TruckId></Enroll>", 1,
         "This function is not supported for this application."},
        {"capture while not running", "<Capture/>", 1,
         "Ignoring the incoming capture request because the retriever's daemon is not running in dimensioning "
         "mode"},
        {"shift without calibrated reference",
         "<Wazoi><Shift/><WazoiShiftDetail><SensorId>1</SensorId></WazoiShiftDetail></Wazoi>", 1,
         "Failed to shift the work area and the zone of interest"},
        {"older capture definition delete", "<CaptureDefinition/><Del/><Name>none</Name>", 16,
         "Unknown capture definition name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pt::ptree reply = request(row.request);
        EXPECT_EQ(row.code, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
        EXPECT_EQ(row.message, reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
        EXPECT_EQ(KL_XML_NAMESPACE, reply.get<std::string>("KLServiceResponse.<xmlattr>.xmlns", ""));
    }
}

TEST_F(CommandChannel, ScaleCommandsReachAConnectedIndicator)
{
    KL_FakeIndicator device;
    device.answer("SF#1\r\n", {"\x02 1.0LG \r"});
    device.answer("SC.PRI.UNITS#1=kg\r\n", {"OK\r\n"});
    KL_listSerialPorts(root, {device.path()});
    auto owned = std::make_unique<KL_CorvaleIndicator>(nullptr);
    KL_CorvaleIndicator& scale = *owned;
    ASSERT_TRUE(scale.connect());
    scale.serial().setTimeoutMs(50);
    daemon->m_scale = std::move(owned);

    struct Row {
        const char* name;
        const char* request;
        int code;
        const char* message;
        const char* sent;
    };
    const Row rows[] = {
        {"unit", "<Scale><SetUnit>kg</SetUnit></Scale>", 0, "", "SC.PRI.UNITS#1=kg\r\n"},
        {"commands in their own order", "<Scale><SetZero/><SetTare/></Scale>", 0, "", "KTARE\r\n"},
        {"older form", "<Scale/><SetTare/>", 0, "", "KTARE\r\n"},
        {"unit that carries a command", "<Scale><SetUnit>kg&#13;&#10;KSAVEEXIT</SetUnit></Scale>", 1,
         "Not a valid scale unit", ""},
        {"span that carries a command", "<Scale><CalibrateSpan>1&#13;&#10;KSAVEEXIT</CalibrateSpan></Scale>", 1,
         "Not a valid calibration weight", ""},
        {"unknown command", "<Scale><Frobnicate/></Scale>", 1, "Unrecognized scale command", ""},
        {"older form without a command", "<Scale/>", 1, "Unrecognized scale command", ""},
        {"zero while not polling", "<Scale><SetZero/></Scale>", 0, "ZERO command sent, check if the scale is zeroed",
         "KZERO\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device.clearReceived();
        pt::ptree reply = request(row.request);
        EXPECT_EQ(row.code, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
        EXPECT_EQ(row.message, reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
        const std::string sent = row.sent;
        KL_waitFor([&] { return device.received().size() >= sent.size(); });
        EXPECT_EQ(sent, device.received());
    }
    daemon->m_scale.reset();
}

TEST_F(CommandChannel, OlderCaptureDefinitionGetOfUnknownNameIsNil)
{
    pt::ptree reply = request("<CaptureDefinition/><Get/><Name>none</Name>");
    EXPECT_EQ("true", reply.get<std::string>("CaptureDefinitionDetail.<xmlattr>.xsi:nil"));
    EXPECT_FALSE(reply.get_child_optional("CaptureDefinitionDetail.Error"));
}

TEST_F(CommandChannel, CredentialsOfACaptureDefinitionAreNeitherShownNorLogged)
{
    KL_LogCapture log;
    const char* const definition =
        "<CaptureDefinitionDetail Name=\"cam\"><ConfigurationOverride><UnprotectedParameters>"
        "<RfidParameters><AccessPassword>Zq7x0001</AccessPassword></RfidParameters><ExternalCameras>"
        "<ExternalCamera><Path>rtsp://op:Zq7x@10.0.0.8/s</Path></ExternalCamera></ExternalCameras>"
        "</UnprotectedParameters></ConfigurationOverride></CaptureDefinitionDetail>";
    pt::ptree set = request(std::string("<CaptureDefinition/><Set/><String>") + definition + "</String>");
    EXPECT_EQ(0, set.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    pt::ptree got = request("<CaptureDefinition/><Get/><Name>cam</Name>");
    const pt::ptree& override = got.get_child("CaptureDefinitionDetail.ConfigurationOverride.UnprotectedParameters");
    EXPECT_FALSE(override.get_optional<std::string>("RfidParameters.AccessPassword"));
    EXPECT_EQ("rtsp://***@10.0.0.8/s", override.get<std::string>("ExternalCameras.ExternalCamera.Path", ""));
    // What Get showed comes back with Set: the credentials stay as they were.
    pt::ptree shown;
    shown.put_child("CaptureDefinitionDetail", got.get_child("CaptureDefinitionDetail"));
    set = request("<CaptureDefinition/><Set/><String>" + KL_oneLineXml(shown) + "</String>");
    EXPECT_EQ(0, set.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_EQ(0, log.count("Zq7x"));
    // The daemon itself applies the definition as it was given.
    pt::ptree stored;
    ASSERT_TRUE(daemon->getCaptureDefinition("cam", stored));
    const pt::ptree& kept = stored.get_child("ConfigurationOverride.UnprotectedParameters");
    EXPECT_EQ("Zq7x0001", kept.get<std::string>("RfidParameters.AccessPassword", ""));
    EXPECT_EQ("rtsp://op:Zq7x@10.0.0.8/s", kept.get<std::string>("ExternalCameras.ExternalCamera.Path", ""));
}

class CommandChannelRefusal : public CommandChannel, public ::testing::WithParamInterface<KL_DefinitionRefusal> {};

TEST_P(CommandChannelRefusal, SetAnswersCodeOneNamingWhatIsWrongAndStoresNothing)
{
    const std::string list = KL_compactXml(request("<CaptureDefinition/><List/>"));
    const std::string before = root.read("/var/protected/karlon/config.xml");
    pt::ptree reply = request(std::string("<CaptureDefinition/><Set/><String>") + GetParam().detail + "</String>");
    EXPECT_EQ(1, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    const std::string message = reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "");
    EXPECT_NE(std::string::npos, message.find(std::string("Refused the capture definition ") + GetParam().why))
        << message;
    EXPECT_EQ(list, KL_compactXml(request("<CaptureDefinition/><List/>")));
    EXPECT_EQ(before, root.read("/var/protected/karlon/config.xml"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandChannelRefusal, ::testing::ValuesIn(kDefinitionRefusals), KL_CaseName());

TEST_F(CommandChannel, OlderCaptureDefinitionSetListAndDelete)
{
    pt::ptree set = request("<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"pallet\">"
                            "<LowResImages/></CaptureDefinitionDetail></String>");
    EXPECT_EQ(0, set.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    pt::ptree list = request("<CaptureDefinition/><List/>");
    std::vector<std::string> names;
    const pt::ptree none;  // outlives the loop, unlike a temporary default
    for (const auto& entry : list.get_child("KLCaptureDefinitionList.CaptureDefinitions", none))
        names.push_back(entry.second.get<std::string>("<xmlattr>.Name", ""));
    EXPECT_NE(std::find(names.begin(), names.end(), "pallet"), names.end());
    pt::ptree del = request("<CaptureDefinition/><Del/><Name>pallet</Name>");
    EXPECT_EQ(0, del.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
}

TEST_F(CommandChannel, WazoiGetWithoutCalibrationAnswersTheError)
{
    pt::ptree reply = request("<Wazoi><Get/></Wazoi>");
    EXPECT_EQ(1, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    // The older form answers inside WazoiDetail.
    pt::ptree older = request("<Wazoi/><Get/>");
    EXPECT_EQ("Failed to get the work area and the zone of interest",
              older.get<std::string>("WazoiDetail.Error.<xmlattr>.Message", ""));
}

TEST_F(CommandChannel, ShiftMovesBothCentresToTheFloorPointSeen)
{
    KL_SensorCluster* cluster = daemon->m_sensorCluster.get();
    cluster->referenceView->isCalibrated = true;
    // A camera 3000 mm above the origin looking straight down: the image
    // centre sees the floor point under it.
    KL_CamView* view = cluster->views[0].get();
    const float down[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    std::copy(down, down + 9, view->orientation);
    view->location[0] = 100;
    view->location[1] = 200;
    view->location[2] = 3000;
    std::copy(down, down + 9, cluster->referenceView->orientation);
    std::fill(cluster->referenceView->location, cluster->referenceView->location + 3, 0.f);

    pt::ptree reply = request("<Wazoi><Shift/><WazoiShiftDetail><SensorId>9</SensorId><CxW>0.5</CxW>"
                              "<CyH>0.5</CyH></WazoiShiftDetail></Wazoi>");
    EXPECT_EQ(0, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    const pt::ptree& doc = daemon->m_config->m_config;
    EXPECT_EQ("100", doc.get<std::string>("Configuration.UnprotectedParameters.WorkAreaMM.Cx"));
    EXPECT_EQ("-200", doc.get<std::string>("Configuration.UnprotectedParameters.ZoneOfInterestMM.Cy"));

    // A camera below the floor sees it behind itself: refused, nothing written.
    view->location[2] = -3000;
    reply = request("<Wazoi><Shift/><WazoiShiftDetail><CxW>0.9</CxW></WazoiShiftDetail></Wazoi>");
    EXPECT_EQ(1, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_EQ("100", doc.get<std::string>("Configuration.UnprotectedParameters.WorkAreaMM.Cx"));
}

TEST_F(CommandChannel, ConcurrentDefinitionAndWorkAreaRequestsAreAllAnsweredAndStored)
{
    KL_SensorCluster* cluster = daemon->m_sensorCluster.get();
    cluster->referenceView->isCalibrated = true;
    const float down[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    std::copy(down, down + 9, cluster->views[0]->orientation);
    cluster->views[0]->location[2] = 3000;

    const int clients = 12;
    std::atomic<int> answered{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            const std::string id = std::to_string(t);
            const std::string area = "<Cx>" + id + "</Cx><Cy>0</Cy><W>1000</W><L>1000</L>";
            const std::string requests[] = {
                "<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"cd" + id +
                    "\"><LowResImages/></CaptureDefinitionDetail></String>",
                "<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"shared\"><Writer>" + id +
                    "</Writer></CaptureDefinitionDetail></String>",
                "<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"gone" + id + "\"/></String>",
                "<CaptureDefinition/><Del/><Name>gone" + id + "</Name>",
                "<Wazoi><Set/><WazoiDetail><ZoneOfInterestMM>" + area + "</ZoneOfInterestMM><WorkAreaMM>" + area +
                    "</WorkAreaMM><ThetaDEG>" + id + "</ThetaDEG></WazoiDetail></Wazoi>",
                "<Wazoi><Shift/><WazoiShiftDetail><CxW>0.5</CxW><CyH>0.5</CyH></WazoiShiftDetail></Wazoi>",
                "<Wazoi><Save/></Wazoi>",
                "<Wazoi/><Get/>",
                "<CaptureDefinition/><List/>",
            };
            KL_TcpClient client(port);
            for (int round = 0; round < 3; ++round) {
                for (const std::string& text : requests) {
                    auto reply = client.sendRequest(text);
                    std::string problem;
                    if (!reply) {
                        problem = "no reply to " + text;
                    } else {
                        pt::ptree tree = parse(*reply);
                        const int code = tree.get<int>("KLServiceResponse.Error.<xmlattr>.Code",
                                                       tree.get<int>("WazoiDetail.Error.<xmlattr>.Code", 0));
                        if (code != 0)
                            problem = "code " + std::to_string(code) + " for " + text;
                    }
                    if (problem.empty()) {
                        ++answered;
                    } else {
                        std::lock_guard<std::mutex> lock(failuresMutex);
                        failures.push_back(problem);
                    }
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(answered, clients * 3 * 9);
    EXPECT_TRUE(failures.empty()) << failures.front();

    // The file holds what the daemon holds: the last writer's definitions.
    KL_Config stored(KL_Config::configPath(), true);
    KL_CaptureDefinitions fromFile(stored);
    EXPECT_EQ(fromFile.listDefinitions(), daemon->m_captureDefinitions->listDefinitions());
    for (int t = 0; t < clients; ++t) {
        pt::ptree definition;
        EXPECT_TRUE(fromFile.getCaptureDefinition("cd" + std::to_string(t), definition)) << t;
    }
    pt::ptree shared, sharedInMemory;
    ASSERT_TRUE(fromFile.getCaptureDefinition("shared", shared));
    ASSERT_TRUE(daemon->m_captureDefinitions->getCaptureDefinition("shared", sharedInMemory));
    EXPECT_EQ(shared, sharedInMemory);
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(CommandChannel, CalibrationWaitEndsWhenTheDaemonStops)
{
    // The test daemon never takes calibration commands: a grab stays pending.
    ASSERT_TRUE(daemon->startDaemon(1));
    auto reply = std::async(std::launch::async, [this] { return request("<Calibration><GrabFrame/></Calibration>"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    daemon->stopDaemon(0, "");
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pt::ptree answer = reply.get();
    EXPECT_EQ(1, answer.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_EQ("Failed to add calibration frame", answer.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message"));
}

TEST(CommandChannelClock, CalibrationWaitEndsWhenTheDaemonDoesNotAnswer)
{
    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_FakeClock clock;
    KL_TestDaemon daemon(0, clock);
    ASSERT_TRUE(daemon.startDaemon(1));
    KL_ThreadError::clearError();
    const auto start = clock.now();
    daemon.triggerCalibration(2);
    EXPECT_GE(clock.now() - start, std::chrono::seconds(60));
    EXPECT_EQ(KL_ThreadError::errorMessage(), "Calibration failed: the daemon did not answer within a minute");
    // Nothing is left pending: the next request is taken.
    std::unique_lock<boost::shared_mutex> lock(daemon.m_smMutex);
    EXPECT_LT(daemon.m_calibrationCommand, 0);
    lock.unlock();
    daemon.stopDaemon(0, "");
}

TEST_F(CommandChannel, TerminateWithErrorRewritesTheStatusDocument)
{
    ASSERT_TRUE(daemon->startDaemon(0));
    pt::ptree reply = request("<Terminate><Error Code=\"7\" Message=\"maintenance\"/></Terminate>");
    EXPECT_EQ(0, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_FALSE(daemon->m_running);
    pt::ptree status;
    pt::read_xml(root.path("/dev/shm/karlon/KarlonStatus.xml"), status, pt::xml_parser::trim_whitespace);
    EXPECT_EQ("STOPPED", status.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("7", status.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("maintenance", status.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
}
