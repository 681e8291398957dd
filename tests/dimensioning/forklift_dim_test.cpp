// The forklift dimensioner on simulated forklifts, standing and driving.
#include "dimensioning/kl_forklift_dim.h"

#include "dimensioning/kl_dim_codes.h"
#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_log_capture.h"
#include "tests/dimensioning/kl_dim_rig.h"
#include "utilities/kl_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

// Four SICK cameras with their own clocks, rings of 4 frames, and a forklift
// carrying a 1000 x 800 x 600 box on a pallet (the rig's pallet: 144 mm,
// its top 44 mm above the blades), its carriage face at x = -450 when the
// newest frames are taken.
struct ForkScene {
    KL_DimRig rig;
    KL_SimForkliftSpec spec;
    double speed = 0.0;
    explicit ForkScene(int cameras = 4)
    {
        KL_AddCameras(rig.rig, cameras);
        KL_SetCameraClocks(rig.rig);
        rig.frames = 4;
        spec.loadSize[0] = 1000;
        spec.loadSize[1] = 800;
        spec.loadSize[2] = 600;
        spec.loadOnPallet = true;
        rig.protectedXml = "<TareParameters><PalletHeight>144</PalletHeight>"
                           "<PalletTopDeckThickness>44</PalletTopDeckThickness></TareParameters>";
    }
    bool ready(double x = -450)
    {
        rig.rig.scene.add(KL_ForkliftAlongX(spec, x, speed));
        return rig.build() && rig.render(speed > 0 ? KL_ForkliftTime : 1.0);
    }
    int dimension(KL_DimResult& r)
    {
        KL_ForkliftDim dim(rig.cluster.get(), rig.settings(), false, false);
        return dim.dimension(&r);
    }
};

std::string flag(const KL_DimResult& r, const char* name)
{
    return r.m_flags.get<std::string>(name, "");
}

// Within half a division of the load's footprint (either way round) and height.
void expectLoad(const KL_DimResult& r, float longSide, float shortSide, float height)
{
    EXPECT_NEAR(std::max(r.m_length, r.m_width), longSide, 6.35f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), shortSide, 6.35f);
    EXPECT_NEAR(r.m_height, height, 6.35f);
}

}  // namespace

TEST(ForkliftDim, StoppedForkWithABoxOnTheBlades)
{
    ForkScene s;
    ASSERT_TRUE(s.ready());
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), 0);
    EXPECT_EQ(r.m_modeOfOperation, "Stop and Go");
    EXPECT_FALSE(r.m_unknownDimensions);
    // Across the blades, along them, and the height with the pallet.
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1000.f, 12.7f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 800.f, 12.7f);
    EXPECT_NEAR(r.m_height, 744.f, 12.7f);
    EXPECT_EQ(r.m_center[2], -100.f);  // the pallet's underside below the blades' top
    EXPECT_EQ(flag(r, "ObjectSpeed"), "");
    EXPECT_EQ(flag(r, "BladeIncline"), "0.00 degs");
    EXPECT_FALSE(flag(r, "DataSparsity").empty());
}

TEST(ForkliftDim, FailuresOnStandingForks)
{
    struct Case {
        const char* name;
        double bladeHeight;
        bool hiddenMarkers;
        int code;
        const char* message;
        const char* mode;
    } cases[] = {
        {"markers that do not reflect", 150, true, -9, "Reflectors not found", "Stop and Go"},
        {"blades 90 mm up: too low", 90, false, -7, "The fork is too low", "Stop and Go"},
        {"blades 450 mm up: too high", 450, false, -8, "The fork is too high", "Stop and Go"},
    };
    for (const auto& c : cases) {
        ForkScene s;
        s.spec.bladeHeight = c.bladeHeight;
        if (c.hiddenMarkers)
            s.spec.marker = {0.3, false};
        ASSERT_TRUE(s.ready()) << c.name;
        KL_DimResult r;
        EXPECT_EQ(s.dimension(r), c.code) << c.name;
        EXPECT_TRUE(r.m_unknownDimensions) << c.name;
        EXPECT_EQ(r.m_unknownDimensionsReason, c.message) << c.name;
        EXPECT_EQ(r.m_modeOfOperation, c.mode) << c.name;
    }
}

TEST(ForkliftDim, TooFast)
{
    ForkScene s;
    s.speed = 5.0;
    ASSERT_TRUE(s.ready(1000));
    KL_DimResult r;
    EXPECT_EQ(s.dimension(r), -6);
    EXPECT_EQ(r.m_unknownDimensionsReason, "Fork is moving too fast");
    // 11.2 mph; the stamps in whole milliseconds give a tenth either way.
    const std::string speed = flag(r, "ObjectSpeed");
    ASSERT_GT(speed.size(), 4u);
    EXPECT_EQ(speed.substr(speed.size() - 4), " mph");
    EXPECT_NEAR(std::stof(speed), 11.2f, 0.11f);
    EXPECT_EQ(r.m_modeOfOperation, "In Motion");
}

TEST(ForkliftDim, MeasuredWhileDriving)
{
    ForkScene s;
    s.speed = 3.0;
    ASSERT_TRUE(s.ready(-450));
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), 0) << r.m_message;
    EXPECT_EQ(r.m_modeOfOperation, "In Motion");
    // 6.7 mph; the stamps in whole milliseconds give a tenth either way.
    const std::string speed = flag(r, "ObjectSpeed");
    ASSERT_GT(speed.size(), 12u);
    EXPECT_EQ(speed.substr(speed.size() - 12), " mph forward");
    EXPECT_NEAR(std::stof(speed), 6.7f, 0.11f);
    EXPECT_FALSE(flag(r, "MarkerDiameters").empty());
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1000.f, 12.7f);
    // Along the motion the synchronised cameras' frames still lie a few
    // milliseconds apart (their clocks' offsets): each camera's points are
    // moved back by its own lead.
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 800.f, 6.35f);
    EXPECT_NEAR(r.m_height, 744.f, 12.7f);
}

TEST(ForkliftDim, CamerasOffTimeOnAFastFork)
{
    // At 4 m/s, cameras whose clocks lie 11 ms apart see the load up to
    // 44 mm apart along the motion (it had read 831 mm for 800). Where every
    // camera sees the markers, each camera's points are moved back by its
    // own lead; 450 mm further on, two cameras see one marker each, partly:
    // their leads are unknown. Unless the fork is slow enough for any clocks
    // kept in step to err by half a division, the load is measured without
    // them, and refused when a side then shows too little (a tall load
    // hides the markers from the cameras ahead, which alone stand on its
    // front).
    struct Case {
        const char* name;
        double speed;
        double offsets[4];
        double x;
        double height;  // a tall load hides the markers from the cameras ahead
        int code;
    } cases[] = {
        {"clocks in step", 4.0, {0, 0, 0, 0}, -450, 600, 0},
        {"clocks 11 ms apart", 4.0, {0, 6, -5, 3}, -450, 600, 0},
        {"clocks 11 ms apart, two leads unknown", 4.0, {0, 6, -5, 3}, 0, 600, 0},
        {"clocks 7 ms apart, leads unknown, 1.9 m/s", 1.9, {0, -4, 2, 3}, -450, 1300, 0},
        {"clocks 5 ms apart, leads unknown, 1 m/s", 1.0, {0, 2, -3, 1}, -450, 1300, 0},
    };
    for (const Case& c : cases) {
        ForkScene s;
        s.speed = c.speed;
        // Without a pallet: its faces below the blades, seen or not, are
        // another matter.
        s.spec.loadOnPallet = false;
        s.spec.loadSize[2] = c.height;
        s.rig.protectedXml = "<TareParameters><PalletHeight>0</PalletHeight></TareParameters>";
        for (int i = 0; i < 4; ++i)
            s.rig.rig.cameras[static_cast<size_t>(i)].clockOffsetMs = c.offsets[i];
        ASSERT_TRUE(s.ready(c.x)) << c.name;
        KL_DimResult r;
        ASSERT_EQ(s.dimension(r), c.code) << c.name << ": " << r.m_message;
        if (c.code != 0) {
            EXPECT_EQ(r.m_unknownDimensionsReason, "The fork moves too fast") << c.name;
            continue;
        }
        EXPECT_NEAR(std::max(r.m_length, r.m_width), 1000.f, 6.35f) << c.name;
        EXPECT_NEAR(std::min(r.m_length, r.m_width), 800.f, 6.35f) << c.name;
    }
}

// A pass under cameras of a rig of its own: each at (x, y, z), looking at
// a fifth of the way to the middle, with its clock's offset (ms, 1 ms of
// jitter); rings of 16 frames. The load's centre passes the rig's middle at
// the middle of the buffered frames.
struct Pass {
    struct Camera {
        double x, y, z, offsetMs;
    };
    ForkScene s{0};
    explicit Pass(const std::vector<Camera>& cameras, double speed)
    {
        for (const Camera& c : cameras) {
            KL_SimCamera cam = KL_CameraLookingAt(KL_SimFamily::Sick, c.x, c.y, c.z, 0.2 * c.x, 0.2 * c.y);
            cam.clockOffsetMs = c.offsetMs;
            cam.jitterMs = 1.0;
            cam.phaseMs = 0.0;
            s.rig.rig.cameras.push_back(cam);
        }
        s.rig.frames = 16;
        s.speed = speed;
    }
    int dimension(KL_DimResult& r)
    {
        // The carriage face lies 50 mm + half the load's depth behind its centre.
        const double centre = 50.0 + s.spec.loadSize[1] / 2;
        if (!s.ready(-centre + s.speed * 1000.0 * 7.5 / 30.0))
            return 1;
        return s.dimension(r);
    }
};

// Six cameras 3.6 m up whose clocks disagree by up to 4 ms (and 1 ms of
// jitter that their stamps show): at 2.5 m/s a camera 4 ms off sees the
// load 10 mm off along the motion. Four of six had had no known lead and
// the load was refused -6; each is now timed from what it sees.
TEST(ForkliftPasses, SixCamerasWhoseClocksDisagree)
{
    const std::vector<Pass::Camera> rig = {{-1400, -1000, 3600, 0},  {0, -1050, 3550, -2}, {1400, -950, 3650, 2},
                                           {-1450, 1000, 3600, 1.5}, {0, 1000, 3600, -1},  {1350, 1050, 3650, 2}};
    for (const double speed : {1.5, 2.5}) {
        SCOPED_TRACE(std::to_string(speed) + " m/s");
        Pass pass(rig, speed);
        pass.s.spec.loadSize[0] = 1000;
        pass.s.spec.loadSize[1] = 1000;
        pass.s.spec.loadSize[2] = 900;
        KL_DimResult r;
        ASSERT_EQ(pass.dimension(r), 0) << r.m_message;
        EXPECT_EQ(r.m_modeOfOperation, "In Motion");
        EXPECT_NEAR(r.m_length, 1000.f, 6.35f);
        EXPECT_NEAR(r.m_width, 1000.f, 6.35f);
        EXPECT_NEAR(r.m_height, 1044.f, 6.35f);
    }
}

