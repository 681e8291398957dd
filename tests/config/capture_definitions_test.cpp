// Capture definitions: reading from the document, import of older files,
// add, remove, list and write-back.
#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

namespace pt = boost::property_tree;

namespace {

// The tests append file names directly, so the trailing slash has to stay.
const char* const kLegacyDir = "/var/unprotected/karlon/capturedefinitions/";

// Keeps the order listDefinitions gives, so comparing with a vector checks the sorting as well as
// the set of names. An item without a Name attribute makes get throw, which fails the test.
std::vector<std::string> names(const KL_CaptureDefinitions& definitions)
{
    std::vector<std::string> result;
    for (const auto& item : definitions.listDefinitions()) {
        EXPECT_EQ(item.first, "CaptureDefinition");
        result.push_back(item.second.get<std::string>("<xmlattr>.Name"));
    }
    return result;
}

// Members are built in the order of declaration and destroyed in reverse, so root exports KL_ROOT
// before config is made and until config is gone. A test sets the document first and builds its
// KL_CaptureDefinitions afterwards, since the constructor is what reads it.
class CaptureDefinitionsTest : public ::testing::Test {
protected:
    // A document holding the given CaptureDefinitions element text.
    void useDefinitions(const std::string& element)
    {
        // Replaces the whole document, so nothing from a default configuration leaks into a test.
        // An empty text leaves the CaptureDefinitions element absent, which is a different case
        // from <CaptureDefinitions/>.
        config.m_config = KL_ParseXmlText("<Configuration><UnprotectedParameters>" + element +
                                          "</UnprotectedParameters></Configuration>");
    }

    KL_TestRoot root;
    KL_Config config;
};

// The second b replaces the first, so X is 2, and the detail without a Name is listed as Unknown.
// Unknown comes before b because the order is by byte value and U (85) is less than b (98).
TEST_F(CaptureDefinitionsTest, ReadsTheDocumentLaterDuplicateWins)
{
    useDefinitions("<CaptureDefinitions><CaptureDefinitionDetail Name=\"b\"><X>1</X></CaptureDefinitionDetail>"
                   "<Other/><CaptureDefinitionDetail Name=\"b\"><X>2</X></CaptureDefinitionDetail>"
                   "<CaptureDefinitionDetail><X>3</X></CaptureDefinitionDetail></CaptureDefinitions>");
    KL_CaptureDefinitions definitions(config);
    EXPECT_EQ(names(definitions), (std::vector<std::string>{"Unknown", "b"}));
    pt::ptree def;
    ASSERT_TRUE(definitions.getCaptureDefinition("b", def));
    EXPECT_EQ(def.get<std::string>("X"), "2");

    // The element is rebuilt from the definitions held, not copied: four children went in (b,
    // Other, b and the nameless one) and two come out.
    ASSERT_TRUE(definitions.saveToConfig(config));
    auto saved = config.m_config.get_child("Configuration.UnprotectedParameters.CaptureDefinitions");
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.count("Other"), 0u);
}

// An element that is present but empty means a list of none. The older file has the same content
// as the bare one in the next test, which is imported there, so only the element's presence keeps
// it out here.
TEST_F(CaptureDefinitionsTest, EmptyElementImportsNothing)
{
    root.write(std::string(kLegacyDir) + "pallet_capturedefinition.xml",
               "<CaptureDefinitionDetail><TareMode>Pallet</TareMode></CaptureDefinitionDetail>");
    useDefinitions("<CaptureDefinitions/>");
    KL_CaptureDefinitions definitions(config);
    EXPECT_TRUE(names(definitions).empty());
}

