// Point classification of the digest and the two pixel tests, on hand-made frames.
#include "dimensioning/kl_point_cloud_dim.h"

#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "tests/dimensioning/dim_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

TEST(Digest, DepthLimitsAndTheRemovedBit)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    struct Case {
        const char* name;
        int32_t z, flags;
        bool kept;
    } cases[] = {
        {"DepthMin - 1", 699, 0, false},       {"DepthMin", 700, 0, true},
        {"DepthMax", 4500, 0, true},           {"DepthMax + 1", 4501, 0, false},
        {"raw bit 0x400", 2000, 0x400, false}, {"no return", 0, 0, false},
        {"negative depth", -5, 0, false},
    };
    for (const auto& c : cases) {
        std::memset(rig.planes(0), 0, sizeof(int32_t) * 5 * HandRig::W * HandRig::H);
        rig.set(0, 15, 20, c.z, c.flags);
        Digester d(rig.cluster.get(), rig.config.get());
        EXPECT_EQ(d.digest(0), c.kept ? 1 : 0) << c.name;
        EXPECT_EQ(d.totalPoints, c.kept ? 1 : 0) << c.name;
    }
}

TEST(Digest, FloorAndObjectBoundary)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    rig.fill(0, 2000);  // a flat top exactly 1000 mm above the floor
    Digester d(rig.cluster.get(), rig.config.get());
    ASSERT_GT(d.digest(0, 1000.f), 0);
    const int32_t atLevel = d.flagsOfDepth(0, 2000.f);
    EXPECT_TRUE(atLevel & KL_PT_OBJECT);
    EXPECT_FALSE(atLevel & KL_PT_FLOOR);
    d.digest(0, 1000.5f);
    for (int i = 0; i < d.keptCount[0]; ++i) {
        const int32_t f = d.pointFlags[0][i];
        EXPECT_TRUE(f & KL_PT_FLOOR);
        // Floor points get no further test, even at the image border.
        EXPECT_EQ(f & (KL_PT_OBJECT | KL_PT_ISOLATED | KL_PT_FLYING | KL_PT_GHOST | KL_PT_OUTSIDE), 0);
    }
    EXPECT_NEAR(d.localZ[0][0], 1000.f, 1e-3);
}

TEST(Digest, RawFloorBitEndsTheTests)
{
    // A pixel the camera family already marked as floor (bit 0x100) stays
    // untested even above the floor level, and is no object point.
    HandRig rig({0.0, 400.0});
    ASSERT_TRUE(rig.build());
    rig.fill(1, 3000);
    std::memset(rig.planes(0), 0, sizeof(int32_t) * 5 * HandRig::W * HandRig::H);
    rig.set(0, 15, 20, 2000, KL_PT_FLOOR);  // alone: isolated and flying if tested, a ghost for camera 1
    rig.set(0, 15, 22, 2000);
    Digester d(rig.cluster.get(), rig.config.get());
    ASSERT_EQ(d.digest(0), 2);
    EXPECT_EQ(d.pointFlags[0][0], KL_PT_FLOOR | KL_PT_OBJECT);
    EXPECT_TRUE(d.pointFlags[0][1] & (KL_PT_ISOLATED | KL_PT_GHOST));
    ASSERT_EQ(d.objectCount[0], 1);
    EXPECT_EQ(d.objectIndex[0][0], 1);
}

TEST(Digest, PointsLandInTheirGridCells)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    rig.fill(0, 3000);
    Digester d(rig.cluster.get(), rig.config.get());
    ASSERT_EQ(d.digest(0), HandRig::W * HandRig::H);
    // Cell = floor(origin + 0.5 + coordinate x cells per mm); y runs with the world's y.
    for (int i = 0; i < d.keptCount[0]; ++i) {
        const int col = static_cast<int>(std::floor(d.gridColOrigin + 0.5 + d.localX[0][i] * d.pixelsPerMM));
        const int row = static_cast<int>(std::floor(d.gridRowOrigin + 0.5 + d.localY[0][i] * d.pixelsPerMM));
        EXPECT_EQ(d.cellIndex[0][i], row * d.gridCols + col);
        EXPECT_NEAR(d.localX[0][i], d.worldX[0][i], 1e-3);
        EXPECT_NEAR(d.localY[0][i], d.worldY[0][i], 1e-3);
    }
}