namespace {

// Four cameras 2.8 m up, placed unevenly, and a palleted 1000 x 1200 x 1000
// load along the blades.
Pass unevenFourCameraPass(double speed)
{
    Pass pass({{-250, -1000, 2800, -1.5}, {1300, -700, 2750, 3}, {900, 1100, 2850, 0.5}, {-400, 900, 2800, -4}}, speed);
    pass.s.spec.loadSize[0] = 1000;
    pass.s.spec.loadSize[1] = 1200;
    pass.s.spec.loadSize[2] = 1000;
    return pass;
}

}  // namespace

// Four cameras 2.8 m up, placed unevenly, none of them behind the load's
// side towards the carriage when it passes: that side shows its top's edge
// and no face. It had been refused -4 "Center the freight" (as a side
// beyond every camera), which a driver passing through cannot act on.
TEST(ForkliftPasses, CarriageSideThatShowsNoFace)
{
    Pass pass = unevenFourCameraPass(1.0);
    KL_DimResult r;
    ASSERT_EQ(pass.dimension(r), 0) << r.m_message;
    expectLoad(r, 1200.f, 1000.f, 1144.f);
}

// The same load standing: no camera stands behind its carriage side, whose
// top's edge the others see from across the load. The pixels straddling
// that edge are lost to the floor far below, and the side had been placed
// where the last whole pixel ends, the pallet 2.8 mm short along the blades.
TEST(ForkliftPasses, CarriageSideSeenOnlyFromAcross)
{
    Pass pass = unevenFourCameraPass(0.0);
    KL_DimResult r;
    ASSERT_EQ(pass.dimension(r), 0) << r.m_message;
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 1.5f);
}

namespace {

// A scene file's pass, dimensioned on its ring of 16 frames ending at
// `at` seconds (on an ifm cluster, the one frame it grabs then): the code
// (1 when the scene cannot be rendered).
int dimensionScene(const std::string& scene, double at, KL_DimResult& r, bool ifm = false)
{
    ForkScene s{0};
    std::string error;
    if (!KL_ParseSimScene(scene, s.rig.rig, error)) {
        ADD_FAILURE() << error;
        return 1;
    }
    s.rig.frames = ifm ? 1 : 16;
    if (ifm)
        s.rig.hwModel = "IFM_O3D3";
    if (!s.rig.build() || !s.rig.render(at)) {
        ADD_FAILURE() << "the scene did not render";
        return 1;
    }
    return s.dimension(r);
}

void expectSceneLoad(const std::string& scene, double at, float longSide, float shortSide, float height)
{
    KL_DimResult r;
    ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
    expectLoad(r, longSide, shortSide, height);
}

}  // namespace

// A load as grey as the floor, and one in black film, carried off the rig's
// middle, their sides along the motion seen nearly edge-on: they are placed
// on their tops' edges. Each top had been taken for darker than the floor
// beyond (as a dark box's on the floor, whose edge pixels are lost to the
// floor) and the load refused; a top 1 m nearer the cameras than the floor
// returns three quarters of the floor's light even in black film.
TEST(ForkliftPasses, LoadAsGreyAsTheFloorOrDarker)
{
    const std::string cameras = R"({"seed": 406, "cameras": [
      {"family": "sick", "position": [-1150, -930, 3420], "lookingDown": {"yaw": 4, "tilt": 9},
       "lens": {"k1": 0.082, "k2": 0.01}, "clock": {"offsetMs": 0, "jitterMs": 0.8, "phaseMs": 0}},
      {"family": "sick", "position": [1060, -870, 3380], "lookingDown": {"yaw": -6, "tilt": 12},
       "lens": {"k1": 0.068, "k2": 0.012}, "clock": {"offsetMs": 2.5, "jitterMs": 1.2, "phaseMs": 13}},
      {"family": "sick", "position": [-1020, 960, 3450], "lookingDown": {"yaw": 177, "tilt": 11},
       "lens": {"k1": 0.094, "k2": 0.006}, "clock": {"offsetMs": -3.5, "jitterMs": 0.6, "phaseMs": 6}},
      {"family": "sick", "position": [1180, 890, 3400], "lookingDown": {"yaw": 185, "tilt": 7},
       "lens": {"k1": 0.057}, "clock": {"offsetMs": 1, "jitterMs": 1.8, "phaseMs": 24}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[5884, 265], [-7009, 265]], "speed": 1.0, "followPath": true, "yaw": -90,
         "start": 1.4, "bladeHeight": 240,
         "load": {"size": [1000, 1200, 600], "pallet": true, "setback": 40, "reflectivity": )";
    for (const char* reflectivity : {"0.3", "0.15"}) {
        SCOPED_TRACE(std::string("reflectivity ") + reflectivity);
        // The load's centre passes the rig's middle at 6.64 s.
        expectSceneLoad(cameras + reflectivity + "}}]}", 6.9, 1200.f, 1000.f, 744.f);
    }
}

// Six cameras 3.6 m up, 2.5 m/s, blades inclined 1.5 degrees: a load
// returning 5 % of the light, whose sides along the motion show no face,
// only their tops' edges (a quarter of the floor's light). A dark box set
// down is refused so; this load, nearer the cameras than the floor by its
// height and the blades', had been refused in every frame.
TEST(ForkliftPasses, BlackLoadSeenOnlyByItsTopsEdges)
{
    const char* const scene = R"({"seed": 1637, "cameras": [
      {"family": "sick", "position": [-1548, -872, 3562], "lookingDown": {"yaw": -67.3, "tilt": 23.9}, "lens": {"k1": 0.095, "k2": 0.0087}, "clock": {"offsetMs": 0, "jitterMs": 0.5}},
      {"family": "sick", "position": [-1543, 843, 3584], "lookingDown": {"yaw": -128.6, "tilt": 20.4}, "lens": {"k1": 0.054, "k2": 0.0147}, "clock": {"offsetMs": 1.2, "jitterMs": 2.5}},
      {"family": "sick", "position": [143, -1139, 3553], "lookingDown": {"yaw": 0.6, "tilt": 6.7}, "lens": {"k1": 0.055, "k2": 0.0008}, "clock": {"offsetMs": 3.0, "jitterMs": 1.4}},
      {"family": "sick", "position": [153, 1006, 3619], "lookingDown": {"yaw": -178.9, "tilt": 10.8}, "lens": {"k1": 0.078, "k2": 0.0123}, "clock": {"offsetMs": 2.5, "jitterMs": 2.2}},
      {"family": "sick", "position": [1679, -1041, 3696], "lookingDown": {"yaw": 57.1, "tilt": 19.3}, "lens": {"k1": 0.104, "k2": 0.0081}, "clock": {"offsetMs": -0.3, "jitterMs": 1.8}},
      {"family": "sick", "position": [1593, 886, 3738], "lookingDown": {"yaw": 120.2, "tilt": 20.5}, "lens": {"k1": 0.051, "k2": 0.014}, "clock": {"offsetMs": 0, "jitterMs": 2.2}}],
      "objects": [{"type": "floor", "reflectivity": 0.23},
        {"type": "forklift", "path": [[5912, 178], [-7184, -327]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 2.0, "bladeHeight": 394, "bladeLength": 878, "bladeWidth": 114, "bladeThickness": 51, "bladeSpacing": 641, "carriageWidth": 1014, "reflectivity": 0.25, "truck": {"length": 2149, "width": 1133, "height": 1964, "reflectivity": 0.37}, "bladeIncline": 1.5, "load": {"size": [1219, 1016, 820], "pallet": true, "setback": 72, "reflectivity": 0.05}}]})";
    for (double at : {3.93, 4.33})
        expectSceneLoad(scene, at, 1219.f, 1016.f, 964.f);
}

// Four cameras 2.7 m up; the load hides the markers from the two ahead of
// the fork, so their timing is unknown, and early in the capture they alone
// see the load's front. Each frame had been refused until a later one
// showed where they lie along the motion; the frames they were left out of
// are measured again once that is known.
TEST(ForkliftPasses, FrontSeenFirstByCamerasWhoseTimingIsUnknown)
{
    const char* const scene = R"({"seed": 4502, "cameras": [
      {"family": "sick", "position": [-1150, -820, 2780], "lookingDown": {"yaw": 3, "tilt": 9},
       "lens": {"k1": 0.045}, "clock": {"offsetMs": 0, "jitterMs": 0.8, "phaseMs": 0}},
      {"family": "sick", "position": [980, -940, 2650], "lookingDown": {"yaw": -2.5, "tilt": 12},
       "lens": {"k1": 0.105, "k2": 0.015}, "clock": {"offsetMs": 3.6, "jitterMs": 1.2, "phaseMs": 9}},
      {"family": "sick", "position": [-1020, 870, 2840], "lookingDown": {"yaw": 178, "tilt": 8},
       "lens": {"k1": 0.07}, "clock": {"offsetMs": -2.4, "jitterMs": 0.5, "phaseMs": 21}},
      {"family": "sick", "position": [1210, 760, 2700], "lookingDown": {"yaw": 183.5, "tilt": 11},
       "lens": {"k1": 0.088, "k2": 0.02}, "clock": {"offsetMs": 1.1, "jitterMs": 1.5, "phaseMs": 30.5}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[-5050, -355], [6750, -355]], "speed": 2.1, "followPath": true, "yaw": -90,
         "start": 1.0, "bladeHeight": 190, "bladeSpacing": 600,
         "load": {"size": [1067, 1067, 1000], "pallet": true, "setback": 40, "reflectivity": 0.9}}]})";
    expectSceneLoad(scene, 3.3, 1067.f, 1067.f, 1144.f);
}

