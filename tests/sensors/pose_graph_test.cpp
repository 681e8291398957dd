/*
 * Checks camera calibration against simulated cameras and checkerboards whose true poses are
 * known. Synthetic corners, stored by view and then by frame, go through KL_BuildPoseGraph, which
 * fills a graph, a pose table and one score per view; KL_SolveCameraPoses then works on those same
 * objects and may shrink them, so building has to come first. In the graph, frames take nodes 0 to
 * F-1 and view v takes node F+v, with an edge where a detection was accepted. The last tests skip
 * the solver and compare two ways of averaging poses over the simple paths of a graph.
 */
#include "sensors/kl_calib_paths.h"
#include "sensors/kl_calib_pose.h"
#include "tests/sensors/calib_synth.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cfloat>
#include <cmath>

TEST(CalibTransform, IdentityAndInverse)
{
    KL_CalibTransform id;
    EXPECT_EQ(cv::norm(id.m_rotation - cv::Mat::eye(3, 3, CV_64F)), 0.0);
    EXPECT_EQ(cv::norm(id.m_translation), 0.0);

    // A quarter turn about z. With T = (10, 20, 30), R T + T is (-10, 30, 60); the inverse
    // rotation turns that into (30, 10, 60), so m_invTranslation has to be (-20, 10, -30) for the
    // point to come back to T.
    cv::Mat R = (cv::Mat_<double>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1);
    cv::Mat T = (cv::Mat_<double>(3, 1) << 10, 20, 30);
    KL_CalibTransform t(R, T);
    EXPECT_LT(cv::norm(t.m_invRotation * R - cv::Mat::eye(3, 3, CV_64F)), 1e-12);
    cv::Mat back = t.m_invRotation * (R * T + T) + t.m_invTranslation;  // x = T maps to R T + T
    EXPECT_LT(cv::norm(back - T), 1e-9);
    // Assigning a cv::Mat shares its data, so if the constructor had kept plain headers, this
    // write would show up in t.
    R.at<double>(0, 0) = 5;  // deep copy
    EXPECT_EQ(t.m_rotation.at<double>(0, 0), 0.0);
}

TEST(PoseGraph, EdgesAndSinglePath)
{
    // View 0 saw frames 0 and 1, view 1 saw frames 1 and 2.
    const KL_SimCheckerCamera cams[2] = {KL_SimCheckerCamera::lookingDown(-600, 0, 3000),
                                         KL_SimCheckerCamera::lookingDown(600, 0, 3000)};
    const KL_SimCheckerboard boards[3] = {KL_SynthBoardAt(-700, 0, 0.1), KL_SynthBoardAt(0, 100, -0.1),
                                          KL_SynthBoardAt(700, -50, 0.05)};
    // An empty corner list stands for a board the view did not detect, so store[0][2] and
    // store[1][0] stay untouched.
    KL_CornerStore store(2, std::vector<KL_Corners>(3));
    store[0][0] = KL_SynthCorners(cams[0], boards[0]);
    store[0][1] = KL_SynthCorners(cams[0], boards[1]);
    store[1][1] = KL_SynthCorners(cams[1], boards[1]);
    store[1][2] = KL_SynthCorners(cams[1], boards[2]);
    // The address comparison skips the two entries left empty on purpose. A synthetic board that
    // fell partly outside an image would fail here rather than as a puzzling missing edge later.
    for (auto& v : store)
        for (auto& f : v)
            if (&f != &store[0][2] && &f != &store[1][0]) {
                ASSERT_EQ(f.size(), 42u);
            }

    Graph g(3, 2);
    KL_PoseTable poses(2);
    std::vector<float> scores;
    std::vector<KL_CalibIntrinsics> views = {KL_SynthIntrinsics(cams[0]), KL_SynthIntrinsics(cams[1])};
    // The 2 is the least number of good frames a view must have, which both views meet exactly;
    // 0.5 is the limit on the re-projection error.
    ASSERT_TRUE(KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(boards[0]), 3, 2, 0.5f));

    // Node 3 is view 0 and node 4 is view 1. Every edge is entered in the lists of both its ends,
    // and frame 1, seen by both views, is the one link between them.
    EXPECT_EQ(g.m_adjacency[0], (std::vector<int>{3}));
    EXPECT_EQ(g.m_adjacency[1], (std::vector<int>{3, 4}));
    EXPECT_EQ(g.m_adjacency[2], (std::vector<int>{4}));
    EXPECT_EQ(g.m_adjacency[3], (std::vector<int>{0, 1}));
    EXPECT_EQ(g.m_adjacency[4], (std::vector<int>{1, 2}));
    // The row has a slot for each frame, including frame 2, which view 0 never saw; the graph, not
    // the row length, tells which poses count.
    ASSERT_EQ(poses[0].size(), 3u);
    // Camera 0's centre in the board frame of frame 0: about 3000 above it.
    EXPECT_NEAR(poses[0][0].m_translation.at<double>(2), 3000.0 - 5.0, 1.0);
    // A score is (2 - rms) / 2, so anything above 0.99 means an rms error below 0.02.
    EXPECT_GT(scores[0], 0.99f);

    // The search's working state: both vectors need an entry for each node, 3 frames plus 2 views,
    // and length starts at 0.
    std::vector<bool> visited(5, false);
    std::vector<int> path(5, 0);
    int length = 0;
    std::vector<std::vector<int>> paths;
    g.getAllPathsFromTo(3, 4, visited, path, length, paths);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], (std::vector<int>{3, 1, 4}));
    // The search undoes its marks as it backtracks, so the same visited, path and length can serve
    // another query without a reset.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(visited, std::vector<bool>(5, false));

    std::vector<bool> reach(5, false);
    // Marks all nodes reachable from frame 0: 0 leads to 3, then 1, then 4, then 2, so nothing
    // stays false.
    g.addToConnection(reach, 0);
    EXPECT_EQ(reach, std::vector<bool>(5, true));
}

