// What a capture's configuration override may change, sent over the command
// channel: in a Capture request and in a capture definition. The sealed part
// of the configuration changes only through the certified save.
#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_daemon.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_xml.h"

#include <gtest/gtest.h>

#include <memory>

namespace pt = boost::property_tree;

namespace {

const char* const kConfig = "/var/protected/karlon/config.xml";
const char* const kCertLog = "/var/protected/karlon/CERTLOG";

// The daemon's side of a request, driven by the test.
class ServingDaemon : public KL_TestDaemon {
public:
    using KL_Retriever::applyCaptureRequest;
    using KL_Retriever::endCaptureRequest;
    using KL_TestDaemon::KL_TestDaemon;
};

class CaptureOverride : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A stored document with its certification log, as on a device.
        KL_Config config(KL_Config::configPath());
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
        start();
    }
    void TearDown() override
    {
        if (daemon)
            daemon->stopDaemon(0, "");
    }
    void start()
    {
        if (daemon)
            daemon->stopDaemon(0, "");
        daemon.reset();
        daemon.reset(new ServingDaemon(0));
        ASSERT_TRUE(daemon->startDaemon(0));
        ASSERT_EQ(KL_DaemonState::ready, daemon->currentState());
        port = daemon->commandServer()->getPort();
    }

    pt::ptree request(const std::string& text)
    {
        KL_TcpClient client(port);
        auto reply = client.sendRequest(text);
        EXPECT_TRUE(reply);
        return reply ? KL_ParseXmlText(*reply) : pt::ptree();
    }
    static int code(const pt::ptree& reply) { return reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99); }
    static std::string message(const pt::ptree& reply)
    {
        return reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "");
    }
    pt::ptree document()
    {
        std::lock_guard<std::mutex> config(daemon->m_configMutex);
        return daemon->m_config->m_config;
    }
    bool pending()
    {
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        return daemon->m_captureRequest != nullptr;
    }
    bool hasDefinition(const std::string& name)
    {
        pt::ptree definition;
        std::lock_guard<std::mutex> config(daemon->m_configMutex);
        return daemon->m_captureDefinitions->getCaptureDefinition(name, definition);
    }
    // The value in force while the pending request is applied; the request
    // is then ended and its override undone.
    std::string appliedValue(const std::string& key)
    {
        if (!daemon->applyCaptureRequest())
            return "(not applied)";
        const std::string value = document().get<std::string>(key, "(none)");
        daemon->endCaptureRequest(0, "", true);
        return value;
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::unique_ptr<ServingDaemon> daemon;
    int port = 0;
};

struct Row {
    const char* name;
    const char* override;  // the content of ConfigurationOverride
    const char* key;       // the key at fault, "" when the override is taken
    const char* reason;
};

const char* const kProtected = "is a protected parameter";

const Row kSealed[] = {
    {"audit trail off",
     "<ProtectedParameters><AuditTrail><RetentionDays>0</RetentionDays></AuditTrail>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.AuditTrail.RetentionDays", kProtected},
    {"no depth limit", "<ProtectedParameters><DepthMax>nan</DepthMax></ProtectedParameters>",
     "Configuration.ProtectedParameters.DepthMax", kProtected},
    {"depth floor far below", "<ProtectedParameters><DepthMin>-1e308</DepthMin></ProtectedParameters>",
     "Configuration.ProtectedParameters.DepthMin", kProtected},
    {"floor tolerance", "<ProtectedParameters><FloorTolerance>inf</FloorTolerance></ProtectedParameters>",
     "Configuration.ProtectedParameters.FloorTolerance", kProtected},
    {"a valid depth limit all the same", "<ProtectedParameters><DepthMax>4000</DepthMax></ProtectedParameters>",
     "Configuration.ProtectedParameters.DepthMax", kProtected},
    {"division",
     "<ProtectedParameters><Certification><DimensioningSpecs><Specs><Division>5</Division></Specs>"
     "</DimensioningSpecs></Certification></ProtectedParameters>",
     "Configuration.ProtectedParameters.Certification.DimensioningSpecs.Specs.Division", kProtected},
    {"units", "<ProtectedParameters><Certification><DimUnits>cm</DimUnits></Certification></ProtectedParameters>",
     "Configuration.ProtectedParameters.Certification.DimUnits", kProtected},
    {"certificate",
     "<ProtectedParameters><Certification><CertificateNo>X1</CertificateNo></Certification>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.Certification.CertificateNo", kProtected},
    {"firmware seal",
     "<ProtectedParameters><FirmwareUpdate><BreakSeal>false</BreakSeal></FirmwareUpdate>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal", kProtected},
    {"tare tuning beside a tare mode",
     "<ProtectedParameters><TareParameters><TareMode>Forktruck</TareMode><MarkersMinScore>0</MarkersMinScore>"
     "</TareParameters></ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.MarkersMinScore", kProtected},
    {"calibration",
     "<CalibrationData><ReferenceCamView><IsCalibrated>true</IsCalibrated></ReferenceCamView>"
     "</CalibrationData>",
     "Configuration.CalibrationData.ReferenceCamView.IsCalibrated", "is calibration data"},
    {"serial number", "<ConfigurationOverride SerialNo=\"KL0000001\"/>", "Configuration.<xmlattr>.SerialNo",
     "is an attribute of the configuration document"},
};

