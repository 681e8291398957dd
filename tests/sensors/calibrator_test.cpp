/*
 * Exercises the checkerboard calibrator against simulated cameras whose true pose and lens are
 * known, so that each result can be measured against the values that produced it. Rendered frames
 * go through Rig::add() into addFrame(), which collects board corners per view and frame, and
 * calibrate() then turns these into poses on the calibration views. Where a test needs exact pixel
 * errors it skips the images, writes corners straight into cornerStore and sets the frame count
 * and ring lengths by hand, as addFrame() would have left them. Refused runs are checked for their
 * message and for leaving the views as they were. The later tests cover the reference view, the
 * grey conversion, the sequence on a whole cluster and the filling of amplitude dropouts.
 */
#include "sensors/kl_cam_view.h"
#include "sensors/kl_checker_calibrator.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_checkerboard.h"
#include "tests/sensors/calib_synth.h"
#include "tests/sensors/sensor_test_util.h"
#include "utilities/kl_log.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Holds only the image format and the lens values. No pose goes in, so a pose found later cannot
// have been copied from the simulated camera.
boost::property_tree::ptree viewTree(const KL_SimCheckerCamera& c, const std::string& type)
{
    boost::property_tree::ptree t;
    t.put("DataType", type);
    t.put("ImageSize", std::to_string(c.m_width) + " " + std::to_string(c.m_height));
    std::ostringstream centre;
    centre << c.m_cx << " " << c.m_cy;
    t.put("ImageCenter", centre.str());
    t.put("FocLength", std::to_string(c.m_focal));
    return t;
}

// The camera with a width x height image of the given focal length, centred.
KL_SimCheckerCamera withImage(KL_SimCheckerCamera c, int width, int height, float focal)
{
    c.m_width = width;
    c.m_height = height;
    c.m_focal = focal;
    // Pixel centres lie at whole coordinates, so the middle of 480 columns (0 to 479) is 480 / 2 -
    // 0.5 = 239.5, not 240. NoDepthPointsKeepsImageMiddleAndLensModel relies on the two being
    // different.
    c.m_cx = width / 2.f - 0.5f;
    c.m_cy = height / 2.f - 0.5f;
    return c;
}

// With a focal length of 375 pixels, one pixel covers 3000 / 375 = 8 mm of a floor 3000 mm away,
// so the image spans 3840 x 2880 mm there.
KL_SimCheckerCamera smallCam(double x, double y, double z, double yaw = 0.0, double tilt = 0.0)
{
    return withImage(KL_SimCheckerCamera::lookingDown(x, y, z, yaw, tilt), 480, 360, 375.f);
}

// Same field of view at two thirds of the resolution, for the tests that
// only need to know whether the board was found.
KL_SimCheckerCamera tinyCam(double x, double y, double z)
{
    return withImage(KL_SimCheckerCamera::lookingDown(x, y, z), 320, 240, 250.f);
}

// A calibrator prepared as the cluster prepares it, with one simulated
// camera (and its "XYZIF" input view) per calibration view.
struct Rig {
    std::vector<KL_SimCheckerCamera> cams;
    std::vector<std::unique_ptr<KL_CamView>> inputs;
    KL_CheckerCalibrator cal;
    uint64_t stamp = 1000;

    explicit Rig(std::vector<KL_SimCheckerCamera> cameras, boost::property_tree::ptree params = defaultParams())
        : cams(std::move(cameras))
    {
        // Iterates over the member, since the constructor's argument has already been moved from.
        for (const auto& c : cams) {
            inputs.emplace_back(new KL_CamView(viewTree(c, "XYZIF"), 1));
            // The calibration rings start at three frames and grow by one with each accepted set,
            // so their length is 3 + frameCount. Tests that fill cornerStore by hand have to keep
            // to this: three frames need rings of 6.
            cal.calibViews.push_back(std::make_unique<KL_CamView>(viewTree(c, "GRAY8"), 3));
        }
        cal.viewCount = static_cast<int>(cams.size());
        cal.trackerIndex = 0;
        cal.calibParameters = params;
        // calibrate() does not insist on this count: runs with three frames succeed below while it
        // stands at 4. minGoodFrames is the one that decides whether a camera has enough usable
        // frames.
        cal.minFrameCount = 4;
        cal.minGoodFrames = 3;
    }

    // An empty CheckerBoard node is enough to describe the default board: 7 x 6 inner corners, 5
    // mm thick.
    static boost::property_tree::ptree defaultParams()
    {
        boost::property_tree::ptree p;
        p.add_child("CheckerBoard", boost::property_tree::ptree());
        return p;
    }

    // The pointers stay owned by inputs and are valid only as long as the rig is.
    std::vector<KL_CamView*> inputViews()
    {
        std::vector<KL_CamView*> out;
        for (auto& v : inputs)
            out.push_back(v.get());
        return out;
    }

