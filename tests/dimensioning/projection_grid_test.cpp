// The top-view blob and the rectangle search, on hand-placed points.
#include "tests/dimensioning/dim_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

// Each test gets a freshly built rig and digester, places points through them and reads the grids
// that expand() leaves behind.
struct GridTest : ::testing::Test {
    GridRig rig;
    std::unique_ptr<Digester> d;
    void SetUp() override
    {
        ASSERT_TRUE(rig.build());
        d.reset(new Digester(rig.cluster.get(), rig.config.get()));
        // With the platform map cleared, only the cells a test marks itself count as platform.
        std::memset(d->platformGrid, 0, d->gridCells() * sizeof(int32_t));
    }
    // Cell (row, col) near the grid's middle.
    int cell(int row, int col) const { return (d->gridRowOrigin + row) * d->gridCols + d->gridColOrigin + col; }
    // xOf() and yOf() turn cell offsets into millimetres, so a point placed there lands in the
    // cell that cell() names. At 8.4 mm per cell, column 5 is 42 mm from the origin.
    float xOf(int col) const { return col / d->pixelsPerMM; }
    float yOf(int row) const { return row / d->pixelsPerMM; }
    void expand(int mask = 0, int radius = 0, int window = 0)
    {
        d->expandToNegativeSpace(mask, d->occupancyGrid, d->blobGrid, d->workGrid3, radius, window);
    }
};

}  // namespace

TEST_F(GridTest, PlatformFloorAndObjectCells)
{
    struct Case {
        const char* name;
        int col;
        bool platform;
        int32_t flags;  // 0: no point
        int core, occupied;
    } cases[] = {
        {"bare platform seen", 0, true, KL_PT_FLOOR, 0, 0},
        {"platform nobody sees (covered or shadowed)", 4, true, 0, 1, 0},
        {"floor point without platform", 8, false, KL_PT_FLOOR, 0, 0},
        {"object point without platform", 12, false, KL_PT_OBJECT, 1, 1},
        {"ghost point on the platform", 16, true, KL_PT_OBJECT | KL_PT_GHOST, 0, 0},
        {"flying pixel on the platform", 20, true, KL_PT_OBJECT | KL_PT_FLYING, 0, 0},
        {"floor point outside the work area", 24, true, KL_PT_FLOOR | KL_PT_OUTSIDE, 1, 0},
        {"object point outside the work area", 28, false, KL_PT_OBJECT | KL_PT_OUTSIDE, 0, 0},
    };
    // The cases share one frame, each in a column of its own, 4 cells from the next.
    for (const auto& c : cases) {
        if (c.platform)
            d->platformGrid[cell(0, c.col)] = 3;
        // Without flags no point is placed, and the cell rests on the platform map alone.
        if (c.flags) {
            ASSERT_TRUE(d->place(0, xOf(c.col), 0.f, c.flags & KL_PT_FLOOR ? 0.f : 400.f, c.flags));
        }
    }
    expand();
    // A platform cell belongs to the core until a point there shows otherwise. Ghost and flying
    // points take it out without occupying it, while a point outside the work area counts as no
    // point: column 24 ends like column 4.
    for (const auto& c : cases) {
        EXPECT_EQ(d->blobCoreGrid[cell(0, c.col)], c.core) << c.name;
        EXPECT_EQ(d->occupancyGrid[cell(0, c.col)], c.occupied) << c.name;
    }
}

TEST_F(GridTest, MaskedPointsFillHeightsButNeverOccupy)
{
    // The bit is set on single points and also handed to expand() as the mask, which is what makes
    // those points masked.
    const int masked = 0x2;
    // A masked point alone: heights, no occupancy.
    ASSERT_TRUE(d->place(0, xOf(0), 0, 500.f, KL_PT_OBJECT | masked));
    // A masked point, then an unmasked one: the heights start afresh.
    ASSERT_TRUE(d->place(0, xOf(5), 0, 500.f, KL_PT_OBJECT | masked));
    ASSERT_TRUE(d->place(0, xOf(5), 0, 300.f));
    // An unmasked point, then a masked one: the masked one changes nothing.
    ASSERT_TRUE(d->place(0, xOf(10), 0, 300.f));
    // Had this point counted, the maximum would read 800 instead of 300.
    ASSERT_TRUE(d->place(0, xOf(10), 0, 800.f, KL_PT_OBJECT | masked));
    // Heights are truncated towards zero.
    ASSERT_TRUE(d->place(0, xOf(15), 0, 99.9f));
    // 99.9 and 150.7 must give 99 and 150; rounding would give 100 and 151.
    ASSERT_TRUE(d->place(0, xOf(15), 0, 150.7f));
    expand(masked);
    struct Expect {
        int col, occupied, minH, maxH;
    } expected[] = {{0, 0, 500, 500}, {5, 1, 300, 300}, {10, 1, 300, 300}, {15, 1, 99, 150}};
    for (const auto& e : expected) {
        EXPECT_EQ(d->occupancyGrid[cell(0, e.col)], e.occupied) << e.col;
        EXPECT_EQ(d->minHeightGrid[cell(0, e.col)], e.minH) << e.col;
        EXPECT_EQ(d->maxHeightGrid[cell(0, e.col)], e.maxH) << e.col;
    }
    // A cell without points holds -1000, which keeps it apart from a real height of 0.
    EXPECT_EQ(d->maxHeightGrid[cell(3, 3)], -1000);  // no point
    // The masked cell cannot seed a blob.
    EXPECT_EQ(d->blobGrid[cell(0, 0)], 0);
}

