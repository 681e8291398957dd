// Platform depth tables and the radial lens fit, against the simulated rig.
#include "sensors/kl_cam_view.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_checker_calibrator.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"
#include "tests/sensors/sensor_test_util.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

using boost::property_tree::ptree;

namespace {

std::string treeXml(const std::string& name, const ptree& child)
{
    ptree t;
    t.add_child(name, child);
    std::ostringstream out;
    boost::property_tree::write_xml(out, t);
    std::string s = out.str();
    return s.substr(s.find("?>") + 2);  // drop the declaration
}

// A cluster of the rig's cameras with a top-down reference view 3000 mm up.
std::unique_ptr<KL_Config> rigConfig(const KL_SimRig& rig, const std::string& workArea, const std::string& zone,
                                     const std::string& depthMax)
{
    std::string sensors;
    for (size_t i = 0; i < rig.cameras.size(); ++i)
        sensors += "<Sensor><Id>" + std::to_string(i + 1) + "</Id><DeviceConfig><IpHostname>" + std::to_string(i) +
                   "</IpHostname></DeviceConfig>" + treeXml("CamView", rig.cameras[i].camViewTree()) + "</Sensor>";
    return KL_ConfigFromXml(
        "<Configuration><ProtectedParameters>" + depthMax +
        "<SensorCluster HwModel=\"SICKVIZ\"><CalibrationParameters/>" + sensors +
        "</SensorCluster><ReferenceCamView><ImageSize>200 150</ImageSize><ImageCenter>100 75</ImageCenter>"
        "<FocLength>100</FocLength><Location>0 0 3000</Location></ReferenceCamView></ProtectedParameters>"
        "<UnprotectedParameters>" +
        workArea + zone + "</UnprotectedParameters></Configuration>");
}

// A noiseless camera looking down with a w x h image of focal length f,
// centred on (w / 2, h / 2).
KL_SimCamera simCam(int w, int h, double f, double x, double y, double z, double yaw = 0.0)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, x, y, z, yaw);
    cam.setImage(w, h, f);
    cam.cx = w / 2.0;
    cam.cy = h / 2.0;
    cam.noise = KL_SimNoiseModel();
    return cam;
}

KL_SimRig floorRig(const KL_SimCamera& cam)
{
    KL_SimRig rig;
    rig.cameras.push_back(cam);
    return rig;
}

}  // namespace

TEST(PlatformDepth, StraightDownCameraMatchesTheGeometry)
{
    const KL_SimRig rig = floorRig(simCam(64, 48, 50, 0, 0, 3000));
    const std::string wideArea = "<WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>10000</W><H>10000</H></WorkAreaMM>";
    const std::string zone = "<ZoneOfInterestMM><Cx>0</Cx><Cy>0</Cy><W>2000</W><H>1000</H></ZoneOfInterestMM>";
    struct Case {
        const char* name;
        std::string workArea, depthMax;
        bool filled;   // planes 0..2 written
        int coverage;  // total count
    } cases[] = {
        {"everything inside", wideArea, "", true, 64 * 48},
        {"deeper than DepthMax", wideArea, "<DepthMax>2000</DepthMax>", true, 0},
        // Only the floor point exactly at the work-area centre passes.
        {"default work area", "", "", false, 1},
    };
    for (const auto& c : cases) {
        auto cfg = rigConfig(rig, c.workArea, zone, c.depthMax);
        KL_SensorCluster sc(*cfg);
        ASSERT_EQ(sc.sensorCount, 1) << c.name;
        sc.computePlatformDepthInSensorCS(*cfg, 0.f);
        ASSERT_NE(sc.platformTables, nullptr);
        ASSERT_NE(sc.platformCoverage, nullptr);
        const int32_t* t = sc.platformTables[0];
        const size_t plane = 64 * 48;
        for (int r = 0; r < 48; ++r) {
            for (int col = 0; col < 64; ++col) {
                const size_t i = r * 64 + col;
                if (!c.filled && (r != 24 || col != 32)) {
                    EXPECT_EQ(t[i] | t[plane + i] | t[2 * plane + i] | t[3 * plane + i], 0) << c.name;
                    continue;
                }
                const double x = (col - 32) / 50.0 * 3000, y = (r - 24) / 50.0 * 3000;
                EXPECT_NEAR(t[i], x, 1.0) << c.name;
                EXPECT_NEAR(t[plane + i], y, 1.0) << c.name;
                EXPECT_EQ(t[2 * plane + i], 3000) << c.name;
                const bool inZone = std::fabs(x) <= 1000 && std::fabs(y) <= 500;
                const double range = std::sqrt(x * x + y * y + 3000.0 * 3000.0);
                if (inZone)
                    EXPECT_NEAR(t[3 * plane + i], range, 1.0) << c.name << " " << i;
                else
                    EXPECT_EQ(t[3 * plane + i], 0) << c.name << " " << i;
            }
        }
        long long total = 0;
        for (int i = 0; i < 200 * 150; ++i)
            total += sc.platformCoverage[i];
        EXPECT_EQ(total, c.coverage) << c.name;
    }
}