    // Renders the board (nullptr: none) in every camera and adds the frame set.
    bool add(const KL_SimCheckerboard* board)
    {
        // All cameras get the same time stamp, which makes their frames one set. The copy fits
        // because the input view and the rendering take their size from the same camera.
        for (size_t i = 0; i < cams.size(); ++i) {
            const std::vector<int32_t> frame = KL_RenderCheckerboard(cams[i], board, KL_SimCheckerLevels(), 6).xyzif();
            std::memcpy(inputs[i]->frameBuffer->frames[0], frame.data(), frame.size() * sizeof(int32_t));
            inputs[i]->frameBuffer->timeStamps[0] = stamp;
        }
        // Moves on even when the set is refused, so no two sets share a stamp. The first set of a
        // rig carries 1000.
        ++stamp;
        return cal.addFrame(inputViews());
    }
};

// Compares position per axis in mm and orientation by a single angle. The product of one rotation
// with the transpose of the other is the rotation between them, and its trace is 1 + 2 cos(angle):
// a trace of 3 means 0 degrees, a trace of 1 means 90.
void expectPose(const KL_CamView* v, const KL_SimCheckerCamera& truth, double mm, double deg)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(v->location[k], truth.m_location[k], mm) << "axis " << k;
    // Angle of the rotation between the two orientations.
    cv::Mat A(3, 3, CV_64F), B(3, 3, CV_64F);
    for (int k = 0; k < 9; ++k) {
        A.at<double>(k / 3, k % 3) = v->orientation[k];
        B.at<double>(k / 3, k % 3) = truth.m_rotation[k];
    }
    cv::Mat D = A * B.t();
    // Rounding can carry the cosine slightly past 1 for nearly equal rotations. acos would then
    // return NaN and the comparison would fail on a perfect pose.
    const double c = std::max(-1.0, std::min(1.0, (cv::trace(D)[0] - 1.0) / 2.0));
    EXPECT_LT(std::acos(c) * 180.0 / M_PI, deg);
}

// A copy of what a calibration writes into a view, taken before a run that has to fail, so that
// expectSame() can show that nothing was touched.
struct ViewState {
    bool calibrated;
    float score, cx, cy, f;
    float location[3], orientation[9];
};

ViewState stateOf(const KL_CamView* v)
{
    ViewState s{v->isCalibrated, v->calibrationScore, v->cx, v->cy, v->focLength, {}, {}};
    std::copy(v->location, v->location + 3, s.location);
    std::copy(v->orientation, v->orientation + 9, s.orientation);
    return s;
}

// Compares exactly, without tolerance: a view that was changed and then recomputed to nearly the
// same values must not pass as untouched.
void expectSame(const ViewState& a, const KL_CamView* v)
{
    const ViewState b = stateOf(v);
    EXPECT_EQ(a.calibrated, b.calibrated);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.cx, b.cx);
    EXPECT_EQ(a.cy, b.cy);
    EXPECT_EQ(a.f, b.f);
    EXPECT_EQ(0, std::memcmp(a.location, b.location, sizeof a.location));
    EXPECT_EQ(0, std::memcmp(a.orientation, b.orientation, sizeof a.orientation));
}

}  // namespace

TEST(CheckerCalibrator, SingleDefaultBoardExaminesNoImage)
{
    KL_CheckerCalibrator cal;
    cal.calibParameters = Rig::defaultParams();
    int searches = 0;
    // Stands in for the real corner search and counts its calls. With a single board described
    // there is nothing to choose between, so the size has to come from the parameters alone.
    cal.cornerSearch.m_finder = [&searches](const cv::Mat&, cv::Size, int) {
        ++searches;
        return std::vector<cv::Point2f>();
    };
    ASSERT_TRUE(cal.findCheckerSize());
    EXPECT_EQ(searches, 0);
    EXPECT_EQ(cal.cornersPerRow, 7);
    EXPECT_EQ(cal.cornersPerColumn, 6);
    EXPECT_EQ(cal.squareWidth, 139.75f);
    EXPECT_EQ(cal.squareHeight, 982.f / 7.f);
    EXPECT_EQ(cal.calibrationObjectHeight(), 5.f);
    EXPECT_FALSE(cal.inverted);

    cal.clear();
    EXPECT_EQ(cal.calibrationObjectHeight(), 0.f);
    EXPECT_EQ(cal.cornersPerRow, 0);

    KL_LogCapture log;
    EXPECT_FALSE(cal.findCheckerSize());  // clear also emptied the parameters
    EXPECT_TRUE(log.text().find("Couldn't find any <CheckerBoard> in ptree calibrationParameters.") !=
                std::string::npos);
}

