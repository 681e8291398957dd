#include "sensors/kl_calib_reference.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

KL_RefCamInput camAt(float x, float y, float z, float yaw = 0.f)
{
    KL_RefCamInput c;
    c.m_location[0] = x;
    c.m_location[1] = y;
    c.m_location[2] = z;
    const float cs = std::cos(yaw), sn = std::sin(yaw);
    const float o[9] = {cs, sn, 0.f, sn, -cs, 0.f, 0.f, 0.f, -1.f};
    std::copy(o, o + 9, c.m_orientation);
    c.m_width = 512;
    c.m_height = 424;
    c.m_focal = 367.f;
    return c;
}

// A camera at (x, y, z) looking down and tilted by t radians towards +y.
KL_RefCamInput camTilted(float x, float y, float z, float t)
{
    KL_RefCamInput c = camAt(x, y, z);
    const float o[9] = {1.f, 0.f, 0.f, 0.f, -std::cos(t), std::sin(t), 0.f, -std::sin(t), -std::cos(t)};
    std::copy(o, o + 9, c.m_orientation);
    return c;
}

}  // namespace

TEST(ReferenceCameraGeometry, FixedHeightAndFocal)
{
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera({camAt(100, 200, 3000), camAt(1500, 200, 3200)}, -1.f, 3353.f, 400.f, g));
    EXPECT_FLOAT_EQ(g.m_focal, 400.f);
    EXPECT_FLOAT_EQ(g.m_location[2], 3353.f);
    EXPECT_NEAR(g.m_pixelSize, 8.3825f, 1e-4);
}

TEST(ReferenceCameraGeometry, OneCameraFootprintAndPosition)
{
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera({camAt(250, -120, 3000, 0.3f)}, 10.f, 0.f, 0.f, g));
    // 512 * 3000 / (10 * 367) + 100 and 424 * 3000 / (10 * 367) + 100.
    EXPECT_EQ(g.m_width, 518);
    EXPECT_EQ(g.m_height, 446);
    EXPECT_FLOAT_EQ(g.m_focal, 300.f);
    EXPECT_NEAR(g.m_heading, 0.3f, 1e-6);
    // Centred straight above the camera, looking down with the camera's heading.
    EXPECT_NEAR(g.m_location[0], 250.f, 1e-3);
    EXPECT_NEAR(g.m_location[1], -120.f, 1e-3);
    EXPECT_FLOAT_EQ(g.m_location[2], 3000.f);
    EXPECT_NEAR(g.m_orientation[0], std::cos(0.3f), 1e-6);
    EXPECT_NEAR(g.m_orientation[4], -std::cos(0.3f), 1e-6);
    EXPECT_FLOAT_EQ(g.m_orientation[8], -1.f);
}

TEST(ReferenceCameraGeometry, TwoCamerasAtDifferentHeights)
{
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera({camAt(0, 0, 3000), camAt(1000, 0, 3200)}, 10.f, 3353.f, 400.f, g));
    EXPECT_FLOAT_EQ(g.m_location[2], 3100.f);
    EXPECT_FLOAT_EQ(g.m_focal, 310.f);
}

TEST(ReferenceCameraGeometry, TwoCamerasTwoMetresApart)
{
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera({camAt(0, 0, 3000), camAt(2000, 0, 3000)}, 8.f, 0.f, 0.f, g));
    EXPECT_EQ(g.m_width, 350);
    EXPECT_EQ(g.m_height, 350);
    EXPECT_NEAR(g.m_location[0], 1000.f, 1e-3);
    EXPECT_NEAR(g.m_location[1], 0.f, 1e-3);
}

TEST(ReferenceCameraGeometry, FourCamerasInARectangle)
{
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera(
        {camAt(0, 0, 3000), camAt(2000, 0, 3000), camAt(0, 1000, 3000), camAt(2000, 1000, 3000)}, 10.f, 0.f, 0.f, g));
    const float theta = std::atan2(1000.f, 2000.f);
    EXPECT_NEAR(g.m_heading, theta, 1e-6);
    // Along the diagonal from camera 0 to camera 3; across it from the spread of all four.
    const float diag = std::sqrt(2000.f * 2000.f + 1000.f * 1000.f);
    EXPECT_EQ(g.m_width, static_cast<int>(diag / 10.f + 100.f));
    const float across = 2.f * 2000.f * std::sin(theta);  // v of (2000, 0) and (0, 1000)
    EXPECT_NEAR(g.m_height, static_cast<int>(across / 10.f + 100.f), 1);
    EXPECT_GT(g.m_width, g.m_height);
    EXPECT_NEAR(g.m_location[0], 1000.f, 0.01f);
    EXPECT_NEAR(g.m_location[1], 500.f, 0.01f);
    EXPECT_NEAR(g.m_orientation[0], std::cos(theta), 1e-6);
    EXPECT_NEAR(g.m_orientation[1], std::sin(theta), 1e-6);
    EXPECT_NEAR(g.m_orientation[3], std::sin(theta), 1e-6);
    EXPECT_NEAR(g.m_orientation[4], -std::cos(theta), 1e-6);
}

