#include "config/kl_config.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace pt = boost::property_tree;

namespace {

const char* const kDocPath = "/var/protected/karlon/config.xml";

std::string attr(const KL_Config& c, const std::string& name)
{
    return c.m_config.get<std::string>("Configuration.<xmlattr>." + name, "<none>");
}

// The revision a given number of steps would reach, replaying rand() from the seed.
int expectedRevision(int start, unsigned seed, int steps)
{
    std::srand(seed);
    int r = start;
    for (int i = 0; i < steps; ++i)
        r = (r + 1 + (std::rand() & 0xff)) % 1000;
    return r;
}

class ConfigTest : public ::testing::Test {
protected:
    KL_TestRoot root;

    std::string writeDoc(const std::string& xml, const std::string& absolute = kDocPath)
    {
        root.write(absolute, xml);
        return root.path(absolute);
    }
    std::string presetPath() const
    {
        return root.path("/var/karlon/configuration_presets/KLPD-100_default_config.xml");
    }
};

}  // namespace

TEST_F(ConfigTest, LoadFailuresLeaveEmptyChangedDocument)
{
    KL_LogCapture log;
    KL_Config c;
    c.m_config.put("Configuration.X", "1");
    c.push();

    EXPECT_FALSE(c.loadFromFile(root.path("/nowhere.xml")));
    EXPECT_EQ(log.count("Cannot find " + root.path("/nowhere.xml")), 1);
    EXPECT_TRUE(c.m_config.empty());
    EXPECT_TRUE(c.m_undo.empty());
    EXPECT_TRUE(c.m_changed);

    const std::string bad = writeDoc("<Configuration Version=\"2.1\"><Unclosed></Configuration>");
    EXPECT_FALSE(c.loadFromFile(bad));
    EXPECT_EQ(log.count("Failed to load and parse " + bad), 1);
    EXPECT_TRUE(c.m_config.empty());
}

struct VersionCase {
    const char* versionAttr;  // nullptr: no attribute
    bool loads;
    bool converted;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << "Version " << (c.versionAttr ? std::string("'") + c.versionAttr + "'" : std::string("absent"));
}

class ConfigVersion : public ConfigTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ConfigVersion, DecidesConversionOrRefusal)
{
    const VersionCase& vc = GetParam();
    std::string xml = "<Configuration";
    if (vc.versionAttr)
        xml += std::string(" Version=\"") + vc.versionAttr + "\"";
    xml += "><DepthMax>3000</DepthMax><UnprotectedParameters><LogLevel>info</LogLevel></UnprotectedParameters>"
           "</Configuration>";
    KL_LogCapture log;
    KL_Config c;
    EXPECT_EQ(c.loadFromFile(writeDoc(xml)), vc.loads);
    if (!vc.loads) {
        EXPECT_TRUE(c.m_config.empty());
        EXPECT_EQ(log.count("Failed to load and parse"), 1);
        return;
    }
    if (vc.converted) {
        EXPECT_EQ(attr(c, "Version"), "2.0");
        EXPECT_EQ(attr(c, "SerialNo"), "<none>");  // the model and serial handling does not run
        EXPECT_TRUE(c.m_changed);
        EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode"),
                  "AutodetectForktruck");
    } else {
        EXPECT_EQ(attr(c, "Version"), vc.versionAttr);
        EXPECT_EQ(attr(c, "SerialNo"), "KL1234567");
        EXPECT_FALSE(c.m_changed);
        EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.LogLevel"), "info");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ConfigVersion,
                         ::testing::Values(VersionCase{nullptr, true, true}, VersionCase{"1.0", true, true},
                                           VersionCase{"1.9", true, true}, VersionCase{"2.0", true, false},
                                           VersionCase{"2.1", true, false}, VersionCase{"10", true, false},
                                           VersionCase{"", false, false}, VersionCase{"abc", false, false},
                                           VersionCase{"2.x", false, false}, VersionCase{"2.1.3", false, false}));

struct ModelCase {
    const char* deviceModel;  // nullptr: model file missing
    const char* docModel;     // nullptr: no attribute
    bool loads;
    const char* resultModel;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << "device " << (c.deviceModel ? c.deviceModel : "absent") << ", document "
        << (c.docModel ? std::string("'") + c.docModel + "'" : std::string("absent"));
}

