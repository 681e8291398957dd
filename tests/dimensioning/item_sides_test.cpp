// Where the dimensioners put an item's sides, and what they refuse to
// measure: on the four SICK cameras of the dock (3.3 m up, over the corners
// of the zone, the family's noise and dropouts), scenes that came out
// beyond half a division before their causes were found, and scenes no
// camera can measure within one division.
#include "dimensioning/kl_drop_and_clear_dim.h"

#include "dimensioning/kl_dim_codes.h"
#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr float HalfDivision = 6.35f;  // mm, half of 0.5 in

struct Item {
    double length, width, height;  // a box, or the load of a pallet
    double x, y, yawDeg;
    double reflectivity;
    double pallet;  // height of a 1200 x 1000 pallet under the load, 0: none
};

// The dock as the scene files have it: cameras 3.3 m up (by default the
// four over the corners of the zone: SICK at 1100, 900; ifm at 900, 700),
// tilted 10 degrees towards its middle, with distorted lenses, the family's
// noise and a few dropouts.
struct Dock {
    KL_DimRig rig;
    explicit Dock(std::vector<std::pair<double, double>> cameras = {}, KL_SimFamily family = KL_SimFamily::Sick)
    {
        const bool sick = family == KL_SimFamily::Sick;
        rig.hwModel = sick ? "SICKVIZ" : "IFM_O3D3";
        const double cx = sick ? 1100 : 900, cy = sick ? 900 : 700;
        if (cameras.empty())
            cameras = {{-cx, -cy}, {cx, -cy}, {cx, cy}, {-cx, cy}};
        const double k1[4] = {0.08, 0.07, 0.09, 0.075};
        for (const auto& c : cameras) {
            KL_SimCamera cam = KL_SimCamera::lookingDown(family, c.first, c.second, 3300, c.second < 0 ? 0.0 : M_PI,
                                                         10 * KL_SimDegree);
            cam.k1 = k1[rig.rig.cameras.size() % 4];
            cam.k2 = 0.01;
            cam.noise.dropoutRate = 0.005;
            rig.rig.cameras.push_back(cam);
        }
        rig.frames = 1;
    }
    void add(const Item& it)
    {
        KL_SimObject object;
        if (it.pallet > 0) {
            KL_SimPalletSpec spec;
            spec.length = 1200;
            spec.width = 1000;
            spec.height = it.pallet;
            spec.loadSize[0] = it.length;
            spec.loadSize[1] = it.width;
            spec.loadSize[2] = it.height;
            spec.load.reflectivity = it.reflectivity;
            object = KL_SimMakePallet(spec);
        } else {
            object = KL_SimMakeBox(it.length, it.width, it.height, {it.reflectivity, false});
        }
        object.position = KL_SimVec(it.x, it.y, 0);
        object.yaw = it.yawDeg * M_PI / 180.0;
        rig.rig.scene.add(object);
    }
    int dimension(KL_DimResult& r)
    {
        if (!rig.build() || !rig.render())
            return 1;
        KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
        return dim.dimension(&r);
    }
};

// A scene file's item measured within half a division, on frames of
// `frames` grabs taken at scene time t.
struct SceneGrab {
    const char* hwModel;
    int frames = 1;
    double t = 0.0;
};
void expectSceneMeasured(const char* scene, float length, float width, float height, const SceneGrab& grab)
{
    KL_DimRig rig;
    rig.hwModel = grab.hwModel;
    rig.frames = grab.frames;
    std::string error;
    ASSERT_TRUE(KL_ParseSimScene(scene, rig.rig, error)) << error;
    ASSERT_TRUE(rig.build() && rig.render(grab.t));
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    KL_DimResult r;
    ASSERT_EQ(dim.dimension(&r), 0) << r.m_message;
    EXPECT_NEAR(r.m_length, length, HalfDivision);
    EXPECT_NEAR(r.m_width, width, HalfDivision);
    EXPECT_NEAR(r.m_height, height, HalfDivision);
}
const SceneGrab kIfmGrab{"IFM_O3D3"};

}  // namespace

// Each scene read beyond half a division in at least one dimension: small
// boxes 7 to 12 mm large in both horizontal dimensions (the footprint's
// soft-max fell back to the outermost bin of a weak peak, the outer flank of
// the side's noise); items ending below the cameras, which see that end
// nearly straight down, 11 to 18 mm short (the top's last pixels before the
// drop were taken for flying or isolated pixels, and for ghosts by the
// cameras that see the floor just beyond the edge); on the ifm dock a small
// parcel and a large dark box turned 21 degrees 9 to 10 mm narrow (their
// faces, seen at 76 to 84 degrees from their normal, were all taken for
// flying pixels, and the side fell back to the top's edge).
struct BiasedScene {
    const char* name;
    Item item;
    double trueLength, trueWidth, trueHeight;
    KL_SimFamily family = KL_SimFamily::Sick;
};

