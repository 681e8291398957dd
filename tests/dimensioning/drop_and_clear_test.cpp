// The drop-and-clear dimensioner on simulated scenes: codes, tare, flags,
// frame merging and accuracy.
#include "dimensioning/kl_drop_and_clear_dim.h"

#include "dimensioning/kl_dim_codes.h"
#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

struct Box {
    double x, y, yawDeg, length, width, height, base;
};

// A rig of `cameras` SICK cameras (half the appliance's resolution unless
// full is set) looking at the boxes on the floor, with the family's noise.
struct Scene {
    KL_DimRig rig;
    Scene(int cameras, const std::vector<Box>& boxes, bool full = false)
    {
        KL_AddCameras(rig.rig, cameras);
        if (!full)
            for (KL_SimCamera& cam : rig.rig.cameras)
                cam.setImage(cam.width / 2, cam.height / 2, cam.fx / 2);
        for (const Box& b : boxes)
            add(b, 0.6);
    }
    void add(const Box& b, double reflectivity)
    {
        KL_SimObject box = KL_SimMakeBox(b.length, b.width, b.height, {reflectivity, false});
        box.position = KL_SimVec(b.x, b.y, b.base);
        box.yaw = b.yawDeg * M_PI / 180.0;
        rig.rig.scene.add(box);
    }
    bool ready() { return rig.build() && rig.render(); }
    int dimension(KL_DimResult& result, bool exportCloud = false)
    {
        KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), exportCloud, false);
        return dim.dimension(&result);
    }
};

float larger(const KL_DimResult& r)
{
    return std::max(r.m_length, r.m_width);
}
float smaller(const KL_DimResult& r)
{
    return std::min(r.m_length, r.m_width);
}

}  // namespace

TEST(DropAndClear, CodesOnSimulatedScenes)
{
    // Work area 3400 x 2800 and zone of interest 1800 x 1400, both centred.
    struct Case {
        const char* name;
        std::vector<Box> boxes;
        int code;
        const char* message;
    } cases[] = {
        {"floor only", {}, -4, "No item in sight"},
        {"across the whole work area", {{0, 0, 0, 4200, 600, 500, 0}}, -1, "Item is too large"},
        {"over the edge of the work area", {{1550, 0, 0, 600, 500, 400, 0}}, -3, "Center the freight"},
        // Inside the cameras' span (x up to 1100), its centre beyond the zone's 900.
        {"centre outside the zone of interest", {{960, 0, 0, 200, 500, 400, 0}}, -2, "Center the freight"},
        // Its far side beyond the cameras: out of bounds on that side.
        {"beyond the cameras", {{1150, 0, 0, 500, 400, 400, 0}}, -3, "Center the freight"},
        {"well placed", {{100, -50, 10, 900, 700, 600, 0}}, 0, ""},
    };
    for (const auto& c : cases) {
        Scene s(4, c.boxes);
        ASSERT_TRUE(s.ready()) << c.name;
        KL_DimResult r;
        EXPECT_EQ(s.dimension(r), c.code) << c.name;
        EXPECT_EQ(r.m_unknownDimensionsReason, c.message) << c.name;
        EXPECT_EQ(r.m_message, c.message) << c.name;
        EXPECT_EQ(r.m_unknownDimensions, c.code != 0) << c.name;
        EXPECT_EQ(r.m_modeOfOperation, "Drop and Clear") << c.name;
    }
}

TEST(DropAndClear, Obstruction)
{
    Scene s(2, {{0, 0, 0, 900, 700, 600, 0}});
    ASSERT_TRUE(s.ready());
    s.rig.cluster->obstructionBits = 2;
    KL_DimResult r;
    r.m_length = 5.f;
    s.rig.cluster->obstructionDetection = false;
    EXPECT_EQ(s.dimension(r), 0);
    s.rig.cluster->obstructionDetection = true;
    EXPECT_EQ(s.dimension(r), -10);
    EXPECT_TRUE(r.m_unknownDimensions);
    EXPECT_EQ(r.m_unknownDimensionsReason, "Sensor obstruction detected");
    EXPECT_EQ(r.m_modeOfOperation, "Drop and Clear");
    EXPECT_EQ(r.m_length, 0.f);
}

TEST(DropAndClear, TareModePalletRemovesThePalletHeight)
{
    Scene s(4, {{0, 0, 0, 1100, 800, 1000, 0}});
    ASSERT_TRUE(s.ready());
    KL_DimResult none;
    ASSERT_EQ(s.dimension(none), 0);
    EXPECT_NEAR(none.m_height, 1000.f, 3.f);
    EXPECT_EQ(none.m_center[2], 0.f);

    s.rig.config->m_config.put("Configuration.ProtectedParameters.TareParameters.TareMode", "Pallet");
    s.rig.config->m_config.put("Configuration.ProtectedParameters.TareParameters.PalletHeight", "127");
    KL_DimResult pallet;
    ASSERT_EQ(s.dimension(pallet), 0);
    EXPECT_NEAR(pallet.m_height, 873.f, 3.f);
    EXPECT_EQ(pallet.m_center[2], 127.f);
}

