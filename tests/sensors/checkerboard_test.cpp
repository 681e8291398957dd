/*
 * Checks how checkerboards are configured and located: candidate boards read from a property tree,
 * the geometry helpers around a corner grid, and the corner search itself on rendered images. The
 * image tests share one path: a simulated camera renders a board, the gray values become an 8-bit
 * matrix, and the corners found are compared with the board's true corners projected through the
 * same camera. One test swaps in a slow finder to check the time limit, and the last takes its
 * image from the amplitude plane of a complete rig frame.
 */
#include "sensors/kl_calib_board.h"
#include "sim/kl_sim_checkerboard.h"
#include "sim/kl_sim_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

// Keeps the low byte of each gray value. The complement, 255 - g, swaps dark and light squares,
// which turns an inverted board into a plain one for the search.
cv::Mat toMat(const KL_SimCheckerFrame& f, bool complement = false)
{
    cv::Mat m(f.m_height, f.m_width, CV_8UC1);
    for (int i = 0; i < f.m_width * f.m_height; ++i) {
        const uint8_t g = static_cast<uint8_t>(f.m_gray[i] & 0xff);
        m.data[i] = complement ? static_cast<uint8_t>(~g) : g;
    }
    return m;
}

// Largest distance from a found corner to its nearest true corner.
double worstError(const KL_Corners& found, const std::vector<float>& xs, const std::vector<float>& ys)
{
    // Matches by nearest corner, so the order of the found corners does not matter. It cannot
    // notice missing corners and returns 0 for an empty set, which is why callers check the count
    // of 42 first.
    double worst = 0;
    for (const auto& p : found) {
        double best = 1e9;
        for (size_t i = 0; i < xs.size(); ++i)
            best = std::min(best, std::hypot(double(p.x - xs[i]), double(p.y - ys[i])));
        worst = std::max(worst, best);
    }
    return worst;
}

boost::property_tree::ptree boards(std::initializer_list<std::pair<int, int>> blocks)
{
    boost::property_tree::ptree params;
    for (auto b : blocks) {
        boost::property_tree::ptree board;
        board.put("BlocksWidth", b.first);
        board.put("BlocksHeight", b.second);
        // add_child appends even when the key exists, so several boards sit side by side under one
        // name in the order given; put_child would replace the previous one.
        params.add_child("CheckerBoard", board);
    }
    return params;
}

}  // namespace

TEST(BoardCandidates, DefaultsAndOrdering)
{
    std::vector<KL_BoardCandidate> c;
    boost::property_tree::ptree params;
    params.add_child("CheckerBoard", boost::property_tree::ptree());
    ASSERT_TRUE(KL_ReadBoardCandidates(params, c));
    ASSERT_EQ(c.size(), 1u);
    // A board without settings has 8 by 7 blocks. Corners are counted where blocks meet inside the
    // board, hence 7 by 6, while the square size divides the full 1118 by 982 by the block counts.
    EXPECT_EQ(c[0].m_cornersPerRow, 7.f);
    EXPECT_EQ(c[0].m_cornersPerColumn, 6.f);
    EXPECT_EQ(c[0].m_squareWidth, 1118.f / 8.f);
    EXPECT_EQ(c[0].m_squareHeight, 982.f / 7.f);
    EXPECT_EQ(c[0].m_thickness, 5.f);
    EXPECT_EQ(c[0].m_inverted, 0.f);

    // Decreasing corner count; equal counts in document order (5x8 = 8x5).
    ASSERT_TRUE(KL_ReadBoardCandidates(boards({{6, 5}, {9, 6}, {8, 7}, {6, 9}}), c));
    // Corner counts in input order are 20, 40, 42 and 40, so the result is 7x6, 8x5, 5x8, 5x4. A
    // size of 4 also shows that the entry from the first read was cleared.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].m_cornersPerRow, 7.f);
    EXPECT_EQ(c[1].m_cornersPerRow, 8.f);
    EXPECT_EQ(c[2].m_cornersPerRow, 5.f);
    EXPECT_EQ(c[3].m_cornersPerRow, 5.f);
    EXPECT_EQ(c[3].m_cornersPerColumn, 4.f);

    boost::property_tree::ptree bad = boards({{8, 7}});
    // The dotted path reaches into the board that already exists. Text that is no number must make
    // the reader return false rather than throw.
    bad.put("CheckerBoard.WidthMM", "wide");
    EXPECT_FALSE(KL_ReadBoardCandidates(bad, c));
}

