// The dimensioners' settings as read out of the configuration document.
#include "config/kl_config.h"
#include "config/kl_dim_settings.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The trailing dot lets a key be appended directly. property_tree splits the path at its dots, and
// put creates the levels that are missing.
const std::string Tare = "Configuration.ProtectedParameters.TareParameters.";

// Assigns the parsed tree straight to m_config, so the text does not go through loadFromFile or
// the conversion of older documents that happens there.
KL_Config documentOf(const std::string& xml)
{
    KL_Config config("");
    config.m_config = KL_ParseXmlText(xml);
    return config;
}

}  // namespace

TEST(DimSettings, ADocumentWithoutTheKeysGivesTheDefaultsOfEachFamily)
{
    const KL_Config empty("");
    const KL_DimSettings sick = KL_DimSettingsOf(empty, true);
    // The cloud's values are compared with a default-constructed KL_DimSettings, so they follow a
    // change of the struct's defaults. The literal numbers further down pin theirs and have to be
    // changed with them.
    const KL_DimSettings defaults;
    EXPECT_EQ(sick.cloud.depthMin, defaults.cloud.depthMin);
    EXPECT_EQ(sick.cloud.depthMax, defaults.cloud.depthMax);
    EXPECT_EQ(sick.cloud.floorTolerance, defaults.cloud.floorTolerance);
    EXPECT_EQ(sick.cloud.leniencyThreshold, defaults.cloud.leniencyThreshold);
    // No TareMode is set here, so the drop and clear takes no pallet off, while the forklift's
    // pallet height below is 127 in the same document.
    EXPECT_EQ(sick.dropAndClear.palletHeight, 0.f);
    EXPECT_TRUE(sick.dropAndClear.stackability.enabled);
    EXPECT_EQ(sick.forkliftSetup.maxSpeedForward, 4.5f);
    EXPECT_FLOAT_EQ(sick.forkliftSetup.maxSpeedReverse, 2.7f);
    EXPECT_EQ(sick.forklift.palletHeight, 127.f);
    EXPECT_EQ(sick.forklift.speedUnit, "mph");

    // The marker detection's: a saturated pixel's bits and the pairing's
    // tolerances are those of the family.
    struct Family {
        bool sick;
        // 524290 is 524288 + 2, that is bits 19 and 1; the other family has bit 1 alone.
        int32_t saturationFlags;
        float halo, deltaZ, tolerance;
    } families[] = {{true, 524290, 15.f, 160.f, 32.f}, {false, 2, 25.f, 250.f, 45.f}};
    for (const Family& f : families) {
        const KL_MarkerSettings m = KL_MarkerSettingsOf(empty, f.sick);
        // A missing key is not an error: the detection stays valid on its defaults. Only a value
        // that is present and unreadable can clear the flag.
        EXPECT_TRUE(m.valid) << f.sick;
        EXPECT_EQ(m.blobIntensityThreshold, 254) << f.sick;
        EXPECT_EQ(m.saturationFlags, f.saturationFlags) << f.sick;
        EXPECT_EQ(m.halo, f.halo) << f.sick;
        EXPECT_EQ(m.deltaZThreshold, f.deltaZ) << f.sick;
        EXPECT_EQ(m.pairTolerance, f.tolerance) << f.sick;
        EXPECT_EQ(m.distance, 785.f) << f.sick;
        EXPECT_EQ(m.location[1], -135.f) << f.sick;
        EXPECT_EQ(m.location[2], 500.f) << f.sick;
        EXPECT_FALSE(m.rightHanded) << f.sick;
    }
}