TEST(PoseGraph, PathsFollowAdjacencyOrderInACycle)
{
    Graph g(2, 2);  // frames 0, 1; views 2, 3; cycle 0-2-1-3-0
    // The order of these calls matters: it makes the neighbours of node 0 {2, 3}, and the search
    // tries them in that order, so the path through 2 must be listed first.
    g.addEdge(0, 2);
    g.addEdge(1, 2);
    g.addEdge(1, 3);
    g.addEdge(0, 3);
    std::vector<bool> visited(4, false);
    std::vector<int> path(4, 0);
    int length = 0;
    std::vector<std::vector<int>> paths;
    g.getAllPathsFromTo(0, 1, visited, path, length, paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(paths[1], (std::vector<int>{0, 3, 1}));
    paths.clear();
    // Start and target are the same node, so the one path is that node alone; the search must not
    // go round the cycle and come back. It also relies on the state left clean by the query above.
    g.getAllPathsFromTo(2, 2, visited, path, length, paths);
    EXPECT_EQ(paths, (std::vector<std::vector<int>>{{2}}));
}

TEST(PoseGraph, ThresholdBoundaryAndScore)
{
    const KL_SimCheckerCamera cam = KL_SimCheckerCamera::lookingDown(0, 0, 3000);
    const KL_SimCheckerboard b = KL_SynthBoardAt(0, 0, 0.2);
    const std::vector<KL_CalibIntrinsics> views = {KL_SynthIntrinsics(cam)};

    // Measure the detection's rms by accepting it under a loose threshold.
    auto run = [&](float threshold, std::vector<float>& scores, KL_CornerStore& store) {
        // Refilled on every run, because a rejected detection is emptied in the store and would be
        // missing from the next run. The comparison across runs needs the noisy corners to come
        // out the same each time.
        store.assign(1, std::vector<KL_Corners>{KL_SynthNoisyCorners(cam, b, 0.3f)});
        Graph g(1, 1);
        KL_PoseTable poses(1);
        // The result is ignored and the minimum of good frames is 0, so only the threshold decides
        // the outcome, which is read from the edge of frame 0.
        KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(b), 1, 0, threshold);
        return g.m_adjacency[0].size() == 1;
    };
    std::vector<float> scores;
    KL_CornerStore store;
    ASSERT_TRUE(run(10.f, scores, store));
    // The same re-projection error, worked out by the test.
    const double rms = KL_SynthRms(cam, b, KL_SynthNoisyCorners(cam, b, 0.3f));
    EXPECT_NEAR(rms, 0.3, 0.02);
    // Exact equality holds only if the score is computed in double and narrowed to float at the
    // end. An rms of 0.3 would give 0.85.
    EXPECT_EQ(scores[0], static_cast<float>((2.0 - rms) * 0.5));

    // The largest float not above the rms rejects; the next one accepts.
    float atOrBelow = static_cast<float>(rms);
    // The cast rounds to the nearest float, which can lie above the double rms; one step towards 0
    // then puts it below. Acceptance needs the rms to be strictly under the threshold, so this
    // value rejects even when it equals the rms.
    if (static_cast<double>(atOrBelow) > rms)
        atOrBelow = std::nextafter(atOrBelow, 0.f);
    EXPECT_FALSE(run(atOrBelow, scores, store));
    EXPECT_TRUE(store[0][0].empty());  // rejected corners leave the store
    // A view without any accepted frame gets FLT_MAX in place of a score.
    EXPECT_EQ(scores[0], FLT_MAX);
    // The rms is near 0.3, so stepping towards 1 moves up by one float, to the first value above
    // the rms.
    EXPECT_TRUE(run(std::nextafter(atOrBelow, 1.f), scores, store));
    EXPECT_EQ(store[0][0].size(), 42u);
}