// A load in black film (10 % of the light back) under six cameras 3.3 to
// 3.6 m up, all turned, passing them at an angle: its side against the
// carriage shows no face and is placed where its top ends. The range noise
// of a top returning so little light bends its last pixels out of the
// top's line; taken for flying pixels, they were lost, and the load read
// 9 mm short along the blades where a light one read 2 mm short.
TEST(ForkliftPasses, DarkLoadsSideAgainstTheCarriage)
{
    const std::string scene = R"({"seed": 207770, "cameras": [
      {"family": "sick", "position": [-810, -1460, 3280], "rotation": [0.851174867, -0.50654984, 0.137508568,
       -0.519857652, -0.849745261, 0.087641389, 0.072452522, -0.146083029, -0.98661562],
       "lens": {"k1": 0.053, "k2": 0.002}, "clock": {"phaseMs": 12}},
      {"family": "sick", "position": [360, -890, 3370], "rotation": [0.941371791, 0.324069303, -0.093798925,
       0.330858384, -0.941165596, 0.068848028, -0.065968789, -0.095845753, -0.993207788],
       "lens": {"k1": 0.067, "k2": 0.012}, "clock": {"phaseMs": 7}},
      {"family": "sick", "position": [1830, -320, 3490], "rotation": [0.134628771, 0.974517593, -0.179417263,
       0.98789847, -0.117929587, 0.100743368, 0.077017581, -0.190808995, -0.978601154],
       "lens": {"k1": 0.078, "k2": 0.008}, "clock": {"phaseMs": 5}},
      {"family": "sick", "position": [-1490, 90, 3420], "rotation": [-0.046742785, -0.992689149, 0.111280567,
       -0.994013123, 0.057238096, 0.093068317, -0.098757396, -0.106264071, -0.98942151],
       "lens": {"k1": 0.092, "k2": 0.009}, "clock": {"phaseMs": 7}},
      {"family": "sick", "position": [130, 700, 3530], "rotation": [-0.977378192, 0.202451037, -0.061200065,
       0.205379421, 0.97759908, -0.046036216, 0.050509048, -0.057564027, -0.997063297],
       "lens": {"k1": 0.076, "k2": 0.01}, "clock": {"phaseMs": 3}},
      {"family": "sick", "position": [1190, 1170, 3620], "rotation": [-0.680604844, 0.725293094, -0.103571111,
       0.730200806, 0.659965936, -0.176781633, -0.059865093, -0.195946144, -0.978785615],
       "lens": {"k1": 0.078, "k2": 0.011}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[-1441, 5284], [1287, -4752]], "speed": 1.1, "followPath": true, "yaw": -90,
         "start": 1.1, "bladeHeight": 250, "bladeLength": 1100, "bladeSpacing": 480,
         "load": {"size": [900, 700, 1050], "pallet": true, "setback": 40, "reflectivity": )";
    for (const char* reflectivity : {"0.1", "0.5"}) {
        SCOPED_TRACE(std::string("reflectivity ") + reflectivity);
        // Frames up to just before the load's centre passes the rig's middle.
        expectSceneLoad(scene + reflectivity + "}}]}", 5.4, 900.f, 700.f, 1194.f);
    }
}

// Four cameras 2.8 to 3.2 m up along a catwalk, three turned to the lane
// and one across it looking back; a truck backs through at 1 m/s with its
// pallet 60 mm off the carriage. The load's side towards the carriage,
// placed on its top's edge, lay 61 to 66 mm off it: taken for a load with
// its pallet's deck reaching on behind it, the pass had been refused.
TEST(ForkliftPasses, PalletSixCentimetresOffTheCarriage)
{
    const std::string scene = R"({"seed": 221408, "cameras": [
      {"family": "sick", "position": [-1510, -1730, 3120], "lookingDown": {"yaw": -26.7, "tilt": 28.4},
       "lens": {"k1": 0.092, "k2": 0.009}, "clock": {"offsetMs": 1.9, "jitterMs": 1.3, "phaseMs": 4}},
      {"family": "sick", "position": [90, -1690, 3220], "lookingDown": {"yaw": 177, "tilt": -29},
       "lens": {"k1": 0.071}, "clock": {"offsetMs": 0.1, "jitterMs": 0.8, "phaseMs": 9}},
      {"family": "sick", "position": [1490, -1810, 3070], "lookingDown": {"yaw": 29.9, "tilt": 30.8},
       "lens": {"k1": 0.074, "k2": 0.001}, "clock": {"offsetMs": 2.4, "jitterMs": 0.6, "phaseMs": 26}},
      {"family": "sick", "position": [320, 1910, 2810], "lookingDown": {"yaw": -16.5, "tilt": -30.4},
       "lens": {"k1": 0.099, "k2": 0.006}, "clock": {"offsetMs": -3.5, "jitterMs": 1.0, "phaseMs": 2}}],
      "objects": [{"type": "floor", "reflectivity": 0.27},
        {"type": "forklift", "path": [[7790, -50], [-6660, -50]], "speed": 1.0, "followPath": true, "yaw": 90,
         "appear": 0, "start": 1.4, "bladeHeight": 240, "bladeSpacing": 580, "markers": {"diameters": [50, 40]},
         "load": {"size": [1000, 700, 750], "pallet": true, "setback": 60, "reflectivity": 0.5}}]})";
    for (double at : {9.8, 10.2}) {
        SCOPED_TRACE(at);
        expectSceneLoad(scene, at, 1000.f, 700.f, 894.f);
    }
}

// Five cameras 3.7 m up and a load 1.5 m tall that hides the markers from
// most of them: the markers gave the fork's height 50 mm apart from frame to
// frame, and the load's height with it; the frames weighing most had it
// 23 mm too tall. A fork driving through keeps its height.
TEST(ForkliftPasses, ForkHeightOfMarkersPartlyHidden)
{
    const char* const scene = R"({"seed": 427, "cameras": [
      {"family": "sick", "position": [-1600, -1050, 3620], "lookingDown": {"yaw": 8, "tilt": 10}, "lens": {"k1": 0.078, "k2": 0.01}, "clock": {"offsetMs": -3, "jitterMs": 1.1, "phaseMs": 27}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [-30, -1100, 3700], "lookingDown": {"yaw": -2, "tilt": 13}, "lens": {"k1": 0.058, "k2": 0.007}, "clock": {"offsetMs": 0.6, "jitterMs": 0.5, "phaseMs": 4}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [1550, -1020, 3580], "lookingDown": {"yaw": -9, "tilt": 9}, "lens": {"k1": 0.092}, "clock": {"offsetMs": 2.4, "jitterMs": 1.7, "phaseMs": 16}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-850, 980, 3760], "lookingDown": {"yaw": 176, "tilt": 12}, "lens": {"k1": 0.066, "k2": 0.012}, "clock": {"offsetMs": -1.2, "jitterMs": 0.9, "phaseMs": 11}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [900, 1040, 3650], "lookingDown": {"yaw": 186, "tilt": 15}, "lens": {"k1": 0.083, "k2": 0.004}, "clock": {"offsetMs": 3.6, "jitterMs": 1.3, "phaseMs": 30}, "noise": {"dropoutRate": 0.001}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "name": "forklift FLT-37", "path": [[-6256, -180], [7698, -180]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.4, "bladeHeight": 310, "truck": {"length": 1900, "width": 1050, "height": 2050, "reflectivity": 0.35}, "load": {"size": [1000, 800, 1500], "pallet": true, "setback": 40, "reflectivity": 0.5}}]})";
    expectSceneLoad(scene, 3.7, 1000.f, 800.f, 1644.f);
}

// Five cameras 3.6 m up; a truck backs through at 1.9 m/s, its load 1.4 m
// tall behind it. Between the truck and the load the markers show to few
// cameras: in most frames one camera alone saw both, its image's spacing of
// them alone giving their height, up to 48 mm low here; their middle had
// the load 23 mm too tall. The frames where most sightings agree on the
// markers give the fork's height.
TEST(ForkliftPasses, ForkHeightWhereOneCameraAloneSawTheMarkers)
{
    const char* const scene = R"({"seed": 180300, "cameras": [
      {"family": "sick", "position": [1080, -1480, 3720], "lookingDown": {"yaw": 80, "tilt": 12}, "lens": {"k1": 0.065, "k2": 0.006}, "clock": {"offsetMs": -3.6, "jitterMs": 1.0, "phaseMs": 16}, "noise": {"dropoutRate": 0.0011}},
      {"family": "sick", "position": [1120, -120, 3780], "lookingDown": {"yaw": 84, "tilt": 9}, "lens": {"k1": 0.087, "k2": 0.007}, "clock": {"offsetMs": 3.1, "jitterMs": 1.9, "phaseMs": 1}, "noise": {"dropoutRate": 0.0023}},
      {"family": "sick", "position": [1100, 1350, 3700], "lookingDown": {"yaw": 101, "tilt": 13}, "lens": {"k1": 0.068, "k2": 0.003}, "clock": {"offsetMs": -3.1, "jitterMs": 2.0, "phaseMs": 14}, "noise": {"dropoutRate": 0.0023}},
      {"family": "sick", "position": [-380, -850, 3520], "lookingDown": {"yaw": 95, "tilt": 10}, "lens": {"k1": 0.061, "k2": 0.003}, "clock": {"offsetMs": -2.3, "jitterMs": 1.2, "phaseMs": 13}, "noise": {"dropoutRate": 0.0027}},
      {"family": "sick", "position": [-330, 900, 3440], "lookingDown": {"yaw": 172, "tilt": 8}, "lens": {"k1": 0.079}, "clock": {"offsetMs": 2.9, "jitterMs": 1.6, "phaseMs": 23}, "noise": {"dropoutRate": 0.0023}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[6253, -155], [-5524, -155]], "speed": 1.9, "followPath": true, "yaw": 90, "appear": 0, "start": 1.2, "bladeHeight": 250, "markers": {"diameters": [60, 40]}, "truck": {"length": 2190, "width": 1160, "height": 2005, "reflectivity": 0.46}, "load": {"size": [1040, 1240, 1385], "pallet": true, "setback": 50, "reflectivity": 0.6}}]})";
    for (double at : {5.0, 5.1}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        expectLoad(r, 1240.f, 1040.f, 1529.f);
    }
}

// Six cameras 3.6 m up; the load stands 220 mm forward on a bigger pallet,
// so its side towards the carriage is the deck behind a load 1.3 m tall,
// and its front reaches 20 mm beyond the pallet. Most of that deck had been
// removed with the fork: the frames whose markers show best, weighing
// most, had the load 29 mm narrow, and the capture was refused for its
// frames' disagreeing.
TEST(ForkliftPasses, DeckBehindATallLoad)
{
    const char* const scene = R"({"seed": 428, "cameras": [
      {"family": "sick", "position": [-1720, -980, 3560], "lookingDown": {"yaw": 2, "tilt": 8}, "lens": {"k1": 0.061, "k2": 0.008}, "clock": {"offsetMs": 0, "jitterMs": 1.5, "phaseMs": 9}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [40, -1040, 3610], "lookingDown": {"yaw": -5, "tilt": 11}, "lens": {"k1": 0.086}, "clock": {"offsetMs": -2.7, "jitterMs": 0.6, "phaseMs": 22}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [1680, -950, 3540], "lookingDown": {"yaw": 6, "tilt": 9}, "lens": {"k1": 0.074, "k2": 0.011}, "clock": {"offsetMs": 1.3, "jitterMs": 1, "phaseMs": 1}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-1650, 1010, 3640], "lookingDown": {"yaw": 183, "tilt": 12}, "lens": {"k1": 0.099, "k2": 0.005}, "clock": {"offsetMs": 3.8, "jitterMs": 2, "phaseMs": 17}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [-20, 970, 3590], "lookingDown": {"yaw": 174, "tilt": 7}, "lens": {"k1": 0.055, "k2": 0.01}, "clock": {"offsetMs": -3.9, "jitterMs": 0.8, "phaseMs": 29}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [1750, 1030, 3680], "lookingDown": {"yaw": 179, "tilt": 13}, "lens": {"k1": 0.08}, "clock": {"offsetMs": 2, "jitterMs": 1.2, "phaseMs": 12}, "noise": {"dropoutRate": 0.0015}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "name": "forklift FLT-38", "path": [[-6062, -5], [7743, -5]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.0, "bladeHeight": 240, "load": {"size": [1200, 1000, 2], "pallet": true, "setback": 35, "reflectivity": 0.4}},
        {"type": "box", "name": "load on FLT-38", "size": [1000, 800, 1300], "reflectivity": 0.6, "path": [[-5407, 145, 286], [8398, 145, 286]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.0}]})";
    expectSceneLoad(scene, 3.4, 1250.f, 1020.f, 1446.f);
}

