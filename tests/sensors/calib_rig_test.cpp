// The checkerboard calibration run on the simulated rig as a user's
// calibration runs: time-of-flight cameras with their lenses, noise, clocks
// and dropouts render the board laid at several places; the calibrator
// collects the frames, finds the corners and solves the poses.
#include "sensors/kl_calib_paths.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_checker_calibrator.h"
#include "sim/kl_sim_rig.h"
#include "tests/sensors/kl_calib_rig.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string numbers(std::initializer_list<double> values)
{
    std::ostringstream out;
    out.precision(10);
    for (double v : values)
        out << (out.tellp() > 0 ? " " : "") << v;
    return out.str();
}

// The camera's view as its family's cluster holds it before a calibration:
// the image model the camera reports (a SICK camera's lens as the cluster
// sets it, none for an ifm camera) and no pose yet.
boost::property_tree::ptree clusterView(const KL_SimCamera& c, const std::string& type)
{
    boost::property_tree::ptree t;
    t.put("DataType", type);
    t.put("ImageSize", std::to_string(c.width) + " " + std::to_string(c.height));
    t.put("ImageCenter", numbers({c.cx, c.cy}));
    t.put("FocLength", numbers({(c.fx + c.fy) / 2}));
    if (c.family == KL_SimFamily::Sick)
        t.put("LensDistortions", numbers({-c.k1, -c.k2, 0, 0, 0, 0, 0, 0}));
    return t;
}

// A calibrator prepared as the cluster prepares it, fed from the rig.
struct RigCalibration {
    KL_SimRig rig;
    std::vector<std::unique_ptr<KL_CamView>> inputs;
    KL_CheckerCalibrator cal;
    std::vector<uint64_t> trackerStamps;            // per tracker detection: the tracking camera's frame stamp
    std::vector<KL_SimCheckerboard> trackerBoards;  // and the board it saw
    double time = 0.0;

    RigCalibration(const std::vector<KL_SimCamera>& cams, int tracker, bool rectify)
    {
        rig.cameras = cams;
        for (const auto& c : cams) {
            inputs.emplace_back(new KL_CamView(clusterView(c, "XYZIF"), 1));
            auto calib = std::make_unique<KL_CamView>(clusterView(c, "GRAY8"), 3);
            calib->fitRadiusClamp();
            cal.calibViews.push_back(std::move(calib));
        }
        cal.viewCount = static_cast<int>(cams.size());
        cal.trackerIndex = tracker;
        cal.calibParameters.add_child("CheckerBoard", boost::property_tree::ptree());
        cal.calibParameters.put("NeedsRadialRectification", rectify ? "true" : "false");
        cal.minFrameCount = 4;
        cal.minGoodFrames = 3;
    }

    // Lays the board for a second and collects each camera's frame of it;
    // camera 0 sees stale instead when given (the board moved while the
    // frame set was taken).
    bool add(const KL_SimCheckerboard& board, const KL_SimCheckerboard* stale = nullptr)
    {
        time += 1.0;
        const auto lay = [&](const KL_SimCheckerboard& where) {
            rig.scene.objects.clear();
            KL_SimObject b = KL_SimMakeCheckerboard(where, {0.85, false}, {0.06, false});
            b.timeline.appear = time - 0.5;
            b.timeline.leave = time + 0.5;
            rig.scene.add(b);
        };
        uint64_t trackerStamp = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const int cam = static_cast<int>(i);
            lay(cam == 0 && stale ? *stale : board);
            const int64_t n = rig.frameAt(cam, time);
            EXPECT_TRUE(rig.renderXyzif(cam, n, inputs[i]->frameBuffer->frames[0]));
            inputs[i]->frameBuffer->timeStamps[0] = rig.frameTime(cam, n).stampMs * 1000;
            if (cam == cal.trackerIndex)
                trackerStamp = inputs[i]->frameBuffer->timeStamps[0];
        }
        std::vector<KL_CamView*> views;
        for (auto& v : inputs)
            views.push_back(v.get());
        const size_t seen = cal.trackerDetections.size();
        const bool added = cal.addFrame(views);
        if (cal.trackerDetections.size() > seen) {
            trackerStamps.push_back(trackerStamp);
            trackerBoards.push_back(board);
        }
        return added;
    }

    void expectPoses(double mm, double degrees)
    {
        const std::vector<KL_RigPose> truth = KL_CalibrationFrameTruth(rig.cameras, cal.trackerIndex);
        for (size_t v = 0; v < truth.size(); ++v) {
            const KL_CamView* view = cal.calibViews[v].get();
            EXPECT_TRUE(view->isCalibrated) << "camera " << v;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(view->location[k], truth[v].t[k], mm) << "camera " << v << " axis " << k;
            EXPECT_LT(KL_RotationAngleDeg(view->orientation, truth[v].R), degrees) << "camera " << v;
        }
    }
};