class ItemSidesBiased : public ::testing::TestWithParam<BiasedScene> {};

TEST_P(ItemSidesBiased, MeasuresWithinHalfADivision)
{
    const BiasedScene& c = GetParam();
    Dock dock({}, c.family);
    dock.add(c.item);
    KL_DimResult r;
    ASSERT_EQ(dock.dimension(r), 0) << r.m_message;
    EXPECT_NEAR(std::max(r.m_length, r.m_width), c.trueLength, HalfDivision);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), c.trueWidth, HalfDivision);
    EXPECT_NEAR(r.m_height, c.trueHeight, HalfDivision);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ItemSidesBiased,
    ::testing::Values(
        BiasedScene{"SmallBox", {300, 200, 150, 0, 0, 0, 0.6, 0}, 300, 200, 150},
        BiasedScene{"SmallBoxTurned", {500, 400, 300, 100, -60, 25, 0.6, 0}, 500, 400, 300},
        BiasedScene{"EndingBelowTheCameras", {1300, 700, 600, 430, 0, 0, 0.6, 0}, 1300, 700, 600},
        BiasedScene{"EndingBelowTheCamerasAlongY", {800, 1400, 700, 0, 180, 0, 0.6, 0}, 1400, 800, 700},
        BiasedScene{"SmallBoxIfm", {300, 200, 150, 0, 0, 0, 0.6, 0}, 300, 200, 150, KL_SimFamily::Ifm},
        BiasedScene{"DarkBoxTurnedIfm", {1200, 1000, 900, 50, 0, 21, 0.1, 0}, 1200, 1000, 900, KL_SimFamily::Ifm}),
    [](const ::testing::TestParamInfo<BiasedScene>& info) { return std::string(info.param.name); });

// Refused, never published short: a side that no camera stands on the
// outer side of shows only the edge of the item's top, and whatever sticks
// out below that edge (a pallet's rim, a lower box) is hidden from every
// camera.
struct UnseenSide {
    const char* name;
    std::vector<std::pair<double, double>> cameras;
    Item item;
    int code;
    int sideBits;  // of the out-of-bounds word
};

class ItemSidesUnseen : public ::testing::TestWithParam<UnseenSide> {};

TEST_P(ItemSidesUnseen, IsRefused)
{
    const UnseenSide& c = GetParam();
    Dock dock(c.cameras);
    dock.add(c.item);
    KL_DimResult r;
    EXPECT_EQ(dock.dimension(r), c.code);
    EXPECT_TRUE(r.m_unknownDimensions);
    EXPECT_EQ(r.m_message, KL_DropAndClearDim::codeMessage(c.code));
    EXPECT_EQ(r.m_outOfBounds & c.sideBits, c.sideBits) << r.m_outOfBounds;
}

// The reference camera's y runs against the world's: the world's +y side is
// its low y (bit 4).
INSTANTIATE_TEST_SUITE_P(
    Scenes, ItemSidesUnseen,
    ::testing::Values(
        // Its far side (x = 1250) lies beyond every camera, its centre inside the zone of interest.
        UnseenSide{"BeyondTheCameras", {}, {1100, 600, 500, 700, 0, 0, 0.6, 0}, -3, 0x12},
        UnseenSide{"SeenOnlyAcrossItsTop", {{-1100, -900}, {-1100, 900}}, {800, 600, 400, 0, 0, 0, 0.6, 0}, -3, 0x12},
        UnseenSide{"OneCameraOverACorner", {{-1100, -900}}, {800, 600, 400, 0, 0, 0, 0.6, 0}, -3, 0x16},
        UnseenSide{"LongerThanTheCamerasSpan", {}, {2400, 600, 500, 0, 0, 0, 0.6, 0}, -1, 0x13}),
    [](const ::testing::TestParamInfo<UnseenSide>& info) { return std::string(info.param.name); });

// A frame set that shows too little of a side is refused, not measured
// from what is left: here the two cameras over the zone's +x half delivered
// empty frames (late, or lost), and the outline followed the shadow they
// left, about 600 mm beyond the pallet (published with code 0 before).
TEST(ItemSides, SparseCoverageIsRefused)
{
    Dock dock;
    dock.add({1200, 800, 900, 0, 0, 0, 0.6, 144});
    ASSERT_TRUE(dock.rig.build() && dock.rig.render());
    for (int c : {1, 2}) {
        KL_CamView* view = dock.rig.cluster->views[c].get();
        for (int f = 0; f < view->frameBuffer->nFrames; ++f)
            std::fill_n(view->frameBuffer->frames[f], 5 * view->width * view->height, 0);
    }
    KL_DropAndClearDim dim(dock.rig.cluster.get(), dock.rig.settings(), false, false);
    KL_DimResult r;
    EXPECT_EQ(dim.dimension(&r), KL_DIM_SIDE_NOT_SEEN) << r.m_length << " x " << r.m_width << " x " << r.m_height;
    EXPECT_EQ(r.m_message, "Item not fully in sight");
    EXPECT_TRUE(r.m_unknownDimensions);
}

