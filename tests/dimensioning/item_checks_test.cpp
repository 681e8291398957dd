// Position checks, stackability, drawings and the item point cloud.
#include "tests/dimensioning/dim_test_util.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct ItemTest : ::testing::Test {
    GridRig rig;  // work area 2000 x 1600, zone 1000 x 800, both centred
    std::unique_ptr<Digester> d;
    void SetUp() override
    {
        ASSERT_TRUE(rig.build());
        d.reset(new Digester(rig.cluster.get(), rig.config.get()));
    }
    KL_DimResult box(float cx, float cy, float length, float width, float angle = 0.f)
    {
        KL_DimResult r;
        d->frame(r);
        r.m_center[0] = cx;
        r.m_center[1] = cy;
        r.m_length = length;
        r.m_width = width;
        r.m_height = 500.f;
        r.m_angle = angle;
        return r;
    }
};

}  // namespace

TEST_F(ItemTest, OutOfBoundsMargin)
{
    // x range of the corners: -1000 + 13 to 1000 - 13. The reference
    // camera's y runs against the measuring frame's: a corner at y = +788
    // lies below its y range (-800 + 13).
    struct Case {
        const char* name;
        float cx, cy, length, width;
        int word;
    } cases[] = {
        {"corner 12 mm inside", 500.f, 0.f, 976.f, 200.f, 0x12},
        {"corner 13 mm inside", 500.f, 0.f, 974.f, 200.f, 0},
        {"corner 14 mm inside", 500.f, 0.f, 972.f, 200.f, 0},
        {"left edge", -500.f, 0.f, 976.f, 200.f, 0x11},
        {"both x sides", 0.f, 0.f, 2100.f, 200.f, 0x13},
        {"far y side of the measuring frame", 0.f, 400.f, 200.f, 776.f, 0x14},
        {"near y side of the measuring frame", 0.f, -400.f, 200.f, 776.f, 0x18},
        {"a corner beyond x and y", 700.f, 500.f, 700.f, 700.f, 0x16},
    };
    for (const auto& c : cases) {
        KL_DimResult r = box(c.cx, c.cy, c.length, c.width);
        EXPECT_EQ(d->checkForOutOfBounds(&r), c.word != 0) << c.name;
        EXPECT_EQ(r.m_outOfBounds, c.word) << c.name;
    }
}

// A reference image only 150 pixels (1258 mm of floor) across, narrower
// than the work area: a box cut at the image's edge had been measured as
// the strip the image holds (cameras hung on one beam, 300 mm short).
struct NarrowImageTest : ItemTest {
    void SetUp() override
    {
        rig.refHeight = 150;
        ItemTest::SetUp();
    }
};

TEST_F(NarrowImageTest, TheWorkAreaEndsAtTheImagesEdge)
{
    KL_DimResult inside = box(0.f, 0.f, 800.f, 1200.f);
    EXPECT_FALSE(d->checkForOutOfBounds(&inside));
    KL_DimResult cut = box(0.f, 0.f, 800.f, 1300.f);
    EXPECT_TRUE(d->checkForOutOfBounds(&cut));
    EXPECT_EQ(cut.m_outOfBounds, 0x1c);
}

TEST_F(ItemTest, CentreInsideTheZone)
{
    struct Case {
        const char* name;
        float cx, cy, baseZ;
        int word;
    } cases[] = {
        {"middle", 0.f, 0.f, 0.f, 0},
        {"exactly on the x border", 500.f, 0.f, 0.f, 0},
        {"just beyond it", 500.5f, 0.f, 0.f, 0x2},
        {"beyond the other x border", -501.f, 0.f, 0.f, 0x1},
        {"beyond y (reference y runs the other way)", 0.f, -401.f, 0.f, 0x8},
        {"on the y border", 0.f, 400.f, 0.f, 0},
        {"raised base", 0.f, 0.f, 127.f, 0},
    };
    for (const auto& c : cases) {
        KL_DimResult r = box(c.cx, c.cy, 400.f, 300.f);
        r.m_center[2] = c.baseZ;
        EXPECT_EQ(d->checkCenterInsideZOI(&r), c.word == 0) << c.name;
        EXPECT_EQ(r.m_outOfBounds, c.word) << c.name;
    }
}

