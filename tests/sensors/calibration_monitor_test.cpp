// The calibration check against the floor, on the simulated dock: four
// cameras calibrated where they hang, then one of them moved, raised or
// measuring with a depth bias.
#include "sensors/kl_cam_view.h"
#include "sensors/kl_floor_fit.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_test_root.h"
#include "tests/sensors/sensor_test_util.h"
#include "utilities/kl_files.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using boost::property_tree::ptree;

namespace {

const char* const kReport = "/dev/shm/karlon/calReport.csv";
const double kDeg = 3.14159265358979323846 / 180.0;

std::string treeXml(const std::string& name, const ptree& child)
{
    ptree t;
    t.add_child(name, child);
    std::ostringstream out;
    boost::property_tree::write_xml(out, t);
    const std::string s = out.str();
    return s.substr(s.find("?>") + 2);
}

std::vector<std::string> fields(const std::string& row)
{
    std::vector<std::string> out;
    std::string::size_type from = 0;
    for (;;) {
        const auto comma = row.find(',', from);
        out.push_back(row.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            return out;
        from = comma + 1;
    }
}

class CalibrationMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(KL_LoadSimScene(KL_SourceDir() + "/sim/scenes/empty_dock.json", rig, error)) << error;
        ASSERT_EQ(rig.cameras.size(), 4u);
    }

    // The cluster calibrated on the cameras as they hang now; protectedExtra
    // and monitorExtra go into the protected parameters and the monitor's
    // calibration parameters.
    void calibrate(const std::string& protectedExtra = "", const std::string& monitorExtra = "")
    {
        std::string sensors;
        for (size_t i = 0; i < rig.cameras.size(); ++i)
            sensors += "<Sensor><Id>" + std::to_string(i + 1) + "</Id><DeviceConfig><IpHostname>" +
                       rig.cameras[i].address + "</IpHostname></DeviceConfig>" +
                       treeXml("CamView", rig.cameras[i].camViewTree()) + "</Sensor>";
        config = KL_ConfigFromXml(
            "<Configuration><ProtectedParameters>" + protectedExtra +
            "<SensorCluster HwModel=\"SICKVIZ\"><CalibrationParameters><CalibrationMonitor>" + monitorExtra +
            "</CalibrationMonitor></CalibrationParameters>" + sensors +
            "</SensorCluster><ReferenceCamView><ImageSize>200 150</ImageSize><ImageCenter>100 75</ImageCenter>"
            "<FocLength>100</FocLength><Location>0 0 3000</Location></ReferenceCamView></ProtectedParameters>"
            "<UnprotectedParameters><WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>4000</W><H>3000</H></WorkAreaMM>"
            "<ZoneOfInterestMM><Cx>0</Cx><Cy>0</Cy><W>4000</W><H>3000</H></ZoneOfInterestMM>"
            "</UnprotectedParameters></Configuration>");
        cluster.reset(new KL_SensorCluster(*config));
        ASSERT_EQ(cluster->sensorCount, 4);
    }

    // Every camera's frame n into ring slot `slot` of its view.
    void capture(int64_t n = 0, int slot = 0)
    {
        for (int i = 0; i < cluster->sensorCount; ++i) {
            KL_FrameBuffer* ring = cluster->views[i]->frameBuffer;
            ASSERT_TRUE(rig.renderXyzif(i, n, ring->frames[slot]));
            ring->timeStamps[slot] = rig.frameTime(i, n).stampMs * 1000 + 123;
        }
    }

    bool monitor(bool adjust = false, int frameIndex = 0)
    {
        return cluster->monitorCalibration(*config, adjust, frameIndex, &meanError, &errorSpread, true);
    }

    KL_TestRoot root;
    KL_SimRig rig;
    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_SensorCluster> cluster;
    float meanError = -1.f, errorSpread = -1.f;
};

