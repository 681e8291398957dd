/*
 * Builds sensor clusters from small XML configurations held in strings and checks what they load,
 * compute, save and calibrate. The text helpers nest: a view goes into a sensor, sensors into a
 * cluster, the cluster into a document, which KL_ConfigFromXml parses and the KL_SensorCluster
 * constructor reads. The tests then read and change the cluster's public fields directly, so
 * per-sensor lists such as views, deviceConfigs, sensorIds and sensorStatus have to stay parallel.
 * Save tests write the cluster into a second configuration and, for a round trip, build another
 * cluster from that.
 */
#include "sensors/kl_cam_view.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_test_root.h"
#include "tests/sensors/sensor_test_util.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <vector>

using boost::property_tree::ptree;

namespace {

// The 8 x 6 image keeps buffers at 48 pixels per plane, small enough to work out expected sizes by
// hand. The extra text lands inside CamView after the standard elements, so it can add a Location,
// an Orientation or a calibration flag.
std::string camViewXml(const std::string& extra = "")
{
    return "<CamView><DataType>XYZIF</DataType><ImageSize>8 6</ImageSize><FocLength>10</FocLength>"
           "<ImageCenter>4 3</ImageCenter>" +
           extra + "</CamView>";
}

// The two optional texts end up at different levels: camExtra inside the depth view, more as a
// sibling after it, which is where a test puts an RgbCamView.
std::string sensorXml(const std::string& id, const std::string& ip, const std::string& camExtra = "",
                      const std::string& more = "")
{
    return "<Sensor><Id>" + id + "</Id><DeviceConfig><IpHostname>" + ip + "</IpHostname></DeviceConfig>" +
           camViewXml(camExtra) + more + "</Sensor>";
}

// Whatever has to sit beside the cluster, such as the older ReferenceCamView, is appended to
// protectedBody by the caller. With empty calibrationData the CalibrationData element is left out
// altogether rather than written empty, because the loader is tested on its absence.
std::string doc(const std::string& protectedBody, const std::string& calibrationData = "")
{
    return "<Configuration><ProtectedParameters>" + protectedBody + "</ProtectedParameters>" +
           (calibrationData.empty() ? "" : "<CalibrationData>" + calibrationData + "</CalibrationData>") +
           "</Configuration>";
}

// A caller's attrs replace the default instead of adding to it, so a test that wants a TrackerId
// has to repeat HwModel, and one that passes an empty text gets a cluster with no attributes.
std::string cluster(const std::string& body, const std::string& attrs = "HwModel=\"SICKVIZ\"")
{
    return "<SensorCluster " + attrs + ">" + body + "</SensorCluster>";
}

// Most documents need this block even when they do not test calibration: the loading table expects
// a cluster without CalibrationParameters to be reported as a parse error and to end up with no
// sensors.
const std::string kParams = "<CalibrationParameters><MinNbFrames>5</MinNbFrames></CalibrationParameters>";

// Ids 1 to 3 on hosts a to c, with the second sensor as tracker so that its index 1 differs from
// the fallback index 0.
std::unique_ptr<KL_SensorCluster> threeSensors()
{
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a") + sensorXml("2", "b") + sensorXml("3", "c"),
                                            "HwModel=\"SICKVIZ\" TrackerId=\"2\"")));
    // The configuration is destroyed on return, so the cluster handed back must not refer to it
    // any more.
    return std::unique_ptr<KL_SensorCluster>(new KL_SensorCluster(*cfg));
}

// Describes a sensor in the form addSensor takes, without an Id because the cluster assigns one.
// Setting withCam to false leaves out the whole CamView subtree, which makes the descriptor
// unacceptable.
ptree descriptor(const std::string& ip, bool withCam = true)
{
    ptree d;
    d.put("DeviceConfig.IpHostname", ip);
    if (withCam) {
        d.put("CamView.DataType", "XYZIF");
        d.put("CamView.ImageSize", "8 6");
        d.put("CamView.FocLength", "10");
    }
    return d;
}

}  // namespace