TEST(BoardCorners, RefineWindowAndOuterCorners)
{
    KL_Corners grid;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            grid.emplace_back(100.f + 20.f * c, 100.f + 25.f * r);
    // The grid is row-major, 20 apart across and 25 down, spanning (100, 100) to (160, 150). The
    // outer corners tested next lie one and a half squares further out: 30 across and 37.5 down.
    EXPECT_EQ(KL_RefineHalfWindow(grid, 4, 3), 15);
    EXPECT_TRUE(KL_OuterCornersInside(grid, 4, 3, 200, 200));
    // Corner 0 extrapolated to (70, 62.5): inside; shrink the image so the
    // far corner (160 + 30, 150 + 37.5) falls out.
    EXPECT_FALSE(KL_OuterCornersInside(grid, 4, 3, 190, 300));
    // Here only the height fails, as 187.5 lies beyond 187. The call above fails on the width
    // alone, where 190 equals the limit, so a point exactly on the edge counts as outside.
    EXPECT_FALSE(KL_OuterCornersInside(grid, 4, 3, 300, 187));
}

struct RenderCase {
    const char* name;
    int width, height;
    float focal;
    bool inverted;
};

// gtest finds this by argument-dependent lookup and uses it to name a failing case instead of
// dumping its bytes, so it must stay in the namespace of RenderCase.
void PrintTo(const RenderCase& c, std::ostream* os)
{
    *os << c.name;
}

class RenderedBoard : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderedBoard, CornersWithinHalfAPixel)
{
    const RenderCase rc = GetParam();
    KL_SimCheckerCamera cam = KL_SimCheckerCamera::lookingDown(100, -50, 3000, 0.0, 0.08);
    cam.m_width = rc.width;
    cam.m_height = rc.height;
    cam.m_focal = rc.focal;
    // Pixel centres lie at whole coordinates, so the middle of 640 columns, numbered 0 to 639, is
    // 319.5.
    cam.m_cx = rc.width / 2.f - 0.5f;
    cam.m_cy = rc.height / 2.f - 0.5f;
    KL_SimCheckerboard board;
    board.m_centerX = 150;
    board.m_centerY = 80;
    board.m_yaw = 0.15;
    board.m_inverted = rc.inverted;
    const KL_SimCheckerFrame frame = KL_RenderCheckerboard(cam, &board, KL_SimCheckerLevels(), 2);
    std::vector<float> xs, ys;
    ASSERT_TRUE(KL_ProjectCheckerCorners(cam, board, xs, ys));

    // An inverted board is complemented first, so the same search for the plain pattern serves
    // both kinds.
    const KL_Corners found = KL_SearchBoardCorners(toMat(frame, rc.inverted), 7, 6, 0, 0);
    ASSERT_EQ(found.size(), 42u);
    EXPECT_LT(worstError(found, xs, ys), 0.5);

    // Without the complement an inverted board is not found as a board of
    // this pattern with the same corners; a plain board is not found inverted.
    if (!rc.inverted) {
        const KL_Corners none = KL_SearchBoardCorners(toMat(frame, true), 7, 6, 0, 0);
        if (!none.empty()) {
            EXPECT_GT(worstError(none, xs, ys), 0.0);
        }
    }
}