TEST_F(CalibrationMonitor, CalibratedCamerasPassAndStartTheReport)
{
    calibrate();
    capture();
    KL_LogCapture log;
    EXPECT_TRUE(monitor());
    EXPECT_LT(std::fabs(meanError), 3.f);
    EXPECT_GT(errorSpread, 0.f);
    EXPECT_LT(errorSpread, 15.f);
    EXPECT_EQ(log.text().find("moved"), std::string::npos);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(log.text().find("Sensor#" + std::to_string(i) + " mounted at 3"), std::string::npos) << log.text();

    std::vector<std::string> lines = root.lines(kReport);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "timeStamp, meanE1, stdE1, stdFit1, depthBias1, meanE2, stdE2, stdFit2, depthBias2, "
                        "meanE3, stdE3, stdFit3, depthBias3, meanE4, stdE4, stdFit4, depthBias4");
    const std::vector<std::string> row = fields(lines[1]);
    ASSERT_EQ(row.size(), 17u) << lines[1];
    EXPECT_EQ(row[0], std::to_string(rig.frameTime(0, 0).stampMs / 1000));
    for (size_t k = 1; k < row.size(); ++k) {
        EXPECT_EQ(row[k][0], ' ');
        EXPECT_EQ(row[k].size() - row[k].find('.'), 2u) << row[k];  // one decimal
    }
    EXPECT_EQ(row[4], " 0.0");

    // Later calls only append rows; a negative index counts from the ring's end.
    capture(5, 1);
    EXPECT_TRUE(monitor(false, -1));
    lines = root.lines(kReport);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fields(lines[2])[0], std::to_string(rig.frameTime(0, 5).stampMs / 1000));
}

TEST_F(CalibrationMonitor, ReportFileTroublesLeaveTheCheckStanding)
{
    calibrate();
    capture();
    {
        SCOPED_TRACE("an empty report (cut off before its header) gets the header");
        ASSERT_TRUE(KL_replaceFile(root.path(kReport), ""));
        EXPECT_TRUE(monitor());
        const std::vector<std::string> lines = root.lines(kReport);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("timeStamp, meanE1", 0), 0u);
    }
    {
        SCOPED_TRACE("a report that cannot be opened is logged and loses the row");
        ASSERT_EQ(::unlink(root.path(kReport).c_str()), 0);
        ASSERT_EQ(::mkdir(root.path(kReport).c_str(), 0755), 0);
        KL_LogCapture log;
        EXPECT_TRUE(monitor());
        EXPECT_NE(log.text().find("Failed to append to " + root.path(kReport)), std::string::npos) << log.text();
    }
}

TEST_F(CalibrationMonitor, RaisedCameraFailsWhenItsFloorStillCounts)
{
    // A camera 120 mm higher than calibrated sees the floor about 120 mm too far.
    calibrate("<FloorTolerance>0.05</FloorTolerance>");
    rig.cameras[1].t[2] += 120;
    capture();
    KL_LogCapture log;
    EXPECT_FALSE(monitor());
    EXPECT_NEAR(meanError, 120.f, 8.f);
    EXPECT_EQ(log.text().find("moved"), std::string::npos);
    const std::vector<std::string> row = fields(root.lines(kReport).at(1));
    EXPECT_NEAR(std::atof(row[5].c_str()), 120.0, 8.0);
}

TEST_F(CalibrationMonitor, FloorTooFarOffLeavesTheSensorOutWithEmptyFields)
{
    // With the default tolerance (3 % of ~3.4 m) no pixel of the raised
    // camera counts as floor: a warning, no figures, no effect on the result.
    calibrate();
    rig.cameras[1].t[2] += 120;
    capture();
    KL_LogCapture log;
    EXPECT_TRUE(monitor());
    EXPECT_NE(log.text().find("Not enough reliable depth data to estimate normal for sensor# 1"), std::string::npos);
    EXPECT_EQ(log.text().find("sensor# 0"), std::string::npos);
    EXPECT_LT(std::fabs(meanError), 3.f);
    const std::vector<std::string> row = fields(root.lines(kReport).at(1));
    ASSERT_EQ(row.size(), 17u);
    for (int k = 5; k <= 8; ++k)
        EXPECT_EQ(row[k], "");
    EXPECT_EQ(row[12], " 0.0");  // sensor 3's bias stays under its own header
}