// Boards laid around the middle of the cameras, turned a little each time.
std::vector<KL_SimCheckerboard> boardsAround(const std::vector<std::vector<double>>& places)
{
    std::vector<KL_SimCheckerboard> out;
    for (const auto& p : places) {
        KL_SimCheckerboard b;
        b.m_centerX = p[0];
        b.m_centerY = p[1];
        b.m_yaw = p[2] * KL_SimDegree;
        out.push_back(b);
    }
    return out;
}

KL_SimCamera sick(double x, double y, double z, double yawDeg, double tiltDeg, double k1 = 0, double k2 = 0)
{
    KL_SimCamera c =
        KL_SimCamera::lookingDown(KL_SimFamily::Sick, x, y, z, yawDeg * KL_SimDegree, tiltDeg * KL_SimDegree);
    c.k1 = k1;
    c.k2 = k2;
    return c;
}

KL_SimCamera ifm(double x, double y, double z, double yawDeg, double dropouts)
{
    KL_SimCamera c = KL_SimCamera::lookingDown(KL_SimFamily::Ifm, x, y, z, yawDeg * KL_SimDegree);
    c.noise.dropoutRate = dropouts;
    return c;
}

KL_SimCamera withDropouts(KL_SimCamera c, double rate)
{
    c.noise.dropoutRate = rate;
    return c;
}

struct RigCase {
    const char* name;
    std::vector<KL_SimCamera> cams;
    int tracker;
    bool rectify;
    std::vector<std::vector<double>> boards;  // x, y, yaw (degrees)
};

void PrintTo(const RigCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<std::vector<double>> kNearOrigin = {{0, 0, 5},      {-450, -300, -12}, {450, -300, 20},
                                                      {-450, 300, 8}, {450, 300, -25},   {0, 350, 35}};

class CalibrateOnTheRig : public ::testing::TestWithParam<RigCase> {};

}  // namespace