TEST(CheckerCalibrator, LargerBoardTriedFirstAndBorderFramesUnused)
{
    boost::property_tree::ptree params;
    params.add_child("CheckerBoard", boost::property_tree::ptree());
    boost::property_tree::ptree small;
    // Boards are described in blocks, the search works in inner corners, one fewer each way: 6 x 5
    // blocks are asked for as 5 x 4 corners.
    small.put("BlocksWidth", 6);
    small.put("BlocksHeight", 5);
    params.add_child("CheckerBoard", small);

    struct Case {
        double boardX;
        bool chosen;
    };
    // Centred: the 7 x 6 corners are found well inside. Near the image edge:
    // found, but its extrapolated outer corners leave the image.
    for (const Case& c : {Case{0.0, true}, Case{1300.0, false}}) {
        Rig rig({tinyCam(0, 0, 3000)}, params);
        std::vector<cv::Size> asked;
        bool largeFound = false;
        // Passes each request on to the real search and records the size asked for and whether the
        // large board was really detected. Without largeFound, the refusal in the second case
        // could not be told from a search that simply found nothing.
        rig.cal.cornerSearch.m_finder = [&](const cv::Mat& img, cv::Size size, int flags) {
            asked.push_back(size);
            auto r = callFindChessboardCorners(img, size, flags);
            if (size == cv::Size(7, 6) && r.size() == 42u)
                largeFound = true;
            return r;
        };
        const KL_SimCheckerboard board = KL_SynthBoardAt(c.boardX, 0, 0);
        EXPECT_EQ(rig.add(&board), c.chosen) << c.boardX;
        ASSERT_GE(asked.size(), 2u);
        EXPECT_EQ(asked[0], cv::Size(7, 6));
        EXPECT_EQ(asked[1], cv::Size(5, 4));
        EXPECT_TRUE(largeFound);
        // A refused board leaves the size unset, so the next frame set starts the choice afresh.
        EXPECT_EQ(rig.cal.cornersPerRow, c.chosen ? 7 : 0);
        EXPECT_EQ(rig.cal.frameCount, c.chosen ? 1 : 0);
    }
}

TEST(CheckerCalibrator, AddFrameRefusesGray8AndKeepsRunOnMissingBoard)
{
    // From 3000 mm a tinyCam sees 3000 * 160 / 250 = 1920 mm to either side. Camera 0 therefore
    // covers x from -1920 to 1920 and camera 1 from -1020 to 2820. The board, about a metre wide,
    // is whole in both at 450, in camera 0 alone at -600, and in neither at -1800.
    Rig rig({tinyCam(0, 0, 3000), tinyCam(900, 0, 3000)});
    {
        KL_SimCheckerCamera c = rig.cams[0];
        std::vector<std::unique_ptr<KL_CamView>> grey;
        grey.emplace_back(new KL_CamView(viewTree(c, "GRAY8"), 1));
        grey.emplace_back(new KL_CamView(viewTree(c, "GRAY8"), 1));
        KL_LogCapture log;
        EXPECT_FALSE(rig.cal.addFrame({grey[0].get(), grey[1].get()}));
        EXPECT_TRUE(log.text().find("KL_Calibrator::addFrame() does not support GRAY8 data type.") !=
                    std::string::npos);
        EXPECT_EQ(rig.cal.frameCount, 0);
    }

    // Ring lengths go back after a frame without the whole board.
    const KL_SimCheckerboard board = KL_SynthBoardAt(450, 0, 0.05);
    ASSERT_TRUE(rig.add(&board));
    EXPECT_EQ(rig.cal.frameCount, 1);
    ASSERT_EQ(rig.cal.cornerStore.size(), 2u);
    // A full copy of the corners, so that the refused sets below are shown to leave neither an
    // extra entry nor an altered one.
    const auto storeBefore = rig.cal.cornerStore;
    ASSERT_EQ(rig.cal.trackerDetections.size(), 1u);
    EXPECT_EQ(rig.cal.trackerDetections[0].timeStamp, 1000u);

    {
        KL_LogCapture log;
        EXPECT_FALSE(rig.add(nullptr));
        EXPECT_TRUE(log.text().find("No calibration object found. The calibrator contains 1 frames") !=
                    std::string::npos);
    }
    const KL_SimCheckerboard partial = KL_SynthBoardAt(-1800, 0, 0);
    EXPECT_FALSE(rig.add(&partial));
    EXPECT_EQ(rig.cal.frameCount, 1);
    for (const auto& v : rig.cal.calibViews)
        EXPECT_EQ(v->frameBuffer->nFrames, 4);
    EXPECT_EQ(rig.cal.cornerStore, storeBefore);
    EXPECT_EQ(rig.cal.trackerDetections.size(), 1u);

    // Seen whole by one view of two: one complete and one empty entry.
    const KL_SimCheckerboard one = KL_SynthBoardAt(-600, 0, 0);
    ASSERT_TRUE(rig.add(&one));
    // The store is indexed by view, then by accepted frame. This set lands at index 1 because the
    // two refused sets before it took up no place. The view that missed the board still gets an
    // empty entry, which keeps the frame indices of all views in step.
    EXPECT_EQ(rig.cal.cornerStore[0][1].size(), 42u);
    EXPECT_TRUE(rig.cal.cornerStore[1][1].empty());
}

struct RigCase {
    const char* name;
    std::vector<KL_SimCheckerCamera> cams;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RigCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RigCase& c, std::ostream* os)
{
    *os << c.name;
}