// Runs one document per row through the constructor. The rows cover both places where sensors can
// be stored, the precedence between them, the defaults for missing attributes, and input that
// fails to parse.
TEST(SensorCluster, LoadingTable)
{
    struct Case {
        const char* name;
        std::string xml;
        int count;
        std::string hwModel;
        float refFocal;  // -1: no reference view
        // Listed in document order, duplicates included, since the loader is expected to keep two
        // sensors that share an Id.
        std::vector<int> ids;
        // Expected to be 1 wherever the configuration that applies gives no TrackerId.
        int trackerId;
        // A parse failure shows only in the log and in the empty sensor lists; the constructor is
        // expected to return normally.
        bool parseError;
    };
    // The two focal lengths tell which reference view was taken: 400 comes from
    // ProtectedParameters, 999 from CalibrationData. CalibrationData of another HwModel loses as a
    // whole, so in that row sensors, tracker and reference view all come from the older place.
    const std::string refOld = "<ReferenceCamView><FocLength>400</FocLength></ReferenceCamView>";
    const std::string refNew = "<ReferenceCamView><FocLength>999</FocLength></ReferenceCamView>";
    const Case cases[] = {
        {"no cluster", doc(""), 0, "", -1, {}, 1, false},
        {"no sensors", doc(cluster(kParams)), 0, "SICKVIZ", 0, {}, 1, false},
        {"no HwModel", doc(cluster(kParams, "")), 0, "Unknown", 0, {}, 1, false},
        {"missing CalibrationParameters", doc(cluster(sensorXml("1", "a"))), 0, "SICKVIZ", -1, {}, 1, true},
        {"older layout",
         doc(cluster(kParams + sensorXml("1", "a") + sensorXml("2", "b"), "HwModel=\"SICKVIZ\" TrackerId=\"2\"") +
             refOld),
         2,
         "SICKVIZ",
         400,
         {1, 2},
         2,
         false},
        {"calibration data of another family ignored",
         doc(cluster(kParams + sensorXml("1", "a")) + refOld, "<Sensors HwModel=\"IFM_O3D3\" TrackerId=\"6\">" +
                                                                  sensorXml("5", "x") + sensorXml("6", "y") +
                                                                  "</Sensors>" + refNew),
         1,
         "SICKVIZ",
         400,
         {1},
         1,
         false},
        {"current layout",
         doc(cluster(kParams + sensorXml("1", "a")) + refOld,
             "<Sensors HwModel=\"SICKVIZ\" TrackerId=\"3\">" + sensorXml("2", "x") + sensorXml("3", "y") +
                 "</Sensors>" + refNew + "<Info><Date>d</Date></Info>"),
         2,
         "SICKVIZ",
         999,
         {2, 3},
         3,
         false},
        {"sensors without HwModel attribute follow the cluster",
         doc(cluster(kParams), "<Sensors>" + sensorXml("4", "x") + "</Sensors>"),
         1,
         "SICKVIZ",
         0,
         {4},
         1,
         false},
        {"duplicate ids",
         doc(cluster(kParams + sensorXml("1", "a") + sensorXml("1", "b"))),
         2,
         "SICKVIZ",
         0,
         {1, 1},
         1,
         false},
        {"bad id", doc(cluster(kParams + sensorXml("x", "a"))), 0, "SICKVIZ", 0, {}, 1, true},
        {"missing DeviceConfig",
         doc(cluster(kParams + "<Sensor><Id>1</Id>" + camViewXml() + "</Sensor>")),
         0,
         "SICKVIZ",
         0,
         {},
         1,
         true},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the cluster, because the message under test is logged
        // while the constructor runs.
        KL_LogCapture log;
        auto cfg = KL_ConfigFromXml(c.xml);
        KL_SensorCluster sc(*cfg);
        EXPECT_EQ(sc.sensorCount, c.count) << c.name;
        EXPECT_EQ(sc.views.size(), static_cast<size_t>(c.count)) << c.name;
        EXPECT_EQ(sc.deviceConfigs.size(), static_cast<size_t>(c.count)) << c.name;
        // Each loaded sensor starts with status 1, before any connection has been made.
        EXPECT_EQ(sc.sensorStatus, std::vector<int32_t>(c.count, 1)) << c.name;
        EXPECT_EQ(sc.hwModel, c.hwModel) << c.name;
        EXPECT_EQ(std::vector<int>(sc.sensorIds.begin(), sc.sensorIds.end()), c.ids) << c.name;
        EXPECT_EQ(sc.trackerId, c.trackerId) << c.name;
        if (c.refFocal < 0) {
            EXPECT_EQ(sc.referenceView, nullptr) << c.name;
        } else {  // built from its tree
            // An ASSERT rather than an EXPECT, since the next lines dereference the pointer.
            ASSERT_NE(sc.referenceView, nullptr) << c.name;
            // The XML of the rows gives no DataType for the reference view, so this type has to be
            // supplied by the loader.
            EXPECT_EQ(sc.referenceView->dataType, "VIRTUAL") << c.name;
            EXPECT_EQ(sc.referenceView->focLength, c.refFocal) << c.name;
        }
        const bool logged =
            log.text().find("Failed to parse the sensor cluster described in the configuration") != std::string::npos;
        EXPECT_EQ(logged, c.parseError) << c.name;
        EXPECT_NE(sc.calibrator, nullptr);
        EXPECT_EQ(sc.state() & 1, 1) << c.name;
        // With no sensors there are no codes to combine, yet the state must still be 1 and not 0.
        // The same holds after a failed parse.
        if (c.count == 0) {
            EXPECT_EQ(sc.state(), 1) << c.name;
        }
    }
}