const Row kValues[] = {
    {"NaN",
     "<UnprotectedParameters><MotionDetection><Threshold>NaN</Threshold></MotionDetection>"
     "</UnprotectedParameters>",
     "Configuration.UnprotectedParameters.MotionDetection.Threshold", "must be a number from 0 to 1"},
    {"infinity", "<UnprotectedParameters><WorkAreaMM><W>inf</W></WorkAreaMM></UnprotectedParameters>",
     "Configuration.UnprotectedParameters.WorkAreaMM.W", "must be a whole number from 0 to 100000"},
    {"minus infinity", "<UnprotectedParameters><ZeroHeight>-inf</ZeroHeight></UnprotectedParameters>",
     "Configuration.UnprotectedParameters.ZeroHeight", "must be a number from -20000 to 20000"},
    {"1e308",
     "<ProtectedParameters><TareParameters><PalletHeight>1e308</PalletHeight></TareParameters>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.PalletHeight", "must be a number from 0 to 1000"},
    {"-1",
     "<ProtectedParameters><TareParameters><PalletTopDeckThickness>-1</PalletTopDeckThickness>"
     "</TareParameters></ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.PalletTopDeckThickness", "must be a number from 0 to 500"},
    {"text",
     "<ProtectedParameters><TareParameters><MarkersDistance>far</MarkersDistance></TareParameters>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.MarkersDistance", "must be a number above 0 and up to 10000"},
    {"two of three numbers",
     "<ProtectedParameters><TareParameters><MarkersLocations>0 -135</MarkersLocations>"
     "</TareParameters></ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.MarkersLocations", "must be three numbers from -10000 to 10000"},
    {"older marker form", "<Configuration><SGMarkersDistance>nan</SGMarkersDistance></Configuration>",
     "Configuration.Configuration.SGMarkersDistance", "must be a number above 0 and up to 10000"},
    {"power above its scale",
     "<UnprotectedParameters><RfidParameters><TxPower>101</TxPower></RfidParameters>"
     "</UnprotectedParameters>",
     "Configuration.UnprotectedParameters.RfidParameters.TxPower", "must be a whole number from 0 to 100"},
};

struct Taken {
    const char* name;
    const char* override;
    const char* key;
    const char* value;  // in force while the capture is served
};

const Taken kTaken[] = {
    {"motion threshold",
     "<UnprotectedParameters><MotionDetection><Threshold>0.2</Threshold></MotionDetection>"
     "</UnprotectedParameters>",
     "Configuration.UnprotectedParameters.MotionDetection.Threshold", "0.2"},
    {"log level", "<UnprotectedParameters><LogLevel>info</LogLevel></UnprotectedParameters>",
     "Configuration.UnprotectedParameters.LogLevel", "info"},
    {"tare mode",
     "<ProtectedParameters><TareParameters><TareMode>Forktruck</TareMode></TareParameters>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.TareMode", "Forktruck"},
    {"pallet height",
     "<ProtectedParameters><TareParameters><PalletHeight>144</PalletHeight></TareParameters>"
     "</ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.PalletHeight", "144"},
    {"marker geometry",
     "<ProtectedParameters><TareParameters><MarkersLocations>0 -135 480</MarkersLocations>"
     "</TareParameters></ProtectedParameters>",
     "Configuration.ProtectedParameters.TareParameters.MarkersLocations", "0 -135 480"},
    {"older marker form", "<Configuration><SGMarkersDistance>600</SGMarkersDistance></Configuration>",
     "Configuration.Configuration.SGMarkersDistance", "600"},
};

std::string overrideText(const char* content)
{
    const std::string text = content;
    // A row may give the whole element, for attributes of its own.
    if (text.rfind("<ConfigurationOverride", 0) == 0)
        return text;
    return "<ConfigurationOverride>" + text + "</ConfigurationOverride>";
}

}  // namespace