namespace {

// Item cells of a footprint, with the height of its top in each cell.
void top(Digester& d, float x0, float x1, float y0, float y1, int32_t height)
{
    for (int row = 0; row < d.gridRows; ++row) {
        for (int col = 0; col < d.gridCols; ++col) {
            const float x = (col - d.gridColOrigin) / d.pixelsPerMM, y = (row - d.gridRowOrigin) / d.pixelsPerMM;
            if (x >= x0 && x <= x1 && y >= y0 && y <= y1) {
                d.itemGrid[row * d.gridCols + col] = 1;
                d.maxHeightGrid[row * d.gridCols + col] = height;
            }
        }
    }
}

}  // namespace

TEST_F(ItemTest, Stackability)
{
    const size_t cells = d->gridCells();
    const int radius = static_cast<int>(std::floor(25.4f * d->pixelsPerMM + 0.5f));
    struct Case {
        const char* name;
        float flatToX;  // the flat top covers x from -500 to here; lower beyond
        float length;
        bool stackable;
        float minScore, maxScore;
    } cases[] = {
        {"flat top over the whole footprint", 500.f, 1000.f, true, 0.9f, 1.f},
        {"top beside the centre", -200.f, 1000.f, false, 0.f, 0.f},
        {"no length", 500.f, 0.f, false, 0.f, 0.f},
    };
    for (const auto& c : cases) {
        std::fill(d->itemGrid, d->itemGrid + cells, 0);
        std::fill(d->maxHeightGrid, d->maxHeightGrid + cells, -1000);
        top(*d, -500.f, 500.f, -400.f, 400.f, 300);
        top(*d, -500.f, c.flatToX, -400.f, 400.f, 500);
        KL_DimResult r = box(0.f, 0.f, c.length, 800.f);
        EXPECT_EQ(d->checkIfStackable(&r, radius, 0.9f), c.stackable) << c.name;
        EXPECT_GE(r.m_stackability, c.minScore) << c.name;
        EXPECT_LE(r.m_stackability, c.maxScore) << c.name;
    }
    // A top too small to trust: fewer than 100 boundary cells.
    std::fill(d->itemGrid, d->itemGrid + cells, 0);
    top(*d, -60.f, 60.f, -60.f, 60.f, 500);
    KL_DimResult small = box(0.f, 0.f, 120.f, 120.f);
    EXPECT_FALSE(d->checkIfStackable(&small, radius, 0.1f));
    EXPECT_EQ(small.m_stackability, 0.f);
}

TEST_F(ItemTest, BoundingBoxDrawing)
{
    const size_t cells = d->gridCells();
    std::vector<int32_t> image(cells, 0);
    KL_DimResult r = box(0.f, 0.f, 600.f, 400.f);
    d->drawBoundingBoxOnProjection(image.data(), &r);
    auto at = [&](float x, float y) { return image[d->cellOf(x, y)]; };
    EXPECT_EQ(at(300.f, 0.f), 255);
    EXPECT_EQ(at(-300.f, 100.f), 255);
    EXPECT_EQ(at(0.f, 200.f), 255);
    EXPECT_EQ(at(0.f, 0.f), 0);

    // Partly beyond the image: the samples inside are drawn, the rest skipped.
    std::fill(image.begin(), image.end(), 0);
    KL_DimResult beyond = box(2000.f, 0.f, 1000.f, 400.f);
    d->drawBoundingBoxOnProjection(image.data(), &beyond);
    EXPECT_EQ(at(1500.f, 0.f), 255);

    // A rectangle of no size draws nothing.
    std::fill(image.begin(), image.end(), 0);
    KL_DimResult none = box(0.f, 0.f, 0.f, 0.f);
    d->drawBoundingBoxOnProjection(image.data(), &none);
    EXPECT_EQ(std::count(image.begin(), image.end(), 255), 0);

    // The work area's border in dashes of 100.
    std::fill(image.begin(), image.end(), 0);
    d->drawWorkAreaOnProjection(image.data(), &r);
    EXPECT_GT(std::count(image.begin(), image.end(), 100), 100);
    EXPECT_EQ(at(0.f, 0.f), 0);
}