// The family is the enum of the configuration's word; the word itself goes
// back into the document as it was, a family the code does not know included.
TEST(SensorCluster, FamilyOfTheWordAndTheWordWrittenBackAsRead)
{
    // Matching is exact: the lower-case sickviz counts as unknown. A missing attribute is read as
    // the word Unknown, and that word is then what gets written.
    const struct {
        const char* attrs;
        const char* hwModel;
        KL_CameraFamily family;
    } rows[] = {
        {"HwModel=\"SICKVIZ\"", "SICKVIZ", KL_CameraFamily::sick},
        {"HwModel=\"IFM_O3D3\"", "IFM_O3D3", KL_CameraFamily::ifm},
        {"HwModel=\"INTEL_D415\"", "INTEL_D415", KL_CameraFamily::unknown},
        {"HwModel=\"sickviz\"", "sickviz", KL_CameraFamily::unknown},
        {"", "Unknown", KL_CameraFamily::unknown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attrs);
        auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a"), row.attrs)));
        KL_SensorCluster sc(*cfg);
        EXPECT_EQ(sc.family, row.family);
        KL_Config out("");
        ASSERT_TRUE(sc.saveToConfig(out));
        // The word is saved twice, on the cluster and on the Sensors element. The loader compares
        // the two to decide whether calibration data belongs to this cluster, so they have to
        // agree.
        EXPECT_EQ(out.m_config.get<std::string>("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel"),
                  row.hwModel);
        EXPECT_EQ(out.m_config.get<std::string>("Configuration.CalibrationData.Sensors.<xmlattr>.HwModel"),
                  row.hwModel);
    }
}