TEST(DropAndClear, NearlySquareFootprintsKeepTheirSides)
{
    // Drawing near-square sides together moved each by 40 % of their
    // difference: 13.6 mm, beyond a division, for a 1200 x 1166 box.
    const struct {
        double length, width;
    } boxes[] = {{1000, 980}, {1200, 1166}, {1000, 960}};
    for (const auto& b : boxes) {
        Scene s(4, {{0, 0, 0, b.length, b.width, 700, 0}}, true);
        ASSERT_TRUE(s.ready());
        KL_DimResult r;
        ASSERT_EQ(s.dimension(r), 0);
        EXPECT_NEAR(larger(r), b.length, 6.35f) << b.width;
        EXPECT_NEAR(smaller(r), b.width, 6.35f) << b.width;
    }
}

TEST(DropAndClear, SickRingOfSixteenFramesIsMerged)
{
    Scene s(4, {{50, 30, 20, 1200, 900, 800, 0}});
    s.rig.frames = 16;
    ASSERT_TRUE(s.ready());
    // Half the frames saw nothing: they fail, the merge keeps the others.
    for (const auto& view : s.rig.cluster->views)
        for (int f = 8; f < 16; ++f)
            std::memset(view->frameBuffer->frames[f], 0, sizeof(int32_t) * 5 * view->width * view->height);
    KL_DropAndClearDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    ASSERT_EQ(dim.frameResults.size(), 16u);
    KL_DimResult r;
    EXPECT_EQ(dim.dimension(&r), 0);
    for (int f = 0; f < 16; ++f) {
        EXPECT_EQ(dim.frameResults[f]->m_sensorIndex, f);
        EXPECT_EQ(dim.frameResults[f]->m_unknownDimensions, f >= 8) << f;
    }
    EXPECT_NEAR(larger(r), 1200.f, 19.05f);
    EXPECT_NEAR(smaller(r), 900.f, 19.05f);
    EXPECT_NEAR(r.m_height, 800.f, 19.05f);
    EXPECT_EQ(r.m_flags.get<std::string>("Leniency", ""), "false");
    EXPECT_FALSE(r.m_flags.get<std::string>("DataSparsity", "").empty());
    EXPECT_FALSE(r.m_flags.get<std::string>("Stackable", "").empty());

    // Every frame empty: the last frame's code and message.
    for (const auto& view : s.rig.cluster->views)
        for (int f = 0; f < 8; ++f)
            std::memset(view->frameBuffer->frames[f], 0, sizeof(int32_t) * 5 * view->width * view->height);
    EXPECT_EQ(dim.dimension(&r), -4);
    EXPECT_EQ(r.m_unknownDimensionsReason, "No item in sight");
}

TEST(DropAndClear, FramesThatCannotBeMergedAreAFailure)
{
    // A mat 1 mm thick, seen straight from above without noise (by a camera
    // beyond each of its sides), stands 1 mm above a floor level lowered to
    // a third of a millimetre: both frames measure it, but a merged height of
    // 1 mm or less is no measure, and the newest frame's success must not
    // turn that into a code 0.
    Scene s(0, {});
    for (const auto& at :
         {std::make_pair(-1000, 0), std::make_pair(1000, 0), std::make_pair(0, -1000), std::make_pair(0, 1000)})
        s.rig.rig.cameras.push_back(KL_SimCamera::lookingDown(KL_SimFamily::Sick, at.first, at.second, 3300));
    s.add({0, 0, 0, 800, 600, 1, 0}, 0.6);
    KL_SetRangeNoise(s.rig.rig, 0);
    s.rig.protectedXml = "<FloorTolerance>0.0001</FloorTolerance>";
    s.rig.frames = 2;
    ASSERT_TRUE(s.ready());
    KL_DropAndClearDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    KL_DimResult r;
    EXPECT_EQ(dim.dimension(&r), -4);
    for (const auto& frame : dim.frameResults) {
        EXPECT_FALSE(frame->m_unknownDimensions);
        EXPECT_NEAR(frame->m_height, 1.f, 1e-3f);
    }
    EXPECT_TRUE(r.m_unknownDimensions);
    EXPECT_EQ(r.m_unknownDimensionsReason, "No item in sight");
    EXPECT_EQ(r.m_message, "No item in sight");
}

TEST(DropAndClear, SparseOutlineIsRefused)
{
    // A box so dark that most of its pixels return too little light: its
    // outline is sparse (measured leniently, up to two divisions off, before);
    // too few points show its sides to measure them within one division.
    Scene s(4, {});
    s.add({0, 0, 11, 1000, 800, 700, 0}, 0.045);
    ASSERT_TRUE(s.ready());
    KL_DropAndClearDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    KL_DimResult r;
    EXPECT_EQ(dim.dimension(&r), KL_DIM_SIDE_NOT_SEEN);
    EXPECT_TRUE(r.m_unknownDimensions);
    EXPECT_EQ(r.m_message, "Item not fully in sight");
    EXPECT_EQ(dim.frameResults[0]->m_flags.get<std::string>("Leniency", ""), "true");
}

