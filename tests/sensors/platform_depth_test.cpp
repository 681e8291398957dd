// Platform depth tables and the radial lens fit, against the simulated rig.
#include "sensors/kl_cam_view.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_checker_calibrator.h"
#include "sensors/kl_lens_fit.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"
#include "tests/sensors/sensor_test_util.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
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
        ASSERT_FALSE(sc.platformTables.empty());
        ASSERT_FALSE(sc.platformCoverage.empty());
        const int32_t* t = sc.platformTables[0].data();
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
    const int32_t* t = sc.platformTables[0].data();
    for (size_t i = 0; i < plane; ++i) {
        for (int p = 0; p < 3; ++p)
            ASSERT_NEAR(t[p * plane + i], frame[p * plane + i], 2.0) << "pixel " << i << " plane " << p;
    }
    const std::vector<int32_t> tables(t, t + 4 * plane);
    const std::vector<int32_t> coverage(sc.platformCoverage.begin(), sc.platformCoverage.begin() + 200 * 150);
    sc.computePlatformDepthInSensorCS(*cfg, 0.f);
    EXPECT_EQ(std::vector<int32_t>(sc.platformTables[0].begin(), sc.platformTables[0].begin() + 4 * plane), tables);
    EXPECT_EQ(std::vector<int32_t>(sc.platformCoverage.begin(), sc.platformCoverage.begin() + 200 * 150), coverage);

    // A raised platform plane moves every floor point up by its height.
    sc.computePlatformDepthInSensorCS(*cfg, 100.f);
    const size_t centre = 30 * 80 + 40;
    EXPECT_LT(sc.platformTables[0][2 * plane + centre], tables[2 * plane + centre] - 90);
}

namespace {

// Largest distance (pixels) between where the view's forward model shows the
// rays of the camera's lens and the image positions whose rays they are, over
// the whole image, corners included.
double lensError(const KL_CamView& view, const KL_SimCamera& cam)
{
    double worst = 0;
    for (int r = 0; r < cam.height; r += 8)
        for (int c = 0; c < cam.width; c += 8) {
            const KL_SimVec ray = cam.pixelRay(c, r);
            float x = static_cast<float>(view.cx + view.focLength * ray.x);
            float y = static_cast<float>(view.cy + view.focLength * ray.y);
            // The model itself, not its clamp at the shown corner's radius.
            KL_ApplyLensModel<double>(view.distCoeffs.ptr<double>(0), view.focLength, view.cx, view.cy, 1e9, &x, &y);
            worst = std::max(worst, std::hypot(double(x) - c, double(y) - r));
        }
    return worst;
}

// A calibration view of the camera as its cluster knows it before the fit:
// the given intrinsics, no lens, and the camera's X, Y and Z planes of one
// frame of the floor in ring frames 0 to 2.
std::unique_ptr<KL_CamView> viewWithPoints(const KL_SimCamera& cam, double focal, double cx, double cy)
{
    const KL_SimRig rig = floorRig(cam);
    std::vector<int32_t> frame(rig.frameValues(0));
    EXPECT_TRUE(rig.render(0, frame.data()));
    ptree tree = cam.camViewTree();
    tree.put("DataType", "GRAY8");
    tree.put("FocLength", focal);
    tree.put("ImageCenter", std::to_string(cx) + " " + std::to_string(cy));
    tree.erase("LensDistortions");
    std::unique_ptr<KL_CamView> view(new KL_CamView(tree, 3));
    const size_t plane = static_cast<size_t>(cam.width) * cam.height;
    for (int p = 0; p < 3; ++p)
        std::memcpy(view->frameBuffer->frames[p], frame.data() + p * plane, plane * sizeof(int32_t));
    return view;
}

}  // namespace

// The rig's lens maps pixels to rays (the SICK form); the fit finds the
// forward model of a camera view that shows every ideal point where the lens
// does, over the whole image: the board's corners lie at its edges as often
// as in its middle.
TEST(RadialDistortion, FitsTheLensOfASimulatedCameraOverTheWholeImage)
{
    KL_SimCamera cam = simCam(512, 424, 365, 0, 0, 3000);
    cam.k1 = 0.12;
    cam.k2 = 0.02;
    std::unique_ptr<KL_CamView> view = viewWithPoints(cam, 365, 256, 212);
    KL_CheckerCalibrator calibrator;
    calibrator.estimateRadialDistortion(view.get());
    // Barrel distortion: the forward coefficient is negative; radial terms only.
    EXPECT_LT(view->distCoeffs.at<double>(0, 0), -0.05);
    for (int i : {2, 3, 5, 6, 7})
        EXPECT_EQ(view->distCoeffs.at<double>(0, i), 0.0) << i;
    EXPECT_NEAR(view->focLength, 365.f, 0.05);
    EXPECT_NEAR(view->cx, 256.f, 0.05);
    EXPECT_NEAR(view->cy, 212.f, 0.05);
    EXPECT_LT(lensError(*view, cam), 0.1);
}