// Each setting here comes from a different element, and DepthMin lies beside the cluster rather
// than in it. CalibrateFromColor is given as yes, which must count as true.
TEST(SensorCluster, SettingsAndViewsFromTheDocument)
{
    auto cfg = KL_ConfigFromXml(
        "<Configuration><ProtectedParameters><DepthMin>650</DepthMin>" +
        cluster(
            "<AutoDiscovery><Enabled>false</Enabled></AutoDiscovery>"
            "<ObstructionDetection><Enabled>true</Enabled></ObstructionDetection>"
            "<CalibrationParameters><CalibrateFromColor>yes</CalibrateFromColor></CalibrationParameters>"
            "<SensorSharedProperties><FrameRate>15</FrameRate></SensorSharedProperties>" +
            sensorXml("1", "a", "", "<RgbCamView><DataType>RGB24</DataType><ImageSize>4 2</ImageSize></RgbCamView>")) +
        "</ProtectedParameters></Configuration>");
    KL_SensorCluster sc(*cfg);
    EXPECT_EQ(sc.depthMin, 650);
    EXPECT_FALSE(sc.autoDiscovery);
    EXPECT_TRUE(sc.obstructionDetection);
    EXPECT_TRUE(sc.calibrateFromColor);
    EXPECT_EQ(sc.sensorSharedProperties.get<std::string>("FrameRate"), "15");
    ASSERT_EQ(sc.views.size(), 1u);
    ASSERT_NE(sc.views[0]->frameBuffer, nullptr);
    EXPECT_EQ(sc.views[0]->frameBuffer->nFrames, 2);
    ASSERT_EQ(sc.rgbViews.size(), 1u);
    // Calibrating from colour gives the colour view three frames while the depth view keeps two.
    // Without that setting a colour view has two, as the last part of the AddSensor test shows.
    EXPECT_EQ(sc.rgbViews[0]->frameBuffer->nFrames, 3);
    // Uncalibrated colour view: identity transform.
    ASSERT_EQ(sc.rgbRotations.size(), 1u);
    EXPECT_EQ(sc.rgbRotations[0], (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(sc.pixelFlagMask, 0x88000);
}

// The transform takes depth camera coordinates to colour camera coordinates: rotation Rc^T Rd and
// translation Rc^T (Td - Tc).
TEST(SensorCluster, ColourTransformsFromCalibratedViews)
{
    const std::string rgb = "<RgbCamView><DataType>RGB24</DataType><ImageSize>4 2</ImageSize>"
                            "<IsCalibrated>true</IsCalibrated><Location>10 0 3000</Location>"
                            "<Orientation>0 1 0 1 0 0 0 0 -1</Orientation></RgbCamView>";
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a", "<Location>0 0 3000</Location>", rgb))));
    KL_SensorCluster sc(*cfg);
    ASSERT_EQ(sc.rgbRotations.size(), 1u);
    // Rc^T Rd with Rd = diag(1,-1,-1) and Rc swapping x and y.
    EXPECT_EQ(sc.rgbRotations[0], (std::array<float, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1}));
    // Td - Tc is (0,0,3000) - (10,0,3000) = (-10,0,0). Rc^T swaps x and y, which moves the -10 to
    // the second place.
    EXPECT_EQ(sc.rgbTranslations[0], (std::array<float, 3>{0, -10, 0}));

    // One sensor with a colour view and one without: no transforms.
    auto cfg2 = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a", "", rgb) + sensorXml("2", "b"))));
    // The transforms are all or nothing: a list covering only some sensors could no longer be
    // indexed by sensor.
    KL_SensorCluster sc2(*cfg2);
    EXPECT_TRUE(sc2.rgbRotations.empty());
}

// Bits from different sensors add up, so codes 1, 2 and 0 give 3, while three times 1 stays 1. It
// is neither a sum nor a maximum.
TEST(SensorCluster, StateIsTheOrOfStatusCodes)
{
    auto sc = threeSensors();
    struct Case {
        std::vector<int32_t> codes;
        int state;
    } cases[] = {{{0, 8, 0}, 8}, {{0, 0, 0}, 0}, {{1, 2, 0}, 3}, {{1, 1, 1}, 1}};
    for (const auto& c : cases) {
        sc->sensorStatus = c.codes;
        EXPECT_EQ(sc->state(), c.state);
    }
    // No codes at all would give 0 by a plain OR, but a cluster without sensors has to report 1.
    auto empty = KL_ConfigFromXml(doc(""));
    KL_SensorCluster none(*empty);
    EXPECT_EQ(none.state(), 1);
}

// Looks up the position of the sensor whose Id is trackerId: Id 2 is at index 1 and Id 3 at index
// 2. An Id that is not there, such as 7, gives index 0.
TEST(SensorCluster, TrackerIndex)
{
    auto sc = threeSensors();
    EXPECT_EQ(sc->trackerIndex(), 1);
    sc->trackerId = 7;
    EXPECT_EQ(sc->trackerIndex(), 0);
    sc->trackerId = 3;
    EXPECT_EQ(sc->trackerIndex(), 2);
    auto empty = KL_ConfigFromXml(doc(""));
    KL_SensorCluster none(*empty);
    // Index 0 is also the answer when there are no sensors, so a caller has to check the sensor
    // count before using it to index a list.
    EXPECT_EQ(none.trackerIndex(), 0);
}

// The base class has no hardware behind it: its operations report success or an empty result and
// leave the cluster's data alone.
TEST(SensorCluster, BaseOperationsAreHarmless)
{
    auto sc = threeSensors();
    // A marker value in the buffer shows that grabbing a frame reports success without writing to
    // it.
    sc->views[0]->frameBuffer->frames[0][0] = 42;
    EXPECT_TRUE(sc->discoverSensors().empty());
    EXPECT_TRUE(sc->connect());
    EXPECT_TRUE(sc->grabDataFrame(0, 0));
    EXPECT_EQ(sc->views[0]->frameBuffer->frames[0][0], 42);
    EXPECT_TRUE(sc->getSensorTemperaturesTree(true).empty());
    EXPECT_TRUE(sc->getSensorTemperaturesTree(false).empty());
    EXPECT_EQ(sc->goToSleep(), 0);
    EXPECT_EQ(sc->wakeUp(), 0);
    EXPECT_EQ(sc->getHardwareDiagnostic(), 0);
    EXPECT_TRUE(sc->disconnect());
}

// A descriptor is accepted only with a CamView and a DeviceConfig that no present sensor has. A
// refusal must leave the cluster as it was, hence the count of 3 after three attempts.
TEST(SensorCluster, AddSensor)
{
    auto sc = threeSensors();
    EXPECT_FALSE(sc->addSensor(descriptor("b")));         // same DeviceConfig
    EXPECT_FALSE(sc->addSensor(descriptor("d", false)));  // no CamView
    ptree noDevice = descriptor("d");
    noDevice.erase("DeviceConfig");
    EXPECT_FALSE(sc->addSensor(noDevice));
    EXPECT_EQ(sc->sensorCount, 3);

    ptree d = descriptor("d");
    d.put("Id", "99");  // not used
    ASSERT_TRUE(sc->addSensor(d));
    EXPECT_EQ(sc->sensorCount, 4);
    EXPECT_EQ(sc->sensorIds.back(), 4);
    // The map goes from Id to position in the lists, so the fourth sensor, with Id 4, is at index
    // 3.
    EXPECT_EQ(sc->idToIndex.at(4), 3);
    EXPECT_EQ(sc->views[3]->frameBuffer->nFrames, 2);
    EXPECT_EQ(sc->sensorStatus.size(), 4u);

    // Ids 1 and 5 (a sensor was removed): the new one takes 6, never an Id in use.
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a") + sensorXml("5", "b"))));
    // The new Id is the highest one plus one: 1 and 5 give 6. Taking the sensor count plus one
    // would give 3 here, and with Ids 1 and 3 it would collide.
    KL_SensorCluster gap(*cfg);
    ASSERT_TRUE(gap.addSensor(descriptor("c")));
    EXPECT_EQ(gap.sensorIds, (std::vector<int32_t>{1, 5, 6}));
    EXPECT_EQ(gap.idToIndex.at(5), 1);
    EXPECT_EQ(gap.idToIndex.at(6), 2);

    // A cluster with no sensors gets Id 1; a colour view comes along.
    auto none = KL_ConfigFromXml(doc(""));
    KL_SensorCluster empty(*none);
    ptree withRgb = descriptor("z");
    withRgb.put("RgbCamView.DataType", "RGB24");
    withRgb.put("RgbCamView.ImageSize", "4 2");
    ASSERT_TRUE(empty.addSensor(withRgb));
    EXPECT_EQ(empty.sensorIds, (std::vector<int32_t>{1}));
    ASSERT_EQ(empty.rgbViews.size(), 1u);
    EXPECT_EQ(empty.rgbViews[0]->frameBuffer->nFrames, 2);
}

// Saves a cluster loaded from the older layout and loads the result again. Saving moves the
// sensors and the reference view to CalibrationData, and the second cluster must match the first.
TEST(SensorCluster, SaveToConfigRoundTrip)
{
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a", "<IsCalibrated>true</IsCalibrated>") +
                                                sensorXml("2", "b", "<IsCalibrated>true</IsCalibrated>"),
                                            "HwModel=\"SICKVIZ\" TrackerId=\"2\"") +
                                    "<ReferenceCamView><FocLength>400</FocLength></ReferenceCamView>"));
    KL_SensorCluster sc(*cfg);
    sc.calibrationInfo.put("Date", "today");
    KL_Config out("");
    ASSERT_TRUE(sc.saveToConfig(out));
    const ptree& d = out.m_config;
    EXPECT_EQ(d.get<std::string>("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel"), "SICKVIZ");
    EXPECT_EQ(
        d.get<std::string>("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrateFromColor"),
        "false");
    // Sensors may be stored in one place only after saving; the shared properties are left out
    // because this configuration has none.
    EXPECT_FALSE(d.get_child_optional("Configuration.ProtectedParameters.SensorCluster.Sensor"));
    EXPECT_FALSE(d.get_child_optional("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties"));
    EXPECT_EQ(d.get<std::string>("Configuration.CalibrationData.Sensors.<xmlattr>.TrackerId"), "2");
    // The loaded reference view carried no calibration flag. Saving derives it from the sensors,
    // and both of them are calibrated here.
    EXPECT_EQ(d.get<std::string>("Configuration.CalibrationData.ReferenceCamView.IsCalibrated"), "true");
    EXPECT_EQ(d.get<std::string>("Configuration.CalibrationData.Info.Date"), "today");
    EXPECT_EQ(d.get_child("Configuration.CalibrationData.Sensors").count("Sensor"), 2u);

    KL_SensorCluster back(out);
    EXPECT_EQ(back.sensorIds, sc.sensorIds);
    EXPECT_EQ(back.trackerId, 2);
    EXPECT_EQ(back.deviceConfigs, sc.deviceConfigs);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(back.views[i]->getPropertyTree(), sc.views[i]->getPropertyTree());
    EXPECT_EQ(back.referenceView->getPropertyTree(), sc.referenceView->getPropertyTree());

    // A tracker Id that names no sensor is written as 1; an uncalibrated view
    // leaves the reference view uncalibrated.
    sc.trackerId = 7;
    // Saving also updates the cluster itself: one uncalibrated view out of two is enough to clear
    // the flag on sc.referenceView.
    sc.views[1]->isCalibrated = false;
    ASSERT_TRUE(sc.saveToConfig(out));
    EXPECT_EQ(out.m_config.get<std::string>("Configuration.CalibrationData.Sensors.<xmlattr>.TrackerId"), "1");
    EXPECT_FALSE(sc.referenceView->isCalibrated);
}