class CalibrateRig : public ::testing::TestWithParam<RigCase> {};

TEST_P(CalibrateRig, PosesWithinMillimetresOfTruth)
{
    Rig rig(GetParam().cams);
    const KL_SimCheckerboard boards[4] = {KL_SynthBoardAt(0, 150, 0.05), KL_SynthBoardAt(-300, 300, -0.1),
                                          KL_SynthBoardAt(300, 100, 0.12), KL_SynthBoardAt(100, 450, -0.02)};
    for (const auto& b : boards)
        ASSERT_TRUE(rig.add(&b));
    ASSERT_EQ(rig.cal.frameCount, 4);

    ASSERT_TRUE(rig.cal.calibrate());
    for (size_t v = 0; v < rig.cams.size(); ++v) {
        SCOPED_TRACE(v);
        const KL_CamView* view = rig.cal.calibViews[v].get();
        EXPECT_TRUE(view->isCalibrated);
        // The score is (2 - rms) / 2 with rms in pixels, so 0.75 stands for a worst rms of 0.5
        // pixels.
        EXPECT_GT(view->calibrationScore, 0.75f);
        EXPECT_NEAR(view->cx, rig.cams[v].m_cx, 0.2);
        EXPECT_NEAR(view->cy, rig.cams[v].m_cy, 0.2);
        expectPose(view, rig.cams[v], 5.0, 0.5);

        // The camera's own floor points land on z = 0.
        const int32_t* X = rig.inputs[v]->frameBuffer->frames[0];
        // X, Y and Z are stored as three planes of n values each, one after the other. The input
        // ring has one slot, so these are the points of the last board position.
        const size_t n = static_cast<size_t>(view->width) * view->height;
        // 997 is two rows of 480 plus 37, so each sample lies 37 columns further on and the points
        // spread over the image instead of following one column.
        for (size_t i = 0; i < n; i += 997) {
            const float p[3] = {float(X[i]), float(X[n + i]), float(X[2 * n + i])};
            // A depth of 0 marks a pixel without a measurement. Transformed, it would land at the
            // camera itself, about 3000 mm up.
            if (p[2] == 0)
                continue;
            float z = view->location[2];
            // The third row of the orientation gives a camera point's height, to which the
            // camera's own height is added. For a camera looking straight down from 3000 mm that
            // row is 0 0 -1, so a floor point at depth 3000 comes out at 0.
            for (int k = 0; k < 3; ++k)
                z += view->orientation[6 + k] * p[k];
            EXPECT_NEAR(z, 0.f, 10.f) << "pixel " << i;  // the board itself stands 5 mm proud
        }
    }
}