// Every camera comes back within 5 mm and 0.15 degrees of where it hangs;
// on the calibration's graph the path means summed without the paths equal
// the means over the listed paths.
TEST_P(CalibrateOnTheRig, PosesWithinFiveMillimetresAndATenthOfADegree)
{
    const RigCase& c = GetParam();
    RigCalibration run(c.cams, c.tracker, c.rectify);
    int collected = 0;
    for (const auto& b : boardsAround(c.boards))
        collected += run.add(b);
    ASSERT_GE(collected, 4);
    ASSERT_TRUE(run.cal.calibrate());
    run.expectPoses(5.0, 0.15);

    Graph graph(run.cal.frameCount, run.cal.viewCount);
    KL_PoseTable poses(run.cal.viewCount);
    ASSERT_TRUE(run.cal.buildGraph(graph, poses, 1, 0.5f));
    KL_PathMeans summed, listed;
    KL_SimplePathMeans(graph, poses, summed);
    KL_PathSetMeans(graph, poses, KL_AllSimplePaths(graph), listed);
    for (size_t i = 0; i < summed.boards.size(); ++i)
        for (size_t j = 0; j < summed.boards.size(); ++j) {
            EXPECT_LT(cv::norm(summed.boards[i][j].m_rotation - listed.boards[i][j].m_rotation, cv::NORM_INF), 1e-9);
            EXPECT_LT(cv::norm(summed.boards[i][j].m_translation - listed.boards[i][j].m_translation, cv::NORM_INF),
                      1e-9);
        }
    for (size_t v = 0; v < summed.cameras.size(); ++v)
        for (size_t f = 0; f < summed.cameras[v].size(); ++f) {
            EXPECT_LT(cv::norm(summed.cameras[v][f].m_rotation - listed.cameras[v][f].m_rotation, cv::NORM_INF), 1e-9);
            EXPECT_LT(cv::norm(summed.cameras[v][f].m_translation - listed.cameras[v][f].m_translation, cv::NORM_INF),
                      1e-9);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, CalibrateOnTheRig,
    ::testing::Values(
        RigCase{"one", {sick(0, 0, 3000, 0, 0)}, 0, false, kNearOrigin},
        RigCase{"two", {sick(-400, 0, 3000, 0, 4), sick(400, 50, 2950, 3, -4)}, 0, false, kNearOrigin},
        RigCase{"three_distorted",
                {sick(-500, -300, 3100, 0, 5, 0.08, 0.01), sick(500, -300, 3050, 2, 6, 0.07, 0.012),
                 sick(0, 400, 3000, 178, 5, 0.09, 0.008)},
                0,
                true,
                kNearOrigin},
        RigCase{"four_distorted",
                {sick(-600, -450, 3300, 0, 10, 0.08, 0.01), sick(600, -450, 3300, 0, 10, 0.07, 0.012),
                 sick(-600, 450, 3300, 180, 10, 0.09, 0.008), sick(600, 450, 3300, 180, 10, 0.075, 0.01)},
                0,
                true,
                {{0, 0, 5},
                 {-600, -400, -10},
                 {600, -400, 20},
                 {-600, 400, -25},
                 {600, 400, 12},
                 {0, -500, -5},
                 {0, 500, 30},
                 {-300, 100, -40}}},
        // Dropouts as the families deliver them: an ifm camera blanks the
        // amplitude of a pixel without distance, a SICK camera keeps it.
        RigCase{"ifm_5_percent_dropouts",
                {ifm(-300, 0, 3000, 0, 0.05), ifm(300, 0, 3000, 0, 0.05)},
                0,
                false,
                {{0, 0, 5}, {-150, -200, -12}, {150, -200, 20}, {-150, 200, 8}, {150, 200, -25}, {0, 150, 35}}},
        RigCase{"ifm_10_percent_dropouts",
                {ifm(-300, -150, 3000, 0, 0.1), ifm(300, -150, 3000, 0, 0.1), ifm(0, 250, 3000, 180, 0.1)},
                0,
                false,
                {{0, 0, 5}, {-150, -200, -12}, {150, -200, 20}, {-150, 200, 8}, {150, 200, -25}, {0, 150, 35}}},
        RigCase{"sick_10_percent_dropouts",
                {withDropouts(sick(-400, 0, 3000, 0, 4), 0.1), withDropouts(sick(400, 50, 2950, 3, -4), 0.1)},
                0,
                false,
                kNearOrigin}),
    [](const auto& info) { return std::string(info.param.name); });

// The board moved while one frame set was taken: camera 0 shows it where it
// lay before, the others where it lies now. That one view disagrees with
// every other and is left out; the calibration had been refused for it.
TEST(CalibrateOnTheRigMovedBoard, AViewOfTheBoardElsewhereIsLeftOut)
{
    const std::vector<KL_SimCamera> cams = {
        sick(-600, -450, 3300, 0, 10, 0.08, 0.01), sick(600, -450, 3300, 0, 10, 0.07, 0.012),
        sick(-600, 450, 3300, 180, 10, 0.09, 0.008), sick(600, 450, 3300, 180, 10, 0.075, 0.01)};
    RigCalibration run(cams, 0, true);
    const std::vector<KL_SimCheckerboard> boards = boardsAround(
        {{0, 0, 5}, {-600, -400, -10}, {600, -400, 20}, {-600, 400, -25}, {600, 400, 12}, {0, -500, -5}, {0, 500, 30}});
    ASSERT_TRUE(run.add(boards[0]));
    ASSERT_TRUE(run.add(boards[5], &boards[0]));
    for (size_t i = 1; i < boards.size(); ++i)
        run.add(boards[i]);
    ASSERT_TRUE(run.cal.calibrate()) << run.cal.refusal;
    run.expectPoses(5.0, 0.15);
}

// The tracking camera is not camera 0 and another camera hangs turned half
// a turn; the lenses are distorted and rectified. The measuring frame's x
// axis follows the tracking camera, its detections carry its own frames'
// stamps, and they are rectified like every other corner.
TEST(CalibrateOnTheRigTracker, OtherTrackerTurnedCameraAndItsDetections)
{
    const std::vector<KL_SimCamera> cams = {sick(-500, -350, 3200, 0, 3, 0.12, 0.02),
                                            sick(500, -350, 3200, 180, -3, 0.12, 0.02),
                                            sick(0, 400, 3200, 90, 4, 0.14, 0.02)};
    RigCalibration run(cams, 2, true);
    // Clocks apart: each camera stamps its frames with its own time.
    run.rig.cameras[1].clockOffsetMs = 7;
    run.rig.cameras[2].clockOffsetMs = -12;
    run.rig.cameras[2].phaseMs = 9;
    for (const auto& b : boardsAround({{0, 0, 5},
                                       {-700, -450, -12},
                                       {700, -450, 20},
                                       {-700, 450, 8},
                                       {700, 450, -25},
                                       {0, 500, 35},
                                       {-350, 0, 60}}))
        run.add(b);
    ASSERT_GE(run.cal.frameCount, 4);
    ASSERT_GE(run.cal.trackerDetections.size(), 4u);
    ASSERT_EQ(run.cal.trackerDetections.size(), run.trackerStamps.size());
    for (size_t k = 0; k < run.trackerStamps.size(); ++k)
        EXPECT_EQ(run.cal.trackerDetections[k].timeStamp, run.trackerStamps[k]) << "detection " << k;

    ASSERT_TRUE(run.cal.calibrate());
    run.expectPoses(5.0, 0.15);

    // Each detection lies where the ideal camera of the calibrated view shows
    // one of the board's true corners.
    const KL_SimCamera& tracker = run.rig.cameras[2];
    const KL_CamView* view = run.cal.calibViews[2].get();
    for (size_t k = 0; k < run.trackerBoards.size(); ++k) {
        double best = 1e9;
        for (const auto& P : run.trackerBoards[k].innerCorners()) {
            const KL_SimVec p = tracker.toCamera(KL_SimVec(P.data()));
            const double u = view->focLength * p.x / p.z + view->cx, v = view->focLength * p.y / p.z + view->cy;
            best = std::min(best, std::hypot(u - run.cal.trackerDetections[k].x, v - run.cal.trackerDetections[k].y));
        }
        EXPECT_LT(best, 0.3) << "detection " << k;
    }
}