TEST(DropAndClear, ProjectionImageAndPointCloud)
{
    Scene s(4, {{0, 0, 15, 900, 700, 600, 0}});
    ASSERT_TRUE(s.ready());
    KL_DropAndClearDim dim(s.rig.cluster.get(), s.rig.settings(), true, false);
    KL_DimResult r;
    ASSERT_EQ(dim.dimension(&r), 0);
    const size_t cells = dim.gridCells();
    auto count = [&](int32_t v) { return std::count(dim.projectionGrid, dim.projectionGrid + cells, v); };
    EXPECT_GT(count(255), 100);  // the rectangle
    EXPECT_GT(count(100), 100);  // the work area
    EXPECT_GT(count(200), 100);  // the cross through the highest point
    EXPECT_GT(count(128), 100);  // the cells that measured
    const std::string pcd = dim.pointCloudText.str();
    std::istringstream in(pcd);
    std::string line;
    int points = -1, lines = 0;
    bool data = false;
    while (std::getline(in, line)) {
        if (data)
            ++lines;
        else if (line.rfind("POINTS ", 0) == 0)
            points = std::stoi(line.substr(7));
        else if (line == "DATA ascii")
            data = true;
    }
    EXPECT_GT(points, 1000);
    EXPECT_EQ(points, lines);
}

TEST(DropAndClear, UnusableReferenceView)
{
    Scene s(1, {{0, 0, 0, 900, 700, 600, 0}});
    s.rig.refWidth = s.rig.refHeight = 0;
    ASSERT_TRUE(s.ready());
    KL_DimResult r;
    EXPECT_EQ(s.dimension(r), -4);
    EXPECT_TRUE(r.m_unknownDimensions);
}

// Views dropped after the dimensioner was built (a reload of the cluster):
// refused before any of the old views is read.
TEST(DropAndClear, CamerasChangedSinceItWasBuilt)
{
    Scene s(2, {{0, 0, 0, 900, 700, 600, 0}});
    ASSERT_TRUE(s.ready());
    KL_DropAndClearDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    s.rig.cluster->clear();
    KL_DimResult r;
    EXPECT_EQ(dim.dimension(&r), -4);
    EXPECT_TRUE(r.m_unknownDimensions);
}

// Accuracy at the appliance's resolution, on the usual mountings
// (kl_dim_rig.h): within half a division wherever every side of the item
// has a camera standing on its side. A side seen only from across the
// item's top is refused: whatever reaches out below the top's edge is
// hidden from every camera. One camera over a corner stands on the side of
// two sides only; two across a diagonal stand on the side of all four of
// an item set down square, but not of a large one turned 30 degrees.
struct AccuracyCase {
    int cameras;
    double yawDeg;
    double sigma;
    int code;
};

class DropAndClearAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(DropAndClearAccuracy, WithinHalfADivisionOrRefused)
{
    const AccuracyCase c = GetParam();
    const Box box{120, -80, c.yawDeg, 1200, 900, 800, 0};
    Scene s(c.cameras, {box}, true);
    KL_SetRangeNoise(s.rig.rig, c.sigma);
    s.rig.frames = c.sigma > 0 ? 4 : 1;
    ASSERT_TRUE(s.ready());
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), c.code);
    if (c.code != 0) {
        EXPECT_TRUE(r.m_unknownDimensions);
        EXPECT_TRUE(r.m_outOfBounds & 0x10);
        return;
    }
    const float tolerance = 6.35f;
    EXPECT_NEAR(larger(r), box.length, tolerance);
    EXPECT_NEAR(smaller(r), box.width, tolerance);
    EXPECT_NEAR(r.m_height, box.height, tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DropAndClearAccuracy,
    ::testing::Values(AccuracyCase{4, 0, 0, 0}, AccuracyCase{4, 30, 0, 0}, AccuracyCase{4, 0, 5, 0},
                      AccuracyCase{4, 30, 5, 0}, AccuracyCase{2, 0, 0, 0}, AccuracyCase{2, 0, 5, 0},
                      AccuracyCase{2, 30, 5, -3}, AccuracyCase{1, 0, 5, -3}, AccuracyCase{1, 30, 5, -1}),
    [](const ::testing::TestParamInfo<AccuracyCase>& info) {
        return std::to_string(info.param.cameras) + (info.param.cameras == 1 ? "Camera_Yaw" : "Cameras_Yaw") +
               std::to_string(static_cast<int>(info.param.yawDeg)) + (info.param.sigma > 0 ? "_Sigma5" : "_NoNoise");
    });