// Two cameras 3 m up in a row, 2 m apart, looking straight down: the image
// over them is 1 m across, under a 2.7 m work area. Loaded, it reaches over
// the work area as far as the cameras see, 1.2 m either side of the row,
// evenly on both sides; saved and loaded again it stays so.
TEST(SensorCluster, ReferenceImageReachesOverTheWorkArea)
{
    // Only y varies between the cameras. The orientation diag(1,-1,-1) turns the viewing axis
    // towards the floor.
    auto downAt = [](const std::string& y) {
        return "<IsCalibrated>true</IsCalibrated><Location>0 " + y +
               " 3000</Location><Orientation>1 0 0 0 -1 0 0 0 -1</Orientation>";
    };
    auto cfg = KL_ConfigFromXml(
        "<Configuration><ProtectedParameters>" + cluster(kParams) +
        "</ProtectedParameters><UnprotectedParameters><WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>2700</W><H>2700</H>"
        "</WorkAreaMM></UnprotectedParameters><CalibrationData><Sensors HwModel=\"SICKVIZ\">" +
        sensorXml("1", "a", downAt("-1000")) + sensorXml("2", "b", downAt("1000")) +
        "</Sensors><ReferenceCamView><DataType>VIRTUAL</DataType><IsCalibrated>true</IsCalibrated>"
        "<ImageSize>100 300</ImageSize><ImageCenter>50 150</ImageCenter><FocLength>300</FocLength>"
        "<Location>0 0 3000</Location><Orientation>1 0 0 0 -1 0 0 0 -1</Orientation></ReferenceCamView>"
        "</CalibrationData></Configuration>");
    // At 3 m a focal length of 10 makes the 8 columns span 2400 mm, or 1200 mm either side. The
    // reference image shows 3000 / 300 = 10 mm per pixel, so that is 120 pixels. Along the row the
    // work area ends at 1350 mm, 135 pixels, and with 10 more that is 145, inside the 150 already
    // there.
    KL_SensorCluster sc(*cfg);
    ASSERT_EQ(sc.views.size(), 2u);
    const KL_CamView& ref = *sc.referenceView;
    // 120 px either side of the middle and 10 more; the 300 rows already reach.
    EXPECT_EQ(ref.width, 260);
    EXPECT_EQ(ref.height, 300);
    EXPECT_FLOAT_EQ(ref.cx, 130.f);
    EXPECT_FLOAT_EQ(ref.cy, 150.f);
    EXPECT_FLOAT_EQ(ref.focLength, 300.f);
    EXPECT_TRUE(ref.isCalibrated);

    // Starting from a copy keeps the work area in the document, so loading it again goes through
    // the same widening. The image must not grow a second time.
    KL_Config out(*cfg);
    ASSERT_TRUE(sc.saveToConfig(out));
    KL_SensorCluster back(out);
    EXPECT_EQ(back.referenceView->getPropertyTree(), ref.getPropertyTree());
}