TEST(DimSettings, EveryKeyIsRead)
{
    // The marker values differ from this family's defaults, such as MarkersHalo 20 against 15 and
    // PairTolerance 40 against 32, so a key that is not read shows up as its default.
    // SaturationFlags 2 does so only with the family flag true, since 2 is the other family's
    // default.
    const KL_Config config = documentOf(
        "<Configuration><ProtectedParameters><DepthMin>600</DepthMin><DepthMax>4000</DepthMax>"
        "<FloorTolerance>0.05</FloorTolerance><LeniencyThreshold>4</LeniencyThreshold>"
        "<SensorCluster><SensorSharedProperties><FlagMask>16</FlagMask></SensorSharedProperties></SensorCluster>"
        "<Certification><MaxSpeedFwd>10 kph</MaxSpeedFwd><MaxSpeedRev>1 mps</MaxSpeedRev><DimUnits>cm</DimUnits>"
        "</Certification><TareParameters><TareMode>Pallet</TareMode><PalletHeight>144</PalletHeight>"
        "<PalletTopDeckThickness>22</PalletTopDeckThickness><MarkersDistance>650</MarkersDistance>"
        "<MarkersLocations>5 -100 450</MarkersLocations><MarkersHandedness>right</MarkersHandedness>"
        "<MarkersMinScore>0.5</MarkersMinScore><MarkersDiffThreshold>6</MarkersDiffThreshold>"
        "<MarkersHalo>20</MarkersHalo><DeltaZThresh>200</DeltaZThresh><PairTolerance>40</PairTolerance>"
        "<BlobIntensityThreshold>250</BlobIntensityThreshold><SaturationFlags>2</SaturationFlags>"
        "<BladesHeightMin>90</BladesHeightMin><BladesHeightMax>400</BladesHeightMax>"
        "<BladeMinInclineDeg>-2</BladeMinInclineDeg><BladeMaxInclineDeg>6</BladeMaxInclineDeg>"
        "<BladeInclineDivision>0.5</BladeInclineDivision><XrayPixelSize>5</XrayPixelSize></TareParameters>"
        "</ProtectedParameters><UnprotectedParameters><WorkAreaMM><Cx>10</Cx><Cy>20</Cy><W>3000</W><H>2500</H>"
        "</WorkAreaMM><ZoneOfInterestMM><Cx>1</Cx><Cy>2</Cy><W>1500</W><H>1200</H></ZoneOfInterestMM>"
        "<StackabilityAnalysis><Enabled>false</Enabled><ScoreThresh>0.8</ScoreThresh></StackabilityAnalysis>"
        "</UnprotectedParameters></Configuration>");
    const KL_DimSettings s = KL_DimSettingsOf(config, true);
    EXPECT_EQ(s.cloud.depthMin, 600);
    EXPECT_EQ(s.cloud.depthMax, 4000);
    EXPECT_EQ(s.cloud.flagMask, 16);
    EXPECT_EQ(s.cloud.floorTolerance, 0.05f);
    EXPECT_EQ(s.cloud.leniencyThreshold, 4.f);
    // Both arrays are in the order Cx, Cy, W, H, so index 2 is the width.
    const int32_t area[4] = {10, 20, 3000, 2500}, zone[4] = {1, 2, 1500, 1200};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.cloud.workArea[i], area[i]) << i;
        EXPECT_EQ(s.cloud.zoneOfInterest[i], zone[i]) << i;
    }
    EXPECT_FALSE(s.dropAndClear.stackability.enabled);
    EXPECT_EQ(s.dropAndClear.stackability.scoreThreshold, 0.8f);
    // Depends on the TareMode of Pallet in the document; in the mode None the same PalletHeight
    // would give 0.
    EXPECT_EQ(s.dropAndClear.palletHeight, 144.f);
    EXPECT_EQ(s.forkliftSetup.bladesHeightMin, 90.f);
    EXPECT_EQ(s.forkliftSetup.bladesHeightMax, 400.f);
    EXPECT_EQ(s.forkliftSetup.markersMinScore, 0.5f);
    // 10 kph is taken as 10 * 0.278 = 2.78. An exact division by 3.6 gives 2.7778, which is too
    // far off for EXPECT_FLOAT_EQ.
    EXPECT_FLOAT_EQ(s.forkliftSetup.maxSpeedForward, 2.78f);
    EXPECT_EQ(s.forkliftSetup.maxSpeedReverse, 1.f);
    EXPECT_EQ(s.forkliftSetup.xrayPixelSize, 5.f);
    EXPECT_EQ(s.forkliftSetup.inclineDivision, 0.5f);
    EXPECT_EQ(s.forkliftSetup.minInclineDeg, -2.f);
    EXPECT_EQ(s.forkliftSetup.maxInclineDeg, 6.f);
    EXPECT_EQ(s.forklift.palletHeight, 144.f);
    EXPECT_EQ(s.forklift.topDeck, 22.f);
    EXPECT_TRUE(s.forklift.palletTare);
    // The unit is that of MaxSpeedFwd, as MaxSpeedRev is written in mps.
    EXPECT_EQ(s.forklift.speedUnit, "kph");
    const KL_MarkerSettings& m = s.forklift.markers;
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.blobIntensityThreshold, 250);
    EXPECT_EQ(m.saturationFlags, 2);
    EXPECT_EQ(m.distance, 650.f);
    EXPECT_EQ(m.location[0], 5.f);
    EXPECT_EQ(m.location[1], -100.f);
    EXPECT_EQ(m.location[2], 450.f);
    // BladesHeightMax is one key with two readers: it reaches the marker settings as well as
    // forkliftSetup, and the two must agree.
    EXPECT_EQ(m.bladesHeightMax, 400.f);
    EXPECT_EQ(m.halo, 20.f);
    EXPECT_EQ(m.deltaZThreshold, 200.f);
    EXPECT_EQ(m.pairTolerance, 40.f);
    EXPECT_TRUE(m.rightHanded);
    EXPECT_EQ(m.diffThreshold, 6.f);
}

