/*
 * Checks how an older configuration document is turned into the current layout, by calling
 * KL_LoadLegacyConfigFile directly and, in the last test, through KL_Config::loadFromFile. The
 * tests write small XML documents below a test root, convert them and compare the values of the
 * resulting property_tree and, in places, the order of its children. The length of the calibration
 * board in the old document selects one of two layouts, which differ in depth limits, sensors,
 * specs and tare parameters, so the expected values depend on that key even where a test does not
 * mention it.
 */
#include "config/kl_config.h"
#include "config/kl_legacy_config.h"
#include "tests/common/kl_test_root.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// GoogleTest builds a new fixture object for each test, so no test shares its KL_TestRoot object
// with another.
class LegacyTest : public ::testing::Test {
protected:
    // Files are named by the same absolute path in write and in path; the latter gives the real
    // name to hand to the loader.
    KL_TestRoot root;

    // Converts an older document whose root holds the given body.
    pt::ptree convert(const std::string& body, bool* ok = nullptr)
    {
        // Each call writes the same file again, so a test can convert several documents in turn;
        // the trees returned earlier are separate and stay as they were. The root's ModelNo and
        // SerialNo are there to show that the conversion drops them.
        root.write("/tmp/old.xml", "<?xml version=\"1.0\"?>\n<Configuration Version=\"1.2\" ModelNo=\"KLPD\" "
                                   "SerialNo=\"OLD\">" +
                                       body + "</Configuration>\n");
        pt::ptree tree;
        const bool result = KL_LoadLegacyConfigFile(root.path("/tmp/old.xml"), tree);
        if (ok)
            *ok = result;
        return tree;
    }

    static std::string get(const pt::ptree& t, const std::string& path)
    {
        return t.get<std::string>("Configuration." + path, "<none>");
    }

    // Lists the direct children in document order with repeated names kept, so comparing the
    // result also catches an extra, missing or moved element. Attributes appear as the one child
    // "<xmlattr>".
    static std::vector<std::string> keys(const pt::ptree& t)
    {
        std::vector<std::string> out;
        for (const auto& c : t)
            out.push_back(c.first);
        return out;
    }
};

}  // namespace