// The camera's points tell its focal length and centre too: a view that
// starts from the family's nominal model (an ifm camera's, as discovery
// makes it) ends with the camera's own.
TEST(RadialDistortion, FitsTheIntrinsicsTheViewDidNotKnow)
{
    KL_SimCamera cam = simCam(352, 264, 340, 0, 0, 3000);
    cam.family = KL_SimFamily::Ifm;
    cam.cx = 171.5;
    cam.cy = 135.0;
    cam.k1 = 0.08;
    cam.k2 = 0.01;
    std::unique_ptr<KL_CamView> view = viewWithPoints(cam, 353.5, 176, 132);
    KL_CheckerCalibrator calibrator;
    calibrator.estimateRadialDistortion(view.get());
    EXPECT_NEAR(view->focLength, 340.f, 0.1);
    EXPECT_NEAR(view->cx, 171.5f, 0.1);
    EXPECT_NEAR(view->cy, 135.f, 0.1);
    EXPECT_LT(lensError(*view, cam), 0.1);
}

// What the samples reach decides what the fit may tell: the focal length and
// centre from points on every side of the centre, k3 from points near the
// corners; points only around the middle leave the view's lens as it was.
TEST(RadialDistortion, FitsOnlyWhatTheSamplesReach)
{
    KL_SimCamera cam = simCam(512, 424, 365, 0, 0, 3000);
    cam.k1 = 0.09;
    cam.k2 = 0.008;
    const double corner = std::hypot(256.0, 212.0);
    struct Case {
        const char* name;
        std::function<bool(double dx, double dy)> sampled;  // pixel offset from the centre
        bool fitted;
        bool k3;
        bool intrinsics;
    };
    const Case cases[] = {
        {"whole image", [](double, double) { return true; }, true, true, true},
        {"half way to the corners", [&](double dx, double dy) { return std::hypot(dx, dy) <= 0.5 * corner; }, true,
         false, true},
        {"right half", [](double dx, double) { return dx >= 0; }, true, true, false},
        {"a quarter of the way", [&](double dx, double dy) { return std::hypot(dx, dy) <= 0.25 * corner; }, false,
         false, false},
    };
    for (const Case& c : cases) {
        ptree tree = cam.camViewTree();
        tree.put("FocLength", "366");
        tree.put("ImageCenter", "257 211");
        tree.erase("LensDistortions");
        KL_CamView view(tree, 1);
        std::vector<KL_RaySample> samples;
        for (int r = 0; r < 424; r += 4)
            for (int col = 0; col < 512; col += 4)
                if (c.sampled(col - 256.0, r - 212.0)) {
                    const KL_SimVec ray = cam.pixelRay(col, r);
                    samples.push_back({ray.x, ray.y, double(col), double(r)});
                }
        EXPECT_EQ(c.fitted, KL_FitLensToRays(view, samples, true)) << c.name;
        EXPECT_EQ(c.k3, view.distCoeffs.at<double>(0, 4) != 0.0) << c.name;
        EXPECT_EQ(c.intrinsics, view.focLength != 366.f) << c.name;
        if (!c.fitted) {
            EXPECT_EQ(0.0, cv::norm(view.distCoeffs)) << c.name;
            continue;
        }
        double worst = 0;
        for (const KL_RaySample& p : samples) {
            float x = static_cast<float>(view.cx + view.focLength * p.x);
            float y = static_cast<float>(view.cy + view.focLength * p.y);
            KL_ApplyLensModel<double>(view.distCoeffs.ptr<double>(0), view.focLength, view.cx, view.cy, 1e9, &x, &y);
            worst = std::max(worst, std::hypot(x - p.u, y - p.v));
        }
        // Fitted, the intrinsics are the camera's; kept a pixel off, the
        // lens makes up what it can.
        EXPECT_LT(worst, c.intrinsics ? 0.05 : 3.0) << c.name;
    }
}

// A SICK camera reports the lens it converts its distance maps with (the
// ray of a pixel); the view's forward model, fitted to that lens, shows
// every ray where the camera's pixel is.
TEST(RadialDistortion, TheLensASickCameraReportsBecomesTheViewsForwardModel)
{
    const double lenses[][2] = {{0.0, 0.0}, {0.07, 0.012}, {0.09, 0.008}, {0.12, 0.02}};
    for (const auto& k : lenses) {
        KL_SimCamera cam = simCam(512, 424, 365, 0, 0, 3000);
        cam.cx = 255.5;
        cam.cy = 211.5;
        cam.k1 = k[0];
        cam.k2 = k[1];
        ptree tree;
        tree.put("DataType", "XYZIF");
        tree.put("ImageSize", "512 424");
        tree.put("ImageCenter", "256 212");
        tree.put("FocLength", "367");
        KL_CamView view(tree, 1);
        KL_SetLensFromRayModel(view, cam.fx, cam.fy, cam.cx, cam.cy, cam.k1, cam.k2);
        EXPECT_EQ(365.f, view.focLength);
        EXPECT_EQ(255.5f, view.cx);
        EXPECT_EQ(211.5f, view.cy);
        EXPECT_LT(lensError(view, cam), 0.02) << "k1 " << k[0] << " k2 " << k[1];
    }
}