TEST_F(CaptureOverride, RefusedOverridesChangeNothing)
{
    const std::string storedBefore = root.read(kConfig);
    const auto certLogBefore = root.lines(kCertLog);
    const pt::ptree documentBefore = document();

    std::vector<Row> rows(std::begin(kSealed), std::end(kSealed));
    rows.insert(rows.end(), std::begin(kValues), std::end(kValues));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fault = std::string(row.key) + ", which " + row.reason;

        pt::ptree reply = request("<Capture><Priority>2</Priority>" + overrideText(row.override) + "</Capture>");
        EXPECT_EQ(1, code(reply));
        EXPECT_EQ("Ignoring the incoming capture request because its configuration override sets " + fault,
                  message(reply));
        EXPECT_FALSE(pending()) << "nothing is pending";

        // In CapturedParms, where the request's own override is taken from.
        reply = request("<Capture><CapturedParms>" + overrideText(row.override) + "</CapturedParms></Capture>");
        EXPECT_EQ(1, code(reply));
        EXPECT_FALSE(pending());

        reply = request("<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"sealed\">" +
                        overrideText(row.override) + "<LowResImages/></CaptureDefinitionDetail></String>");
        EXPECT_EQ(1, code(reply));
        EXPECT_EQ("Refused the capture definition sealed because its configuration override sets " + fault,
                  message(reply));
        EXPECT_FALSE(hasDefinition("sealed"));
    }
    EXPECT_EQ(documentBefore, document());
    EXPECT_EQ(storedBefore, root.read(kConfig));
    EXPECT_EQ(certLogBefore, root.lines(kCertLog));
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(CaptureOverride, TakenOverridesAreInForceForTheirCaptureOnly)
{
    for (const Taken& row : kTaken) {
        SCOPED_TRACE(row.name);
        const std::string before = document().get<std::string>(row.key, "(none)");
        ASSERT_NE(before, row.value);

        pt::ptree reply = request("<Capture><Priority>2</Priority>" + overrideText(row.override) + "</Capture>");
        EXPECT_EQ(0, code(reply)) << message(reply);
        EXPECT_EQ(row.value, appliedValue(row.key));
        EXPECT_EQ(before, document().get<std::string>(row.key, "(none)"));

        // Stored in a definition, and in force for the captures that name it.
        reply = request("<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"taken\">" +
                        overrideText(row.override) + "</CaptureDefinitionDetail></String>");
        EXPECT_EQ(0, code(reply)) << message(reply);
        reply = request("<Capture><Name>taken</Name></Capture>");
        EXPECT_EQ(0, code(reply)) << message(reply);
        EXPECT_EQ(row.value, appliedValue(row.key));
        EXPECT_EQ(before, document().get<std::string>(row.key, "(none)"));
    }
    KL_Config stored(KL_Config::configPath(), true);
    KL_CaptureDefinitions definitions(stored);
    pt::ptree definition;
    EXPECT_TRUE(definitions.getCaptureDefinition("taken", definition));
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

// A definition stored before such overrides were refused: loaded without
// what a capture may not set, the rest still in force.
TEST_F(CaptureOverride, AnOlderStoredDefinitionLosesOnlyItsSealedKeys)
{
    daemon->stopDaemon(0, "");
    daemon.reset();
    KL_Config older(KL_Config::configPath());
    older.m_config.add_child(
        "Configuration.UnprotectedParameters.CaptureDefinitions.CaptureDefinitionDetail",
        KL_ParseXmlText("<d Name=\"older\"><ConfigurationOverride><ProtectedParameters><AuditTrail>"
                        "<RetentionDays>0</RetentionDays></AuditTrail><DepthMax>nan</DepthMax><TareParameters>"
                        "<TareMode>Forktruck</TareMode></TareParameters></ProtectedParameters>"
                        "<UnprotectedParameters><MotionDetection><Threshold>0.2</Threshold></MotionDetection>"
                        "</UnprotectedParameters></ConfigurationOverride><LowResImages/></d>")
            .get_child("d"));
    // Written as older firmware did, with no check.
    KL_writeXml(root.path(kConfig), older.m_config);
    const std::string retention = "Configuration.ProtectedParameters.AuditTrail.RetentionDays";
    const std::string depthMax = "Configuration.ProtectedParameters.DepthMax";

    KL_LogCapture log;
    start();
    EXPECT_EQ(1, log.count("Loaded the capture definition older without " + retention +
                           " of its configuration override, which is a protected parameter"));
    EXPECT_EQ(1, log.count("Loaded the capture definition older without " + depthMax +
                           " of its configuration override, which is a protected parameter"));

    const std::string retentionBefore = document().get<std::string>(retention);
    const std::string depthBefore = document().get<std::string>(depthMax);
    pt::ptree reply = request("<Capture><Name>older</Name></Capture>");
    ASSERT_EQ(0, code(reply)) << message(reply);
    ASSERT_TRUE(daemon->applyCaptureRequest());
    const pt::ptree inForce = document();
    EXPECT_EQ(retentionBefore, inForce.get<std::string>(retention));
    EXPECT_EQ(depthBefore, inForce.get<std::string>(depthMax));
    EXPECT_EQ("Forktruck", inForce.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode"));
    EXPECT_EQ("0.2", inForce.get<std::string>("Configuration.UnprotectedParameters.MotionDetection.Threshold"));
    {
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        EXPECT_TRUE(daemon->m_captureDefinition.get_child_optional("LowResImages")) << "the rest of it stays";
    }
    daemon->endCaptureRequest(0, "", true);
}