class ConfigModel : public ConfigTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ConfigModel, ChecksModelAgainstDevice)
{
    const ModelCase& mc = GetParam();
    if (mc.deviceModel)
        root.write("/boot/device_info/model_no", std::string(mc.deviceModel) + "\n");
    else
        std::remove(root.path("/boot/device_info/model_no").c_str());
    std::string xml = "<Configuration Version=\"2.1\"";
    if (mc.docModel)
        xml += std::string(" ModelNo=\"") + mc.docModel + "\"";
    xml += "><ProtectedParameters><DepthMin>700</DepthMin></ProtectedParameters></Configuration>";

    KL_LogCapture log;
    KL_Config c;
    EXPECT_EQ(c.loadFromFile(writeDoc(xml)), mc.loads);
    if (mc.loads) {
        EXPECT_EQ(attr(c, "ModelNo"), mc.resultModel);
        EXPECT_EQ(log.count("Incompatible configuration"), 0);
    } else {
        EXPECT_EQ(log.count("Incompatible configuration"), 1);
        EXPECT_TRUE(c.m_config.empty());
        EXPECT_TRUE(c.m_changed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, ConfigModel,
    ::testing::Values(ModelCase{"KLPD-100", nullptr, true, "KLPD-100"}, ModelCase{"KLPD-100", "", true, "KLPD-100"},
                      ModelCase{"KLPD-100", "KLPD", true, "KLPD"}, ModelCase{"KLPD-100", "KLPD-100", true, "KLPD-100"},
                      ModelCase{"KLPD-100", "KLPD-200", false, ""}, ModelCase{nullptr, nullptr, true, "Unknown"},
                      ModelCase{nullptr, "Unk", true, "Unk"}, ModelCase{nullptr, "KLPD", false, ""}));

TEST_F(ConfigTest, SerialNumberIsAlwaysTheDevices)
{
    const std::string path =
        writeDoc("<Configuration Version=\"2.1\" SerialNo=\"OTHER\"><ProtectedParameters/></Configuration>");
    KL_Config c;
    ASSERT_TRUE(c.loadFromFile(path));
    EXPECT_EQ(attr(c, "SerialNo"), "KL1234567");

    std::remove(root.path("/boot/device_info/serial_no").c_str());
    ASSERT_TRUE(c.loadFromFile(path));
    EXPECT_EQ(attr(c, "SerialNo"), "Unknown");
}

TEST_F(ConfigTest, EmptyPathConstruction)
{
    KL_Config c;
    EXPECT_TRUE(c.m_config.empty());
    EXPECT_TRUE(c.m_changed);
    EXPECT_GE(c.m_revision, 1);
    EXPECT_LE(c.m_revision, 256);
}

TEST_F(ConfigTest, PresetPlusStoredDocument)
{
    const std::string stored =
        writeDoc("<Configuration Version=\"2.0\" ModelNo=\"KLPD\" Extra=\"x\">"
                 "<UnprotectedParameters><WorkAreaMM><Cx>5</Cx></WorkAreaMM></UnprotectedParameters>"
                 "</Configuration>");
    KL_Config c(stored);
    EXPECT_EQ(attr(c, "Version"), "2.1");
    EXPECT_EQ(attr(c, "ModelNo"), "KLPD-100");
    EXPECT_EQ(attr(c, "SerialNo"), "KL1234567");
    EXPECT_EQ(attr(c, "Extra"), "<none>");
    // The stored second-level element replaces the preset's whole.
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.WorkAreaMM.Cx"), "5");
    EXPECT_FALSE(c.m_config.get_optional<std::string>("Configuration.UnprotectedParameters.WorkAreaMM.W"));
    // Everything else comes from the preset.
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMax"), "4500");
    EXPECT_TRUE(c.m_changed);
}

TEST_F(ConfigTest, StoredDocumentEqualToPresetLeavesChangedClear)
{
    KL_Config preset(presetPath(), true);
    ASSERT_FALSE(preset.m_config.empty());
    KL_writeXml(root.path(kDocPath), preset.m_config);
    KL_Config c(root.path(kDocPath));
    EXPECT_FALSE(c.m_changed);
    EXPECT_EQ(c.m_config, preset.m_config);
}

TEST_F(ConfigTest, MissingStoredDocumentGivesPresetAlone)
{
    KL_LogCapture log;
    KL_Config c(root.path(kDocPath));
    EXPECT_EQ(log.count("Cannot find " + root.path(kDocPath)), 1);
    EXPECT_FALSE(c.m_changed);
    EXPECT_EQ(attr(c, "ModelNo"), "KLPD-100");
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.RfidParameters.ReaderType"), "AUTO");
}

TEST_F(ConfigTest, MissingPresetMergesIntoEmptyDocument)
{
    std::remove(presetPath().c_str());
    KL_Config c(writeDoc("<Configuration Version=\"2.1\"><ProtectedParameters><DepthMin>650</DepthMin>"
                         "</ProtectedParameters></Configuration>"));
    EXPECT_FALSE(c.m_config.get_child_optional("Configuration.<xmlattr>"));
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin"), "650");
    EXPECT_TRUE(c.m_changed);
}

TEST_F(ConfigTest, ExactConstructionLoadsOnlyThePath)
{
    KL_Config c(writeDoc("<Configuration Version=\"2.1\"><ProtectedParameters><DepthMin>650</DepthMin>"
                         "</ProtectedParameters></Configuration>"),
                true);
    EXPECT_FALSE(c.m_changed);
    EXPECT_FALSE(c.m_config.get_optional<std::string>("Configuration.ProtectedParameters.DepthMax"));
}

TEST_F(ConfigTest, MergeRules)
{
    KL_Config c(presetPath(), true);
    ASSERT_FALSE(c.m_changed);

    // Identical document: nothing changes.
    KL_Config same(presetPath(), true);
    const int before = c.m_revision;
    EXPECT_TRUE(c.mergeConfig(same));
    EXPECT_FALSE(c.m_changed);
    EXPECT_EQ(c.m_revision, before);

    // One differing leaf replaces its second-level element; the revision steps once.
    KL_Config other;
    other.m_config = KL_ParseXmlText("<Configuration Version=\"9\" ModelNo=\"X\">"
                                     "<UnprotectedParameters><AutoTrigger><Enabled>true</Enabled></AutoTrigger>"
                                     "<ZeroHeight>0</ZeroHeight></UnprotectedParameters>"
                                     "<Unrelated><A>1</A></Unrelated></Configuration>");
    std::srand(77);
    EXPECT_TRUE(c.mergeConfig(other));
    EXPECT_TRUE(c.m_changed);
    EXPECT_EQ(c.m_revision, expectedRevision(before, 77, 1));
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.AutoTrigger.Enabled"), "true");
    EXPECT_FALSE(
        c.m_config.get_optional<std::string>("Configuration.UnprotectedParameters.AutoTrigger.CaptureDefinitionName"));
    EXPECT_EQ(attr(c, "Version"), "2.1");
    EXPECT_EQ(attr(c, "ModelNo"), "KLPD-100");
    EXPECT_FALSE(c.m_config.get_child_optional("Configuration.Unrelated"));

    // A child name given twice: the later one wins; missing sections are created.
    KL_Config empty;
    empty.m_changed = false;
    KL_Config twice;
    twice.m_config = KL_ParseXmlText("<Configuration><CalibrationData><Info><A>1</A></Info><Info><A>2</A></Info>"
                                     "</CalibrationData></Configuration>");
    EXPECT_TRUE(empty.mergeConfig(twice));
    EXPECT_EQ(empty.m_config.get<std::string>("Configuration.CalibrationData.Info.A"), "2");
    EXPECT_EQ(empty.m_config.get_child("Configuration.CalibrationData").count("Info"), 1u);
}

TEST_F(ConfigTest, MergeFromFile)
{
    KL_Config c(presetPath(), true);
    const int before = c.m_revision;
    EXPECT_FALSE(c.mergeFromFile(root.path("/missing.xml")));
    EXPECT_EQ(c.m_revision, before);
    EXPECT_FALSE(c.m_changed);

    // The merged file goes through the model check.
    EXPECT_FALSE(c.mergeFromFile(writeDoc("<Configuration Version=\"2.1\" ModelNo=\"OTHER\"><ProtectedParameters>"
                                          "<DepthMin>1</DepthMin></ProtectedParameters></Configuration>")));
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin"), "700");

    EXPECT_TRUE(c.mergeFromFile(writeDoc("<Configuration Version=\"2.1\"><ProtectedParameters>"
                                         "<DepthMin>1</DepthMin></ProtectedParameters></Configuration>")));
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin"), "1");
    EXPECT_TRUE(c.m_changed);
}

TEST_F(ConfigTest, PushAndPop)
{
    KL_Config c(presetPath(), true);
    const pt::ptree original = c.m_config;

    // pop without push does nothing.
    int rev = c.m_revision;
    c.pop();
    EXPECT_FALSE(c.m_changed);
    EXPECT_EQ(c.m_revision, rev);

    c.push();
    EXPECT_FALSE(c.m_changed);
    EXPECT_EQ(c.m_revision, rev);
    ASSERT_EQ(c.m_undo.size(), 1u);

    c.m_config.put("Configuration.ProtectedParameters.DepthMin", "1");
    std::srand(5);
    c.pop();
    EXPECT_EQ(c.m_config, original);
    EXPECT_TRUE(c.m_undo.empty());
    EXPECT_TRUE(c.m_changed);
    EXPECT_EQ(c.m_revision, expectedRevision(rev, 5, 1));
    EXPECT_NE(c.m_revision, rev);

    // A load discards every pushed copy.
    c.push();
    c.push();
    ASSERT_TRUE(c.loadFromFile(presetPath()));
    EXPECT_TRUE(c.m_undo.empty());
}

// A user's change while a capture's override is pushed: kept by the pop,
// saved without the override.
TEST_F(ConfigTest, SettledChangesOutliveTheOverrideAndAreSavedWithoutIt)
{
    KL_Config c(presetPath(), true);
    const std::string depthMin = "Configuration.ProtectedParameters.DepthMin";
    const std::string zoneW = "Configuration.UnprotectedParameters.ZoneOfInterestMM.W";
    const std::string settledDepth = c.m_config.get<std::string>(depthMin, "");
    c.push();
    c.overrideConfig(pt::ptree("1"), depthMin);

    c.putSettled(zoneW, pt::ptree("321"));
    EXPECT_EQ("321", c.m_config.get<std::string>(zoneW, "")) << "in force at once";
    const std::string path = root.path("/var/karlon/saved.xml");
    ASSERT_TRUE(c.saveSettled(path, false));
    EXPECT_EQ("1", c.m_config.get<std::string>(depthMin, "")) << "the override stays in force";

    KL_Config saved(path, true);
    EXPECT_EQ(settledDepth, saved.m_config.get<std::string>(depthMin, ""));
    EXPECT_EQ("321", saved.m_config.get<std::string>(zoneW, ""));

    c.pop();
    EXPECT_EQ(settledDepth, c.m_config.get<std::string>(depthMin, ""));
    EXPECT_EQ("321", c.m_config.get<std::string>(zoneW, ""));
}

TEST_F(ConfigTest, OverrideLogsEachNonEmptyLeafAndStepsPerNode)
{
    KL_Config c;
    c.m_config = KL_ParseXmlText("<Configuration><ProtectedParameters><DepthMin>700</DepthMin></ProtectedParameters>"
                                 "</Configuration>");
    const int start = c.m_revision;
    const pt::ptree tree =
        KL_ParseXmlText("<ProtectedParameters><TareParameters><TareMode>None</TareMode></TareParameters>"
                        "</ProtectedParameters>");
    KL_LogCapture log;
    std::srand(11);
    c.overrideConfig(tree, "Configuration");
    EXPECT_EQ(log.count("Overriding ["), 1);
    EXPECT_EQ(log.count("Overriding [Configuration.ProtectedParameters.TareParameters.TareMode] to None"), 1);
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode"), "None");
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin"), "700");
    EXPECT_EQ(c.m_revision, expectedRevision(start, 11, 4));  // root, section, element, leaf
    EXPECT_TRUE(c.m_changed);
}

TEST_F(ConfigTest, OverrideEmptyLeafAndAttribute)
{
    KL_Config c;
    c.m_config =
        KL_ParseXmlText("<Configuration><UnprotectedParameters><LogLevel>info</LogLevel></UnprotectedParameters>"
                        "</Configuration>");
    c.m_changed = false;
    KL_LogCapture log;
    pt::ptree tree;
    tree.put("UnprotectedParameters.LogLevel", "");
    tree.put("UnprotectedParameters.Cam.<xmlattr>.Name", "front");
    c.overrideConfig(tree, "Configuration");
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.LogLevel"), "");
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.UnprotectedParameters.Cam.<xmlattr>.Name"), "front");
    EXPECT_EQ(log.count("Overriding ["), 1);
    EXPECT_EQ(log.count("Overriding [Configuration.UnprotectedParameters.Cam.<xmlattr>.Name] to front"), 1);
    EXPECT_TRUE(c.m_changed);
}

TEST_F(ConfigTest, CheckTarget)
{
    struct {
        const char* target;
        bool match;
    } cases[] = {
        {"", true},
        {"kl1234567", true},
        {"KL1234567", true},
        {"1234", true},
        {"TEST", true},
        {"karlon-test", true},
        {"kl1234567 karlon", true},
        {"KL7654321", false},
        {"karlon-demo", false},
        {"KL1234567  karlon", false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(KL_Config::checkTarget(tc.target), tc.match) << tc.target;

    std::remove(root.path("/boot/device_info/serial_no").c_str());
    EXPECT_TRUE(KL_Config::checkTarget("unknown"));
}

TEST_F(ConfigTest, MyCat)
{
    struct {
        const char* content;
        const char* first;
    } cases[] = {
        {"", ""}, {"abc", "abc"}, {"abc\nxyz\n", "abc"}, {"abc\r\nxyz", "abc\r"}, {"\nabc", ""},
    };
    for (const auto& tc : cases) {
        root.write("/tmp/cat.txt", tc.content);
        EXPECT_EQ(KL_Config::myCat(root.path("/tmp/cat.txt")), tc.first) << tc.content;
    }
    EXPECT_EQ(KL_Config::myCat(root.path("/tmp/missing.txt")), "Unknown");
}

TEST_F(ConfigTest, DevicePaths)
{
    EXPECT_EQ(KL_Config::configPath(), root.path(kDocPath));
    EXPECT_EQ(KL_Config::defaultConfigPath(), presetPath());
    EXPECT_EQ(KL_Config::serialNo(), "KL1234567");
}

TEST_F(ConfigTest, PresetIsCompleteAndWrittenAsSaved)
{
    KL_Config c(presetPath(), true);
    ASSERT_FALSE(c.m_config.empty());
    EXPECT_EQ(attr(c, "Version"), "2.1");
    EXPECT_EQ(attr(c, "ModelNo"), "KLPD-100");
    for (const char* section : {"ProtectedParameters", "UnprotectedParameters", "CalibrationData"})
        EXPECT_TRUE(c.m_config.get_child_optional(std::string("Configuration.") + section)) << section;

    // A sample of the values the components fall back to when a key is missing.
    struct {
        const char* path;
        const char* value;
    } defaults[] = {
        {"ProtectedParameters.DepthMin", "700"},
        {"ProtectedParameters.DepthMax", "4500"},
        {"ProtectedParameters.FloorTolerance", "0.03"},
        {"ProtectedParameters.AuditTrail.RetentionDays", "0"},
        {"ProtectedParameters.AuditTrail.Capacity", "2000000"},
        {"ProtectedParameters.Certification.DimUnits", "in"},
        {"ProtectedParameters.Certification.DimRounding", "0"},
        {"ProtectedParameters.SensorCluster.AutoDiscovery.Enabled", "true"},
        {"ProtectedParameters.SensorCluster.ObstructionDetection.Enabled", "false"},
        {"ProtectedParameters.SensorCluster.CalibrationParameters.RmsThreshold", "0.5"},
        {"ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor.Enabled", "true"},
        {"ProtectedParameters.TareParameters.TareMode", "None"},
        {"ProtectedParameters.TareParameters.MarkersDistance", "785"},
        {"ProtectedParameters.TareParameters.MarkersLocations", "0 -135 500"},
        {"UnprotectedParameters.LogLevel", "debug"},
        {"UnprotectedParameters.MotionDetection.LamdaUp", "0.9"},
        {"UnprotectedParameters.MotionDetection.Threshold", "0.01"},
        {"UnprotectedParameters.StackabilityAnalysis.ScoreThresh", "0.9"},
        {"UnprotectedParameters.AutoTrigger.Enabled", "false"},
        {"UnprotectedParameters.ScaleParameters.ScaleType", "NONE"},
        {"UnprotectedParameters.RfidParameters.ReaderType", "AUTO"},
        {"UnprotectedParameters.ExternalInterfaces.SerialEmulation", ""},
        {"CalibrationData.ReferenceCamView.IsCalibrated", "false"},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(c.m_config.get<std::string>(std::string("Configuration.") + d.path, "<missing>"), d.value) << d.path;
    // No external camera section: its presence alone builds the external cameras.
    EXPECT_FALSE(c.m_config.get_child_optional("Configuration.UnprotectedParameters.ExternalCameras"));
    EXPECT_TRUE(c.m_config.get_child_optional(
        "Configuration.UnprotectedParameters.CaptureDefinitions.CaptureDefinitionDetail"));

    // Saved with one tab per level, the preset's own text comes back.
    pt::ptree file;
    pt::read_xml(presetPath(), file, pt::xml_parser::trim_whitespace);
    const std::string out = root.path("/tmp/preset-copy.xml");
    root.write("/tmp/.keep", "");
    KL_writeXml(out, file, std::locale(), KL_XmlSettings('\t', 1, "utf-8"));
    EXPECT_EQ(root.read("/tmp/preset-copy.xml"),
              root.read("/var/karlon/configuration_presets/KLPD-100_default_config.xml"));
}