// Six cameras 3 m up at 1 m/s; two see no markers, and both see the
// front's top edge from the front, where an edge ends short: 14 to 20 mm
// behind where the cameras across the load see it, further than clocks
// can disagree at that speed (7 mm). Taken for their timing, it moved
// their points as far and the load read 1155 mm long for 1140.
TEST(ForkliftPasses, TopEdgesOffMoreThanClocksExplain)
{
    const char* const scene = R"({"seed": 411, "cameras": [
      {"family": "sick", "position": [-960, -1620, 2980], "lookingDown": {"yaw": -84, "tilt": 11}, "lens": {"k1": 0.069, "k2": 0.009}, "clock": {"offsetMs": 1.1, "jitterMs": 0.9, "phaseMs": 5}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-900, 20, 3050], "lookingDown": {"yaw": -93, "tilt": 8}, "lens": {"k1": 0.091}, "clock": {"offsetMs": -3.3, "jitterMs": 1.5, "phaseMs": 26}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-980, 1580, 3010], "lookingDown": {"yaw": -88, "tilt": 14}, "lens": {"k1": 0.058, "k2": 0.012}, "clock": {"offsetMs": 0.3, "jitterMs": 0.6, "phaseMs": 14}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [940, -1560, 3120], "lookingDown": {"yaw": 95, "tilt": 10}, "lens": {"k1": 0.084, "k2": 0.006}, "clock": {"offsetMs": 2.8, "jitterMs": 1.8, "phaseMs": 32}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [1010, -40, 2940], "lookingDown": {"yaw": 87, "tilt": 12}, "lens": {"k1": 0.073}, "clock": {"offsetMs": -1.7, "jitterMs": 1.1, "phaseMs": 7}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [920, 1640, 3080], "lookingDown": {"yaw": 91, "tilt": 6}, "lens": {"k1": 0.096, "k2": 0.008}, "clock": {"offsetMs": 4, "jitterMs": 0.7, "phaseMs": 20}, "noise": {"dropoutRate": 0.001}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[15, -5948], [15, 7161]], "speed": 1.0, "followPath": true, "yaw": -90, "appear": 0, "start": 1.0, "bladeHeight": 230, "load": {"size": [1140, 1140, 900], "pallet": true, "setback": 40, "reflectivity": 0.6}}]})";
    expectSceneLoad(scene, 6.59, 1140.f, 1140.f, 1044.f);
}

// Six cameras 3.75 m up, 2.35 m/s, the load 1.7 m tall: it hides the
// markers from the two cameras ahead, whose clocks run 5 and 6 ms behind
// the others', and only they see its front face. Their tops' edges, seen
// from the front, had ended 5 mm beyond where the cameras across see them:
// the shifts found lay beyond what clocks can disagree, and the cameras
// kept the others' timing. And in most frames a top's edge reaching 10 mm
// beyond the face was taken for a deck's, beyond the pallet's own face too.
// The load read 823 and 816 mm along the motion for 800, captured at two
// moments of the pass.
TEST(ForkliftPasses, FrontSeenOnlyByCamerasAheadWithoutMarkers)
{
    const char* const scene = R"({"seed": 4413, "cameras": [
      {"family": "sick", "position": [-1915, -960, 3720], "lookingDown": {"yaw": -65, "tilt": 11}, "lens": {"k1": 0.076}, "clock": {"offsetMs": 2.8, "jitterMs": 1.8, "phaseMs": 6}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [-1945, 880, 3765], "lookingDown": {"yaw": -109, "tilt": 11}, "lens": {"k1": 0.051}, "clock": {"offsetMs": 2.7, "jitterMs": 1.3, "phaseMs": 27}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [1915, -940, 3775], "lookingDown": {"yaw": 68, "tilt": 10}, "lens": {"k1": 0.058, "k2": 0.004}, "clock": {"offsetMs": -2.1, "jitterMs": 1.4, "phaseMs": 23}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [1825, 1070, 3730], "lookingDown": {"yaw": -236, "tilt": 15}, "lens": {"k1": 0.077, "k2": 0.007}, "clock": {"offsetMs": -3.8, "jitterMs": 1, "phaseMs": 16}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [-520, 50, 3760], "lookingDown": {"yaw": 97, "tilt": 7}, "lens": {"k1": 0.098, "k2": 0.007}, "clock": {"offsetMs": 1.4, "jitterMs": 1.9, "phaseMs": 1}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [530, -15, 3720], "lookingDown": {"yaw": -94, "tilt": 5}, "lens": {"k1": 0.096, "k2": 0.01}, "clock": {"offsetMs": 3.5, "jitterMs": 1.8, "phaseMs": 18}, "noise": {"dropoutRate": 0.001}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[-5466, 55], [7178, 55]], "speed": 2.35, "followPath": true, "yaw": -90, "start": 1, "bladeHeight": 290, "load": {"size": [1200, 800, 1570], "pallet": true, "setback": 40, "reflectivity": 0.5}}]})";
    for (double at : {3.1, 3.5}) {
        SCOPED_TRACE(at);
        expectSceneLoad(scene, at, 1200.f, 800.f, 1714.f);
    }
}

// Five cameras 3.0 m up, 3.3 m/s; a dark load stands at its pallet's back,
// 140 mm short of its front, and the blade tips reach 95 mm beyond. The
// camera ahead of the load sees no marker, and its clock runs 5 ms behind
// the others': it is aligned by how the others place the front, which one
// of them saw from across on the deck's strip. Taken with the deck, the tips
// below it had that camera place the front 8 to 37 mm beyond the pallet, and
// the pallet read up to 33 mm long along the blades.
TEST(ForkliftPasses, TipsBelowTheDeckAheadOfTheLoad)
{
    const char* const scene = R"({"seed": 2046830295, "cameras": [
      {"family": "sick", "position": [-2040, -1660, 3160], "lookingDown": {"yaw": -63, "tilt": 28}, "lens": {"k1": 0.058, "k2": 0.008}, "clock": {"offsetMs": 2}, "noise": {"dropoutRate": 0.0003}},
      {"family": "sick", "position": [-1030, 1150, 3020], "lookingDown": {"yaw": -129, "tilt": 28}, "lens": {"k1": 0.102, "k2": 0.007}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [280, -1790, 3060], "lookingDown": {"yaw": -8, "tilt": 28}, "lens": {"k1": 0.062, "k2": 0.009}, "noise": {"dropoutRate": 0.0013}},
      {"family": "sick", "position": [1230, 1220, 2890], "lookingDown": {"yaw": 161, "tilt": 18}, "lens": {"k1": 0.044, "k2": 0.008}, "noise": {"dropoutRate": 0.0007}},
      {"family": "sick", "position": [2110, -1370, 2950], "lookingDown": {"yaw": 50, "tilt": 35}, "lens": {"k1": 0.042, "k2": 0.011}, "clock": {"offsetMs": -5}, "noise": {"dropoutRate": 0.0019}}],
      "objects": [{"type": "floor", "reflectivity": 0.26},
        {"type": "forklift", "path": [[-7653, -82], [9166, 153]], "speed": 3.3, "followPath": true, "yaw": -90, "start": 1, "bladeHeight": 340, "bladeLength": 1270, "bladeSpacing": 800, "truck": {"length": 2280, "width": 1250, "height": 2100, "reflectivity": 0.31}, "load": {"size": [1200, 1160, 2], "pallet": true, "reflectivity": 0.32, "setback": 15}},
        {"type": "box", "size": [1130, 1020, 790], "reflectivity": 0.13, "path": [[-7128, -75, 386], [9691, 160, 386]], "speed": 3.3, "followPath": true, "yaw": -90, "start": 1}]})";
    for (double at : {3.3, 3.5}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        // Within a division: the camera's alignment rests on a few frames.
        EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 12.7f);
        EXPECT_NEAR(std::min(r.m_length, r.m_width), 1160.f, 12.7f);
        EXPECT_NEAR(r.m_height, 936.f, 6.35f);
    }
}

// Five cameras 3.3 m up, 1.45 m/s; the load stands flush with its pallet's
// back and 20 mm short of its front. Taken with the load's top, the deck's
// strip beyond it fell below half the top's density: the front was placed
// on the load and the pallet read 20 mm short along the blades.
TEST(ForkliftPasses, DeckReachingBeyondTheLoadsFront)
{
    const char* const scene = R"({"seed": 433, "cameras": [
      {"family": "sick", "position": [-1600, -1050, 3320], "lookingDown": {"yaw": 8, "tilt": 10}, "lens": {"k1": 0.078, "k2": 0.01}, "clock": {"offsetMs": -3, "jitterMs": 1.1, "phaseMs": 27}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [-30, -1100, 3400], "lookingDown": {"yaw": -2, "tilt": 13}, "lens": {"k1": 0.058, "k2": 0.007}, "clock": {"offsetMs": 0.6, "jitterMs": 0.5, "phaseMs": 4}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [1550, -1020, 3280], "lookingDown": {"yaw": -9, "tilt": 9}, "lens": {"k1": 0.092}, "clock": {"offsetMs": 2.4, "jitterMs": 1.7, "phaseMs": 16}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-850, 980, 3460], "lookingDown": {"yaw": 176, "tilt": 12}, "lens": {"k1": 0.066, "k2": 0.012}, "clock": {"offsetMs": -1.2, "jitterMs": 0.9, "phaseMs": 11}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [900, 1040, 3350], "lookingDown": {"yaw": 186, "tilt": 15}, "lens": {"k1": 0.083, "k2": 0.004}, "clock": {"offsetMs": 3.6, "jitterMs": 1.3, "phaseMs": 30}, "noise": {"dropoutRate": 0.001}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[-180, -5200], [-180, 6500]], "speed": 1.45, "followPath": true, "yaw": -90, "start": 1.0, "bladeHeight": 200, "load": {"size": [1200, 1200, 2], "pallet": true, "setback": 40, "reflectivity": 0.5}},
        {"type": "box", "size": [1000, 1180, 1150], "reflectivity": 0.35, "path": [[-230, -4570, 246], [-230, 7130, 246]], "speed": 1.45, "followPath": true, "yaw": -90, "start": 1.0}]})";
    expectSceneLoad(scene, 4.395, 1200.f, 1200.f, 1296.f);
}