TEST_F(CalibrationMonitor, TiltedCameraIsReportedAsMoved)
{
    // On the dark default floor the range noise (~7 mm) is close to what a
    // 3 degree tilt spreads over the middle of the image; a lighter floor
    // keeps the comparison clear of it.
    rig.scene.floorMaterial.reflectivity = 0.6;
    calibrate();
    KL_SimCamera& cam = rig.cameras[2];
    cam.setLookingDown(cam.t[0], cam.t[1], cam.t[2], 180 * kDeg, 13 * kDeg);  // hung at 10 deg
    capture();
    KL_LogCapture log;
    EXPECT_FALSE(monitor());
    const std::string text = log.text();
    const auto at = text.find("It appears to have moved by ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NEAR(std::atof(text.c_str() + at + 28), 3.0, 0.3);
    EXPECT_NE(text.find(" deg(s) around Cam axis : ", at), std::string::npos);
    // The tilt is about the camera's x axis.
    std::istringstream axis(text.substr(text.find(" : ", at) + 3));
    double ax = 0, ay = 1, az = 1;
    axis >> ax >> ay >> az;
    EXPECT_NEAR(std::fabs(ax), 1.0, 0.05);
}

TEST_F(CalibrationMonitor, DepthBiasFollowsTheMeasuredError)
{
    struct Case {
        const char* name;
        double simBias;  // mm the camera adds to every range
        float viewBias;  // held by the view before the call
        float expected;  // after the call
        bool result;
    } const cases[] = {
        {"whole error taken while it exceeds the bias", 30, 0, 30, true},
        {"a fifth of a smaller error", 10, 40, 42, true},
        {"bias beyond CalErrorThresh fails", 60, 0, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.cameras[0].depthBias = c.simBias;
        calibrate("", "<CalErrorThresh>50</CalErrorThresh>");
        cluster->views[0]->depthBias = c.viewBias;
        capture();
        EXPECT_EQ(monitor(true), c.result);
        EXPECT_NEAR(cluster->views[0]->depthBias, c.expected, c.simBias > c.viewBias ? 1.0 : 0.3);
        EXPECT_NEAR(cluster->views[1]->depthBias, 0.f, 1.f);
        // The bias is saved into the configuration, the report shows the one before.
        const ptree& sensor =
            config->m_config.get_child("Configuration.CalibrationData.Sensors").find("Sensor")->second;
        EXPECT_NEAR(std::atof(sensor.get<std::string>("CamView.DepthBias").c_str()), c.expected, 1.0);
        EXPECT_NEAR(std::atof(fields(root.lines(kReport).back())[4].c_str()), c.viewBias, 0.05);
    }
}

TEST_F(CalibrationMonitor, DimPixelsAndFarFloorNeverCount)
{
    struct Case {
        const char* name;
        int plane;  // 3: amplitude of the frame, -1: expected distance of the table
        int32_t value;
    } const cases[] = {
        {"amplitude 49", 3, 49},
        {"expected floor beyond 3700 mm", -1, 3701},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calibrate();
        capture();
        const KL_CamView* view = cluster->views[0].get();
        const size_t plane = static_cast<size_t>(view->width) * view->height;
        cluster->computePlatformDepthInSensorCS(*config, 0);
        int32_t* values = c.plane >= 0 ? view->frameBuffer->frames[0] + c.plane * plane
                                       : cluster->platformTables[0].data() + 3 * plane;
        for (size_t i = 0; i < plane; ++i)
            if (values[i] != 0)
                values[i] = c.value;
        KL_LogCapture log;
        EXPECT_TRUE(monitor());
        EXPECT_NE(log.text().find("Not enough reliable depth data to estimate normal for sensor# 0"),
                  std::string::npos);
    }
}

// The newest frame of a view as the SICK cluster loads it with the view's
// depth bias: every point moved that far towards the camera.
void loadWithBias(KL_CamView& view)
{
    KL_FrameBuffer* ring = view.frameBuffer;
    const size_t plane = static_cast<size_t>(ring->width) * ring->height;
    int32_t *X = ring->frames[0], *Y = X + plane, *Z = Y + plane;
    for (size_t i = 0; i < plane; ++i) {
        if (Z[i] == 0)
            continue;
        const double x = X[i], y = Y[i], z = Z[i], s = 1.0 - view.depthBias / std::sqrt(x * x + y * y + z * z);
        X[i] = static_cast<int32_t>(std::lround(x * s));
        Y[i] = static_cast<int32_t>(std::lround(y * s));
        Z[i] = static_cast<int32_t>(std::lround(z * s));
    }
}

// After a calibration each SICK camera's range correction is fitted to the
// floor its new pose puts at z = 0, leaving out the calibration board still
// lying in view (5 mm up, under camera 1). Once the board is gone, the check
// of the calibration, on frames loaded with those biases, finds the floor at
// z = 0.
TEST_F(CalibrationMonitor, BiasesFittedAfterACalibrationPutTheFloorAtZero)
{
    KL_SimObject board = KL_SimMakeCheckerboard(KL_SimCheckerboard(), {0.85, false}, {0.06, false});
    board.position = KL_SimVec(-800, -450, 0);
    rig.scene.add(board);
    rig.cameras[1].depthBias = 6;
    calibrate();
    capture();
    EXPECT_EQ("", KL_FitDepthBiasesToFloor(*cluster, 15.0));
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(i == 1 ? 6.f : 0.f, cluster->views[i]->depthBias, 0.7f) << "sensor " << i + 1;
    EXPECT_EQ("", KL_CheckFloorThroughPoses(*cluster, 15.0, 0.5));

    rig.scene.objects.clear();
    capture(30);
    for (const auto& view : cluster->views)
        loadWithBias(*view);
    cluster->computePlatformDepthInSensorCS(*config, 0.f);
    EXPECT_TRUE(monitor());
    EXPECT_LT(std::fabs(meanError), 0.7f) << "the floor, worst camera: " << root.lines(kReport).back();
    EXPECT_NEAR(std::atof(fields(root.lines(kReport).back())[8].c_str()), 6.0, 0.7);
}

// A camera whose ranges need a correction far beyond its family's is not
// explained by its pose: the fit says so, naming it.
TEST_F(CalibrationMonitor, ARangeCorrectionFarBeyondTheFamilysIsRefused)
{
    rig.cameras[2].depthBias = 40;
    calibrate();
    capture();
    const std::string why = KL_FitDepthBiasesToFloor(*cluster, 15.0);
    const std::string head = "camera 3 (127.0.0.13) would need a depth bias of ";
    ASSERT_EQ(0u, why.find(head)) << why;
    EXPECT_NEAR(40.0, std::atof(why.c_str() + head.size()), 1.0) << why;
    EXPECT_NE(std::string::npos, why.find("far beyond a SICK camera's (15.0 mm)")) << why;
}

// The floor through each camera's pose: at z = 0 and level for the poses
// the cameras hang at; a pose off in height or tilt, or far off, is named.
TEST_F(CalibrationMonitor, APoseThatDoesNotExplainTheFloorIsNamed)
{
    calibrate();
    capture();
    struct Case {
        const char* name;
        double raise;  // mm added to camera 2's height
        double tilt;   // degrees about its own x axis
        const char* why;
    } const cases[] = {
        {"where it hangs", 0, 0, ""},
        {"22 mm too high", 22, 0, "camera 2 (127.0.0.12) sees the floor at 22."},
        {"tilted a degree", 0, 1, "camera 2 (127.0.0.12) sees the floor at "},
        {"a metre too high", 1000, 0, "camera 2 (127.0.0.12) does not see the floor where its pose puts it"},
    };
    KL_CamView& view = *cluster->views[1];
    const std::vector<float> location(view.location, view.location + 3);
    const std::vector<float> orientation(view.orientation, view.orientation + 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::copy(location.begin(), location.end(), view.location);
        std::copy(orientation.begin(), orientation.end(), view.orientation);
        view.location[2] += static_cast<float>(c.raise);
        const double a = c.tilt * kDeg, ca = std::cos(a), sa = std::sin(a);
        for (int r = 0; r < 3; ++r) {  // R Rx(a)
            const float y = orientation[r * 3 + 1], z = orientation[r * 3 + 2];
            view.orientation[r * 3 + 1] = static_cast<float>(y * ca + z * sa);
            view.orientation[r * 3 + 2] = static_cast<float>(-y * sa + z * ca);
        }
        const std::string why = KL_CheckFloorThroughPoses(*cluster, 15.0, 0.5);
        EXPECT_EQ(0u, why.find(c.why)) << why;
        EXPECT_EQ(std::string(c.why).empty(), why.empty()) << why;
        if (c.tilt != 0) {
            EXPECT_NE(std::string::npos, why.find("tilted 1.0 degrees")) << why;
        }
    }
}

TEST(CalibrationMonitorEdges, ClusterWithoutSensorsCannotPass)
{
    KL_TestRoot root;
    auto config = KL_ConfigFromXml("<Configuration/>");
    KL_SensorCluster cluster(*config);
    float mean = -1.f, spread = -1.f;
    EXPECT_FALSE(cluster.monitorCalibration(*config, false, 0, &mean, &spread, false));
    EXPECT_EQ(mean, 0.f);
    EXPECT_EQ(spread, 0.f);
    EXPECT_FALSE(root.exists(kReport));
}

}  // namespace