TEST(DimSettings, OlderMarkerFormsAndTheirLocationsText)
{
    // SGMarkersDistance and SGMarkersLocations, where the document holds them,
    // win; a missing or malformed number of the locations, and those after
    // it, read as 0.
    struct Case {
        // In "10 x 600" reading stops at the x, so z is 0 although 600 is a number. Runs of spaces
        // and tabs separate the numbers like a single space.
        const char* locations;
        float x, y, z;
    } cases[] = {
        {"10 20 600", 10, 20, 600}, {"10 20", 10, 20, 0}, {"", 0, 0, 0}, {"10 x 600", 10, 0, 0}, {" 1  2\t3 ", 1, 2, 3},
    };
    for (const Case& c : cases) {
        KL_Config config("");
        config.m_config.put(Tare + "MarkersDistance", "600");
        config.m_config.put(Tare + "MarkersLocations", "0 -135 500");
        // The older keys lie under a second Configuration element inside the root, hence the
        // doubled name in the path.
        config.m_config.put("Configuration.Configuration.SGMarkersDistance", "785");
        config.m_config.put("Configuration.Configuration.SGMarkersLocations", c.locations);
        const KL_ForkliftSettings s = KL_ForkliftSettingsOf(config, true);
        EXPECT_EQ(s.markers.distance, 785.f) << c.locations;
        EXPECT_EQ(s.markers.location[0], c.x) << c.locations;
        EXPECT_EQ(s.markers.location[1], c.y) << c.locations;
        EXPECT_EQ(s.markers.location[2], c.z) << c.locations;
    }
}

TEST(DimSettings, ASettingThatIsNoNumberKeepsItsDefault)
{
    // Logged by its path; a marker detection's makes the detection find nothing.
    struct Case {
        std::string key;
        // Not every marker key clears the flag: a bad MarkersDiffThreshold falls back to 8 and the
        // detection stays valid.
        bool markersValid;
    } cases[] = {
        {"Configuration.ProtectedParameters.DepthMax", true},
        {"Configuration.UnprotectedParameters.WorkAreaMM.W", true},
        {Tare + "PalletHeight", true},
        {Tare + "MarkersDiffThreshold", true},
        {Tare + "MarkersDistance", false},
        {Tare + "MarkersHalo", false},
        {Tare + "SaturationFlags", false},
    };
    for (const Case& c : cases) {
        KL_Config config("");
        config.m_config.put(c.key, "many");
        // Has to exist before the settings are read, as the messages are logged during that call.
        KL_LogCapture log;
        const KL_DimSettings s = KL_DimSettingsOf(config, true);
        const KL_DimSettings defaults;
        // The markers distance has a message of its own without the path, so the two counts are
        // added and either one satisfies the check. At least one is asked for, which leaves room
        // for a key that is read more than once.
        EXPECT_GE(log.count("The setting " + c.key + " is not a number: \"many\"") +
                      log.count("The markers distance is not a number: \"many\""),
                  1)
            << c.key;
        EXPECT_EQ(s.forklift.markers.valid, c.markersValid) << c.key;
        // Each row sets a single key and leaves the others out, so the same defaults are expected
        // in all rows, whichever key was bad.
        EXPECT_EQ(s.cloud.depthMax, defaults.cloud.depthMax) << c.key;
        EXPECT_EQ(s.cloud.workArea[2], 0) << c.key;
        EXPECT_EQ(s.forklift.palletHeight, 127.f) << c.key;
        EXPECT_EQ(s.forklift.markers.distance, 785.f) << c.key;
        EXPECT_EQ(s.forklift.markers.diffThreshold, 8.f) << c.key;
    }
}

TEST(DimSettings, TheDropAndClearTakesThePalletOnlyInAPalletTareMode)
{
    // ForktruckPallet counts as a pallet mode just as Pallet does. In such a mode an absent or
    // unreadable height gives 127, not the 0 of a mode without a pallet.
    struct Case {
        const char* tareMode;
        const char* palletHeight;
        float expected;
    } cases[] = {
        {"None", "144", 0.f}, {"Pallet", "144", 144.f}, {"ForktruckPallet", "", 127.f}, {"Pallet", "high", 127.f}};
    for (const Case& c : cases) {
        KL_Config config("");
        config.m_config.put(Tare + "TareMode", c.tareMode);
        // An empty height in a row means that the key is left out of the document, not that it is
        // put with an empty value.
        if (*c.palletHeight)
            config.m_config.put(Tare + "PalletHeight", c.palletHeight);
        EXPECT_EQ(KL_DropAndClearSettingsOf(config).palletHeight, c.expected) << c.tareMode << " " << c.palletHeight;
    }
}

TEST(DimSettings, SpeedTexts)
{
    // The factors are rounded: 600 fpm gives 600 * 0.005 = 3.0, where the exact value is 3.048,
    // and 10 fps gives 3.05. The unit may be in capitals or follow the number without a space,
    // text after it is ignored, and a text without a number gives 4.5.
    struct Speed {
        const char* text;
        float mps;
    } speeds[] = {{"4.5 MPS", 4.5f}, {"10 kph", 2.78f}, {" 3mph", 1.341f}, {"600 fpm", 3.0f},
                  {"10 fps", 3.05f}, {"fast", 4.5f},    {"", 4.5f},        {"2.7 mps reverse", 2.7f}};
    // The tolerance is tight enough to tell the rounded factors from exact ones for kph, fpm and
    // fps.
    for (const auto& sp : speeds)
        EXPECT_NEAR(speedStrToMps(sp.text), sp.mps, 1e-3) << sp.text;
}
