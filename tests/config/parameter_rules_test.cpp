// The values a setting takes and what a capture's override may set.
#include "config/kl_parameter_rules.h"
#include "tests/common/kl_xml_text.h"

#include <gtest/gtest.h>

namespace pt = boost::property_tree;

namespace {

std::string faultText(const std::optional<KL_ParameterFault>& fault)
{
    return fault ? fault->describe() : std::string();
}

std::vector<std::string> faultKeys(const std::vector<KL_ParameterFault>& faults)
{
    std::vector<std::string> keys;
    for (const auto& fault : faults)
        keys.push_back(fault.key);
    return keys;
}

pt::ptree overrideTree(const std::string& content)
{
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
        const std::string& key;
        const char* value;
        bool taken;
    };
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
        {"a number with its unit, read as the number", retention, "30 days", true},
        {"negative days", retention, "-1", false},
        {"a fraction of a day", retention, "2.5", false},
        {"an exponent the integer reading stops at", retention, "1e3", false},
        {"no division", division, "0", false},
        {"a division", division, "0.5", true},
        {"three numbers", locations, "0 -135 500", true},
        {"two numbers", locations, "0 -135", false},
        {"one of them NaN", locations, "0 nan 500", false},
        {"a unit", units, "cm", true},
        {"no unit", units, "furlong", false},
        {"a key without a rule takes any text", "Configuration.UnprotectedParameters.LogLevel", "nan", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.taken, !KL_checkParameter(row.key, row.value))
            << faultText(KL_checkParameter(row.key, row.value));
    }
    EXPECT_EQ(threshold + ", which must be a number from 0 to 1", faultText(KL_checkParameter(threshold, "nan")));
    EXPECT_EQ(units + ", which must be one of in, cm, mm, m", faultText(KL_checkParameter(units, "ft")));
}

TEST(ParameterRules, WhatAnOverrideMayReach)
{
    struct Row {
        const char* name;
        const char* override;
        std::vector<std::string> faults;
    };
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
    pt::ptree override = overrideTree(
        "<ProtectedParameters><AuditTrail><RetentionDays>0</RetentionDays></AuditTrail><TareParameters>"
        "<TareMode>Forktruck</TareMode><MarkersMinScore>0</MarkersMinScore></TareParameters><DepthMax>1</DepthMax>"
        "</ProtectedParameters><UnprotectedParameters><MotionDetection><LamdaUp>0.8</LamdaUp><Threshold>nan"
        "</Threshold></MotionDetection></UnprotectedParameters><CalibrationData><X>1</X></CalibrationData>");
    const auto dropped = KL_dropOverrideFaults(override);
    EXPECT_EQ((std::vector<std::string>{"Configuration.ProtectedParameters.AuditTrail.RetentionDays",
                                        "Configuration.ProtectedParameters.TareParameters.MarkersMinScore",
                                        "Configuration.ProtectedParameters.DepthMax",
                                        "Configuration.UnprotectedParameters.MotionDetection.Threshold",
                                        "Configuration.CalibrationData.X"}),
              faultKeys(dropped));
    EXPECT_EQ(overrideTree("<ProtectedParameters><TareParameters><TareMode>Forktruck</TareMode></TareParameters>"
                           "</ProtectedParameters><UnprotectedParameters><MotionDetection><LamdaUp>0.8</LamdaUp>"
                           "</MotionDetection></UnprotectedParameters>"),
              override);
    EXPECT_TRUE(KL_overrideFaults(override).empty());

    // Nothing left on the way to a tare setting: the way goes too.
    pt::ptree sealedOnly = overrideTree("<ProtectedParameters><TareParameters><BladesWidth>1</BladesWidth>"
                                        "</TareParameters></ProtectedParameters>");
    EXPECT_EQ(1u, KL_dropOverrideFaults(sealedOnly).size());
    EXPECT_TRUE(sealedOnly.empty());
}