TEST(Digest, ObjectOutsideTheWorkArea)
{
    HandRig rig;
    rig.refWidth = 128;  // about 17 mm per grid cell
    rig.refHeight = 96;
    rig.refFocal = 200.f;
    rig.workArea[2] = 600;
    rig.workArea[3] = 600;
    ASSERT_TRUE(rig.build());
    rig.fill(0, 2000);
    Digester d(rig.cluster.get(), rig.config.get());
    d.digest(0);
    int inside = 0, outside = 0;
    for (int i = 0; i < d.keptCount[0]; ++i) {
        const bool out = d.pointFlags[0][i] & KL_PT_OUTSIDE;
        (out ? outside : inside) += 1;
        // Only points well outside the 600 mm square are flagged.
        if (std::fabs(d.worldX[0][i]) < 250 && std::fabs(d.worldY[0][i]) < 250) {
            EXPECT_FALSE(out);
        }
        if (std::fabs(d.worldX[0][i]) > 350 || std::fabs(d.worldY[0][i]) > 350) {
            EXPECT_TRUE(out);
        }
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
}

TEST(Digest, WorkAreaIsDrawnInFromTheGridBorder)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());  // a 20 m work area: beyond the 64 x 48 grid on every side
    Digester wide(rig.cluster.get(), rig.config.get());
    EXPECT_EQ(wide.workAreaColMin, 10);
    EXPECT_EQ(wide.workAreaRowMin, 10);
    EXPECT_EQ(wide.workAreaColMax, 64 - 11);
    EXPECT_EQ(wide.workAreaRowMax, 48 - 11);

    rig.config->m_config.put("Configuration.UnprotectedParameters.WorkAreaMM.W", "1000");
    rig.config->m_config.put("Configuration.UnprotectedParameters.WorkAreaMM.H", "1000");
    Digester small(rig.cluster.get(), rig.config.get());
    // 20 px / 3353 mm: the 1000 mm square spans 5 cells around the middle.
    EXPECT_EQ(small.workAreaColMin, static_cast<int>(-500 * small.pixelsPerMM + 32));
    EXPECT_EQ(small.workAreaColMax, small.workAreaColMin + static_cast<int>(1000 * small.pixelsPerMM));
    EXPECT_EQ(small.workAreaRowMin, static_cast<int>(-500 * small.pixelsPerMM + 24));
}