TEST_F(GridTest, LargestBlobWinsAndTheFirstOfEqualOnes)
{
    // One point per cell. A failed ASSERT in here leaves only the lambda, and the test itself goes
    // on.
    auto square = [this](int row, int col, int size) {
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c)
                ASSERT_TRUE(d->place(0, xOf(col + c), yOf(row + r), 500.f));
    };
    // Both squares have 9 cells, so the tie goes to the one with the lower row and column. The
    // cells checked are their centres.
    square(-20, -20, 3);
    square(10, 10, 3);
    expand();
    EXPECT_EQ(d->blobGrid[cell(-19, -19)], 1);
    EXPECT_EQ(d->blobGrid[cell(11, 11)], 0);

    // Resetting the count drops the points of the frame before; otherwise the old squares would
    // still be there.
    d->keptCount[0] = 0;
    square(-20, -20, 3);
    square(10, 10, 4);
    expand();
    EXPECT_EQ(d->blobGrid[cell(-19, -19)], 0);
    EXPECT_EQ(d->blobGrid[cell(11, 11)], 1);
    int cells = 0;
    for (size_t c = 0; c < d->gridCells(); ++c)
        cells += d->blobGrid[c];
    // The sum over the whole grid is 4 x 4 = 16, so nothing of the 9-cell square is left and the
    // winner has not grown.
    EXPECT_EQ(cells, 16);

    // With neither points nor platform there is no core, and the blob of the previous call must be
    // gone from the grid.
    d->keptCount[0] = 0;
    expand();
    for (size_t c = 0; c < d->gridCells(); ++c)
        ASSERT_EQ(d->blobGrid[c], 0);
}

TEST_F(GridTest, ClosingJoinsNearbyPointsIntoOneBlob)
{
    // Two strips 5 cells apart join under a closing radius of 4 cells.
    for (int r = 0; r < 10; ++r) {
        ASSERT_TRUE(d->place(0, xOf(0), yOf(r), 500.f));
        ASSERT_TRUE(d->place(0, xOf(5), yOf(r), 500.f));
    }
    expand(0, 4, 0);
    // Only the largest blob is kept, so two separate strips could not both read 1. Both being set
    // shows that the four empty columns between them were bridged.
    EXPECT_EQ(d->blobGrid[cell(5, 0)], 1);
    EXPECT_EQ(d->blobGrid[cell(5, 5)], 1);
}

namespace {

// Points along the outline of a rectangle (length along the angle), a few
// millimetres deep, at height z.
void outline(Digester& d, float cx, float cy, float length, float width, float angle, float z)
{
    // put() takes u along the length and v along the width, turns them by the angle and then
    // shifts them to the centre.
    const float c = std::cos(angle), s = std::sin(angle);
    auto put = [&](float u, float v) { d.place(0, cx + u * c - v * s, cy + u * s + v * c, z); };
    // The three layers lie 0, 2 and 4 mm inwards, so the outermost one still has the exact length
    // and width. The 2 mm steps are finer than a cell, which leaves no gaps along the sides.
    for (float depth = 0.f; depth <= 4.f; depth += 2.f) {
        for (float u = -length / 2; u <= length / 2; u += 2.f) {
            put(u, width / 2 - depth);
            put(u, -width / 2 + depth);
        }
        for (float v = -width / 2; v <= width / 2; v += 2.f) {
            put(length / 2 - depth, v);
            put(-length / 2 + depth, v);
        }
    }
}

void bandEverywhere(Digester& d)
{
    // The search takes only points in cells set here. Filling the grid stands in for the expansion
    // step, so that flags and height alone decide which points pass.
    std::fill(d.contourGrid, d.contourGrid + d.gridCells(), 1);
}

}  // namespace