TEST(PoseGraph, TooFewGoodFramesStopsAtThatView)
{
    const KL_SimCheckerCamera cams[2] = {KL_SimCheckerCamera::lookingDown(0, 0, 3000),
                                         KL_SimCheckerCamera::lookingDown(300, 0, 3000)};
    const KL_SimCheckerboard boards[3] = {KL_SynthBoardAt(0, 0, 0), KL_SynthBoardAt(100, 0, 0),
                                          KL_SynthBoardAt(0, 100, 0)};
    KL_CornerStore store(2, std::vector<KL_Corners>(3));
    for (int f = 0; f < 3; ++f)
        store[0][f] = KL_SynthCorners(cams[0], boards[f]);
    store[1][0] = KL_SynthCorners(cams[1], boards[0]);
    store[1][1] = KL_SynthCorners(cams[1], boards[1]);
    Graph g(3, 2);
    KL_PoseTable poses(2);
    std::vector<float> scores;
    std::vector<KL_CalibIntrinsics> views = {KL_SynthIntrinsics(cams[0]), KL_SynthIntrinsics(cams[1])};
    // View 0 has three good frames and passes; view 1 has two where three are asked for, so the
    // build fails there. Views are handled in order, which is why the score of view 0 is already
    // set.
    EXPECT_FALSE(KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(boards[0]), 3, 3, 0.5f));
    EXPECT_GT(scores[0], 0.99f);  // the view before already carries its score
}

struct SolveCase {
    const char* name;
    int cameras;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const SolveCase& c, std::ostream* os)
{
    *os << c.name;
}

class PoseSolution : public ::testing::TestWithParam<SolveCase> {};

// Exact detections: every camera comes back at its true pose, the floor
// being the board plane and x along camera 0's x axis.
TEST_P(PoseSolution, RecoversTruePoses)
{
    const int V = GetParam().cameras;
    std::vector<KL_SimCheckerCamera> cams;
    // Centroid at the origin, camera 0 (the tracker) heading along x.
    const double xs[6] = {-800, 800, 0, -800, 800, 0};
    const double ys[6] = {-300, -300, 600, 900, 900, -1200};
    // The solved positions are compared directly with the simulated ones, so the rig is shifted to
    // put its centroid at the origin. With six cameras the mean is (0, 100), so camera 0 moves
    // from (-800, -300) to (-800, -400); with one camera it lands on the origin.
    double mx = 0, my = 0;
    for (int v = 0; v < V; ++v) {
        mx += xs[v] / V;
        my += ys[v] / V;
    }
    for (int v = 0; v < V; ++v)
        cams.push_back(
            KL_SimCheckerCamera::lookingDown(xs[v] - mx, ys[v] - my, 2900 + 50 * v, 0.0, v == 1 ? 0.05 : 0.0));
    std::vector<KL_SimCheckerboard> boards;
    // A 3 by 3 grid of boards, turned by -0.05 for bx of -700 and 0 and by 0.05 for 700.
    for (double bx : {-700.0, 0.0, 700.0})
        for (double by : {-700.0, 0.0, 700.0})
            boards.push_back(KL_SynthBoardAt(bx, by, 0.05 * (bx > 0 ? 1 : -1)));
    const int F = static_cast<int>(boards.size());
    KL_CornerStore store(V, std::vector<KL_Corners>(F));
    for (int v = 0; v < V; ++v)
        for (int f = 0; f < F; ++f)
            store[v][f] = KL_SynthCorners(cams[v], boards[f]);

    Graph g(F, V);
    KL_PoseTable poses(V);
    std::vector<float> scores;
    std::vector<KL_CalibIntrinsics> views;
    for (auto& c : cams)
        views.push_back(KL_SynthIntrinsics(c));
    ASSERT_TRUE(KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(boards[0]), F, 3, 0.5f));
    std::vector<cv::Mat> R, T;
    ASSERT_TRUE(KL_SolveCameraPoses(g, poses, store, views, 0, R, T));
    ASSERT_EQ(R.size(), static_cast<size_t>(V));
    for (int v = 0; v < V; ++v) {
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(T[v].at<double>(k), cams[v].m_location[k], 2.0) << "camera " << v;
        // Board surface is z = 0 of the solution.
        EXPECT_NEAR(T[v].at<double>(2), cams[v].m_location[2] - 5.0, 2.0) << "camera " << v;
        // m_rotation is a flat row-major array: k = 5 is row 1, column 2.
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(R[v].at<double>(k / 3, k % 3), cams[v].m_rotation[k], 0.005) << "camera " << v;
    }
}