TEST(Digest, GhostsBetweenCameras)
{
    // Camera 0 above the origin sees a point 1000 mm up (depth 2000 at its
    // centre pixel); camera 1, 400 mm along x, would see that point at row
    // 15, column 14 (u = -400 x 30 / 2000 + 20), at a depth of 2000.
    struct Case {
        const char* name;
        double secondX;  // where camera 1 hangs
        double secondZ;
        int32_t seen;  // camera 1's depth at the point's pixel (0: as rendered, floor)
        int32_t seenFlags;
        bool ghost, object;
    } cases[] = {
        {"the other camera sees the floor behind", 400, 3000, 0, 0, true, true},
        {"it sees the same point", 400, 3000, 2000, 0, false, false},
        {"it sees a little farther (within 3 %)", 400, 3000, 2040, 0, false, true},
        {"it sees farther by 3 % and a bit", 400, 3000, 2062, 0, true, true},
        {"it sees nearer (occluded)", 400, 3000, 1500, 0, false, true},
        {"its pixel carries the floor bit", 400, 3000, 2000, 0x100, true, true},
        {"it sees farther than 16 bits of depth hold", 400, 3000, 65536 + 2000, 0, true, true},
        {"its depth there is negative", 400, 3000, -5, 0, false, true},
        {"the point is outside its image", 5000, 3000, 0, 0, false, true},
        {"the point is nearer to it than DepthMin", 0, 1500, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        HandRig rig({0.0, c.secondX});
        rig.rig.cameras[1].t[2] = c.secondZ;
        ASSERT_TRUE(rig.build());
        rig.fill(1, static_cast<int32_t>(c.secondZ));  // camera 1 looks at the floor
        std::memset(rig.planes(0), 0, sizeof(int32_t) * 5 * HandRig::W * HandRig::H);
        rig.set(0, 15, 20, 2000);
        if (c.seen != 0)
            rig.set(1, 15, 14, c.seen, c.seenFlags);
        Digester d(rig.cluster.get(), rig.config.get());
        ASSERT_EQ(d.digest(0), 1) << c.name;
        const int32_t f = d.pointFlags[0][0];
        EXPECT_EQ((f & KL_PT_GHOST) != 0, c.ghost) << c.name;
        EXPECT_EQ((f & KL_PT_OBJECT) != 0, c.object) << c.name;
    }
}

// The last pixel of a top 1 m above the floor, a drop beyond it: off the
// top's line by as much as the range noise of a dark top, it is flagged
// flying and bent (its side still counts it for where the top ends); off
// by more, as a pixel mixing the top with the floor, flying alone.
TEST(Digest, TopsLastPixelBentByTheNoise)
{
    struct Case {
        int32_t off;  // mm deeper than the top
        bool flying, bent;
    } cases[] = {{5, false, false}, {20, true, true}, {80, true, false}};
    for (const Case& c : cases) {
        HandRig rig;
        ASSERT_TRUE(rig.build());
        rig.fill(0, 3000);
        for (int r = 0; r < HandRig::H; ++r)
            for (int col = 0; col < 20; ++col)
                rig.set(0, r, col, 2000);
        rig.set(0, 15, 19, 2000 + c.off);
        Digester d(rig.cluster.get(), rig.config.get());
        ASSERT_GT(d.digest(0, 500.f), 0);
        const int32_t f = d.flagsOfDepth(0, 2000.f + c.off);
        ASSERT_NE(f, -1) << c.off;
        EXPECT_EQ((f & KL_PT_FLYING) != 0, c.flying) << c.off;
        EXPECT_EQ((f & KL_PT_BENT) != 0, c.bent) << c.off;
    }
}

TEST(Digest, OneCameraHasNoGhosts)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    rig.fill(0, 2000);
    Digester d(rig.cluster.get(), rig.config.get());
    d.digest(0);
    for (int i = 0; i < d.keptCount[0]; ++i)
        EXPECT_FALSE(d.pointFlags[0][i] & KL_PT_GHOST);
}

TEST(Digest, DigestThreadsSumTheirPoints)
{
    HandRig rig({-300.0, 0.0, 300.0});
    ASSERT_TRUE(rig.build());
    for (int c = 0; c < 3; ++c)
        rig.fill(c, 3000);
    Digester d(rig.cluster.get(), rig.config.get());
    const float R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const float T[3] = {0, 0, 0};
    d.totalPoints = 99;
    EXPECT_EQ(d.digestAllSensors(T, R, 100.f, 0, 0), 3 * HandRig::W * HandRig::H);
    EXPECT_EQ(d.totalPoints, 3 * HandRig::W * HandRig::H);
    // A frame the rings do not hold gives no point.
    EXPECT_EQ(d.digestAllSensors(T, R, 100.f, 0, 5), 0);
}

namespace {

// A plane of depths for the pixel tests (no camera behind it).
struct DepthPlane {
    int W, H;
    std::vector<int32_t> x, y, z;
    DepthPlane(int w, int h, int32_t depth) : W(w), H(h), x(w * h), y(w * h), z(w * h, depth)
    {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                x[r * w + c] = (c - w / 2) * depth / 300;
                y[r * w + c] = (r - h / 2) * depth / 300;
            }
    }
    int32_t& at(int r, int c) { return z[r * W + c]; }
};

}  // namespace