// Six cameras 3.4 m up, 1.7 m/s, blades inclined 1 degree: a 640 x 990 mm
// load 1.43 m tall stands 45 mm forward on a 1200 mm pallet. The deck's
// strip behind it is hidden by the carriage from the cameras behind and by
// the load from those ahead; the side towards the carriage was placed on
// the load's back face, and the pallet was published 47 to 56 mm short
// along the blades. Where nothing is seen between that side and the
// carriage, the side is not placed.
TEST(ForkliftPasses, DeckHiddenBetweenTheLoadAndTheCarriage)
{
    const std::string scene = R"({"seed": 4414, "cameras": [
      {"family": "sick", "position": [-1095, -1550, 3355], "lookingDown": {"yaw": -85, "tilt": 9}, "lens": {"k1": 0.078, "k2": 0.002}, "clock": {"offsetMs": 3.3, "jitterMs": 0.9, "phaseMs": 14}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [-1055, 15, 3340], "lookingDown": {"yaw": -92, "tilt": 14}, "lens": {"k1": 0.096, "k2": 0.005}, "clock": {"offsetMs": -2.6, "jitterMs": 0.9, "phaseMs": 4}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [-935, 1545, 3395], "lookingDown": {"yaw": -96, "tilt": 10}, "lens": {"k1": 0.089, "k2": 0.005}, "clock": {"offsetMs": -3, "jitterMs": 0.9, "phaseMs": 15}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [905, -1675, 3385], "lookingDown": {"yaw": 91, "tilt": 9}, "lens": {"k1": 0.056}, "clock": {"offsetMs": 3.5, "jitterMs": 1.2, "phaseMs": 10}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [1020, 90, 3455], "lookingDown": {"yaw": 82, "tilt": 11}, "lens": {"k1": 0.067, "k2": 0.007}, "clock": {"offsetMs": -3.5, "jitterMs": 1.8, "phaseMs": 1}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [1090, 1530, 3340], "lookingDown": {"yaw": 87, "tilt": 15}, "lens": {"k1": 0.064, "k2": 0.009}, "clock": {"offsetMs": -3.7, "jitterMs": 1.3, "phaseMs": 4}, "noise": {"dropoutRate": 0.003}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[-803, -6240], [679, 7859]], "speed": 1.7, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2, "bladeHeight": 320, "bladeIncline": 1, "truck": {"length": 2350, "width": 1150, "height": 2100, "reflectivity": 0.5}, "load": {"size": [800, 1200, 2], "pallet": true, "setback": 40, "reflectivity": 0.35}},
        {"type": "box", "size": [640, 990, 1430], "reflectivity": 0.65, "path": [[-772, -5660, 366], [710, 8439, 366]], "speed": 1.7, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2}]})";
    for (double at : {4.4, 4.8}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        const int code = dimensionScene(scene, at, r);
        if (code != KL_DIM_SIDE_NOT_SEEN) {
            ASSERT_EQ(code, 0) << r.m_message;
            EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 12.7f);
        }
    }
}

namespace {

// Six SICK cameras 3.3 to 3.4 m up, three on either side of the lane (along y).
const char* const kSixCamerasBesideTheLane = R"([
      {"family": "sick", "position": [-1120, -1500, 3300], "lookingDown": {"yaw": -88, "tilt": 10}, "lens": {"k1": 0.07}, "clock": {"offsetMs": 1.5, "jitterMs": 0.8, "phaseMs": 5}},
      {"family": "sick", "position": [-1080, 40, 3350], "lookingDown": {"yaw": -92, "tilt": 13}, "lens": {"k1": 0.09}, "clock": {"offsetMs": -2.0, "jitterMs": 0.8, "phaseMs": 9}},
      {"family": "sick", "position": [-950, 1520, 3400], "lookingDown": {"yaw": -95, "tilt": 10}, "lens": {"k1": 0.08}, "clock": {"offsetMs": 3.0, "jitterMs": 1.0, "phaseMs": 2}},
      {"family": "sick", "position": [930, -1600, 3380], "lookingDown": {"yaw": 90, "tilt": 9}, "lens": {"k1": 0.06}, "clock": {"offsetMs": -3.0, "jitterMs": 1.0, "phaseMs": 12}},
      {"family": "sick", "position": [1040, 60, 3420], "lookingDown": {"yaw": 84, "tilt": 11}, "lens": {"k1": 0.065}, "clock": {"offsetMs": 0.5, "jitterMs": 1.5, "phaseMs": 7}},
      {"family": "sick", "position": [1100, 1500, 3330], "lookingDown": {"yaw": 88, "tilt": 14}, "lens": {"k1": 0.06}, "clock": {"offsetMs": -1.0, "jitterMs": 1.2, "phaseMs": 3}}])";

}  // namespace

// A 700 x 1185 load on a 1000 x 1200 pallet, flush with its front and
// 15 mm ahead of its back, driven through at 1.7 m/s: no camera sees the
// deck between the load and the carriage, but the strips of deck beside the
// load run on to the pallet's back. The pallet had been published 15 mm
// short along the blades, on the load's back.
TEST(ForkliftPasses, DeckBesideTheLoadReachesThePalletsBack)
{
    const std::string scene = std::string(R"({"seed": 5150, "cameras": )") + kSixCamerasBesideTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[0, -6240], [0, 7860]], "speed": 1.7, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2, "bladeHeight": 320, "truck": {"length": 2300, "width": 1150, "height": 2100, "reflectivity": 0.45}, "load": {"size": [1000, 1200, 2], "pallet": true, "setback": 40, "reflectivity": 0.5}},
        {"type": "box", "size": [700, 1185, 1100], "reflectivity": 0.6, "path": [[0, -5592.5, 366], [0, 8507.5, 366]], "speed": 1.7, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2}]})";
    for (double at : {4.4, 4.8}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        expectLoad(r, 1200.f, 1000.f, 1246.f);
    }
}

// A 520 x 540 load 1.13 m tall stands 72 mm forward on a 620 x 790 pallet,
// off its middle, at 2.5 m/s: only the strips of deck beside the load show
// where the pallet's back lies. The cameras behind the carriage see none of
// their edge, those ahead lose the pixels straddling it; taken as seen from
// behind, the edge had been left up to a footprint short (the pallet
// published 6 mm short along the blades, 9 on a rig of four).
TEST(ForkliftPasses, DeckEdgeBesideALoadSetForward)
{
    const std::string scene = std::string(R"({"seed": 6202, "cameras": )") + kSixCamerasBesideTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[0, -6240], [0, 7860]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2, "bladeHeight": 300, "truck": {"length": 2300, "width": 1150, "height": 2100, "reflectivity": 0.4}, "load": {"size": [620, 790, 2], "pallet": true, "setback": 50, "reflectivity": 0.4}},
        {"type": "box", "size": [520, 540, 1130], "reflectivity": 0.25, "path": [[25, -5848, 346], [25, 8252, 346]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2}]})";
    for (double at : {3.8, 4.0}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        expectLoad(r, 790.f, 620.f, 1274.f);
        EXPECT_NEAR(std::max(r.m_length, r.m_width), 790.f, 4.f);
    }
}

// A 980 x 1170 load on a 1000 x 1200 pallet, flush with its back: 10 mm
// of deck shows on either side of it, a pixel or so from above. Both sides
// had been placed on the load's faces, the pallet published 20 mm narrow;
// the pallet's face just above the blades places them.
TEST(ForkliftPasses, NarrowDeckBesideTheLoad)
{
    const std::string scene = std::string(R"({"seed": 5151, "cameras": )") + kSixCamerasBesideTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[0, -6240], [0, 7860]], "speed": 1.2, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2, "bladeHeight": 320, "truck": {"length": 2300, "width": 1150, "height": 2100, "reflectivity": 0.45}, "load": {"size": [1000, 1200, 2], "pallet": true, "setback": 40, "reflectivity": 0.5}},
        {"type": "box", "size": [980, 1170, 800], "reflectivity": 0.6, "path": [[0, -5615, 366], [0, 8485, 366]], "speed": 1.2, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2}]})";
    for (double at : {5.9, 6.3}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        EXPECT_NEAR(std::min(r.m_length, r.m_width), 1000.f, 6.35f);
        EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 12.7f);
    }
}

// A 520 x 600 load on a 640 x 880 pallet, narrower than the blades' 720 mm
// spread, at 2.5 m/s: the pixels straddling the deck's edges, mixing it with
// the blades below, had widened the load's reach across by a column or two,
// the bare blades there were kept, and the pallet read 7 to 60 mm wide.
TEST(ForkliftPasses, SmallLoadOnAPalletNarrowerThanTheBlades)
{
    const std::string scene = std::string(R"({"seed": 5152, "cameras": )") + kSixCamerasBesideTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[0, -6240], [0, 7860]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2, "bladeHeight": 320, "truck": {"length": 2300, "width": 1150, "height": 2100, "reflectivity": 0.45}, "load": {"size": [640, 880, 2], "pallet": true, "setback": 50, "reflectivity": 0.4}},
        {"type": "box", "size": [520, 600, 1000], "reflectivity": 0.3, "path": [[-30, -5690, 366], [-30, 8410, 366]], "speed": 2.5, "followPath": true, "yaw": -90, "appear": 0, "start": 1.2}]})";
    for (double at : {3.4, 3.7, 4.0}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        EXPECT_NEAR(std::min(r.m_length, r.m_width), 640.f, 6.35f);
        EXPECT_NEAR(std::max(r.m_length, r.m_width), 880.f, 12.7f);
    }
}

// Six cameras 3.6 to 3.8 m up under joists at an angle to the lane, 1 m/s:
// a 970 x 920 load on a 1300 x 1300 pallet, whose deck reaches 115 to
// 265 mm beyond it on every side. The deck's faces are a few pixels tall:
// pixels straddling their top corners, mixing the face with the deck
// beyond, lie a few millimetres inside them, and the pixels straddling the
// deck's edge reach past it, lost to cameras beyond it as to those across.
// Taken with the rest, they had the pallet 9 mm short across the blades and
// 13 to 14 mm short along them. (Along them, the deck's edge against the
// carriage, which only its top can show, still reads a few mm short.)
TEST(ForkliftPasses, PalletReachingFarBeyondItsLoad)
{
    const char* const scene = R"({"seed": 181370, "cameras": [
      {"family": "sick", "position": [-127, -1383, 3620], "lookingDown": {"yaw": 12, "tilt": 12}, "lens": {"k1": 0.061}, "clock": {"offsetMs": -1.4, "jitterMs": 1.3, "phaseMs": 20}, "noise": {"dropoutRate": 0.0018}},
      {"family": "sick", "position": [1685, -537, 3800], "lookingDown": {"yaw": 82, "tilt": 14}, "lens": {"k1": 0.07}, "clock": {"offsetMs": -0.2, "jitterMs": 1.8, "phaseMs": 23}, "noise": {"dropoutRate": 0.0013}},
      {"family": "sick", "position": [-1540, -719, 3700], "lookingDown": {"yaw": -76, "tilt": 15}, "lens": {"k1": 0.056}, "clock": {"offsetMs": -0.9, "jitterMs": 0.9, "phaseMs": 19}, "noise": {"dropoutRate": 0.0023}},
      {"family": "sick", "position": [815, 381, 3550], "lookingDown": {"yaw": 187, "tilt": 7}, "lens": {"k1": 0.096, "k2": 0.008}, "clock": {"offsetMs": -2.8, "jitterMs": 0.9, "phaseMs": 14}, "noise": {"dropoutRate": 0.0026}},
      {"family": "sick", "position": [-1504, 622, 3780], "lookingDown": {"yaw": -98, "tilt": 13}, "lens": {"k1": 0.062, "k2": 0.007}, "clock": {"offsetMs": 1.6, "jitterMs": 1.8, "phaseMs": 29}, "noise": {"dropoutRate": 0.0016}},
      {"family": "sick", "position": [127, 1383, 3660], "lookingDown": {"yaw": 176, "tilt": 11}, "lens": {"k1": 0.058, "k2": 0.01}, "clock": {"offsetMs": -1.4, "jitterMs": 0.8, "phaseMs": 3}, "noise": {"dropoutRate": 0.0012}}],
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[0, 5336], [0, -6301]], "speed": 1.0, "followPath": true, "yaw": -90, "appear": 0, "start": 1.1, "bladeHeight": 185, "truck": {"length": 1835, "width": 1170, "height": 2155, "reflectivity": 0.45}, "load": {"size": [1300, 1300, 2], "pallet": true, "setback": 60, "reflectivity": 0.3}},
        {"type": "box", "size": [970, 920, 555], "reflectivity": 0.75, "path": [[-10, 4746, 231], [-10, -6891, 231]], "speed": 1.0, "followPath": true, "yaw": -90, "appear": 0, "start": 1.1}]})";
    for (double at : {5.8, 6.2}) {
        SCOPED_TRACE(at);
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
        EXPECT_NEAR(r.m_length, 1300.f, 6.35f);
        EXPECT_NEAR(r.m_width, 1300.f, 12.7f);
    }
}