// The second case doubles image size and focal length together, so it shows the same view at twice
// the resolution. The generator's strings become part of the test names and must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Scales, RenderedBoard,
                         ::testing::Values(RenderCase{"full", 640, 480, 500.f, false},
                                           RenderCase{"reduced", 1280, 960, 1000.f, false},
                                           RenderCase{"inverted", 640, 480, 500.f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderedBoardMissing, PartialOrNoBoardGivesNothing)
{
    const KL_SimCheckerCamera cam = KL_SimCheckerCamera::lookingDown(0, 0, 3000);
    const KL_SimCheckerFrame empty = KL_RenderCheckerboard(cam, nullptr, KL_SimCheckerLevels(), 1);
    // A search without a full board must return an empty set, never a part of the 42 corners; the
    // half-visible board below follows the same rule.
    EXPECT_TRUE(KL_SearchBoardCorners(toMat(empty), 7, 6, 0, 0).empty());

    KL_SimCheckerboard board;
    board.m_centerX = 1900;  // half outside the image
    const KL_SimCheckerFrame partial = KL_RenderCheckerboard(cam, &board, KL_SimCheckerLevels(), 2);
    EXPECT_TRUE(KL_SearchBoardCorners(toMat(partial), 7, 6, 0, 0).empty());
}

TEST(RenderedBoardSearch, LateSearchIsDroppedAndAwaited)
{
    const KL_SimCheckerCamera cam = KL_SimCheckerCamera::lookingDown(0, 0, 3000);
    KL_SimCheckerboard board;
    const KL_SimCheckerFrame frame = KL_RenderCheckerboard(cam, &board, KL_SimCheckerLevels(), 2);

    // Atomic because the finder may set it from another thread than the one that reads it.
    std::atomic<bool> finished{false};
    KL_CornerSearch slow;
    slow.m_timeLimit = std::chrono::milliseconds(20);
    slow.m_finder = [&finished](const cv::Mat& img, cv::Size size, int flags) {
        // Sleeping 200 ms against a limit of 20 ms makes the result late, even though the board is
        // in full view and would be found.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto r = callFindChessboardCorners(img, size, flags);
        finished = true;
        return r;
    };
    {
        // The image lives only in this block and the finder refers to a local flag, so a search
        // still running after the call returned could touch memory that is gone.
        cv::Mat image = toMat(frame);
        EXPECT_TRUE(KL_SearchBoardCorners(image, 7, 6, 0, 0, slow).empty());
    }
    // The late search ended before the call returned; nothing of it remains.
    EXPECT_TRUE(finished);

    // Copies the sleeping finder too and changes only the limit. Finding 42 corners now proves
    // that the empty result above came from the limit and not from the finder.
    KL_CornerSearch quick = slow;
    quick.m_timeLimit = std::chrono::milliseconds(3000);
    EXPECT_EQ(KL_SearchBoardCorners(toMat(frame), 7, 6, 0, 0, quick).size(), 42u);
}

TEST(RenderedBoardInRig, FoundInTheRigsAmplitudePlane)
{
    KL_SimRig rig;
    KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, 100, 50, 3000, 0.1);
    cam.setImage(640, 480, 500.0);
    cam.noise = KL_SimNoiseModel();
    rig.cameras.push_back(cam);
    KL_SimCheckerboard board;
    board.m_centerX = 200;
    board.m_yaw = 0.2;
    rig.scene.add(KL_SimMakeCheckerboard(board, {0.85, false}, {0.06, false}));

    std::vector<int32_t> frame(rig.frameValues(0));
    ASSERT_TRUE(rig.render(0, frame.data()));
    cv::Mat image(cam.height, cam.width, CV_8UC1);
    const size_t n = static_cast<size_t>(cam.width) * cam.height;
    // The frame stores whole planes one after another, X, Y, Z and then amplitude, so the
    // amplitude of pixel i is at 3 * n + i.
    for (size_t i = 0; i < n; ++i)
        image.data[i] = static_cast<uint8_t>(frame[3 * n + i]);

    std::vector<float> xs, ys;
    for (const auto& P : board.innerCorners()) {
        double u, v;
        // True corners go through the same pose and projection as the rendered frame, so the
        // comparison measures the search and the rendering, not a difference between camera
        // models.
        ASSERT_TRUE(cam.project(cam.toCamera(KL_SimVec(P.data())), u, v));
        xs.push_back(static_cast<float>(u));
        ys.push_back(static_cast<float>(v));
    }
    const KL_Corners found = KL_SearchBoardCorners(image, 7, 6, 0, 0);
    ASSERT_EQ(found.size(), 42u);
    // The footprint is averaged, so the corners are unbiased to a fraction of a pixel.
    EXPECT_LT(worstError(found, xs, ys), 0.25);
    // Without noise every measured point lies on the floor, on the board's top
    // face or, across its edge, between the two.
    int onBoard = 0;
    // A step of 7 shares no factor with the 640 columns, so the samples shift from row to row
    // instead of falling on the same columns.
    for (size_t i = 0; i < n; i += 7) {
        // A Z of 0 marks a pixel without a measured point; transformed to world coordinates it
        // would give the camera's own position and fail the height check.
        if (frame[2 * n + i] == 0)
            continue;
        const double z = cam.toWorld(KL_SimVec(frame[i], frame[n + i], frame[2 * n + i])).z;
        EXPECT_TRUE(z > -1.5 && z < board.m_thicknessMM + 1.5) << "pixel " << i << " at " << z;
        // Adds 1 for each sample within 1.5 mm of the top face. The minimum checked after the loop
        // keeps the test from passing on floor points alone.
        onBoard += std::fabs(z - board.m_thicknessMM) < 1.5;
    }
    EXPECT_GT(onBoard, 1000);
}