// The lambda supplies the test name suffix, which GoogleTest requires to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cameras, PoseSolution,
                         ::testing::Values(SolveCase{"one", 1}, SolveCase{"three", 3}, SolveCase{"six", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoseSolutionGraph, UnseenFrameDroppedAndUnconnectedCameraFails)
{
    const KL_SimCheckerCamera cams[2] = {KL_SimCheckerCamera::lookingDown(-1500, 0, 3000),
                                         KL_SimCheckerCamera::lookingDown(1500, 0, 3000)};
    // Frames 0-2 only camera 0, frame 3 nobody, frames 4-6 only camera 1.
    const double bx[7] = {-1700, -1500, -1300, 0, 1300, 1500, 1700};
    KL_CornerStore store(2, std::vector<KL_Corners>(7));
    // Neither condition holds for f = 3, so that frame stays empty for both cameras.
    for (int f = 0; f < 7; ++f) {
        const KL_SimCheckerboard b = KL_SynthBoardAt(bx[f], 0, 0);
        if (f < 3)
            store[0][f] = KL_SynthCorners(cams[0], b);
        if (f > 3)
            store[1][f] = KL_SynthCorners(cams[1], b);
    }
    Graph g(7, 2);
    KL_PoseTable poses(2);
    std::vector<float> scores;
    std::vector<KL_CalibIntrinsics> views = {KL_SynthIntrinsics(cams[0]), KL_SynthIntrinsics(cams[1])};
    // Building succeeds because each camera has its three good frames; whether the cameras are
    // linked to each other only matters to the solver.
    ASSERT_TRUE(
        KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(KL_SynthBoardAt(0, 0, 0)), 7, 3, 0.5f));
    std::vector<cv::Mat> R, T;
    EXPECT_FALSE(KL_SolveCameraPoses(g, poses, store, views, 0, R, T));
    // Frames 3 to 6 were dropped before the unconnected camera was reached.
    EXPECT_EQ(g.m_frameCount, 3);
    // The store is cut along with the graph, so its frame indices still match the nodes.
    EXPECT_EQ(store[0].size(), 3u);
    EXPECT_EQ(store[1].size(), 3u);
    // With the frame count down from 7 to 3, the node of camera 0 has moved from 7 to 3.
    EXPECT_EQ(g.m_adjacency[3], (std::vector<int>{0, 1, 2}));
}