// Camera 0 (the tracker) heads along x; the cameras' centroid is the origin.
INSTANTIATE_TEST_SUITE_P(Rigs, CalibrateRig,
                         ::testing::Values(RigCase{"two",
                                                   {smallCam(-500, 0, 3000), smallCam(500, 0, 2950, 0.04, 0.05)}},
                                           RigCase{"three",
                                                   {smallCam(-500, -300, 3000), smallCam(500, -300, 3050, -0.03),
                                                    smallCam(0, 600, 2980, 0.02, -0.04)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckerCalibrator, UnconnectedCameraRefusedAndViewsUntouched)
{
    // One good frame per camera is enough here; the third camera's frame is its own.
    Rig rig({tinyCam(-500, 0, 3000), tinyCam(500, 0, 3000), tinyCam(5000, 0, 3000)});
    rig.cal.minGoodFrames = 1;
    // The first board is whole in cameras 0 and 1, the second only in camera 2, which sees x from
    // about 3080 to 6920. No frame links camera 2 to the tracker, so its pose relative to the
    // others cannot be worked out.
    for (const auto& b : {KL_SynthBoardAt(0, 0, 0.05), KL_SynthBoardAt(5000, 0, 0.0)})
        ASSERT_TRUE(rig.add(&b));
    std::vector<ViewState> before;
    for (const auto& v : rig.cal.calibViews)
        before.push_back(stateOf(v.get()));

    KL_LogCapture log;
    EXPECT_FALSE(rig.cal.calibrate());
    EXPECT_TRUE(log.text().find("KL_CheckerCalibrator::calibrate(): Cannot calibrate as some nodes aren't connected") !=
                std::string::npos);
    EXPECT_EQ(0u, rig.cal.refusal.find("sensor #2 shares no board place with sensor #0")) << rig.cal.refusal;
    for (size_t v = 0; v < before.size(); ++v)
        expectSame(before[v], rig.cal.calibViews[v].get());
}

// A camera short of usable frames is named with what it lacked: frames in
// which it saw the whole board at all, or frames sharp enough to use.
TEST(CheckerCalibrator, ACameraShortOfFramesIsNamedWithItsCounts)
{
    const std::vector<KL_SimCheckerCamera> cams = {smallCam(-400, 0, 3000), smallCam(400, 0, 3000),
                                                   smallCam(5000, 0, 3000)};
    const KL_SimCheckerboard boards[3] = {KL_SynthBoardAt(0, 0, 0.1), KL_SynthBoardAt(-150, 100, -0.1),
                                          KL_SynthBoardAt(150, -80, 0.05)};
    Rig rig(cams);
    // With names given, the refusal uses them. Without them it speaks of "sensor #0" and so on, as
    // the other tests expect.
    rig.cal.viewNames = {"camera 1 (10.0.0.1)", "camera 2 (10.0.0.2)", "camera 3 (10.0.0.3)"};
    // Sets the board size and squares from the parameters. It has to come before calibrate() here
    // because no frame goes through addFrame().
    ASSERT_TRUE(rig.cal.findCheckerSize());
    rig.cal.frameCount = 3;
    // Entries left empty mean that the view did not see the whole board. Camera 3, 5000 mm away,
    // keeps three of them.
    rig.cal.cornerStore.assign(3, std::vector<KL_Corners>(3));
    for (int v = 0; v < 3; ++v)
        KL_ResizeFrameBuffer(rig.cal.calibViews[v]->frameBuffer, 6);
    for (int f = 0; f < 3; ++f) {
        rig.cal.cornerStore[0][f] = KL_SynthCorners(cams[0], boards[f]);
        // Two of camera 2's views are two pixels off: not usable.
        rig.cal.cornerStore[1][f] = KL_SynthNoisyCorners(cams[1], boards[f], f == 0 ? 0.f : 2.f);
    }
    EXPECT_FALSE(rig.cal.calibrate());
    // The whole text is compared, so it also shows that camera 1, which has three good frames, is
    // not mentioned and that both faulty cameras are reported in one go.
    EXPECT_EQ("camera 2 (10.0.0.2) saw the whole board in 3 frames, but only 1 of them fit the board within 0.5 "
              "pixels (RmsThreshold), 3 needed; camera 3 (10.0.0.3) saw the whole board in 0 of the 3 frames "
              "needed (3 frames collected): grab frames with the board lying flat and whole in the view of each "
              "camera named",
              rig.cal.refusal);
}

TEST(CheckerCalibrator, WrongRingLengthFailsBeforeAnyChange)
{
    Rig rig({smallCam(0, 0, 3000)});
    // Raises the frame count alone, without the corners or the longer ring that an accepted frame
    // brings.
    rig.cal.frameCount = 1;
    EXPECT_FALSE(rig.cal.calibrate());  // rings hold 3 frames, not 4
    EXPECT_EQ(rig.cal.calibViews[0]->cx, 239.5f);
    EXPECT_EQ(0u, rig.cal.refusal.find("sensor #0 holds 0 frames where 1 were collected")) << rig.cal.refusal;
}

// Detections written straight into the corner store (no images), one frame
// of camera 0 off by a controlled amount; the acceptance score sits exactly
// on the worst score.
TEST(CheckerCalibrator, ScoreEqualToThresholdIsRefusedAndChangesNoView)
{
    const std::vector<KL_SimCheckerCamera> cams = {smallCam(-400, 0, 3000), smallCam(400, 0, 3000)};
    const KL_SimCheckerboard boards[3] = {KL_SynthBoardAt(0, 0, 0.1), KL_SynthBoardAt(-150, 100, -0.1),
                                          KL_SynthBoardAt(150, -80, 0.05)};
    boost::property_tree::ptree params = Rig::defaultParams();
    // Keeps the image centre and lens model at the values the corners were made with. If they were
    // estimated anew, the rms of a detection would no longer be the one KL_SynthRms() works out.
    params.put("ComputeCxCyDistCoeffs", "false");

    auto prepared = [&](float threshold) {
        auto rig = std::make_unique<Rig>(cams, params);
        rig->cal.calibParameters.put("RmsThreshold", threshold);
        rig->cal.findCheckerSize();
        rig->cal.frameCount = 3;
        rig->cal.cornerStore.assign(2, std::vector<KL_Corners>(3));
        for (int v = 0; v < 2; ++v) {
            KL_ResizeFrameBuffer(rig->cal.calibViews[v]->frameBuffer, 6);
            for (int f = 0; f < 3; ++f)
                rig->cal.cornerStore[v][f] = KL_SynthCorners(cams[v], boards[f]);
        }
        // The only detection with an error, so its rms decides the worst score of the whole run.
        rig->cal.cornerStore[0][1] = KL_SynthNoisyCorners(cams[0], boards[1], 0.2f);
        return rig;
    };

    // The worst detection's rms, worked out as the graph does.
    auto worst = prepared(1.f);
    const double rms = KL_SynthRms(cams[0], boards[1], worst->cal.cornerStore[0][1]);

    // A threshold just above the rms whose acceptance score equals the score.
    float boundary = static_cast<float>(rms);
    // Looks for a threshold that the worst detection still passes but whose acceptance score
    // rounds to the very score it gets. This exists because floats between 1 and 2 lie about
    // 1.2e-7 apart, while those below 0.5 are at least four times denser, so several neighbouring
    // thresholds give the same 2 - threshold.
    bool found = false;
    for (int i = 0; i < 64 && !found; ++i, boundary = std::nextafter(boundary, 2.f))
        found = static_cast<double>(boundary) > rms && static_cast<float>((2.0 - rms) * 0.5) == (2.f - boundary) * 0.5f;
    ASSERT_TRUE(found);
    // The loop's step runs once more after the match is found, before the condition ends it. This
    // takes that step back.
    boundary = std::nextafter(boundary, 0.f);

    auto rig = prepared(boundary);
    std::vector<ViewState> before;
    for (const auto& v : rig->cal.calibViews)
        before.push_back(stateOf(v.get()));
    // Every detection is below the threshold, so the refusal comes from the final comparison
    // alone: the score has to exceed the acceptance score, and being equal is not enough.
    EXPECT_FALSE(rig->cal.calibrate());
    EXPECT_EQ(0u, rig->cal.refusal.find("sensor #0 ")) << rig->cal.refusal;
    for (size_t v = 0; v < before.size(); ++v)
        expectSame(before[v], rig->cal.calibViews[v].get());

    // The same corners with a threshold of 1, which puts the acceptance score at (2 - 1) / 2 =
    // 0.5. The run passes, so the refusal above was due to the threshold and not to the data.
    auto loose = prepared(1.f);
    EXPECT_TRUE(loose->cal.calibrate());
    EXPECT_TRUE(loose->cal.calibViews[0]->isCalibrated);
    EXPECT_NEAR(loose->cal.calibViews[0]->calibrationScore, (2.0 - rms) * 0.5, 1e-6);
    EXPECT_EQ(loose->cal.calibViews[0]->cx, 239.5f);  // centre estimate switched off
    // 3000 mm above the floor: 2995 above the 5 mm board, raised by its thickness.
    expectPose(loose->cal.calibViews[1].get(), cams[1], 1.0, 0.1);
}

// Rings without depth points (as in a run from colour frames): the centre
// falls back to the image middle, the lens fit is skipped, the run goes on.
TEST(CheckerCalibrator, NoDepthPointsKeepsImageMiddleAndLensModel)
{
    const std::vector<KL_SimCheckerCamera> cams = {smallCam(-400, 0, 3000), smallCam(400, 0, 3000)};
    Rig rig(cams);
    ASSERT_TRUE(rig.cal.findCheckerSize());
    rig.cal.frameCount = 3;
    rig.cal.cornerStore.assign(2, std::vector<KL_Corners>(3));
    for (int v = 0; v < 2; ++v) {
        KL_ResizeFrameBuffer(rig.cal.calibViews[v]->frameBuffer, 6);
        for (int f = 0; f < 3; ++f)
            rig.cal.cornerStore[v][f] = KL_SynthCorners(cams[v], KL_SynthBoardAt(-150 + 150 * f, 50 * f, 0.05 * f));
    }
    EXPECT_TRUE(rig.cal.calibrate());
    for (const auto& v : rig.cal.calibViews) {
        // The view started at 239.5, so a value of 240 (480 / 2) shows that the fallback was
        // written and not merely that the old centre was kept.
        EXPECT_EQ(v->cx, 240.f);
        EXPECT_EQ(v->cy, 180.f);
        EXPECT_EQ(cv::countNonZero(v->distCoeffs), 0);
    }
}

TEST(CheckerCalibrator, ReferenceViewOverCalibratedCameras)
{
    Rig rig({smallCam(0, 0, 3000), smallCam(2000, 0, 3000)});
    // Only the locations are filled in. The reference view is built from where the cameras are, so
    // no calibration has to run first.
    for (size_t v = 0; v < 2; ++v)
        std::copy(rig.cams[v].m_location, rig.cams[v].m_location + 3, rig.cal.calibViews[v]->location);

    std::unique_ptr<KL_CamView> ref(rig.cal.createReferenceCamera());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->dataType, "VIRTUAL");
    EXPECT_EQ(ref->frameBuffer, nullptr);
    EXPECT_TRUE(ref->isCalibrated);
    EXPECT_FLOAT_EQ(ref->focLength, 400.f);
    EXPECT_FLOAT_EQ(ref->location[2], 3353.f);
    // One pixel covers 3353 / 400 = 8.38 mm, so the 2000 mm between the cameras take 238.6 pixels.
    // With the margin of 100 that makes 338.6, cut to 338.
    const int side = static_cast<int>(2000.f / (3353.f / 400.f) + 100.f);
    EXPECT_EQ(ref->width, side);
    EXPECT_EQ(ref->height, side);
    EXPECT_FLOAT_EQ(ref->cx, side / 2.f);
    EXPECT_FLOAT_EQ(ref->cy, side / 2.f);
    // The squared distance from the image centre to a corner, in units of the focal length: 2 *
    // 338 * 338 / 4 / 160000, about 0.357.
    EXPECT_FLOAT_EQ(ref->radiusClamp, static_cast<float>(2 * side * side) / 4.f / (400.f * 400.f));
    EXPECT_NEAR(ref->location[0], 1000.f, 1e-3);
    // Looks straight down: x is kept while y and z are turned round, which keeps the matrix a
    // rotation.
    const float down[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    for (int k = 0; k < 9; ++k)
        EXPECT_FLOAT_EQ(ref->orientation[k], down[k]);

    rig.cal.calibParameters.put("ReferencePixelSize", "8");
    ref = rig.cal.createReferenceCamera();
    ASSERT_TRUE(ref);
    // With the pixel size given, the width is 2000 / 8 + 100 = 350, and the focal length is 3000
    // mm / 8 mm = 375.
    EXPECT_EQ(ref->width, 350);
    EXPECT_FLOAT_EQ(ref->focLength, 375.f);

    // Text that is no number and a size of zero, which could not be divided by, both give no view
    // instead of a default one.
    for (const char* bad : {"fine", "0"}) {
        rig.cal.calibParameters.put("ReferencePixelSize", bad);
        EXPECT_EQ(rig.cal.createReferenceCamera(), nullptr) << bad;
    }
}

TEST(CheckerCalibrator, ColourFramesBecomeGreyLevels)
{
    KL_SimCheckerCamera cam = smallCam(0, 0, 3000);
    Rig rig({cam});
    std::unique_ptr<KL_CamView> colour(new KL_CamView(viewTree(cam, "RGB24"), 1));
    colour->frameBuffer->frames[0][0] = 0x00102030;
    colour->frameBuffer->frames[0][1] = 0x00ffffff;
    colour->frameBuffer->timeStamps[0] = 77;
    int first = -1, second = -1;
    // The search is handed the converted image, so this is where its grey levels can be read.
    // Returning no corners makes addFrame() refuse the set afterwards.
    rig.cal.cornerSearch.m_finder = [&](const cv::Mat& img, cv::Size, int) {
        first = img.at<uint8_t>(0, 0);
        second = img.at<uint8_t>(0, 1);
        return std::vector<cv::Point2f>();
    };
    EXPECT_FALSE(rig.cal.addFrame({colour.get()}));
    // (299 x 0x30 + 587 x 0x20 + 114 x 0x10) / 1000, low byte first.
    EXPECT_EQ(first, 34);
    // The weights add up to 1000, so white stays exactly 255. The first pixel gives 34960 / 1000,
    // cut to 34 and not rounded to 35.
    EXPECT_EQ(second, 255);
    EXPECT_EQ(rig.cal.calibViews[0]->frameBuffer->timeStamps[0], 77u);
    EXPECT_EQ(rig.cal.calibViews[0]->frameBuffer->nFrames, 3);
}

TEST(CheckerCalibrator, InvertedBoardFoundWhenDescribedInverted)
{
    boost::property_tree::ptree params;
    boost::property_tree::ptree inverted;
    inverted.put("Inverted", "true");
    params.add_child("CheckerBoard", inverted);
    Rig rig({smallCam(0, 0, 3000)}, params);
    KL_SimCheckerboard board = KL_SynthBoardAt(100, -50, 0.1);
    board.m_inverted = true;
    EXPECT_TRUE(rig.add(&board));
    // Taken over from the description that matched, not from the parameters as such: clear() and a
    // fresh calibrator leave it unset.
    EXPECT_TRUE(rig.cal.inverted);
    EXPECT_EQ(rig.cal.cornerStore[0][0].size(), 42u);
}

// The calibrating daemon's sequence on a cluster: prepare, collect frames
// from the cluster's own views, calibrate, copy back, build the reference
// view, start over.
TEST(CheckerCalibrator, ClusterCalibrationRun)
{
    const std::vector<KL_SimCheckerCamera> cams = {smallCam(-500, 0, 3000), smallCam(500, 0, 3000, 0.03)};
    auto sensor = [](int id) {
        return "<Sensor><Id>" + std::to_string(id) + "</Id><DeviceConfig><IpHostname>10.0.0." + std::to_string(id) +
               "</IpHostname></DeviceConfig><CamView><DataType>XYZIF</DataType><ImageSize>480 360</ImageSize>"
               "<FocLength>375</FocLength><ImageCenter>239.5 179.5</ImageCenter></CamView></Sensor>";
    };
    auto cfg = KL_ConfigFromXml(
        "<Configuration><ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\" TrackerId=\"1\">"
        "<CalibrationParameters><MinNbFrames>4</MinNbFrames><CheckerBoard><ThicknessMM>8</ThicknessMM></CheckerBoard>"
        "</CalibrationParameters>" +
        sensor(1) + sensor(2) + "</SensorCluster></ProtectedParameters></Configuration>");
    KL_SensorCluster sc(*cfg);
    ASSERT_EQ(sc.views.size(), 2u);
    ASSERT_TRUE(sc.initializeCalibration());
    KL_Calibrator* cal = sc.calibrator.get();

    uint64_t stamp = 5000;
    for (const auto& b : {KL_SynthBoardAt(0, 150, 0.05), KL_SynthBoardAt(-300, 300, -0.1),
                          KL_SynthBoardAt(300, 100, 0.12), KL_SynthBoardAt(100, 450, -0.02)}) {
        for (size_t i = 0; i < cams.size(); ++i) {
            KL_SimCheckerboard thick = b;
            // The rendered board has to be as thick as the configuration says. The camera height
            // is measured from the board's surface and raised by the configured thickness, so a 5
            // mm board here would put the poses 3 mm off.
            thick.m_thicknessMM = 8.f;
            const std::vector<int32_t> frame = KL_RenderCheckerboard(cams[i], &thick, KL_SimCheckerLevels(), 6).xyzif();
            std::memcpy(sc.views[i]->frameBuffer->frames[0], frame.data(), frame.size() * sizeof(int32_t));
            sc.views[i]->frameBuffer->timeStamps[0] = stamp;
        }
        ++stamp;
        ASSERT_TRUE(cal->addFrame(KL_viewList(sc.views)));
    }
    EXPECT_EQ(cal->trackerDetections.size(), 4u);
    EXPECT_EQ(cal->calibrationObjectHeight(), 8.f);
    ASSERT_TRUE(cal->calibrate());
    for (size_t i = 0; i < cams.size(); ++i) {
        // calibrate() writes its result only to the calibrator's own views. The cluster's views
        // take the new pose through this copy.
        sc.views[i]->copyFrom(cal->calibViews[i].get());
        EXPECT_TRUE(sc.views[i]->isCalibrated);
        expectPose(sc.views[i].get(), cams[i], 5.0, 0.5);
    }
    std::unique_ptr<KL_CamView> ref(cal->createReferenceCamera());
    ASSERT_TRUE(ref);
    EXPECT_NEAR(ref->location[0], 0.f, 5.f);
    EXPECT_FLOAT_EQ(ref->location[2], 3353.f);

    // Starting over: the calibrator forgets the run and its board.
    ASSERT_TRUE(sc.initializeCalibration());
    EXPECT_EQ(cal->frameCount, 0);
    EXPECT_EQ(cal->calibrationObjectHeight(), 0.f);
    EXPECT_TRUE(cal->trackerDetections.empty());
    ASSERT_EQ(cal->calibViews.size(), 2u);
    EXPECT_EQ(cal->calibViews[0]->frameBuffer->nFrames, 3);
    // Drops the views but keeps the number of cameras, so after clear() viewCount must not be used
    // as the size of calibViews.
    cal->clear();
    EXPECT_TRUE(cal->calibViews.empty());
    EXPECT_EQ(cal->viewCount, 2);
}

// Dropouts as an ifm camera delivers them (no distance, amplitude 0, which
// the cluster's table makes 1) are filled from their neighbours before the
// corner search; a SICK camera's dropout keeps its amplitude and is left
// alone, and so is a dark region that returned nothing.
TEST(CheckerCalibrator, AmplitudeDropoutsFilledFromTheirNeighbours)
{
    const int w = 20, h = 14;
    std::vector<int32_t> amplitude(w * h), z(w * h, 3000);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            amplitude[r * w + c] = c < 6 ? 200 : 40;  // a vertical edge between columns 5 and 6
    // Every dropout loses its distance. The amplitude left behind is what tells the kinds apart,
    // so it is passed in.
    auto drop = [&](int c, int r, int32_t a) {
        amplitude[r * w + c] = a;
        z[r * w + c] = 0;
    };
    drop(2, 2, 1);  // isolated, inside the bright side
    drop(5, 4, 1);  // on the edge: filled along it, not across
    drop(8, 1, 0);  // a pair
    drop(9, 1, 1);
    drop(3, 6, 150);              // without distance, amplitude kept (SICK)
    for (int r = 7; r < 14; ++r)  // a dark corner region that returned nothing
        for (int c = 13; c < 20; ++c)
            drop(c, r, 1);
    KL_FillAmplitudeDropouts(amplitude.data(), z.data(), w, h);
    EXPECT_EQ(amplitude[2 * w + 2], 200);
    // The pixel lies between 200 on its left and 40 on its right. A plain average would give
    // something in between and blur the edge the corner search depends on.
    EXPECT_EQ(amplitude[4 * w + 5], 200);
    EXPECT_EQ(amplitude[1 * w + 8], 40);
    EXPECT_EQ(amplitude[1 * w + 9], 40);
    EXPECT_EQ(amplitude[6 * w + 3], 150);
    // Checks the rim of the region too: its pixels touch valid ones with amplitude 40 and still
    // must not be filled, or the region would be eaten away from its border inwards.
    for (int r = 7; r < 14; ++r)
        for (int c = 13; c < 20; ++c)
            EXPECT_EQ(amplitude[r * w + c], 1) << c << ", " << r;
}