// Covers the two kinds of empty cluster: one with parameters but no sensors, which has a reference
// view, and one with no cluster subtree, where referenceView is null.
TEST(SensorCluster, SaveWithoutSensorsOrReferenceView)
{
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams)));
    KL_SensorCluster sc(*cfg);
    ASSERT_NE(sc.referenceView, nullptr);
    // Set by hand to show that saving clears it: with no sensors, there is no calibrated view to
    // justify the flag.
    sc.referenceView->isCalibrated = true;
    KL_Config out("");
    ASSERT_TRUE(sc.saveToConfig(out));
    EXPECT_FALSE(sc.referenceView->isCalibrated);
    EXPECT_EQ(out.m_config.get_child("Configuration.CalibrationData.Sensors").count("Sensor"), 0u);
    EXPECT_EQ(sc.trackerIndex(), 0);
    // The folder does not exist, but with no views there is nothing to write, so this still
    // succeeds. With sensors a missing folder is a failure.
    EXPECT_TRUE(sc.exportDataToDisk("/nonexistent/"));
    EXPECT_TRUE(sc.initializeCalibration());
    sc.computePlatformDepthInSensorCS(*cfg, 0.f);  // no sensors: nothing to tabulate
    EXPECT_TRUE(sc.platformTables.empty());
    sc.clear();
    EXPECT_TRUE(sc.platformCoverage.empty());

    // No cluster subtree at all: no reference view, and saving must still work.
    auto empty = KL_ConfigFromXml(doc(""));
    KL_SensorCluster none(*empty);
    ASSERT_EQ(none.referenceView, nullptr);
    KL_Config out2("");
    EXPECT_TRUE(none.saveToConfig(out2));
    // Even with a null reference view the saved document gets a ReferenceCamView element.
    EXPECT_EQ(out2.m_config.get<std::string>("Configuration.CalibrationData.ReferenceCamView.DataType"), "VIRTUAL");
    EXPECT_TRUE(none.exportDataToDisk("/nonexistent/"));
    EXPECT_TRUE(none.initializeCalibration());
    EXPECT_TRUE(none.calibrator->calibViews.empty());
    none.computePlatformDepthInSensorCS(*empty, 0.f);  // no reference view: nothing to do
    EXPECT_TRUE(none.platformTables.empty());
}