namespace {

// Five cameras 3.2 to 3.4 m up; a truck passing at 1 m/s with a palleted load.
std::string fiveCameraPass(int carriage, int across, int along, int height, int setback)
{
    std::ostringstream scene;
    scene << R"({"seed": 1718, "cameras": [
      {"family": "sick", "position": [-1617, -1289, 3286], "lookingDown": {"yaw": -48.6, "tilt": 31.9}, "lens": {"k1": 0.083, "k2": 0.0094}, "clock": {"offsetMs": 0, "jitterMs": 2.0}, "noise": {"dropoutRate": 0.0019}},
      {"family": "sick", "position": [1658, -1108, 3220], "lookingDown": {"yaw": 52.3, "tilt": 29.8}, "lens": {"k1": 0.07, "k2": 0.0123}, "clock": {"offsetMs": -4.8, "jitterMs": 1.5}, "noise": {"dropoutRate": 0.0018}},
      {"family": "sick", "position": [-1674, 1219, 3360], "lookingDown": {"yaw": -121.2, "tilt": 32.1}, "lens": {"k1": 0.067, "k2": 0.0113}, "clock": {"offsetMs": 3.8, "jitterMs": 1.5}, "noise": {"dropoutRate": 0.0016}},
      {"family": "sick", "position": [1651, 1264, 3322], "lookingDown": {"yaw": 128.5, "tilt": 29.8}, "lens": {"k1": 0.1, "k2": 0.0085}, "clock": {"offsetMs": 1.1, "jitterMs": 1.2}, "noise": {"dropoutRate": 0.001}},
      {"family": "sick", "position": [229, -243, 3287], "lookingDown": {"yaw": 97.4, "tilt": 1.6}, "lens": {"k1": 0.084, "k2": 0.0044}, "clock": {"offsetMs": -3.7, "jitterMs": 0.8}, "noise": {"dropoutRate": 0.0023}}],
      "objects": [{"type": "floor", "reflectivity": 0.32},
        {"type": "forklift", "path": [[-7953, 580], [10501, 309]], "speed": 1.0, "followPath": true, "yaw": -90, "appear": 0, "start": 1.0, "bladeHeight": 318, "bladeLength": 1196, "bladeWidth": 149, "bladeThickness": 43, "bladeSpacing": 379, "reflectivity": 0.22, "truck": {"length": 2549, "width": 1002, "height": 2128, "reflectivity": 0.37}, "carriageWidth": )"
          << carriage << R"(, "load": {"size": [)" << across << ", " << along << ", " << height
          << R"(], "pallet": true, "setback": )" << setback << R"(, "reflectivity": 0.51}}]})";
    return scene.str();
}

}  // namespace

// On carriages reaching beyond the markers' span (785 mm apart). The ends
// of a 1216 mm carriage had stayed with a 1120 mm pallet set 58 mm off it:
// its box reached the carriage, no side was found there, and every frame
// was refused -11. The back corners of a pallet wider than the span,
// against the carriage, are the load's.
TEST(ForkliftPasses, CarriageWiderThanTheMarkersSpan)
{
    struct Case {
        int carriage, across, along, height, setback;
    };
    for (const Case c : {Case{1216, 1120, 1280, 1301, 58}, Case{1250, 1219, 1016, 900, 0}}) {
        SCOPED_TRACE(c.carriage);
        const std::string scene = fiveCameraPass(c.carriage, c.across, c.along, c.height, c.setback);
        for (double at : {8.2, 8.4}) {
            SCOPED_TRACE(at);
            expectSceneLoad(scene, at, static_cast<float>(std::max(c.across, c.along)),
                            static_cast<float>(std::min(c.across, c.along)), static_cast<float>(c.height + 144));
        }
    }
}

// A pallet set 0 and 10 mm off a 1000 mm carriage under a load lower than
// the markers. What lay within 25 mm of the carriage's face was taken for
// the carriage: the pallet read 25 and 15 mm short along the blades.
// Within 12 mm of the face the cameras cannot tell the two apart.
TEST(ForkliftPasses, PalletAgainstTheCarriageUnderALowLoad)
{
    struct Case {
        int setback;
        float within;
    };
    for (const Case c : {Case{0, 12.7f}, Case{10, 6.35f}}) {
        SCOPED_TRACE(c.setback);
        const std::string scene = fiveCameraPass(1000, 880, 890, 410, c.setback);
        for (double at : {8.2, 8.4}) {
            SCOPED_TRACE(at);
            KL_DimResult r;
            ASSERT_EQ(dimensionScene(scene, at, r), 0) << r.m_message;
            EXPECT_NEAR(r.m_length, 880.f, 6.35f);
            EXPECT_NEAR(r.m_width, 890.f, c.within);
            EXPECT_NEAR(r.m_height, 554.f, 6.35f);
        }
    }
}

namespace {

// Four SICK cameras 2.7 to 2.9 m up, two on either side of the lane (along x).
const char* const kFourCamerasAcrossTheLane = R"([
      {"family": "sick", "position": [-1270, -640, 2760], "lookingDown": {"yaw": -86, "tilt": 13}, "lens": {"k1": 0.09, "k2": 0.01}, "clock": {"offsetMs": -1.5, "jitterMs": 1, "phaseMs": 3}, "noise": {"dropoutRate": 0.002}},
      {"family": "sick", "position": [-1230, 700, 2720], "lookingDown": {"yaw": -95, "tilt": 10}, "lens": {"k1": 0.075}, "clock": {"offsetMs": 3.2, "jitterMs": 0.5, "phaseMs": 19}, "noise": {"dropoutRate": 0.0025}},
      {"family": "sick", "position": [1250, -690, 2850], "lookingDown": {"yaw": 93, "tilt": 14}, "lens": {"k1": 0.062, "k2": 0.008}, "clock": {"offsetMs": 0.5, "jitterMs": 2, "phaseMs": 28}, "noise": {"dropoutRate": 0.0015}},
      {"family": "sick", "position": [1300, 620, 2790], "lookingDown": {"yaw": 88, "tilt": 9}, "lens": {"k1": 0.1, "k2": 0.004}, "clock": {"offsetMs": -4, "jitterMs": 1.4, "phaseMs": 10}, "noise": {"dropoutRate": 0.002}}])";

// Four ifm cameras 2.9 to 3.5 m up, around the spot where the fork stops.
const char* const kFourIfmCameras = R"([
      {"family": "ifm", "position": [-767, -1152, 2897], "rotation": [0.962365819, 0.228406235, 0.147250203, 0.189128077, -0.952009558, 0.240641584, 0.195147639, -0.203736087, -0.95937949], "lens": {"k1": 0.055}, "clock": {"offsetMs": 0.2, "jitterMs": 0.6, "phaseMs": 6.5}, "noise": {"dropoutRate": 0.0012}},
      {"family": "ifm", "position": [1104, -823, 3440], "lookingDown": {"yaw": 53.2, "tilt": 15.4}, "lens": {"k1": 0.066}, "clock": {"offsetMs": 3.8, "jitterMs": 0.7, "phaseMs": 12.8}, "noise": {"dropoutRate": 0.0016}},
      {"family": "ifm", "position": [-1030, 886, 2906], "rotation": [-0.943893109, -0.254908058, 0.209970666, -0.303118879, 0.921071403, -0.2444308, -0.131090595, -0.294362621, -0.946660395], "lens": {"k1": 0.065}, "clock": {"offsetMs": -3.5, "jitterMs": 1.0, "phaseMs": 25.9}, "noise": {"dropoutRate": 0.0022}},
      {"family": "ifm", "position": [896, 1225, 3499], "lookingDown": {"yaw": 150.3, "tilt": 19.2}, "lens": {"k1": 0.083, "k2": 0.003}, "clock": {"offsetMs": 0.2, "jitterMs": 1.0, "phaseMs": 36.7}, "noise": {"dropoutRate": 0.0024}}])";

}  // namespace

// The four cameras across the lane; the fork comes to a stop with its
// load 260 mm forward on the pallet, so the deck behind the load lies just
// ahead of the carriage, hidden behind it and the load from most cameras.
// Its cells had passed for an opening between the blades, the deck seen in
// them was removed with the fork, and the load was published 47 mm short.
// Then the side was refused for showing little along its length, though
// the deck's top was seen up to the carriage where the strips beside the
// load meet it: where the strips and the top end together, they place it.
TEST(ForkliftDim, DeckHiddenBehindTheCarriage)
{
    const std::string scene = std::string(R"({"seed": 4471, "cameras": )") + kFourCamerasAcrossTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[3900, 40], [700, 40]], "speed": 1.0, "followPath": true, "yaw": -90, "start": 0.8, "bladeHeight": 200, "load": {"size": [1200, 1000, 2], "pallet": true, "setback": 40, "reflectivity": 0.6}},
        {"type": "box", "size": [1000, 700, 1000], "reflectivity": 0.5, "path": [[3210, 100, 246], [10, 100, 246]], "speed": 1.0, "followPath": true, "yaw": -90, "start": 0.8}]})";
    KL_DimResult r;
    ASSERT_EQ(dimensionScene(scene, 4.3, r), 0) << r.m_message;
    expectLoad(r, 1200.f, 1000.f, 1146.f);
}