// A pallet reaching 5 to 10 mm beyond its load all round shows the cameras
// a rim a few pixels tall, whose pixels mix the deck with the face below;
// the load's face outweighs it and the sides land on the load, 10 to 20 mm
// short in each dimension (a 5 mm rim on the SICK dock had been published
// 10 mm short). That is refused; a load flush with its pallet is not.
struct LowerPart {
    const char* name;
    Item item;
    KL_SimFamily family;
    int code;
};

class ItemSidesLowerPart : public ::testing::TestWithParam<LowerPart> {};

TEST_P(ItemSidesLowerPart, RefusedOnlyWhenItReachesBeyond)
{
    const LowerPart& c = GetParam();
    Dock dock({}, c.family);
    dock.add(c.item);
    KL_DimResult r;
    EXPECT_EQ(dock.dimension(r), c.code) << r.m_length << " x " << r.m_width << " x " << r.m_height;
    if (c.code != 0) {
        EXPECT_EQ(r.m_message, "The pallet's edge cannot be placed: measure the item by hand");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ItemSidesLowerPart,
    ::testing::Values(
        LowerPart{"RimBeyondTheLoad", {1180, 980, 1000, 40, -30, 4, 0.5, 144}, KL_SimFamily::Sick, KL_DIM_PALLET_EDGE},
        LowerPart{
            "RimBeyondTheLoadIfm", {1180, 980, 1000, 40, -30, 4, 0.5, 144}, KL_SimFamily::Ifm, KL_DIM_PALLET_EDGE},
        LowerPart{"NarrowRimIfm", {1185, 985, 1100, -40, -10, 18, 0.5, 144}, KL_SimFamily::Ifm, KL_DIM_PALLET_EDGE},
        LowerPart{"NarrowRim", {1190, 990, 1100, 30, 20, 9, 0.5, 144}, KL_SimFamily::Sick, KL_DIM_PALLET_EDGE},
        LowerPart{"FlushWithTheLoad", {1200, 1000, 1000, 40, -30, 4, 0.5, 144}, KL_SimFamily::Sick, 0},
        LowerPart{"FlushWithTheLoadIfm", {1200, 1000, 1000, 40, -30, 4, 0.5, 144}, KL_SimFamily::Ifm, 0}),
    [](const ::testing::TestParamInfo<LowerPart>& info) { return std::string(info.param.name); });

// A dark box (8 % of the light back, on a floor of 30 %) whose faces return
// too little light to be seen: its top's edge pixels mix with the brighter
// floor beyond and are lost, and the box read 15 mm short when turned
// 37 degrees. It is refused; the same box in grey cardboard is measured.
TEST(ItemSides, DarkTopWithoutAFaceIsRefused)
{
    for (double reflectivity : {0.08, 0.35}) {
        Dock dock;
        dock.add({700, 450, 500, -40, 60, 37, reflectivity, 0});
        KL_DimResult r;
        const int code = dock.dimension(r);
        if (reflectivity < 0.1) {
            EXPECT_EQ(code, KL_DIM_SIDE_NOT_SEEN) << r.m_length << " x " << r.m_width;
            EXPECT_EQ(r.m_message, "Item not fully in sight");
        } else {
            ASSERT_EQ(code, 0) << r.m_message;
            EXPECT_NEAR(r.m_length, 700, HalfDivision);
            EXPECT_NEAR(r.m_width, 450, HalfDivision);
        }
    }
}

// Six ifm cameras 3.55 m up in two rows, their lenses distorted: a tall
// square box turned 21 degrees read 10 mm long. On the face one camera
// stands on, some points' normals, tilted by the noise, passed for a top's,
// thinly over the face's whole height; taken with the top above them, their
// crowd at the face put the top's edge 10 mm beyond it.
TEST(ItemSides, FacePointsTakenForATopDoNotMoveItsEdge)
{
    const char* const scene = R"({"seed": 1320, "cameras": [
      {"name": "c1", "family": "ifm", "position": [-1338, 268, 3545], "lookingDown": {"yaw": -39.2, "tilt": 7.6},
       "lens": {"k1": 0.066, "k2": 0.013}, "noise": {"dropoutRate": 0.002}},
      {"name": "c2", "family": "ifm", "position": [-383, -459, 3555], "lookingDown": {"yaw": -37.1, "tilt": 8.2},
       "lens": {"k1": 0.085, "k2": -0.002}, "noise": {"dropoutRate": 0.0015}},
      {"name": "c3", "family": "ifm", "position": [532, -1206, 3550], "lookingDown": {"yaw": -35.9, "tilt": 7.1},
       "lens": {"k1": 0.053, "k2": 0.007}, "noise": {"dropoutRate": 0.002}},
      {"name": "c4", "family": "ifm", "position": [-417, 1471, 3560], "lookingDown": {"yaw": 141.6, "tilt": 8.5},
       "lens": {"k1": 0.091, "k2": 0.01}, "noise": {"dropoutRate": 0.0025}},
      {"name": "c5", "family": "ifm", "position": [519, 752, 3550], "lookingDown": {"yaw": 143.6, "tilt": 7.8},
       "lens": {"k1": 0.072, "k2": -0.012}, "noise": {"dropoutRate": 0.002}},
      {"name": "c6", "family": "ifm", "position": [1456, 1, 3545], "lookingDown": {"yaw": 139.7, "tilt": 7.3},
       "lens": {"k1": 0.058, "k2": 0.005}, "noise": {"dropoutRate": 0.002}}],
      "objects": [{"type": "floor", "reflectivity": 0.27},
        {"type": "box", "size": [1000, 1000, 1435], "position": [-231, 393], "yaw": 21, "reflectivity": 0.5}]})";
    expectSceneMeasured(scene, 1000, 1000, 1435, kIfmGrab);
}

