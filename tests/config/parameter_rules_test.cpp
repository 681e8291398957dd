// The values a setting takes and what a capture's override may set.
#include "config/kl_parameter_rules.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_number_text.h"

#include <gtest/gtest.h>

namespace pt = boost::property_tree;

namespace {

// Gives an empty string when there is no fault, so a table row can print the reason behind a
// failed check without first testing the optional.
std::string faultText(const std::optional<KL_ParameterFault>& fault)
{
    return fault ? fault->describe() : std::string();
}

// Reduces the faults to their keys in the order given, duplicates kept, so comparing two such
// lists checks count and order as well as names.
std::vector<std::string> faultKeys(const std::vector<KL_ParameterFault>& faults)
{
    std::vector<std::string> keys;
    for (const auto& fault : faults)
        keys.push_back(fault.key);
    return keys;
}

pt::ptree overrideTree(const std::string& content)
{
    // get_child gives a reference into the parsed document. Returning by value copies the element
    // before that document is destroyed, and leaves the caller with a tree of its own that it may
    // change.
    return KL_ParseXmlText("<ConfigurationOverride>" + content + "</ConfigurationOverride>")
        .get_child("ConfigurationOverride");
}

}  // namespace

TEST(ParameterRules, ValuesAreTakenAsTheirSettingsReadThem)
{
    const std::string threshold = "Configuration.UnprotectedParameters.MotionDetection.Threshold";
    const std::string retention = "Configuration.ProtectedParameters.AuditTrail.RetentionDays";
    const std::string division = "Configuration.ProtectedParameters.Certification.DimensioningSpecs.Specs.Division";
    const std::string locations = "Configuration.ProtectedParameters.TareParameters.MarkersLocations";
    const std::string units = "Configuration.ProtectedParameters.Certification.DimUnits";
    struct Row {
        const char* name;
        // The last row passes a string literal for this reference. The braces that build the row
        // keep the temporary string alive as long as the array, so the loop below may still read
        // it.
        const std::string& key;
        const char* value;
        bool taken;
    };
    // NaN has its own row because it compares false with every number: a check that only asked
    // whether a value is below 0 or above 1 would let it through. The location rows fix the form
    // of a list: exactly three plain numbers parted by spaces, so "0 -135 500" passes while
    // commas, a fourth number or an exponent do not.
    const Row rows[] = {
        {"in range", threshold, "0.5", true},
        {"each end of the range", threshold, "1", true},
        {"NaN", threshold, "nan", false},
        {"infinity", threshold, "inf", false},
        {"minus infinity", threshold, "-infinity", false},
        {"1e308", threshold, "1e308", false},
        {"below the range", threshold, "-1", false},
        {"text", threshold, "low", false},
        {"empty", threshold, "", false},
        {"a number with its unit", retention, "30 days", false},
        {"negative days", retention, "-1", false},
        {"a fraction of a day", retention, "2.5", false},
        {"an exponent", retention, "1e3", false},
        {"no division", division, "0", false},
        {"a division", division, "0.5", true},
        {"three numbers", locations, "0 -135 500", true},
        {"two numbers", locations, "0 -135", false},
        {"four numbers", locations, "0 -135 500 7", false},
        {"one of them NaN", locations, "0 nan 500", false},
        {"one with an exponent", locations, "0 -1.35e2 500", false},
        {"separated by commas", locations, "0,-135,500", false},
        {"a unit", units, "cm", true},
        {"no unit", units, "furlong", false},
        {"a key without a rule takes any text", "Configuration.UnprotectedParameters.LogLevel", "nan", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional means the value was taken, hence the negation. The check runs a second
        // time to print the reason when the two sides differ.
        EXPECT_EQ(row.taken, !KL_checkParameter(row.key, row.value))
            << faultText(KL_checkParameter(row.key, row.value));
    }
    // The description starts with the full key and then states the rule, not the value refused, so
    // every bad value of one setting gives the same text.
    EXPECT_EQ(threshold + ", which must be a number from 0 to 1", faultText(KL_checkParameter(threshold, "nan")));
    EXPECT_EQ(units + ", which must be one of in, cm, mm, m", faultText(KL_checkParameter(units, "ft")));
}

// A whole-number setting is read with KL_parseInt, any other with
// KL_parseFloat (and, where a reader wants it, KL_parseDouble).
TEST(ParameterRules, EveryValueTakenReadsAsTheValueChecked)
{
    // The flag selects the reader used further down, so it must agree with the kind of rule
    // KL_checkParameter applies to that key.
    struct Setting {
        std::string key;
        bool whole;
    };
    const Setting depthMax{"Configuration.ProtectedParameters.DepthMax", true};                         // 1 to 20000
    const Setting width{"Configuration.UnprotectedParameters.WorkAreaMM.W", true};                      // 0 to 100000
    const Setting distance{"Configuration.ProtectedParameters.TareParameters.MarkersDistance", false};  // above 0
    const Setting tolerance{"Configuration.ProtectedParameters.FloorTolerance", false};                 // 0 to 1
    const std::optional<double> none;
    // Long enough to spell out denormals without an exponent. 319 zeros and a 1 after the point
    // make 1e-320, below the smallest normal double (about 2.2e-308); 42 zeros and a 1 make 1e-43,
    // below the smallest normal float (about 1.2e-38).
    const std::string zeros(320, '0');
    struct Row {
        const char* name;
        const Setting& setting;
        std::string text;
        bool taken;
        // Kept apart from the verdict because the two can differ: "30000" reads as 30000 yet is
        // refused for DepthMax, whose range ends at 20000. An empty value means that the reader
        // itself refuses the text.
        std::optional<double> read;  // what the setting's reader makes of it
    };
    // The last row shows why the check cannot work on the float alone: floats near 1 lie about
    // 1.2e-7 apart, so "1.00000001" reads as exactly 1, inside the range, though the number
    // written is above it. 0.03 is given as 0.03f because the reader's result is a float widened
    // to double, which differs from the double 0.03.
    const Row rows[] = {
        {"whole", depthMax, "4500", true, 4500},
        {"whole with a fraction of zeros", depthMax, "4500.0", true, 4500},
        {"fraction of a whole number", depthMax, "4500.5", false, none},
        {"exponent", depthMax, "2e4", false, none},
        {"hexadecimal", depthMax, "0x1000", false, none},
        {"unit after it", depthMax, "4500 mm", false, none},
        {"past int", depthMax, "99999999999", false, none},
        {"past the range", depthMax, "30000", false, 30000},
        {"exponent making a whole number", width, "2147483647e-5", false, none},
        {"largest int", width, "2147483647", false, 2147483647},
        {"a width", width, "2745", true, 2745},
        {"distance", distance, "785.5", true, 785.5},
        {"zero, not above it", distance, "0", false, 0},
        {"exponent of a denormal", distance, "1e-320", false, none},
        {"double denormal", distance, "0." + zeros.substr(0, 319) + "1", false, none},
        {"float denormal", distance, "0." + zeros.substr(0, 42) + "1", false, none},
        {"hexadecimal float", distance, "0x1p3", false, none},
        {"infinity", distance, "inf", false, none},
        {"tolerance", tolerance, "0.03", true, 0.03f},
        {"above the range only in double precision", tolerance, "1.00000001", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto fault = KL_checkParameter(row.setting.key, row.text);
        EXPECT_EQ(row.taken, !fault) << faultText(fault);
        int i = 0;
        float f = 0;
        double d = 0;
        std::optional<double> read;
        // Only the reader that belongs to the setting runs. The optional stays empty when it
        // fails, so a leftover 0 in i or f cannot pass for a value read; the row with "0" expects
        // a real 0.
        if (row.setting.whole ? KL_parseInt(row.text, i) : KL_parseFloat(row.text, f))
            read = row.setting.whole ? static_cast<double>(i) : static_cast<double>(f);
        // Exact comparison is sound here: a double holds every int and every float without
        // rounding.
        EXPECT_EQ(read, row.read);
        // A setting may also be read as a double, so both readers must agree on the values taken.
        // For "0.03" the doubles differ, but narrowing the double gives the same float that
        // KL_parseFloat returned.
        if (row.taken && !row.setting.whole) {
            EXPECT_TRUE(KL_parseDouble(row.text, d) && static_cast<float>(d) == f) << d;
        }
    }
    // "2e4" equals 20000, which is within the range, yet it is refused for its form. The message
    // is still the one that names the range.
    EXPECT_EQ(depthMax.key + ", which must be a whole number from 1 to 20000",
              faultText(KL_checkParameter(depthMax.key, "2e4")));
}

TEST(ParameterRules, WhatAnOverrideMayReach)
{
    struct Row {
        const char* name;
        const char* override;
        // Full keys of the settings refused, in document order. They begin with Configuration
        // although the override's own root is ConfigurationOverride, because they name the place
        // where the value would land.
        std::vector<std::string> faults;
    };
    // Protected settings are refused except for a few tare settings, and the exception covers
    // exactly those elements: BladesHeightMax beside them and Extra below TareMode are both
    // faults. Text, attributes and empty elements count as well as values, so "x" directly inside
    // ProtectedParameters is reported on that section while the TareMode next to it is accepted.
    const Row rows[] = {
        {"user parameters",
         "<UnprotectedParameters><LogLevel>info</LogLevel><WorkAreaMM><W>2000</W></WorkAreaMM>"
         "</UnprotectedParameters>",
         {}},
        {"the tare a capture chooses",
         "<ProtectedParameters><TareParameters><TareMode>Pallet</TareMode><PalletHeight>140</PalletHeight>"
         "<PalletTopDeckThickness>20</PalletTopDeckThickness><MarkersDistance>600</MarkersDistance>"
         "<MarkersLocations>0 -35 85</MarkersLocations></TareParameters></ProtectedParameters>",
         {}},
        {"the older marker form",
         "<Configuration><SGMarkersLocations>0 -35 85</SGMarkersLocations></Configuration>",
         {}},
        {"an element of no section", "<X>1</X>", {}},
        {"a protected section whole",
         "<ProtectedParameters><AuditTrail><RetentionDays>0</RetentionDays>"
         "<Capacity>5</Capacity></AuditTrail></ProtectedParameters>",
         {"Configuration.ProtectedParameters.AuditTrail.RetentionDays",
          "Configuration.ProtectedParameters.AuditTrail.Capacity"}},
        {"an attribute of a protected element",
         "<ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\"/>"
         "</ProtectedParameters>",
         {"Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel"}},
        {"an empty protected element",
         "<ProtectedParameters><DepthMax/></ProtectedParameters>",
         {"Configuration.ProtectedParameters.DepthMax"}},
        {"the protected section empty", "<ProtectedParameters/>", {"Configuration.ProtectedParameters"}},
        {"text on the way to the tare",
         "<ProtectedParameters>x<TareParameters><TareMode>Pallet</TareMode></TareParameters></ProtectedParameters>",
         {"Configuration.ProtectedParameters"}},
        {"below a tare setting",
         "<ProtectedParameters><TareParameters><TareMode>Pallet<Extra>1</Extra></TareMode>"
         "</TareParameters></ProtectedParameters>",
         {"Configuration.ProtectedParameters.TareParameters.TareMode.Extra"}},
        {"another tare parameter",
         "<ProtectedParameters><TareParameters><BladesHeightMax>900</BladesHeightMax>"
         "</TareParameters></ProtectedParameters>",
         {"Configuration.ProtectedParameters.TareParameters.BladesHeightMax"}},
        {"calibration data",
         "<CalibrationData><ReferenceCamView><DepthBias>5</DepthBias></ReferenceCamView>"
         "</CalibrationData>",
         {"Configuration.CalibrationData.ReferenceCamView.DepthBias"}},
        {"a bad value beside a good one",
         "<UnprotectedParameters><MotionDetection><LamdaUp>0.8</LamdaUp>"
         "<Threshold>inf</Threshold></MotionDetection></UnprotectedParameters>",
         {"Configuration.UnprotectedParameters.MotionDetection.Threshold"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing whole lists also catches a fault too many, such as LamdaUp being reported
        // along with the bad Threshold beside it.
        EXPECT_EQ(row.faults, faultKeys(KL_overrideFaults(overrideTree(row.override))));
    }
    // The override's own attributes land on the document's root.
    EXPECT_EQ(
        std::vector<std::string>{"Configuration.<xmlattr>.ModelNo"},
        faultKeys(KL_overrideFaults(
            KL_ParseXmlText("<ConfigurationOverride ModelNo=\"KLPD-900\"/>").get_child("ConfigurationOverride"))));
}

TEST(ParameterRules, DroppingFaultsKeepsTheRest)
{
    // Mixes both kinds of fault, places an override may not reach and a value its rule refuses,
    // with two good settings: TareMode and LamdaUp.
    pt::ptree override = overrideTree(
        "<ProtectedParameters><AuditTrail><RetentionDays>0</RetentionDays></AuditTrail><TareParameters>"
        "<TareMode>Forktruck</TareMode><MarkersMinScore>0</MarkersMinScore></TareParameters><DepthMax>1</DepthMax>"
        "</ProtectedParameters><UnprotectedParameters><MotionDetection><LamdaUp>0.8</LamdaUp><Threshold>nan"
        "</Threshold></MotionDetection></UnprotectedParameters><CalibrationData><X>1</X></CalibrationData>");
    // Changes the tree in place and returns what it took out, so the caller can still report it.
    const auto dropped = KL_dropOverrideFaults(override);
    EXPECT_EQ((std::vector<std::string>{"Configuration.ProtectedParameters.AuditTrail.RetentionDays",
                                        "Configuration.ProtectedParameters.TareParameters.MarkersMinScore",
                                        "Configuration.ProtectedParameters.DepthMax",
                                        "Configuration.UnprotectedParameters.MotionDetection.Threshold",
                                        "Configuration.CalibrationData.X"}),
              faultKeys(dropped));
    // Tree equality compares child order and text too. AuditTrail and CalibrationData must be gone
    // as whole elements, since an empty protected element is itself a fault; MotionDetection stays
    // because LamdaUp is still in it.
    EXPECT_EQ(overrideTree("<ProtectedParameters><TareParameters><TareMode>Forktruck</TareMode></TareParameters>"
                           "</ProtectedParameters><UnprotectedParameters><MotionDetection><LamdaUp>0.8</LamdaUp>"
                           "</MotionDetection></UnprotectedParameters>"),
              override);
    // One pass has to be enough: removing a setting must not leave a parent behind that is then a
    // fault.
    EXPECT_TRUE(KL_overrideFaults(override).empty());

    // Nothing left on the way to a tare setting: the way goes too.
    pt::ptree sealedOnly = overrideTree("<ProtectedParameters><TareParameters><BladesWidth>1</BladesWidth>"
                                        "</TareParameters></ProtectedParameters>");
    // One fault only, for BladesWidth. The emptied TareParameters and ProtectedParameters go
    // without being reported as faults of their own.
    EXPECT_EQ(1u, KL_dropOverrideFaults(sealedOnly).size());
    EXPECT_TRUE(sealedOnly.empty());
}