// Three of the five files are taken. The definition's name is the part of the file name before
// _capturedefinition.xml. The broken file is not well formed and notes.txt does not follow the
// name pattern; neither may stop the others from loading.
TEST_F(CaptureDefinitionsTest, ImportsOlderFilesWhenTheElementIsAbsent)
{
    root.write(std::string(kLegacyDir) + "pallet_capturedefinition.xml",
               "<CaptureDefinitionDetail><TareMode>Pallet</TareMode><ExpectedPalletHeight>140</ExpectedPalletHeight>"
               "<ConfigurationOverride><Configuration><SGMarkersDistance>600</SGMarkersDistance>"
               "<Other>dropped</Other></Configuration></ConfigurationOverride>"
               "<LowResImages><LowResCamCapture><Markings><Text>hi</Text></Markings></LowResCamCapture>"
               "</LowResImages></CaptureDefinitionDetail>");
    // The .bak after the usual ending does not keep a file out, and it does not become part of the
    // name: this one is listed as plain.
    root.write(std::string(kLegacyDir) + "plain_capturedefinition.xml.bak",
               "<CaptureDefinitionDetail><ConfigurationOverride/></CaptureDefinitionDetail>");
    root.write(std::string(kLegacyDir) + "bare_capturedefinition.xml",
               "<CaptureDefinitionDetail><TareMode>Pallet</TareMode></CaptureDefinitionDetail>");
    root.write(std::string(kLegacyDir) + "broken_capturedefinition.xml", "<CaptureDefinitionDetail>");
    root.write(std::string(kLegacyDir) + "notes.txt", "<CaptureDefinitionDetail/>");
    // Leaves the element absent, which is the condition for the import.
    useDefinitions("");

    KL_CaptureDefinitions definitions(config);
    EXPECT_EQ(names(definitions), (std::vector<std::string>{"bare", "pallet", "plain"}));

    pt::ptree def;
    ASSERT_TRUE(definitions.getCaptureDefinition("pallet", def));
    EXPECT_EQ(def.get<std::string>("<xmlattr>.Name"), "pallet");
    // The import lifts Markings out of LowResCamCapture, so the path is one level shorter than in
    // the file.
    EXPECT_EQ(def.get<std::string>("LowResImages.Markings.Text"), "hi");
    // The flat older fields move into the tare section under other names: ExpectedPalletHeight 140
    // becomes PalletHeight and SGMarkersDistance 600 becomes MarkersDistance. What the file does
    // not give is filled in, here PalletTopDeckThickness with 0 and MarkersLocations with 0 -35
    // 85.
    const std::string tare = "ConfigurationOverride.ProtectedParameters.TareParameters.";
    EXPECT_EQ(def.get<std::string>(tare + "TareMode"), "Pallet");
    EXPECT_EQ(def.get<std::string>(tare + "PalletHeight"), "140");
    EXPECT_EQ(def.get<std::string>(tare + "PalletTopDeckThickness"), "0");
    EXPECT_EQ(def.get<std::string>(tare + "MarkersDistance"), "600");
    EXPECT_EQ(def.get<std::string>(tare + "MarkersLocations"), "0 -35 85");
    // The five keys checked above and no more, so the file's Other has not slipped in.
    EXPECT_EQ(def.get_child("ConfigurationOverride.ProtectedParameters.TareParameters").size(), 5u);

    // An empty ConfigurationOverride is enough to get the tare defaults: None and 560, where
    // pallet has Pallet and 600.
    ASSERT_TRUE(definitions.getCaptureDefinition("plain", def));
    EXPECT_EQ(def.get<std::string>(tare + "TareMode"), "None");
    EXPECT_EQ(def.get<std::string>(tare + "MarkersDistance"), "560");

    // Without ConfigurationOverride only the name is taken.
    ASSERT_TRUE(definitions.getCaptureDefinition("bare", def));
    // The one child is <xmlattr>, where property_tree keeps attributes such as Name. The file's
    // TareMode is not carried over.
    EXPECT_EQ(def.size(), 1u);

    // Imported definitions reach the document only through saveToConfig.
    EXPECT_FALSE(config.m_config.get_child_optional("Configuration.UnprotectedParameters.CaptureDefinitions"));
}

TEST_F(CaptureDefinitionsTest, MissingLegacyFolderGivesNoDefinitions)
{
    // KL_TestRoot creates this folder, so it has to be removed to reach the case. The constructor
    // must then give an empty list and not throw.
    boost::filesystem::remove_all(root.path(kLegacyDir));
    useDefinitions("");
    KL_CaptureDefinitions definitions(config);
    EXPECT_TRUE(names(definitions).empty());
}