// The parameter sets the grid scale through the rig: 3353 mm of camera height over 400 gives about
// 8.4 mm per cell, over 300 about 11.2.
class RectangleSearch : public ::testing::TestWithParam<float> {};

TEST_P(RectangleSearch, AxisAlignedOutline)
{
    GridRig rig(GetParam());
    ASSERT_TRUE(rig.build());
    Digester d(rig.cluster.get(), rig.config.get());
    bandEverywhere(d);
    outline(d, 100.f, -50.f, 600.f, 900.f, 0.f, 500.f);
    // Points the search must not use: excluded, above the height window, below it.
    const float strays[3][2] = {{1500.f, 0.f}, {-1500.f, 0.f}, {0.f, 1200.f}};
    // The strays lie far outside the outline, so using even one would stretch the rectangle well
    // past the tolerances. For a height of 500 the last two are at 551.8 and -128 mm, each 1 mm
    // beyond its limit. They are placed last because the cell check below relies on it.
    ASSERT_TRUE(d.place(0, strays[0][0], strays[0][1], 500.f, KL_PT_OBJECT | KL_PT_FLYING));
    ASSERT_TRUE(d.place(0, strays[1][0], strays[1][1], 500.f + 4 * 12.7f + 1.f));
    ASSERT_TRUE(d.place(0, strays[2][0], strays[2][1], -10 * 12.7f - 1.f));

    KL_DimResult r;
    d.frame(r);
    // The height window hangs on this value, so it has to be set before the search.
    r.m_height = 500.f;
    ASSERT_TRUE(d.measureLengthAndWidth(KL_PT_NOT_OBJECT, &r));
    // The length is the extent along x, though it is the shorter side.
    EXPECT_NEAR(r.m_length, 600.f, 4.f);
    EXPECT_NEAR(r.m_width, 900.f, 4.f);
    EXPECT_NEAR(r.m_angle, 0.f, 0.01f);
    EXPECT_NEAR(r.m_center[0], 100.f, 3.f);
    EXPECT_NEAR(r.m_center[1], -50.f, 3.f);

    // 128 exactly in the cells of the points that passed.
    std::set<int> used;
    // The last three kept points are the strays, which must leave no mark. Many outline points
    // share a cell, hence the set.
    for (int i = 0; i < d.keptCount[0] - 3; ++i)
        used.insert(d.cellIndex[0][i]);
    for (size_t c = 0; c < d.gridCells(); ++c)
        ASSERT_EQ(d.projectionGrid[c], used.count(static_cast<int>(c)) ? 128 : 0) << c;
}

TEST_P(RectangleSearch, TurnedOutline)
{
    GridRig rig(GetParam());
    ASSERT_TRUE(rig.build());
    Digester d(rig.cluster.get(), rig.config.get());
    bandEverywhere(d);
    const float angle = 20.f * static_cast<float>(M_PI) / 180.f;
    // The length of 1000 runs along the 20 degrees, so a result with the sides swapped and the
    // angle 90 degrees off would fail.
    outline(d, -80.f, 60.f, 1000.f, 700.f, angle, 800.f);
    KL_DimResult r;
    d.frame(r);
    r.m_height = 800.f;
    ASSERT_TRUE(d.measureLengthAndWidth(KL_PT_NOT_OBJECT, &r));
    EXPECT_NEAR(r.m_angle, angle, 0.5f * M_PI / 180.f);
    EXPECT_NEAR(r.m_length, 1000.f, 5.f);
    EXPECT_NEAR(r.m_width, 700.f, 5.f);
    EXPECT_NEAR(r.m_center[0], -80.f, 3.f);
    EXPECT_NEAR(r.m_center[1], 60.f, 3.f);
}

TEST_P(RectangleSearch, NothingInTheBand)
{
    GridRig rig(GetParam());
    ASSERT_TRUE(rig.build());
    Digester d(rig.cluster.get(), rig.config.get());
    // Here bandEverywhere() is left out on purpose: there are plenty of points, but none lies in a
    // marked cell.
    outline(d, 0.f, 0.f, 600.f, 600.f, 0.f, 500.f);  // the band is empty
    KL_DimResult r;
    d.frame(r);
    r.m_height = 500.f;
    EXPECT_FALSE(d.measureLengthAndWidth(KL_PT_NOT_OBJECT, &r));
    // The second way to have nothing to measure: no points at all.
    d.keptCount[0] = 0;
    EXPECT_FALSE(d.measureLengthAndWidth(KL_PT_NOT_OBJECT, &r));
}

// Two grid scales: about 8.4 and 11.2 mm per cell.
INSTANTIATE_TEST_SUITE_P(GridSizes, RectangleSearch, ::testing::Values(400.f, 300.f));