// The same rig; the fork stops with a 1000 x 1000 load set 25 mm forward
// on a 1100 x 1100 pallet 40 mm off the carriage. The deck behind the load
// shows only in the strips beside it, which run on to the pallet's back:
// the side had been placed on the load's back face (the pallet published
// 20.5 mm short along the blades), or refused where those strips alone
// placed it, the side showing nothing along its length.
TEST(ForkliftDim, DeckBehindALoadSetForwardOnItsPallet)
{
    const std::string scene = std::string(R"({"seed": 4471, "cameras": )") + kFourCamerasAcrossTheLane + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.3},
        {"type": "forklift", "path": [[3900, 40], [700, 40]], "speed": 1.0, "followPath": true, "yaw": -90, "start": 0.8, "bladeHeight": 200, "load": {"size": [1100, 1100, 2], "pallet": true, "setback": 40, "reflectivity": 0.6}},
        {"type": "box", "size": [1000, 1000, 800], "reflectivity": 0.5, "path": [[3335, 40, 246], [135, 40, 246]], "speed": 1.0, "followPath": true, "yaw": -90, "start": 0.8}]})";
    KL_DimResult r;
    ASSERT_EQ(dimensionScene(scene, 4.3, r), 0) << r.m_message;
    expectLoad(r, 1100.f, 1100.f, 946.f);
}

// The four ifm cameras; a standing fork whose blades, 280 mm apart, reach
// 325 mm beyond a 630 mm load. Between their tips the floor shows in every
// second cell or so: no run of cells long enough, the rows over the tips
// were taken for a pallet's and the tips for the load's (published 914 mm
// long).
TEST(ForkliftDim, TipsOfNarrowBladesBeyondASmallLoad)
{
    const std::string scene = std::string(R"({"seed": 30951, "cameras": )") + kFourIfmCameras + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.33},
        {"type": "forklift", "path": [[3868, -119], [276, -119]], "speed": 1.1, "followPath": true, "yaw": -90, "start": 1.5, "bladeHeight": 310, "bladeLength": 990, "bladeSpacing": 280, "truck": {"length": 2300, "width": 1050, "height": 2000, "reflectivity": 0.31}, "load": {"size": [620, 630, 640], "pallet": true, "setback": 35, "reflectivity": 0.31}}]})";
    KL_DimResult r;
    ASSERT_EQ(dimensionScene(scene, 6.8, r), 0) << r.m_message;
    expectLoad(r, 630.f, 620.f, 784.f);
}

// The same ifm cameras; the fork stops with an 800 mm load 80 mm forward
// on a pallet 30 mm off the carriage. Within 50 mm of the carriage's face
// the deck stands no higher above the blades than two of the ifm's fork
// steps: it was removed with the fork, and the pallet read 16 to 20 mm
// short along the blades.
TEST(ForkliftDim, IfmDeckJustOffTheCarriage)
{
    const std::string scene = std::string(R"({"seed": 30952, "cameras": )") + kFourIfmCameras + R"(,
      "objects": [{"type": "floor", "reflectivity": 0.33},
        {"type": "forklift", "path": [[3868, -119], [276, -119]], "speed": 1.1, "followPath": true, "yaw": -90, "start": 1.5, "bladeHeight": 310, "bladeLength": 1000, "truck": {"length": 2300, "width": 1050, "height": 2000, "reflectivity": 0.31}, "load": {"size": [1000, 1100, 2], "pallet": true, "setback": 30, "reflectivity": 0.45}},
        {"type": "box", "size": [800, 900, 900], "reflectivity": 0.5, "path": [[3308, -119, 356], [-284, -119, 356]], "speed": 1.1, "followPath": true, "yaw": -90, "start": 1.5}]})";
    for (double at : {5.3, 6.5}) {
        KL_DimResult r;
        ASSERT_EQ(dimensionScene(scene, at, r, true), 0) << r.m_message;
        expectLoad(r, 1100.f, 1000.f, 1046.f);
    }
}

TEST(ForkliftDim, MarkersSeenOffTheirPlaceTellNoClock)
{
    // One camera sees the markers of a wide load's fork 13 mm off along the
    // motion in every frame: taken for a 9 ms lead, it moved that camera's
    // points 13 mm and the load read 1015 mm long for 1000. No clock kept in
    // step is that far off: its lead is unknown, and at 1.5 m/s the pass is
    // measured without that camera, within half a division, or refused.
    ForkScene s;
    s.rig.frames = 16;
    s.speed = 1.5;
    s.spec.loadSize[0] = 1200;
    s.spec.loadSize[1] = 1000;
    s.spec.loadSize[2] = 900;
    ASSERT_TRUE(s.ready(300));
    KL_DimResult r;
    const int code = s.dimension(r);
    if (code != 0) {
        EXPECT_EQ(code, -6);
        return;
    }
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 6.35f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 1000.f, 6.35f);
}

TEST(ForkliftDim, ModeAndSpeedAreThoseOfTheFramesMeasured)
{
    // The forklift drives in at 3 m/s and stops with its load's centre 220 mm
    // inside the zone of interest (x = -680, the carriage face 450 mm behind
    // it), the whole load in sight; the capture comes eight frames later. The
    // frames of the drive-in hold the load's centre outside the zone or its
    // far end out of sight and measure (nearly) nothing: the load
    // is measured on the standing forklift, while the marker track, which
    // begins in the drive-in, still says 3 m/s.
    ForkScene s;
    s.rig.frames = 16;
    KL_SimObject fork = KL_SimMakeForklift(s.spec);
    fork.yaw = -M_PI / 2;
    const double stopX = -1130, speed = 3000, stopTime = 2.0;
    fork.timeline.start = 0.0;
    fork.timeline.speed = speed;
    fork.timeline.path = {KL_SimVec(stopX - speed * stopTime, 0, 0), KL_SimVec(stopX, 0, 0)};
    s.rig.rig.scene.add(fork);
    ASSERT_TRUE(s.rig.build() && s.rig.render(stopTime + 8.5 / 30));
    KL_ForkliftDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    KL_DimResult r;
    ASSERT_EQ(dim.dimension(&r), 0) << r.m_message;
    ASSERT_GT(lenVect(dim.markerBuffer->m_velocity), 2.5f) << "the track runs through the drive-in";
    int measured = 0;
    for (const auto& f : dim.frameResults)
        measured += f->m_unknownDimensions ? 0 : 1;
    EXPECT_GE(measured, 3);
    // The last of the drive-in may show the load whole: the mode and speed
    // are those of the frames that stood, the more of those measured.
    EXPECT_LE(measured, 11) << "the drive-in measures (nearly) nothing";
    EXPECT_EQ(r.m_modeOfOperation, "Stop and Go");
    EXPECT_LT(dim.measuredSpeed, 0.1f);
    EXPECT_EQ(flag(r, "ObjectSpeed"), "");
    EXPECT_EQ(flag(r, "MarkerDiameters"), "");
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1000.f, 12.7f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 800.f, 12.7f);
}

TEST(ForkliftDim, LoadDrivenOutOfTheZoneIsNotMeasured)
{
    // Driving out at 3 m/s, the carriage 1301 mm past the centre: the load
    // is mostly beyond the cameras, the truck behind the carriage in full
    // view. The pass has buffered the frames, but no check of the track has
    // oriented them since; the capture must not take the truck for the load.
    // A moving fork is told what its driver can act on: the load passed
    // outside the zone (not "Center the freight"), and it is not still coming.
    ForkScene s;
    s.speed = 3.0;
    ASSERT_TRUE(s.ready(1301));
    KL_ForkliftDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    ASSERT_TRUE(dim.trackFork(false));
    KL_DimResult r;
    const int code = dim.dimension(&r);
    EXPECT_TRUE(code == KL_DIM_OUTSIDE_ZONE || code == -2)
        << code << " " << r.m_length << " x " << r.m_width << " x " << r.m_height;
    EXPECT_FALSE(dim.measureLater);
    EXPECT_TRUE(r.m_unknownDimensions);
    EXPECT_EQ(r.m_unknownDimensionsReason, KL_ForkliftDim::getErrorMsg(code));
    // 6.7 mph; the stamps in whole milliseconds give a tenth either way.
    const std::string speed = flag(r, "ObjectSpeed");
    ASSERT_GT(speed.size(), 12u);
    EXPECT_EQ(speed.substr(speed.size() - 12), " mph forward");
    EXPECT_NEAR(std::stof(speed), 6.7f, 0.11f);
}

TEST(ForkliftDim, MarkersDistanceOverride)
{
    // Discs 650 mm apart: SGMarkersDistance holds over MarkersDistance in the
    // detection, the marker bands and the fork removal alike.
    ForkScene s;
    s.spec.markerDistance = 650;
    ASSERT_TRUE(s.ready());
    KL_DimResult before;
    EXPECT_EQ(s.dimension(before), -9);  // the configured 785 mm finds no pair
    s.rig.config->m_config.put("Configuration.Configuration.SGMarkersDistance", "650");
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), 0);
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1000.f, 12.7f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 800.f, 12.7f);
    EXPECT_NEAR(r.m_height, 744.f, 12.7f);
}

TEST(ForkliftDim, BladeIncline)
{
    ForkScene s;
    s.spec.bladeIncline = 2.0 * M_PI / 180.0;
    ASSERT_TRUE(s.ready());
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), 0);
    const std::string incline = flag(r, "BladeIncline");
    ASSERT_GT(incline.size(), 5u);
    EXPECT_EQ(incline.substr(incline.size() - 5), " degs");
    EXPECT_NEAR(std::stof(incline), 2.0f, 0.25f);
    EXPECT_NEAR(r.m_height, 744.f, 12.7f);
}

TEST(ForkliftDim, ObstructionAndPalletCorrection)
{
    ForkScene s;
    ASSERT_TRUE(s.ready());
    KL_DimResult reference;
    ASSERT_EQ(s.dimension(reference), 0);

    // Tare mode Pallet: the height from the pallet's top, base z its top deck.
    s.rig.config->m_config.put("Configuration.ProtectedParameters.TareParameters.TareMode", "Pallet");
    KL_DimResult pallet;
    ASSERT_EQ(s.dimension(pallet), 0);
    EXPECT_NEAR(pallet.m_height, reference.m_height - 144.f, 0.01f);
    EXPECT_EQ(pallet.m_center[2], 44.f);
    // A pallet height of 25 mm or less: no correction.
    s.rig.config->m_config.put("Configuration.ProtectedParameters.TareParameters.PalletHeight", "25");
    KL_DimResult none;
    ASSERT_EQ(s.dimension(none), 0);
    EXPECT_NEAR(none.m_height, reference.m_height - 100.f, 0.01f);
    EXPECT_EQ(none.m_center[2], 0.f);

    s.rig.cluster->obstructionDetection = true;
    s.rig.cluster->obstructionBits = 4;
    KL_DimResult blocked;
    EXPECT_EQ(s.dimension(blocked), -10);
    EXPECT_EQ(blocked.m_unknownDimensionsReason, "Sensor obstruction detected");
}