// Covers the in-memory operations on one object, starting from an empty element so that no import
// adds names of its own.
TEST_F(CaptureDefinitionsTest, AddReplaceRemoveAndByteWiseOrder)
{
    useDefinitions("<CaptureDefinitions/>");
    KL_CaptureDefinitions definitions(config);
    for (const char* name : {"b", "A", "a"})
        ASSERT_TRUE(definitions.addDefinition(KL_ParseXmlText(std::string("<CaptureDefinitionDetail Name=\"") + name +
                                                              "\"><V>1</V></CaptureDefinitionDetail>")));
    // Upper case sorts before lower case because the order is by byte: A is 65, a is 97, b is 98.
    // The order of adding was b, A, a.
    EXPECT_EQ(names(definitions), (std::vector<std::string>{"A", "a", "b"}));

    // Adding under a stored name replaces that definition: V goes from 1 to 2, and the list at the
    // end still holds a single a.
    ASSERT_TRUE(definitions.addDefinition(
        KL_ParseXmlText("<CaptureDefinitionDetail Name=\"a\"><V>2</V></CaptureDefinitionDetail>")));
    pt::ptree def;
    ASSERT_TRUE(definitions.getCaptureDefinition("a", def));
    EXPECT_EQ(def.get<std::string>("V"), "2");

    // The first text has the wrong root element, the second no Name. Adding refuses a nameless
    // definition, whereas reading one from the document lists it as Unknown.
    for (const char* bad : {"<Other Name=\"x\"/>", "<CaptureDefinitionDetail><V>1</V></CaptureDefinitionDetail>"})
        EXPECT_FALSE(definitions.addDefinition(KL_ParseXmlText(bad))) << bad;

    // A failed lookup must leave the caller's tree as it was. Asking for B while b is stored also
    // shows that names are case sensitive.
    pt::ptree untouched = KL_ParseXmlText("<Keep>me</Keep>");
    EXPECT_FALSE(definitions.getCaptureDefinition("B", untouched));
    EXPECT_EQ(untouched.get<std::string>("Keep"), "me");

    // The result tells whether something was removed, so the second call for the same name gives
    // false.
    EXPECT_TRUE(definitions.removeDefinition("A"));
    EXPECT_FALSE(definitions.removeDefinition("A"));
    EXPECT_EQ(names(definitions), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CaptureDefinitionsTest, WriteBackRoundTripsAndStepsTheRevision)
{
    useDefinitions("<CaptureDefinitions/>");
    KL_CaptureDefinitions definitions(config);
    ASSERT_TRUE(definitions.addDefinition(
        KL_ParseXmlText("<CaptureDefinitionDetail Name=\"x\"><ConfigurationOverride><UnprotectedParameters><A>1</A>"
                        "</UnprotectedParameters></ConfigurationOverride></CaptureDefinitionDetail>")));
    // Cleared so that the true seen below can only come from saveToConfig. The revision is
    // compared for being different, not for the size or direction of its step.
    config.m_changed = false;
    const int revision = config.m_revision;
    ASSERT_TRUE(definitions.saveToConfig(config));
    EXPECT_TRUE(config.m_changed);
    EXPECT_NE(config.m_revision, revision);

    // Built from the document just written, so it shows what survives the way there and back. Tree
    // equality covers keys, values and the order of children.
    KL_CaptureDefinitions again(config);
    EXPECT_EQ(again.listDefinitions(), definitions.listDefinitions());
    pt::ptree a, b;
    ASSERT_TRUE(again.getCaptureDefinition("x", a));
    ASSERT_TRUE(definitions.getCaptureDefinition("x", b));
    EXPECT_EQ(a, b);
}

// Stored before such overrides were refused: each definition loads without
// what a capture may not set, and keeps the rest.
TEST_F(CaptureDefinitionsTest, StoredDefinitionsLoadWithoutWhatACaptureMayNotSet)
{
    // The definition older holds two keys that cannot stay: a protected parameter outside the tare
    // section, and inf where a number from 0 to 1 is needed. Its protected TareParameters may
    // stay. The definition plain holds nothing to object to.
    useDefinitions(
        "<CaptureDefinitions><CaptureDefinitionDetail Name=\"older\"><ConfigurationOverride><ProtectedParameters>"
        "<AuditTrail><RetentionDays>0</RetentionDays></AuditTrail><TareParameters><TareMode>Forktruck</TareMode>"
        "</TareParameters></ProtectedParameters><UnprotectedParameters><MotionDetection><Threshold>0.2</Threshold>"
        "<DepthTolerance>inf</DepthTolerance></MotionDetection></UnprotectedParameters></ConfigurationOverride>"
        "<LowResImages><Markings><Text>hi</Text></Markings></LowResImages></CaptureDefinitionDetail>"
        "<CaptureDefinitionDetail Name=\"plain\"><ConfigurationOverride><X>1</X></ConfigurationOverride>"
        "</CaptureDefinitionDetail></CaptureDefinitions>");
    // Has to exist before the definitions are built, because the dropped keys are logged by the
    // constructor.
    KL_LogCapture log;
    KL_CaptureDefinitions definitions(config);
    EXPECT_EQ(1, log.count("Loaded the capture definition older without "
                           "Configuration.ProtectedParameters.AuditTrail.RetentionDays of its configuration override, "
                           "which is a protected parameter"));
    EXPECT_EQ(1, log.count("Loaded the capture definition older without "
                           "Configuration.UnprotectedParameters.MotionDetection.DepthTolerance of its configuration "
                           "override, which must be a number from 0 to 1"));
    // The two lines checked above are the only ones of their kind: one for each dropped key, and
    // none for plain.
    EXPECT_EQ(2, log.count("Loaded the capture definition"));

    pt::ptree def;
    // RetentionDays was the only key of AuditTrail, and the emptied section goes with it.
    // MotionDetection loses DepthTolerance but stays, because Threshold is still in it. Comparing
    // whole trees also shows that LowResImages is untouched.
    ASSERT_TRUE(definitions.getCaptureDefinition("older", def));
    EXPECT_EQ(KL_ParseXmlText("<CaptureDefinitionDetail Name=\"older\"><ConfigurationOverride><ProtectedParameters>"
                              "<TareParameters><TareMode>Forktruck</TareMode></TareParameters>"
                              "</ProtectedParameters><UnprotectedParameters><MotionDetection>"
                              "<Threshold>0.2</Threshold></MotionDetection></UnprotectedParameters>"
                              "</ConfigurationOverride><LowResImages><Markings><Text>hi</Text></Markings>"
                              "</LowResImages></CaptureDefinitionDetail>")
                  .get_child("CaptureDefinitionDetail"),
              def);
    ASSERT_TRUE(definitions.getCaptureDefinition("plain", def));
    EXPECT_EQ("1", def.get<std::string>("ConfigurationOverride.X"));
}

// The import of older files goes through the same check as stored definitions: a bad value costs
// its key, not the whole definition.
TEST_F(CaptureDefinitionsTest, OlderFilesImportWithoutValuesNoSettingTakes)
{
    root.write(std::string(kLegacyDir) + "pallet_capturedefinition.xml",
               "<CaptureDefinitionDetail><TareMode>Pallet</TareMode><ExpectedPalletHeight>tall</ExpectedPalletHeight>"
               "<ConfigurationOverride/></CaptureDefinitionDetail>");
    useDefinitions("");
    KL_LogCapture log;
    KL_CaptureDefinitions definitions(config);
    EXPECT_EQ(1, log.count("Loaded the capture definition pallet without "
                           "Configuration.ProtectedParameters.TareParameters.PalletHeight"));
    pt::ptree def;
    ASSERT_TRUE(definitions.getCaptureDefinition("pallet", def));
    const std::string tare = "ConfigurationOverride.ProtectedParameters.TareParameters.";
    // The word tall is no number, so the key is dropped rather than given a default. That leaves
    // four tare keys where a clean import has five.
    EXPECT_FALSE(def.get_child_optional(tare + "PalletHeight"));
    EXPECT_EQ("Pallet", def.get<std::string>(tare + "TareMode"));
    EXPECT_EQ(4u, def.get_child("ConfigurationOverride.ProtectedParameters.TareParameters").size());
}

// Loading drops the offending key and keeps the rest; adding refuses the whole definition and
// gives the reason through the second argument.
TEST_F(CaptureDefinitionsTest, AddRefusesWhatACaptureMayNotSet)
{
    useDefinitions("<CaptureDefinitions><CaptureDefinitionDetail Name=\"a\"><V>1</V></CaptureDefinitionDetail>"
                   "</CaptureDefinitions>");
    KL_CaptureDefinitions definitions(config);
    // Used for both calls, so the second comparison also shows that the text is replaced and not
    // appended to.
    std::string refusal;
    EXPECT_FALSE(definitions.addDefinition(
        KL_ParseXmlText("<CaptureDefinitionDetail Name=\"a\"><ConfigurationOverride><ProtectedParameters>"
                        "<Certification><DimUnits>cm</DimUnits></Certification></ProtectedParameters>"
                        "</ConfigurationOverride></CaptureDefinitionDetail>"),
        &refusal));
    EXPECT_EQ("Refused the capture definition a because its configuration override sets "
              "Configuration.ProtectedParameters.Certification.DimUnits, which is a protected parameter",
              refusal);
    // This parameter is unprotected, so the refusal is about the value: -1 lies below the range of
    // 0 to 100000.
    EXPECT_FALSE(definitions.addDefinition(
        KL_ParseXmlText("<CaptureDefinitionDetail Name=\"b\"><ConfigurationOverride><UnprotectedParameters>"
                        "<ZoneOfInterestMM><H>-1</H></ZoneOfInterestMM></UnprotectedParameters>"
                        "</ConfigurationOverride></CaptureDefinitionDetail>"),
        &refusal));
    EXPECT_EQ("Refused the capture definition b because its configuration override sets "
              "Configuration.UnprotectedParameters.ZoneOfInterestMM.H, which must be a whole number from 0 to 100000",
              refusal);
    // The refused b was not added, and the refused replacement for a has not removed the a stored
    // before.
    EXPECT_EQ(names(definitions), (std::vector<std::string>{"a"}));
    pt::ptree def;
    ASSERT_TRUE(definitions.getCaptureDefinition("a", def));
    EXPECT_EQ("1", def.get<std::string>("V")) << "the stored one stays";
}

}  // namespace