namespace {

// Largest difference between two tables of transforms (rotation and translation entries).
double largestDifference(const std::vector<std::vector<KL_CalibTransform>>& a,
                         const std::vector<std::vector<KL_CalibTransform>>& b)
{
    double worst = 0;
    // ASSERT macros cannot be used in a function that returns a value, so a size mismatch is
    // recorded here and the loops stop at the shorter table to avoid reading past its end.
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        for (size_t j = 0; j < a[i].size() && j < b[i].size(); ++j) {
            worst = std::max(worst, cv::norm(a[i][j].m_rotation - b[i][j].m_rotation, cv::NORM_INF));
            worst = std::max(worst, cv::norm(a[i][j].m_translation - b[i][j].m_translation, cv::NORM_INF));
        }
    return worst;
}

// The path means summed without the paths against the mean over the listed paths.
void expectSameMeans(const Graph& g, const KL_PoseTable& poses, const std::string& name)
{
    KL_PathMeans summed, listed;
    KL_SimplePathMeans(g, poses, summed);
    // Listing every simple path is the slow but plain reference for the summed result; the name
    // tells which rig or graph failed.
    KL_PathSetMeans(g, poses, KL_AllSimplePaths(g), listed);
    EXPECT_LT(largestDifference(summed.boards, listed.boards), 1e-9) << name;
    EXPECT_LT(largestDifference(summed.cameras, listed.cameras), 1e-9) << name;
}

cv::Mat rotationAbout(double x, double y, double z)
{
    // A rotation vector: its direction is the axis and its length the angle in radians, so (0, 0,
    // 0) gives the identity.
    cv::Mat r = (cv::Mat_<double>(3, 1) << x, y, z);
    cv::Mat R;
    cv::Rodrigues(r, R);
    return R;
}

// Detections of a random rig: cameras looking down from 2.5 to 3.5 m, boards
// lying anywhere around, every pose off by up to half a degree and 5 mm.
KL_PoseTable randomDetections(cv::RNG& rng, int V, int F)
{
    std::vector<cv::Mat> camR, camT, boardR, boardT;
    // Half a turn about x, which points the camera's z axis at the floor while keeping a proper
    // rotation with determinant 1.
    const cv::Mat down = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, -1, 0, 0, 0, -1);
    for (int v = 0; v < V; ++v) {
        camR.push_back(rotationAbout(rng.uniform(-0.2, 0.2), rng.uniform(-0.2, 0.2), rng.uniform(-3.14, 3.14)) * down);
        camT.push_back((cv::Mat_<double>(3, 1) << rng.uniform(-1500.0, 1500.0), rng.uniform(-1500.0, 1500.0),
                        rng.uniform(2500.0, 3500.0)));
    }
    for (int f = 0; f < F; ++f) {
        // Boards turn only about z and share the height 5, so they all lie flat in one plane.
        boardR.push_back(rotationAbout(0, 0, rng.uniform(-3.14, 3.14)));
        boardT.push_back((cv::Mat_<double>(3, 1) << rng.uniform(-2000.0, 2000.0), rng.uniform(-2000.0, 2000.0), 5.0));
    }
    KL_PoseTable poses(V, std::vector<KL_CalibTransform>(F));
    // Half a degree in radians, about 0.0087. The errors are essential: with exact poses all paths
    // between two nodes would give the same transform, and a mean that weighted them wrongly would
    // still agree.
    const double a = 0.5 * CV_PI / 180;
    for (int v = 0; v < V; ++v)
        for (int f = 0; f < F; ++f) {
            // Camera v in the board of frame f, a little off.
            const cv::Mat R =
                rotationAbout(rng.uniform(-a, a), rng.uniform(-a, a), rng.uniform(-a, a)) * boardR[f].t() * camR[v];
            const cv::Mat off =
                (cv::Mat_<double>(3, 1) << rng.uniform(-5.0, 5.0), rng.uniform(-5.0, 5.0), rng.uniform(-5.0, 5.0));
            // The camera position in board coordinates is the offset between the two, turned by
            // the transpose, that is the inverse, of the board rotation. Every camera and frame
            // pair gets a pose, whether or not the graph will link them.
            poses[v][f] = KL_CalibTransform(R, boardR[f].t() * (camT[v] - boardT[f]) + off);
        }
    return poses;
}

}  // namespace