// Loads carried without a pallet. One narrower than the blades shows their
// tops along its sides; one wider hides them, but the tips show in front of
// it and nothing of a pallet below them. With a pallet configured they had
// been measured with the pallet's height added (and the narrow one with the
// blades' width: 711 x 597 for 600 x 500); they are refused, with a code and
// text of their own. Without one they are measured.
TEST(ForkliftDim, LoadOnBareBlades)
{
    for (const double across : {600.0, 900.0}) {
        for (const char* palletHeight : {"144", "0"}) {
            SCOPED_TRACE(std::to_string(across) + " mm across, pallet " + palletHeight);
            ForkScene s;
            s.spec.loadOnPallet = false;
            s.spec.loadSize[0] = across;
            s.spec.loadSize[1] = 800;
            s.spec.loadSize[2] = 500;
            ASSERT_TRUE(s.ready());
            s.rig.config->m_config.put("Configuration.ProtectedParameters.TareParameters.PalletHeight", palletHeight);
            KL_DimResult r;
            const int code = s.dimension(r);
            if (std::string(palletHeight) != "0") {
                EXPECT_EQ(code, KL_DIM_NO_PALLET) << r.m_length << " x " << r.m_width << " x " << r.m_height;
                EXPECT_EQ(r.m_unknownDimensionsReason, "No pallet seen under the load: measure it by hand");
                continue;
            }
            ASSERT_EQ(code, 0) << r.m_unknownDimensionsReason;
            EXPECT_NEAR(std::max(r.m_length, r.m_width), std::max(across, 800.0), 6.35f);
            EXPECT_NEAR(std::min(r.m_length, r.m_width), std::min(across, 800.0), 6.35f);
            EXPECT_NEAR(r.m_height, 500.f, 6.35f);
        }
    }
}

// A pallet narrower than the blades' spread (600 mm across 720 mm of blades)
// leaves their outer parts bare beside it, standing or driving: they are the
// fork's, not the load's, and the pallet under the load shows it is none on
// bare blades.
TEST(ForkliftDim, PalletNarrowerThanTheBlades)
{
    for (const double speed : {0.0, 1.0}) {
        SCOPED_TRACE(speed);
        ForkScene s;
        s.speed = speed;
        s.spec.loadSize[0] = 600;
        s.spec.loadSize[1] = 800;
        s.spec.loadSize[2] = 500;
        ASSERT_TRUE(s.ready());
        KL_DimResult r;
        ASSERT_EQ(s.dimension(r), 0) << r.m_unknownDimensionsReason;
        expectLoad(r, 800.f, 600.f, 644.f);
    }
}

// A side of the load that the cameras cannot place is refused: one beyond
// every camera shows only its top's edge (whatever reaches out below it is
// hidden), as out of bounds; one near which the cameras standing on its side
// delivered nothing (their frames lost) shows too few points. Driving
// through, a load within the work area is not "too large" for sides beyond
// every camera: it is not fully in sight; one that lies partly outside the
// work area passed outside the zone, which the installer or driver can mend.
TEST(ForkliftDim, SidesTheCamerasCannotPlace)
{
    struct Case {
        const char* name;
        double across, along;  // the load, mm (the blades run along world x)
        double speed;          // m/s
        bool farCamerasEmpty;  // the two cameras at +x deliver empty frames
        int code;
        int sideBits;   // of the out-of-bounds word
        int areaShift;  // mm, the work area and zone moved along both axes
    } cases[] = {
        // Its far end at x = 1400, beyond the cameras at x = 1100.
        {"longer than the cameras' span along the blades", 1000, 1800, 0.0, false, -4, 0x10, 0},
        // Its sides at y = -1000 and 1000, beyond the cameras at y = -900 and 900.
        {"wider than the cameras' span across the blades", 2000, 800, 0.0, false, -2, 0x10, 0},
        {"as wide, driving through", 2000, 800, 1.0, false, KL_DIM_SIDE_NOT_SEEN, 0x10, 0},
        {"the cameras beyond its far end deliver nothing", 1000, 800, 0.0, true, KL_DIM_SIDE_NOT_SEEN, 0, 0},
        {"driving on past the zone, beside it", 1000, 800, 1.0, false, KL_DIM_OUTSIDE_ZONE, 0x10, -1500},
    };
    for (const Case& c : cases) {
        ForkScene s;
        s.speed = c.speed;
        s.spec.loadSize[0] = c.across;
        s.spec.loadSize[1] = c.along;
        s.rig.workArea[0] = s.rig.workArea[1] = c.areaShift;
        s.rig.zoneOfInterest[0] = s.rig.zoneOfInterest[1] = c.areaShift;
        ASSERT_TRUE(s.ready()) << c.name;
        if (c.farCamerasEmpty) {
            for (int camera : {1, 2}) {
                KL_CamView& view = *s.rig.cluster->views[static_cast<size_t>(camera)];
                for (int f = 0; f < view.frameBuffer->nFrames; ++f)
                    std::fill_n(view.frameBuffer->frames[f], 5 * view.width * view.height, 0);
            }
        }
        KL_DimResult r;
        EXPECT_EQ(s.dimension(r), c.code) << c.name << ": " << r.m_length << " x " << r.m_width;
        EXPECT_TRUE(r.m_unknownDimensions) << c.name;
        EXPECT_EQ(r.m_unknownDimensionsReason, KL_ForkliftDim::getErrorMsg(c.code)) << c.name;
        EXPECT_EQ(r.m_outOfBounds & c.sideBits, c.sideBits) << c.name << ": " << r.m_outOfBounds;
    }
}

// The cameras ahead of the load see nothing at the pallet's height (as a
// camera far off sees a pallet's face a few pixels tall): the front shows
// only the load's face above it, which does not tell where the pallet ends.
TEST(ForkliftDim, FrontSeenOnlyAboveThePalletIsNotPlaced)
{
    ForkScene s;
    ASSERT_TRUE(s.ready());
    const float floor = 20.f, palletTop = 150.f + 144.f + 30.f;  // mm over the floor
    for (int camera : {1, 2}) {
        KL_CamView& view = *s.rig.cluster->views[static_cast<size_t>(camera)];
        const size_t n = static_cast<size_t>(view.width) * view.height;
        const float* R = view.orientation;
        for (int f = 0; f < view.frameBuffer->nFrames; ++f) {
            int32_t* p = view.frameBuffer->frames[f];
            for (size_t i = 0; i < n; ++i) {
                const float z = R[6] * static_cast<float>(p[i]) + R[7] * static_cast<float>(p[n + i]) +
                                R[8] * static_cast<float>(p[2 * n + i]) + view.location[2];
                if (p[2 * n + i] != 0 && z > floor && z < palletTop)
                    for (size_t plane = 0; plane < 5; ++plane)
                        p[plane * n + i] = 0;
            }
        }
    }
    KL_DimResult r;
    EXPECT_EQ(s.dimension(r), KL_DIM_SIDE_NOT_SEEN) << r.m_length << " x " << r.m_width;
    EXPECT_TRUE(r.m_unknownDimensions);
}

TEST(ForkliftDim, NearlySquareLoadKeepsItsSides)
{
    ForkScene s;
    s.spec.loadSize[0] = 1200;
    s.spec.loadSize[1] = 1166;
    ASSERT_TRUE(s.ready());
    KL_DimResult r;
    ASSERT_EQ(s.dimension(r), 0);
    EXPECT_NEAR(std::max(r.m_length, r.m_width), 1200.f, 6.35f);
    EXPECT_NEAR(std::min(r.m_length, r.m_width), 1166.f, 6.35f);
}

TEST(ForkliftDim, SpeedTexts)
{
    EXPECT_EQ(speedMpsToStr(2.5f, "MPH"), "5.6 mph");
    EXPECT_EQ(speedMpsToStr(2.5f, "m/s"), "2.5 m/s");
    EXPECT_EQ(speedMpsToStr(2.5f, "kph"), "9.0 kph");
}

TEST(ForkliftDim, ConstructionDefaults)
{
    ForkScene s(2);
    ASSERT_TRUE(s.ready());
    KL_ForkliftDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    // 64 inclines from -6.0 to 9.75 degrees; a side view of 384 x 384 pixels.
    EXPECT_EQ(dim.inclineCount, 64);
    EXPECT_NEAR(dim.firstIncline * 57.29578f, -6.0f, 1e-4);
    EXPECT_NEAR((dim.firstIncline + 63 * dim.inclineStep) * 57.29578f, 9.75f, 1e-3);
    EXPECT_EQ(dim.xrayCols, 384);
    EXPECT_EQ(dim.accumulatorWidth, 768);
    EXPECT_EQ(dim.gridRowOrigin, 15);
    EXPECT_EQ(dim.gridColOrigin, dim.gridCols / 2);
    // The marker buffer's least score with 2 cameras: 0.16 of MarkersMinScore.
    EXPECT_NEAR(dim.markerBuffer->m_markersScoreThresh, 0.12f, 1e-6);
    EXPECT_EQ(dim.markerBuffer->m_nFrames, 4);
    EXPECT_EQ(dim.frameResults.size(), 4u);
}

TEST(ForkliftDim, EnrolmentEstimate)
{
    // Three cameras see the markers well enough to find them without the
    // configured geometry; one camera cannot.
    ForkScene three(3);
    ASSERT_TRUE(three.ready());
    KL_ForkliftDim dim(three.rig.cluster.get(), three.rig.settings(), false, false);
    int D = 0, Y = 0, Z = 0, hand = -1;
    ASSERT_TRUE(dim.estimateMarkersDescriptor(&D, &Y, &Z, &hand, false));
    EXPECT_NEAR(D, 785, 1);
    EXPECT_NEAR(Z, 500, 13);
    EXPECT_EQ(hand, 0);  // equal discs: the first is not the smaller

    ForkScene one(1);
    ASSERT_TRUE(one.ready());
    KL_ForkliftDim single(one.rig.cluster.get(), one.rig.settings(), false, false);
    KL_LogCapture log;
    D = Y = Z = hand = -1;
    EXPECT_FALSE(single.estimateMarkersDescriptor(&D, &Y, &Z, &hand, false));
    EXPECT_EQ(log.count("We need at least 2 :-("), 1);
    EXPECT_EQ(D, -1);
}

TEST(ForkliftDim, InclineOfANearlyEmptySideViewIsTheDefault)
{
    ForkScene s(1);
    ASSERT_TRUE(s.ready());
    KL_ForkliftDim dim(s.rig.cluster.get(), s.rig.settings(), false, false);
    std::fill(dim.keptCount.begin(), dim.keptCount.end(), 0);
    EXPECT_EQ(dim.estimateIncline(0.3f), 0.3f);
    // 40 points in one pixel: fewer than 50 in the view, no vote threshold.
    for (int i = 0; i < 40; ++i) {
        dim.localX[0][i] = 0.f;
        dim.localY[0][i] = 300.f;
        dim.localZ[0][i] = 100.f;
        dim.worldZ[0][i] = 700.f;
        dim.pointFlags[0][i] = KL_PT_OBJECT;
    }
    dim.keptCount[0] = 40;
    EXPECT_EQ(dim.estimateIncline(-0.1f), -0.1f);
}