TEST_F(LegacyTest, LargeBoardLayoutByDefault)
{
    bool ok = false;
    // The document gives no board length, which selects the large layout.
    const pt::ptree t = convert("<DepthMax>3000</DepthMax><DepthMin>500</DepthMin>"
                                "<CertifiedMaxLength>80</CertifiedMaxLength>"
                                "<CertifiedDivisionStopNGo>1</CertifiedDivisionStopNGo>"
                                "<SGBladesHeightManMM>400</SGBladesHeightManMM>",
                                &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(get(t, "<xmlattr>.Version"), "2.0");
    EXPECT_EQ(get(t, "<xmlattr>.ModelNo"), "<none>");
    EXPECT_EQ(get(t, "<xmlattr>.SerialNo"), "<none>");
    // The large layout sets its own depth limits: the document's 3000 and 500 are replaced by 4500
    // and 700.
    EXPECT_EQ(get(t, "ProtectedParameters.DepthMax"), "4500");
    EXPECT_EQ(get(t, "ProtectedParameters.DepthMin"), "700");
    EXPECT_EQ(get(t, "ProtectedParameters.SensorCluster.<xmlattr>.HwModel"), "IFM_O3D3");
    const std::string calib = "ProtectedParameters.SensorCluster.CalibrationParameters.";
    EXPECT_EQ(get(t, calib + "CheckerBoard.WidthMM"), "1118");
    EXPECT_EQ(get(t, calib + "ComputeCxCyDistCoeffs"), "true");
    EXPECT_EQ(get(t, calib + "ReferenceHeight"), "3353");
    EXPECT_EQ(get(t, calib + "ReferenceFocalLength"), "400");
    EXPECT_EQ(get(t, calib + "<xmlattr>.CalibrationType"), "CHECKERBOARD");

    const pt::ptree& specs = t.get_child("Configuration.ProtectedParameters.Certification.DimensioningSpecs");
    // An assertion that ends the test, because the iterator below is dereferenced for two entries.
    ASSERT_EQ(specs.size(), 2u);
    auto it = specs.begin();
    EXPECT_EQ(it->second.get<std::string>("<xmlattr>.ModeOfOp"), "Drop and Clear");
    // Each entry mixes a given value with a default. Here 80 comes from CertifiedMaxLength and 0.5
    // is the default division; in Stop and Go 96 is the default length and 1 comes from
    // CertifiedDivisionStopNGo.
    EXPECT_EQ(it->second.get<std::string>("MaxLength"), "80");
    EXPECT_EQ(it->second.get<std::string>("Division"), "0.5");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("<xmlattr>.ModeOfOp"), "Stop and Go");
    EXPECT_EQ(it->second.get<std::string>("MaxLength"), "96");
    EXPECT_EQ(it->second.get<std::string>("Division"), "1");

    const pt::ptree& tare = t.get_child("Configuration.ProtectedParameters.TareParameters");
    EXPECT_EQ(keys(tare),
              (std::vector<std::string>{"TareMode", "PalletHeight", "PalletTopDeckThickness", "MarkersDistance",
                                        "MarkersLocations", "BladesWidth", "BladesHeightMin", "BladesHeightMax",
                                        "BladeMaxInclineDeg", "CentroidMinSize", "CentroidMaxSize",
                                        "CentroidAspectRatio", "BlobIntensityThreshold"}));
    EXPECT_EQ(tare.get<std::string>("TareMode"), "AutodetectForktruck");
    // Carried over from SGBladesHeightManMM in the old document.
    EXPECT_EQ(tare.get<std::string>("BladesHeightMax"), "400");
    EXPECT_EQ(tare.get<std::string>("MarkersLocations"), "0 -135 500");
}

TEST_F(LegacyTest, ElementOrder)
{
    const pt::ptree t = convert("");
    const pt::ptree& cfg = t.get_child("Configuration");
    // Vector equality covers the names, their number and their order at each level, so an element
    // added to the converter has to be added here at the same place.
    EXPECT_EQ(keys(cfg), (std::vector<std::string>{"<xmlattr>", "ProtectedParameters", "UnprotectedParameters"}));
    EXPECT_EQ(keys(cfg.get_child("ProtectedParameters")),
              (std::vector<std::string>{"DepthMax", "DepthMin", "FloorTolerance", "EdgeThreshold", "Certification",
                                        "TareParameters", "ReferenceCamView", "SensorCluster"}));
    EXPECT_EQ(keys(cfg.get_child("UnprotectedParameters")),
              (std::vector<std::string>{"ZoneOfInterestMM", "WorkAreaMM", "MotionDetection", "DisplaySettings"}));
    EXPECT_EQ(get(t, "UnprotectedParameters.WorkAreaMM.W"), "2745");
    EXPECT_EQ(get(t, "UnprotectedParameters.ZoneOfInterestMM.H"), "1220");
    EXPECT_EQ(get(t, "UnprotectedParameters.MotionDetection.DepthTolerance"), "0.03");
    EXPECT_EQ(get(t, "UnprotectedParameters.DisplaySettings.CustomerDisplayUrl"),
              "/certified/displays/touchdisplay_v2.php?pgtype=customer");
    EXPECT_EQ(get(t, "ProtectedParameters.ReferenceCamView.DataType"), "VIRTUAL");
    EXPECT_EQ(get(t, "ProtectedParameters.ReferenceCamView.FocLength"), "400");
}