TEST(ReferenceCameraGeometry, HeadingTurnedIntoTheRightHalfPlane)
{
    // Farthest pair (0, 1): from b=(0,0) to a=(2000,-100)... and reversed order.
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera(
        {camAt(0, 0, 3000), camAt(2000, 100, 3000), camAt(500, 300, 3000), camAt(1500, 300, 3000)}, 10.f, 0.f, 0.f, g));
    EXPECT_NEAR(g.m_heading, std::atan2(100.f, 2000.f), 1e-6);
    EXPECT_GT(std::cos(g.m_heading), 0.f);
}

// Four cameras on one beam along x, looking 20 degrees out to either side
// of it in turn: the image had been 100 pixels across, a strip under the
// beam; it reaches where their axes meet the floor, 1092 mm either side.
TEST(ReferenceCameraGeometry, CamerasOnOneBeamLookingOutToBothSides)
{
    const float t = 20.f * 3.14159265f / 180.f;
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera({camTilted(-1500, 0, 3000, t), camTilted(-500, 0, 3000, -t),
                                           camTilted(500, 0, 3000, t), camTilted(1500, 0, 3000, -t)},
                                          10.f, 0.f, 0.f, g));
    EXPECT_NEAR(g.m_heading, 0.f, 1e-6);
    EXPECT_EQ(g.m_width, 400);
    EXPECT_EQ(g.m_height, static_cast<int>(2.f * 3000.f * std::tan(t) / 10.f + 100.f));
    EXPECT_NEAR(g.m_location[0], 0.f, 1e-3);
    EXPECT_NEAR(g.m_location[1], 0.f, 1e-2);
}

// Three cameras in one row across the lane, looking straight down: the image
// is a strip 1 m wide. It grows over the work area, no farther than the
// cameras see the floor (2093 mm either side of the row; 1830 mm where
// their range ends at 3.2 m), and not at all over floor none of them sees;
// never beyond 1024 pixels a side.
TEST(ReferenceCameraGeometry, ImageWidenedOverTheWorkAreaAsFarAsTheCamerasSee)
{
    const std::vector<KL_RefCamInput> row = {camAt(0, -1000, 3000), camAt(0, 0, 3000), camAt(0, 1000, 3000)};
    KL_RefCamGeometry g;
    ASSERT_TRUE(KL_ComputeReferenceCamera(row, 10.f, 0.f, 0.f, g));
    ASSERT_EQ(g.m_width, 100);
    ASSERT_EQ(g.m_height, 300);
    const struct {
        const char* what;
        float area[4];
        float range;
        int cols, rows;
    } cases[] = {
        {"the preset work area", {0, 0, 2745, 2745}, 4500, 98, 0},
        {"a work area wider than the cameras see", {0, 0, 20000, 20000}, 4500, 170, 134},
        {"cameras whose range ends above the floor", {0, 0, 20000, 20000}, 3200, 144, 121},
        {"a work area the image already covers", {0, 0, 500, 1500}, 4500, 0, 0},
        {"a work area beyond every camera", {10000, 0, 2000, 2000}, 4500, 0, 0},
    };
    for (const auto& c : cases) {
        const KL_RefImageGrowth grow = KL_ReachWorkArea(row, g, g.m_width / 2.f, g.m_height / 2.f, c.area, c.range);
        EXPECT_EQ(grow.m_cols, c.cols) << c.what;
        EXPECT_EQ(grow.m_rows, c.rows) << c.what;
    }
    // Cameras looking out nearly level, a range and a work area far too long.
    const std::vector<KL_RefCamInput> far = {camTilted(0, -1000, 3000, 1.4f), camTilted(0, 1000, 3000, 1.4f)};
    const float huge[4] = {0, 0, 100000, 100000};
    const KL_RefImageGrowth grow = KL_ReachWorkArea(far, g, g.m_width / 2.f, g.m_height / 2.f, huge, 20000);
    EXPECT_EQ(g.m_width + 2 * grow.m_cols, 1024);
    EXPECT_EQ(g.m_height + 2 * grow.m_rows, 1024);
}

TEST(ReferenceCameraGeometry, NoCamera)
{
    KL_RefCamGeometry g;
    EXPECT_FALSE(KL_ComputeReferenceCamera({}, -1.f, 3353.f, 400.f, g));
}