TEST(PixelTests, IsolatedPoint)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    Digester d(rig.cluster.get(), rig.config.get());
    DepthPlane p(30, 20, 4500);
    struct Case {
        const char* name;
        int row, col, n;
        double threshold;
        int averaged;
        bool expected;
    } cases[] = {
        {"flat interior", 10, 15, 2, 25.4, 1, false},
        {"row n - 1", 1, 15, 2, 25.4, 1, true},
        {"column W - n", 10, 28, 2, 25.4, 1, true},
        {"last inner row", 17, 15, 2, 25.4, 1, false},
        // At 4500 mm the automatic distance is 1 pixel: the step two columns away is not seen.
        {"automatic distance at 4500 mm", 10, 5, 0, 25.4, 1, false},
        {"fixed distance 2 sees the step", 10, 5, 2, 25.4, 1, true},
        {"neighbour without return", 10, 20, 2, 25.4, 1, true},
        {"one differing neighbour, all-four test", 10, 5, 2, 25.4, 0, false},
    };
    p.at(10, 7) = 4000;  // two columns right of (10, 5)
    p.at(10, 22) = 0;    // two columns right of (10, 20)
    for (const auto& c : cases)
        EXPECT_EQ(d.isIsolatedPoint(p.z.data(), p.W, p.H, c.row, c.col, c.n, c.threshold, c.averaged), c.expected)
            << c.name;
    // A lone point: every neighbour differs.
    DepthPlane lone(30, 20, 3000);
    lone.at(10, 15) = 2000;
    EXPECT_TRUE(d.isIsolatedPoint(lone.z.data(), 30, 20, 10, 15, 2, 25.4, 0));
    // No depth, or a negative one: invalid, so isolated, before any division.
    lone.at(5, 5) = 0;
    lone.at(6, 6) = -3;
    EXPECT_TRUE(d.isIsolatedPoint(lone.z.data(), 30, 20, 5, 5, 0, 25.4, 1));
    EXPECT_TRUE(d.isIsolatedPoint(lone.z.data(), 30, 20, 6, 6, 0, 25.4, 0));
}

TEST(PixelTests, SuspectedFlyingPixel)
{
    HandRig rig;
    ASSERT_TRUE(rig.build());
    Digester d(rig.cluster.get(), rig.config.get());
    DepthPlane facing(30, 20, 2000);
    EXPECT_FALSE(d.isSuspectedFlyingPixel(facing.z.data(), facing.x.data(), facing.y.data(), 30, 20, 10, 15, 0));
    // The border within the neighbour distance (2 at 2000 mm).
    EXPECT_TRUE(d.isSuspectedFlyingPixel(facing.z.data(), facing.x.data(), facing.y.data(), 30, 20, 1, 15, 0));
    EXPECT_TRUE(d.isSuspectedFlyingPixel(facing.z.data(), facing.x.data(), facing.y.data(), 30, 20, 10, 28, 0));
    EXPECT_FALSE(d.isSuspectedFlyingPixel(facing.z.data(), facing.x.data(), facing.y.data(), 30, 20, 10, 27, 0));

    // A surface seen almost edge-on: depth grows by 300 mm per column.
    DepthPlane grazing(30, 20, 2000);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 30; ++c)
            grazing.at(r, c) = 2000 + 300 * (c - 15);
    EXPECT_TRUE(d.isSuspectedFlyingPixel(grazing.z.data(), grazing.x.data(), grazing.y.data(), 30, 20, 10, 15, 2));

    // A direction without any return within the distance.
    DepthPlane hole(30, 20, 2000);
    hole.at(10, 16) = hole.at(10, 17) = 0;
    EXPECT_TRUE(d.isSuspectedFlyingPixel(hole.z.data(), hole.x.data(), hole.y.data(), 30, 20, 10, 15, 2));
    // Only the nearer one missing: the farther one stands in.
    hole.at(10, 17) = 2000;
    EXPECT_FALSE(d.isSuspectedFlyingPixel(hole.z.data(), hole.x.data(), hole.y.data(), 30, 20, 10, 15, 2));

    // No depth, or beyond 8 m (automatic distance 0): suspect, with no division by zero.
    hole.at(5, 5) = 0;
    hole.at(6, 6) = 9000;
    EXPECT_TRUE(d.isSuspectedFlyingPixel(hole.z.data(), hole.x.data(), hole.y.data(), 30, 20, 5, 5, 0));
    EXPECT_TRUE(d.isSuspectedFlyingPixel(hole.z.data(), hole.x.data(), hole.y.data(), 30, 20, 6, 6, 0));
}