TEST_F(LegacyTest, BoardLengthSelectsLayout)
{
    // The limit is inclusive: 500 is still small and 501 is large. A sign and leading blanks are
    // accepted, and a negative length is small. A text that is no number, or one beyond the range
    // of a 32-bit int, gives the large layout, as a missing key does.
    struct {
        const char* length;
        bool large;
    } cases[] = {{"500", false}, {"501", true},   {"300", false}, {" +300", false},     {"-5", false},
                 {"1118", true}, {"600mm", true}, {"abc", true},  {"99999999999", true}};
    for (const auto& tc : cases) {
        // One document shows three effects of the choice: the hardware model, whether the given
        // DepthMax of 3000 is kept, and whether the remote sensors are carried over.
        const pt::ptree t = convert(std::string("<StereoCalibrationBoardLMM>") + tc.length +
                                    "</StereoCalibrationBoardLMM><DepthMax>3000</DepthMax>"
                                    "<RemoteSensors><Sensor><IpHostname>10.0.0.1</IpHostname></Sensor>"
                                    "</RemoteSensors>");
        EXPECT_EQ(get(t, "ProtectedParameters.SensorCluster.<xmlattr>.HwModel"), tc.large ? "IFM_O3D3" : "INTEL_D415")
            << tc.length;
        EXPECT_EQ(get(t, "ProtectedParameters.DepthMax"), tc.large ? "4500" : "3000") << tc.length;
        // The small layout leaves out the old document's sensors, so the path does not exist
        // there.
        EXPECT_EQ(get(t, "ProtectedParameters.SensorCluster.Sensor.DeviceConfig.IpHostname"),
                  tc.large ? "10.0.0.1" : "<none>")
            << tc.length;
    }
}

TEST_F(LegacyTest, SmallBoardLayout)
{
    const pt::ptree t = convert("<StereoCalibrationBoardLMM>400</StereoCalibrationBoardLMM>"
                                "<DepthMax>2000</DepthMax><DepthMin>300</DepthMin>");
    // Unlike in the large layout, the document's own depth limits are kept.
    EXPECT_EQ(get(t, "ProtectedParameters.DepthMax"), "2000");
    EXPECT_EQ(get(t, "ProtectedParameters.DepthMin"), "300");
    const pt::ptree& specs = t.get_child("Configuration.ProtectedParameters.Certification.DimensioningSpecs");
    // get_child throws on a missing path, so DimensioningSpecs is known to exist here; it has
    // neither children nor text.
    EXPECT_TRUE(specs.empty());
    EXPECT_EQ(specs.data(), "");
    const pt::ptree& tare = t.get_child("Configuration.ProtectedParameters.TareParameters");
    // The tare parameters shrink to the mode alone, where the large layout writes thirteen
    // elements.
    ASSERT_EQ(tare.size(), 1u);
    EXPECT_EQ(tare.get<std::string>("TareMode"), "None");
    const std::string calib = "ProtectedParameters.SensorCluster.CalibrationParameters.";
    EXPECT_EQ(get(t, calib + "ComputeCxCyDistCoeffs"), "false");
    EXPECT_EQ(get(t, calib + "ReferenceHeight"), "600");
    EXPECT_EQ(get(t, calib + "ReferenceFocalLength"), "600");
    // The board's width is the length given in the old document, while the large layout without a
    // length has 1118.
    EXPECT_EQ(get(t, calib + "CheckerBoard.WidthMM"), "400");
}