// Writes one file per sensor, named after its Id rather than its index. The size is 2 frames of 48
// pixels x 5 planes x 4 bytes plus 8 bytes per frame: 2 x 968 = 1936.
TEST(SensorCluster, ExportDataToDisk)
{
    KL_TestRoot root;
    auto cfg = KL_ConfigFromXml(doc(cluster(kParams + sensorXml("1", "a") + sensorXml("2", "b"))));
    KL_SensorCluster sc(*cfg);
    const std::string folder = root.path("/dev/shm/karlon/");
    boost::filesystem::create_directories(folder);
    ASSERT_TRUE(sc.exportDataToDisk(folder));
    for (const char* name : {"CamView_1.dat", "CamView_2.dat"})
        EXPECT_EQ(boost::filesystem::file_size(folder + name), 2u * (8 * 6 * 5 * 4 + 8)) << name;
    EXPECT_FALSE(sc.exportDataToDisk(root.path("/no/such/folder/")));
}

// Preparing a calibration gives the calibrator its own set of views, one per sensor, with geometry
// taken from the sensors but calibration results reset.
TEST(SensorCluster, InitializeCalibration)
{
    struct Case {
        const char* minFrames;  // null: absent
        // In these rows the number of good frames needed is the smaller of the frame minimum and
        // 3: 2 gives 2, 10 gives 3, and the default of 4 gives 3.
        int minFrameCount, minGood;
    } cases[] = {{"2", 2, 2}, {"10", 10, 3}, {nullptr, 4, 3}};
    for (const auto& c : cases) {
        const std::string params = c.minFrames ? "<CalibrationParameters><MinNbFrames>" + std::string(c.minFrames) +
                                                     "</MinNbFrames></CalibrationParameters>"
                                               : "<CalibrationParameters/>";
        auto cfg = KL_ConfigFromXml(doc(cluster(params +
                                                    sensorXml("1", "a",
                                                              "<IsCalibrated>true</IsCalibrated>"
                                                              "<Location>1 2 3</Location>") +
                                                    sensorXml("2", "b"),
                                                "HwModel=\"SICKVIZ\" TrackerId=\"2\"")));
        KL_SensorCluster sc(*cfg);
        KL_LogCapture log;
        ASSERT_TRUE(sc.initializeCalibration());
        EXPECT_NE(log.text().find("Initializing calibration across 2 sensors"), std::string::npos);
        KL_Calibrator* cal = sc.calibrator.get();
        ASSERT_EQ(cal->calibViews.size(), 2u);
        EXPECT_EQ(cal->viewCount, 2);
        EXPECT_EQ(cal->trackerIndex, 1);
        EXPECT_EQ(cal->minFrameCount, c.minFrameCount);
        EXPECT_EQ(cal->minGoodFrames, c.minGood);
        EXPECT_EQ(cal->frameCount, 0);
        const KL_CamView* v = cal->calibViews[0].get();
        EXPECT_EQ(v->dataType, "GRAY8");
        // The first sensor is calibrated, but its calibration view must start uncalibrated while
        // keeping the location as a starting point.
        EXPECT_FALSE(v->isCalibrated);
        EXPECT_EQ(v->calibrationScore, 0.f);
        EXPECT_EQ(v->location[2], 3.f);
        ASSERT_NE(v->frameBuffer, nullptr);
        // Calibration views hold three single-channel frames, unlike the two five-plane frames of
        // the depth view they come from.
        EXPECT_EQ(v->frameBuffer->nFrames, 3);
        EXPECT_EQ(v->frameBuffer->channels, 1);
        EXPECT_EQ(v->frameBuffer->width, 8);
        EXPECT_EQ(cal->calibParameters, sc.calibrationParameters);

        // A second preparation starts over.
        ASSERT_TRUE(sc.initializeCalibration());
        // Still 2 and not 4: the earlier views are replaced, not added to.
        EXPECT_EQ(cal->calibViews.size(), 2u);
    }
    // Colour calibration without colour views: no calibration views.
    auto cfg = KL_ConfigFromXml(doc(cluster("<CalibrationParameters><CalibrateFromColor>true</CalibrateFromColor>"
                                            "</CalibrationParameters>" +
                                            sensorXml("1", "a"))));
    KL_SensorCluster sc(*cfg);
    // Missing colour views are not an error here. Success with zero views means a caller has to
    // look at viewCount to know whether there is anything to calibrate.
    ASSERT_TRUE(sc.initializeCalibration());
    EXPECT_TRUE(sc.calibrator->calibViews.empty());
    EXPECT_EQ(sc.calibrator->viewCount, 0);
}

// Clearing drops the sensors and what belongs to them but keeps the model word, the reference view
// and the calibration parameters. The tracker Id goes from 2 back to 1.
TEST(SensorCluster, ClearJoinsResetThreadsAndKeepsSettings)
{
    auto sc = threeSensors();
    std::atomic<bool> interrupted{false};
    sc->resetThreads[1] = boost::thread([&interrupted] {
        try {
            // A boost sleep is an interruption point, so an interrupt ends it at once; a clear
            // that only joined would wait the full 30 seconds and leave the flag false.
            boost::this_thread::sleep_for(boost::chrono::seconds(30));
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    sc->clear();
    // Reading the flag here relies on clear having joined the thread. The thread also holds a
    // reference to this local variable, so it must not outlive the test.
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(sc->resetThreads.empty());
    EXPECT_EQ(sc->sensorCount, 0);
    EXPECT_TRUE(sc->views.empty());
    EXPECT_TRUE(sc->sensorStatus.empty());
    EXPECT_EQ(sc->trackerId, 1);
    EXPECT_EQ(sc->hwModel, "SICKVIZ");
    EXPECT_NE(sc->referenceView, nullptr);
    EXPECT_EQ(sc->calibrationParameters.get<std::string>("MinNbFrames"), "5");
}