TEST(PlatformDepth, MatchesRenderedFloorAndRepeats)
{
    // A turned, offset camera with barrel distortion: the table must agree
    // with the floor points the rig renders for the same pixels.
    KL_SimCamera cam = simCam(80, 60, 60, 500, -300, 2800, 0.3);
    cam.k1 = 0.1;
    cam.k2 = 0.02;
    const KL_SimRig rig = floorRig(cam);
    auto cfg = rigConfig(rig, "<WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>20000</W><H>20000</H></WorkAreaMM>",
                         "<ZoneOfInterestMM><Cx>0</Cx><Cy>0</Cy><W>20000</W><H>20000</H></ZoneOfInterestMM>", "");
    KL_SensorCluster sc(*cfg);
    ASSERT_EQ(sc.sensorCount, 1);
    sc.computePlatformDepthInSensorCS(*cfg, 0.f);
    const size_t plane = 80 * 60;
    std::vector<int32_t> frame(plane * 5);
    ASSERT_TRUE(rig.render(0, frame.data()));
    const int32_t* t = sc.platformTables[0];
    for (size_t i = 0; i < plane; ++i) {
        for (int p = 0; p < 3; ++p)
            ASSERT_NEAR(t[p * plane + i], frame[p * plane + i], 2.0) << "pixel " << i << " plane " << p;
    }
    const std::vector<int32_t> tables(t, t + 4 * plane);
    const std::vector<int32_t> coverage(sc.platformCoverage, sc.platformCoverage + 200 * 150);
    sc.computePlatformDepthInSensorCS(*cfg, 0.f);
    EXPECT_EQ(std::vector<int32_t>(sc.platformTables[0], sc.platformTables[0] + 4 * plane), tables);
    EXPECT_EQ(std::vector<int32_t>(sc.platformCoverage, sc.platformCoverage + 200 * 150), coverage);

    // A raised platform plane moves every floor point up by its height.
    sc.computePlatformDepthInSensorCS(*cfg, 100.f);
    const size_t centre = 30 * 80 + 40;
    EXPECT_LT(sc.platformTables[0][2 * plane + centre], tables[2 * plane + centre] - 90);
}

// The rig's lens maps pixels to rays (the SICK form); the fit finds the
// forward model of a camera view that shows every ideal point where the lens
// does, over the sampled middle of the image.
TEST(RadialDistortion, FitsTheLensOfASimulatedCamera)
{
    KL_SimCamera cam = simCam(512, 424, 365, 0, 0, 3000);
    cam.k1 = 0.12;
    cam.k2 = 0.02;
    const KL_SimRig rig = floorRig(cam);
    std::vector<int32_t> frame(rig.frameValues(0));
    ASSERT_TRUE(rig.render(0, frame.data()));

    // A calibration view: the camera's intrinsics, no distortion known yet,
    // the X, Y and Z planes in ring frames 0 to 2.
    ptree tree = cam.camViewTree();
    tree.put("DataType", "GRAY8");
    tree.erase("LensDistortions");
    KL_CamView view(tree, 3);
    const size_t plane = 512 * 424;
    for (int p = 0; p < 3; ++p)
        std::memcpy(view.frameBuffer->frames[p], frame.data() + p * plane, plane * sizeof(int32_t));

    KL_CheckerCalibrator calibrator;
    calibrator.estimateRadialDistortion(&view);
    // Barrel distortion: the forward coefficient is negative.
    EXPECT_LT(view.distCoeffs.at<double>(0, 0), -0.05);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(view.distCoeffs.at<double>(0, i), 0.0);
    EXPECT_NEAR(view.focLength, 365.f, 1e-3);
    EXPECT_NEAR(view.cx, 256.f, 1e-3);
    EXPECT_NEAR(view.cy, 212.f, 1e-3);
    double worst = 0;
    for (int r = 106; r < 318; r += 10)
        for (int c = 106; c < 318; c += 10) {
            const KL_SimVec ray = cam.pixelRay(c, r);
            float x = static_cast<float>(cam.cx + 365 * ray.x), y = static_cast<float>(cam.cy + 365 * ray.y);
            view.distortPoint(&x, &y);
            worst = std::max(worst, std::hypot(double(x) - c, double(y) - r));
        }
    EXPECT_LT(worst, 0.1);
}

// The fit samples rows and columns from a quarter to three quarters of the
// image's height (columns 106 to 316 of a 512 x 424 view): points right of
// that, here from another lens, do not enter it.
TEST(RadialDistortion, SamplesColumnsAcrossTheMiddleOfTheHeight)
{
    KL_SimCamera cam = simCam(512, 424, 365, 0, 0, 3000);
    cam.k1 = 0.12;
    cam.k2 = 0.02;
    KL_SimCamera other = cam;
    other.k1 = -0.3;
    other.k2 = 0.0;
    const KL_SimRig rig = floorRig(cam), otherRig = floorRig(other);
    std::vector<int32_t> frame(rig.frameValues(0)), otherFrame(rig.frameValues(0));
    ASSERT_TRUE(rig.render(0, frame.data()));
    ASSERT_TRUE(otherRig.render(0, otherFrame.data()));

    ptree tree = cam.camViewTree();
    tree.put("DataType", "GRAY8");
    tree.erase("LensDistortions");
    KL_CamView view(tree, 3);
    const size_t plane = 512 * 424;
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < plane; ++i)
            view.frameBuffer->frames[p][i] = (i % 512 < 318 ? frame : otherFrame)[p * plane + i];

    KL_CheckerCalibrator calibrator;
    calibrator.estimateRadialDistortion(&view);
    double worst = 0;
    for (int r = 106; r < 318; r += 10)
        for (int c = 106; c < 318; c += 10) {
            const KL_SimVec ray = cam.pixelRay(c, r);
            float x = static_cast<float>(cam.cx + 365 * ray.x), y = static_cast<float>(cam.cy + 365 * ray.y);
            view.distortPoint(&x, &y);
            worst = std::max(worst, std::hypot(double(x) - c, double(y) - r));
        }
    EXPECT_LT(worst, 0.1);
}