TEST_F(LegacyTest, Rectangles)
{
    // The fields are read as numbers and written anew, so "+6" comes out as "6" and any run of
    // spaces, tabs or line breaks separates them.
    struct {
        const char* text;
        const char* cx;
        const char* cy;
        const char* w;
        const char* h;
    } cases[] = {
        {"10 20 300 400", "10", "20", "300", "400"},
        {"10   20\t300 \n 400", "10", "20", "300", "400"},
        {"-5 +6 300 400", "-5", "6", "300", "400"},
        {"10 20", "10", "20", "1220", "1220"},  // missing fields keep the default rectangle's
    };
    for (const auto& tc : cases) {
        const pt::ptree t = convert(std::string("<Zoi>") + tc.text + "</Zoi><WorkArea>" + tc.text + "</WorkArea>");
        EXPECT_EQ(get(t, "UnprotectedParameters.ZoneOfInterestMM.Cx"), tc.cx) << tc.text;
        EXPECT_EQ(get(t, "UnprotectedParameters.ZoneOfInterestMM.Cy"), tc.cy) << tc.text;
        EXPECT_EQ(get(t, "UnprotectedParameters.ZoneOfInterestMM.W"), tc.w) << tc.text;
        EXPECT_EQ(get(t, "UnprotectedParameters.ZoneOfInterestMM.H"), tc.h) << tc.text;
        // Only Cx is compared for the work area. Its default width is 2745 against the zone's
        // 1220, so the w and h of the last row describe the zone alone.
        EXPECT_EQ(get(t, "UnprotectedParameters.WorkAreaMM.Cx"), tc.cx) << tc.text;
    }
}

TEST_F(LegacyTest, DefaultsAndCalibrationFlags)
{
    const pt::ptree t = convert("<EdgeThreshold></EdgeThreshold><DimUnits>cm</DimUnits>"
                                "<DepthCalibrationIsCalibrated>true</DepthCalibrationIsCalibrated>"
                                "<LpMotionUp>0.8</LpMotionUp>");
    EXPECT_EQ(get(t, "ProtectedParameters.EdgeThreshold"), "0.3");  // present but empty: default
    EXPECT_EQ(get(t, "ProtectedParameters.Certification.DimUnits"), "cm");
    EXPECT_EQ(get(t, "ProtectedParameters.Certification.CertificateNo"), "");
    EXPECT_EQ(get(t, "ProtectedParameters.ReferenceCamView.IsCalibrated"), "false");  // only "1" counts
    // The value of LpMotionUp moves to LambdaUp in the motion detection.
    EXPECT_EQ(get(t, "UnprotectedParameters.MotionDetection.LambdaUp"), "0.8");

    // A second document is needed because the first shows only that "true" is not accepted as a
    // calibrated flag.
    const pt::ptree t1 = convert("<DepthCalibrationIsCalibrated>1</DepthCalibrationIsCalibrated>");
    EXPECT_EQ(get(t1, "ProtectedParameters.ReferenceCamView.IsCalibrated"), "true");
}