// Four ifm cameras 2.8 to 3.7 m up, tilted 32 to 41 degrees: a pallet flush
// with its load in black film (16 % of the light back, on a floor of 29 %)
// read 23 mm long. The faces and the pallet's face below them were placed
// right, but what passed for the top's edge lay 11 to 12 mm beyond them:
// face points the noise had tilted, and it tilts more of them on a dark face.
TEST(ItemSides, DarkFacePointsTakenForATopDoNotMoveItsEdge)
{
    const char* const scene = R"({"seed": 143112, "cameras": [
      {"name": "c1", "family": "ifm", "position": [-1900, -1500, 2800], "lookingDown": {"yaw": -55, "tilt": 41},
       "lens": {"k1": 0.052, "k2": 0.015}, "noise": {"dropoutRate": 0.002}},
      {"name": "c2", "family": "ifm", "position": [-1900, 600, 3350], "lookingDown": {"yaw": -107, "tilt": 32},
       "lens": {"k1": 0.074, "k2": 0.011}, "noise": {"dropoutRate": 0.0015}},
      {"name": "c3", "family": "ifm", "position": [-1600, 2200, 3700], "lookingDown": {"yaw": -144, "tilt": 36},
       "lens": {"k1": 0.056, "k2": 0.005}, "noise": {"dropoutRate": 0.003}},
      {"name": "c4", "family": "ifm", "position": [2000, -400, 3200], "lookingDown": {"yaw": 79, "tilt": 34},
       "lens": {"k1": 0.083, "k2": 0.01}, "noise": {"dropoutRate": 0.002}}],
      "objects": [{"type": "floor", "reflectivity": 0.29},
        {"type": "pallet", "size": [1000, 1000], "position": [-8, 163], "reflectivity": 0.44,
         "load": {"size": [1000, 1000, 870], "reflectivity": 0.16}}]})";
    expectSceneMeasured(scene, 1000, 1000, 870 + 144, kIfmGrab);  // with the pallet
}

// The daemon tests' dock (four SICK cameras 3.3 m up over the corners of
// the zone): a 1150 x 760 load on a 1200 x 800 pallet, its deck a strip 25
// mm wide beyond the load, read 14 mm short along the pallet in one frame
// in eight. The cameras see the pallet's face below that strip so aslant
// that each pixel on it spans 100 to 500 mm of height, mixing deck, face
// and load: their points cluster anywhere between the load's face and the
// pallet's, and there they passed for a flush face, the strip for a top's
// noise. A top beyond the face at a pallet's height, below a higher top,
// is a deck.
TEST(ItemSides, DeckBesideALoadOverItsPalletsFaceSeenAslant)
{
    const char* const scene = R"({"seed": 4, "cameras": [
      {"name": "c1", "family": "sick", "position": [-900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
      {"name": "c2", "family": "sick", "position": [900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10},
       "clock": {"phaseMs": 11}},
      {"name": "c3", "family": "sick", "position": [-900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10},
       "clock": {"phaseMs": 4}},
      {"name": "c4", "family": "sick", "position": [900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10},
       "clock": {"phaseMs": 20}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "pallet", "position": [150, -80], "yaw": 8,
         "load": {"size": [1150, 760, 1050], "reflectivity": 0.55}}]})";
    expectSceneMeasured(scene, 1200, 800, 1050 + 144, {"SICKVIZ", 2, 1.48});
}