namespace {

struct Pcd {
    int width = -1, points = -1;
    std::vector<std::vector<double>> rows;
};

Pcd parse(const std::string& text)
{
    Pcd p;
    std::istringstream in(text);
    std::string line;
    bool data = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        if (data) {
            std::vector<double> v(3);
            l >> v[0] >> v[1] >> v[2];
            p.rows.push_back(v);
            continue;
        }
        std::string key;
        l >> key;
        if (key == "WIDTH")
            l >> p.width;
        else if (key == "POINTS")
            l >> p.points;
        else if (key == "DATA")
            data = true;
    }
    return p;
}

}  // namespace

TEST_F(ItemTest, ItemPointCloud)
{
    std::fill(d->itemGrid, d->itemGrid + d->gridCells(), 0);
    top(*d, -300.f, 300.f, -300.f, 300.f, 500);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(d->place(0, -250.f + 5.f * i, 10.f, 480.f));
    ASSERT_TRUE(d->place(0, 0.f, 0.f, 480.f, KL_PT_OBJECT | KL_PT_GHOST));  // ghosts are left out
    ASSERT_TRUE(d->place(0, 600.f, 0.f, 480.f));                            // outside the item
    ASSERT_TRUE(d->place(0, 0.f, 0.f, 2100.f));                             // above the window

    struct Case {
        const char* name;
        float length, width, height;
        int lines;
    } cases[] = {
        // (1.2 + 1.0) x 2 x 1.0 + 1.2 x 1.0 = 5.6 m2: every point.
        {"1.2 x 1.0 x 1.0 m", 1200.f, 1000.f, 1000.f, 100},
        // (2.4 + 2.4) x 2 x 2.0 + 2.4 x 2.4 = 24.96 m2: every 4th point.
        {"2.4 x 2.4 x 2.0 m", 2400.f, 2400.f, 2000.f, 25},
    };
    for (const auto& c : cases) {
        KL_DimResult r = box(10.f, -20.f, c.length, c.width);
        r.m_height = c.height;
        r.m_center[2] = 127.f;
        d->prepareItemPointCloud(&r, 50.f);
        const Pcd p = parse(d->pointCloudText.str());
        EXPECT_EQ(p.width, c.lines) << c.name;
        EXPECT_EQ(p.points, c.lines) << c.name;
        ASSERT_EQ(static_cast<int>(p.rows.size()), c.lines) << c.name;
        EXPECT_NEAR(p.rows[0][0], -250.0 - 10.0, 1e-3);
        EXPECT_NEAR(p.rows[0][1], 10.0 + 20.0, 1e-3);
        EXPECT_NEAR(p.rows[0][2], 50.0 - 127.0 + 480.0, 1e-3);
    }
    EXPECT_EQ(d->pointCloudText.str().rfind("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n", 0), 0u);

    // Nothing qualifies: a document with no points.
    std::fill(d->itemGrid, d->itemGrid + d->gridCells(), 0);
    KL_DimResult r = box(0.f, 0.f, 500.f, 500.f);
    d->prepareItemPointCloud(&r, 0.f);
    const Pcd empty = parse(d->pointCloudText.str());
    EXPECT_EQ(empty.points, 0);
    EXPECT_TRUE(empty.rows.empty());
}