TEST_F(LegacyTest, RemoteSensors)
{
    // No board length is given, so the large layout applies and the sensors are converted. The
    // first one has an Id and a focal length, the second lacks both, and the element Other between
    // them must be passed over.
    const pt::ptree t =
        convert("<RemoteSensors>"
                "<Sensor><Id>3</Id><SerialNo></SerialNo><CalibrationIsCalibrated>1</CalibrationIsCalibrated>"
                "<CalibrationFocLength>360</CalibrationFocLength></Sensor>"
                "<Other><Id>9</Id></Other>"
                "<Sensor><IpHostname>192.168.0.7</IpHostname><CalibrationScore></CalibrationScore></Sensor>"
                "</RemoteSensors><RemoteSensorTrackingId>3</RemoteSensorTrackingId>");
    const pt::ptree& cluster = t.get_child("Configuration.ProtectedParameters.SensorCluster");
    // RemoteSensorTrackingId becomes an attribute of the cluster, not an element.
    EXPECT_EQ(cluster.get<std::string>("<xmlattr>.TrackerId"), "3");
    EXPECT_EQ(keys(cluster), (std::vector<std::string>{"<xmlattr>", "CalibrationParameters", "Sensor", "Sensor"}));
    std::vector<pt::ptree> sensors;
    // The sensors share one name and a path lookup reaches only the first of them, so they are
    // collected by walking the children.
    for (const auto& c : cluster)
        if (c.first == "Sensor")
            sensors.push_back(c.second);
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].get<std::string>("Id"), "3");
    EXPECT_EQ(sensors[0].get<std::string>("DeviceConfig.SerialNo"), "");
    // A missing host name is written as an empty element, the same result as for the SerialNo that
    // was given empty.
    EXPECT_EQ(sensors[0].get<std::string>("DeviceConfig.IpHostname"), "");
    EXPECT_EQ(sensors[0].get<std::string>("CamView.IsCalibrated"), "true");
    EXPECT_EQ(sensors[0].get<std::string>("CamView.FocLength"), "360");
    EXPECT_EQ(sensors[0].get<std::string>("CamView.DataType"), "XYZIF");
    // A sensor without an Id gets -1, and without a focal length 352, where the first sensor keeps
    // its 360.
    EXPECT_EQ(sensors[1].get<std::string>("Id"), "-1");
    EXPECT_EQ(sensors[1].get<std::string>("DeviceConfig.IpHostname"), "192.168.0.7");
    EXPECT_EQ(sensors[1].get<std::string>("CamView.CalibrationScore"), "");  // empty stays empty
    EXPECT_EQ(sensors[1].get<std::string>("CamView.IsCalibrated"), "false");
    EXPECT_EQ(sensors[1].get<std::string>("CamView.FocLength"), "352");
    EXPECT_EQ(keys(sensors[1].get_child("CamView")),
              (std::vector<std::string>{"DataType", "IsCalibrated", "CalibrationScore", "ImageSize", "ImageCenter",
                                        "FocLength", "Location", "Orientation", "LensDistortions"}));
}

TEST_F(LegacyTest, UnreadableFileLeavesTreeUntouched)
{
    // The element Open is never closed, so the XML parser rejects the document.
    root.write("/tmp/bad.xml", "<Configuration><Open></Configuration>");
    pt::ptree tree;
    // The tree must not start empty, or a loader that clears it before it fails would go
    // unnoticed.
    tree.put("Keep.Me", "1");
    const pt::ptree before = tree;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(KL_LoadLegacyConfigFile(root.path("/tmp/bad.xml"), tree));
    // Ends the capture begun before the call; until then anything printed is held back. The exact
    // comparison also rules out further output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Failed to load and parse " + root.path("/tmp/bad.xml") + "\n");
    // property_tree compares names, data and order through all levels.
    EXPECT_EQ(tree, before);
}

TEST_F(LegacyTest, ConvertedDocumentIsNotConvertedAgain)
{
    // The document has no Version attribute and is treated as an older one by loadFromFile.
    root.write("/var/protected/karlon/config.xml", "<Configuration><DepthMin>650</DepthMin></Configuration>");
    KL_Config c;
    ASSERT_TRUE(c.loadFromFile(root.path("/var/protected/karlon/config.xml")));
    // Tells the caller that the document in memory differs from the file and is yet to be written
    // back.
    EXPECT_TRUE(c.m_changed);
    EXPECT_EQ(c.m_config.get<std::string>("Configuration.<xmlattr>.Version"), "2.0");

    // Written back and read again it is a current document.
    boost::property_tree::write_xml(root.path("/var/protected/karlon/config.xml"), c.m_config);
    // A separate object, so what it holds comes from its own load and not from the first one.
    KL_Config again;
    ASSERT_TRUE(again.loadFromFile(root.path("/var/protected/karlon/config.xml")));
    // This is the check that no second conversion took place. DepthMin cannot show it, since the
    // first pass already turned 650 into 700 and another would give 700 again.
    EXPECT_FALSE(again.m_changed);
    // The old document has no SerialNo and the converter writes none, so the number was filled in
    // while KL_Config loaded the file.
    EXPECT_EQ(again.m_config.get<std::string>("Configuration.<xmlattr>.SerialNo"), "KL1234567");
    EXPECT_EQ(again.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin"), "700");
}