// The graphs of the calibration tests: cameras above boards laid around them,
// each camera linked to the frames whose board it saw whole.
TEST(PathMeans, SummedEqualListedOnTheTestRigs)
{
    struct Case {
        const char* name;
        std::vector<std::vector<double>> cams;    // x, y, z, yaw
        std::vector<std::vector<double>> boards;  // x, y, yaw
    } cases[] = {
        {"two cameras, four boards",
         {{-500, 0, 3000, 0}, {500, 0, 2950, 0.04}},
         {{0, 150, 0.05}, {-300, 300, -0.1}, {300, 100, 0.12}, {100, 450, -0.02}}},
        {"three cameras, four boards",
         {{-500, -300, 3000, 0}, {500, -300, 3050, -0.03}, {0, 600, 2980, 0.02}},
         {{0, 150, 0.05}, {-300, 300, -0.1}, {300, 100, 0.12}, {100, 450, -0.02}}},
        {"three cameras, nine boards",
         {{-800, -300, 2900, 0}, {800, -300, 2950, 0}, {0, 600, 3000, 0}},
         {{-700, -700, -0.05},
          {-700, 0, -0.05},
          {-700, 700, -0.05},
          {0, -700, -0.05},
          {0, 0, -0.05},
          {0, 700, -0.05},
          {700, -700, 0.05},
          {700, 0, 0.05},
          {700, 700, 0.05}}},
        {"five cameras, a row of boards",
         {{-1600, 0, 3000, 0}, {-800, 0, 3000, 0.1}, {0, 0, 3000, 3.1}, {800, 0, 3000, 0}, {1600, 0, 3000, -0.1}},
         {{-1500, 0, 0}, {-1100, 50, 0.1}, {-400, 0, 0.2}, {0, -60, 0}, {400, 0, -0.1}, {1100, 30, 0}, {1500, 0, 0.3}}},
    };
    for (const Case& c : cases) {
        std::vector<KL_SimCheckerCamera> cams;
        for (const auto& p : c.cams)
            cams.push_back(KL_SimCheckerCamera::lookingDown(p[0], p[1], p[2], p[3]));
        const int V = static_cast<int>(cams.size()), F = static_cast<int>(c.boards.size());
        KL_CornerStore store(V, std::vector<KL_Corners>(F));
        for (int v = 0; v < V; ++v)
            for (int f = 0; f < F; ++f)
                store[v][f] = KL_SynthCorners(cams[v], KL_SynthBoardAt(c.boards[f][0], c.boards[f][1], c.boards[f][2]));
        Graph g(F, V);
        KL_PoseTable poses(V);
        std::vector<float> scores;
        std::vector<KL_CalibIntrinsics> views;
        for (auto& cam : cams)
            views.push_back(KL_SynthIntrinsics(cam));
        // A minimum of 0 good frames keeps a camera that sees few boards from ending the build
        // early.
        KL_BuildPoseGraph(g, poses, store, views, scores, KL_SynthGeometry(KL_SynthBoardAt(0, 0, 0)), F, 0, 0.5f);
        expectSameMeans(g, poses, c.name);
    }
}

// Random connected graphs of up to 5 cameras and 8 frames, detections of a random rig.
TEST(PathMeans, SummedEqualListedOnRandomGraphs)
{
    // The fixed seed repeats the same sequence of graphs on each run, so a failure can be
    // reproduced.
    cv::RNG rng(20240131);
    int tried = 0;
    while (tried < 60) {
        // The upper bound of an integer uniform is exclusive, so this draws 1 to 5 cameras and 1
        // to 8 frames.
        const int V = rng.uniform(1, 6), F = rng.uniform(1, 9);
        Graph g(F, V);
        for (int f = 0; f < F; ++f) {
            // Each frame seen by one to four cameras (all of them when fewer).
            const int seen = std::min(V, rng.uniform(1, 5));
            std::vector<int> order(V);
            for (int v = 0; v < V; ++v)
                order[v] = v;
            // Taking the first entries of a shuffled list gives distinct cameras, so no edge is
            // added twice. With F = 3, order {2, 0, 1} and two cameras seen, the frame is linked
            // to nodes 5 and 3.
            cv::randShuffle(order, 1.0, &rng);
            for (int k = 0; k < seen; ++k)
                g.addEdge(f, F + order[k]);
        }
        std::vector<bool> reached(F + V, false);
        // Node F is camera 0; the graph is connected exactly when the walk from it reaches all F +
        // V nodes.
        g.addToConnection(reached, F);
        if (std::find(reached.begin(), reached.end(), false) != reached.end())
            continue;  // the solution drops what is not connected; only connected graphs here
        const KL_PoseTable poses = randomDetections(rng, V, F);
        expectSameMeans(g, poses, std::to_string(V) + " cameras, " + std::to_string(F) + " frames");
        // Counted only for connected graphs, so 60 comparisons are made however many draws are
        // discarded.
        ++tried;
    }
}
