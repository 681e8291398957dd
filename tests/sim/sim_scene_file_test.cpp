/*
 * Checks how a JSON scene becomes a rig of cameras and objects, and how a bad scene is turned
 * down. One embedded scene feeds the first two tests, which parse it and compare the rig with the
 * numbers written there, so a change to that text has to be carried over to both. A table of
 * broken scenes then pins the start of each error message and that a failed parse leaves the rig
 * alone. The last test loads the example scenes from the source folder, renders one frame per
 * camera in memory, and runs the built viewer program on one scene, checking its text, pictures
 * and exit status.
 */
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The first camera spells out its optional fields with values that differ from one another, so a
// mix-up such as fx for fy shows. The second leaves out its image, intrinsics and noise, so it
// gets the defaults of its family. The order of the objects matters, as the tests pick them by
// index.
const char* kScene = R"({
  "seed": 7,
  "epochMs": 1700000000000,
  "cameras": [
    {"name": "north", "family": "sick", "address": "127.0.0.11", "serial": "21410001", "mac": "00:06:77:12:34:01",
     "firmware": "2.1.0", "position": [-800, 400, 3000], "lookingDown": {"yaw": 90, "tilt": 5},
     "image": [512, 424], "intrinsics": {"fx": 366, "fy": 364, "cx": 255.2, "cy": 211.7},
     "lens": {"k1": 0.08, "k2": 0.01, "f2rc": 4.5}, "frameRate": 30,
     "clock": {"offsetMs": 3, "jitterMs": 1, "phaseMs": 7}, "depthBias": 12,
     "noise": {"floor": 1, "perMetre": 2, "shot": 3, "refAmplitude": 80, "amplitude": 0.2, "dropoutRate": 0.01},
     "gain": 900, "minAmplitude": 4, "saturation": 525, "range": [200, 7000], "maxIncidence": 80,
     "illuminationFalloff": 1.5, "supersampling": 3},
    {"family": "ifm", "address": "127.0.0.12", "serial": "O3D303-40-7C-D1", "mac": "00:02:01:40:7C:D1",
     "position": [800, 0, 2900], "rotation": [0, 1, 0, 1, 0, 0, 0, 0, -1]}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.35},
    {"type": "box", "size": [600, 400, 500], "position": [100, 200], "yaw": 30, "tilt": 10, "reflectivity": 0.7,
     "appear": 1, "leave": 5},
    {"type": "pallet", "position": [0, 0], "load": {"size": [1100, 700, 900], "offset": [10, -5]}},
    {"type": "forklift", "name": "truck 3", "path": [[-3000, 0], [3000, 0]], "speed": 1.2, "followPath": true,
     "yaw": -90, "bladeHeight": 200, "markers": {"distance": 800, "height": 520, "diameters": [40, 60]},
     "load": {"size": [1200, 800, 1000], "pallet": true}, "appear": 0, "leave": 10},
    {"type": "checkerboard", "position": [300, -200], "yaw": 15, "blocks": [8, 7], "size": [1118, 982],
     "thickness": 8, "light": 0.9, "dark": 0.05},
    {"type": "disc", "diameter": 50, "position": [0, 0, 1000]}
  ]
})";

}  // namespace

TEST(SimSceneFile, ReadsEveryField)
{
    KL_SimRig rig;
    std::string error;
    // Asserted, not just expected: the checks below index into the cameras and objects, which a
    // failed parse would not have filled.
    ASSERT_TRUE(KL_ParseSimScene(kScene, rig, error)) << error;
    EXPECT_EQ(rig.seed, 7u);
    EXPECT_EQ(rig.epochMs, 1700000000000ULL);
    ASSERT_EQ(rig.cameras.size(), 2u);

    // Numbers copied straight from the file are compared exactly, since the parsed text and the
    // literal round to the same double. Those that went through a conversion or a cosine get a
    // tolerance.
    const KL_SimCamera& a = rig.cameras[0];
    EXPECT_EQ(a.family, KL_SimFamily::Sick);
    EXPECT_EQ(a.name, "north");
    EXPECT_EQ(a.address, "127.0.0.11");
    EXPECT_EQ(a.serial, "21410001");
    EXPECT_EQ(a.mac, "00:06:77:12:34:01");
    EXPECT_EQ(a.firmware, "2.1.0");
    EXPECT_EQ(a.width, 512);
    EXPECT_EQ(a.fy, 364);
    EXPECT_EQ(a.cx, 255.2);
    EXPECT_EQ(a.k1, 0.08);
    EXPECT_EQ(a.f2rc, 4.5);
    EXPECT_EQ(a.clockOffsetMs, 3);
    EXPECT_EQ(a.jitterMs, 1);
    EXPECT_EQ(a.phaseMs, 7);
    EXPECT_EQ(a.depthBias, 12);
    EXPECT_EQ(a.noise.perMetre, 2);
    EXPECT_EQ(a.noise.refAmplitude, 80);
    EXPECT_EQ(a.noise.dropoutRate, 0.01);
    EXPECT_EQ(a.gain, 900);
    EXPECT_EQ(a.minRange, 200);
    EXPECT_EQ(a.maxRange, 7000);
    // Angles stand in degrees in the file and in radians in the rig.
    EXPECT_NEAR(a.maxIncidence, 80 * KL_SimDegree, 1e-12);
    EXPECT_EQ(a.supersampling, 3);
    // Looking down, its image x along the world's y (yaw 90), tilted 5 degrees.
    EXPECT_NEAR(a.R[3], 1.0, 1e-12);
    // R is stored row by row and turns camera axes into world axes, so R[8] is the world z of the
    // viewing direction. Straight down would be -1; 5 degrees of tilt make it -cos(5), about
    // -0.996.
    EXPECT_NEAR(a.R[8], -std::cos(5 * KL_SimDegree), 1e-12);
    EXPECT_EQ(a.t[2], 3000);

    const KL_SimCamera& b = rig.cameras[1];
    EXPECT_EQ(b.family, KL_SimFamily::Ifm);
    // The scene gives this camera no image size and no intrinsics, so 352 and 353.5 come from the
    // defaults for its family.
    EXPECT_EQ(b.width, 352);
    EXPECT_EQ(b.fx, 353.5);
    EXPECT_EQ(b.R[1], 1);
    EXPECT_EQ(b.t[0], 800);

    EXPECT_TRUE(rig.scene.floor);
    EXPECT_EQ(rig.scene.floorMaterial.reflectivity, 0.35);
    // Six objects are listed, but the floor becomes a flag and a material of the scene instead of
    // an object. The rest move up by one: box 0, pallet 1, forklift 2, checkerboard 3, disc 4.
    ASSERT_EQ(rig.scene.objects.size(), 5u);
    const KL_SimObject& box = rig.scene.objects[0];
    EXPECT_EQ(box.kind, "box");
    EXPECT_NEAR(box.yaw, 30 * KL_SimDegree, 1e-12);
    EXPECT_NEAR(box.tilt, 10 * KL_SimDegree, 1e-12);
    double R[9];
    KL_SimVec T;
    // An object is there from its appear time up to, but not including, its leave time. With
    // appear 1 and leave 5, it is absent at 0.5, present at 1.0 and gone again at 5.0.
    EXPECT_FALSE(box.poseAt(0.5, R, T));
    EXPECT_TRUE(box.poseAt(1.0, R, T));
    EXPECT_FALSE(box.poseAt(5.0, R, T));

    const KL_SimObject& truck = rig.scene.objects[2];
    // A name given in the scene takes the place of the type as the object's kind; the unnamed box
    // above keeps "box".
    EXPECT_EQ(truck.kind, "truck 3");
    ASSERT_TRUE(truck.poseAt(2.5, R, T));
    EXPECT_NEAR(T.x, 0.0, 1e-9);  // 1.2 m/s for 2.5 s from -3000
    // Heading along +x, turned by -90: the blades point along +x.
    const KL_SimVec forward = KL_SimRotate(R, KL_SimVec(0, 1, 0));
    // The blades point along the truck's own +y. A turn by -90 degrees takes (0, 1) to (1, 0),
    // which is the direction of travel.
    EXPECT_NEAR(forward.x, 1.0, 1e-12);
    // The path is 6000 mm long and takes 5 s at 1.2 m/s, so at 9 s the truck has long arrived, yet
    // it is still there because it leaves only at 10.
    EXPECT_TRUE(truck.poseAt(9.0, R, T));
    EXPECT_NEAR(T.x, 3000.0, 1e-9);  // stays at the end of its path

    const KL_SimObject& board = rig.scene.objects[3];
    // The board keeps its own copy of its place, in millimetres and radians, next to the parts
    // that are rendered.
    EXPECT_EQ(board.board.m_thicknessMM, 8.f);
    EXPECT_EQ(board.board.m_centerX, 300);
    EXPECT_NEAR(board.board.m_yaw, 15 * KL_SimDegree, 1e-12);
    EXPECT_EQ(board.parts[0].dark.reflectivity, 0.05);
    // The scene says nothing of the disc's material; being retroreflective comes with the type.
    EXPECT_EQ(rig.scene.objects[4].parts[0].material.retro, true);
    EXPECT_EQ(rig.scene.objects[4].position.z, 1000);
}

// The marker discs of a forklift lie where the fork-marker detection looks:
// the configured distance apart, the configured height above the blades.
TEST(SimSceneFile, ForkliftMarkersFollowTheirGeometry)
{
    KL_SimRig rig;
    std::string error;
    ASSERT_TRUE(KL_ParseSimScene(kScene, rig, error)) << error;
    const KL_SimObject& truck = rig.scene.objects[2];
    std::vector<KL_SimVec> discs;
    std::vector<double> diameters;
    for (const KL_SimPart& p : truck.parts)
        if (p.kind == KL_SimPart::Disc) {
            // Part centres are in the truck's own frame, so the path that starts at x = -3000 does
            // not show in them. The half extent of a disc is its radius, hence the doubling.
            discs.push_back(p.centre);
            diameters.push_back(2 * p.half.x);
            EXPECT_TRUE(p.material.retro);
        }
    ASSERT_EQ(discs.size(), 2u);
    EXPECT_NEAR((discs[1] - discs[0]).norm(), 800.0, 1e-9);
    // Blades at 200 mm plus markers 520 mm above them put the discs at 720 mm.
    EXPECT_NEAR(discs[0].z, 200.0 + 520.0, 1e-9);
    EXPECT_NEAR(discs[0].y, -135.0, 1e-9);
    // The discs come in the order of the diameters in the file, so 40 belongs to the first and 60
    // to the second.
    EXPECT_EQ(diameters, (std::vector<double>{40, 60}));
}

TEST(SimSceneFile, MalformedFilesNameTheFieldAndWhatWasExpected)
{
    // The smallest camera that parses: a family and a position, the rest being defaults. The
    // object cases are wrapped with it so that the only thing wrong in them is the object itself.
    const std::string cam = R"({"family": "sick", "position": [0, 0, 3000]})";
    auto withCamera = [](const std::string& c) { return R"({"cameras": [)" + c + "]}"; };
    auto withObject = [&](const std::string& o) { return R"({"cameras": [)" + cam + R"(], "objects": [)" + o + "]}"; };
    // The message is the start of the expected error. It holds the path to the field, such as
    // cameras[0].noise.flor, with indexes counted from 0 as in the file.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"not json", "{\"cameras\": [", "not a JSON document: "},
        {"not an object", "[1, 2]", "scene: expected an object"},
        {"no cameras", "{}", "cameras: missing"},
        {"empty cameras", R"({"cameras": []})", "cameras: expected an array of at least one camera"},
        {"unknown top field", R"({"cameras": [)" + cam + R"(], "camera": 1})", "camera: unknown field"},
        {"family", withCamera(R"({"family": "kinect", "position": [0, 0, 1]})"),
         "cameras[0].family: expected \"sick\" or \"ifm\""},
        {"no position", withCamera(R"({"family": "ifm"})"), "cameras[0].position: missing"},
        {"short position", withCamera(R"({"family": "ifm", "position": [0, 0]})"),
         "cameras[0].position: expected an array of 3 numbers"},
        {"address", withCamera(R"({"family": "ifm", "position": [0, 0, 1], "address": "127.0.0.300"})"),
         "cameras[0].address: expected an IPv4 address"},
        {"mac", withCamera(R"({"family": "ifm", "position": [0, 0, 1], "mac": "00-02-01-40-7C-D1"})"),
         "cameras[0].mac: expected a MAC address"},
        {"rotation", withCamera(R"({"family": "ifm", "position": [0, 0, 1], "rotation": [1, 0, 0, 0, 1, 0, 0, 0, 2]})"),
         "cameras[0].rotation: expected a rotation matrix"},
        {"focal", withCamera(R"({"family": "sick", "position": [0, 0, 1], "intrinsics": {"fx": -3}})"),
         "cameras[0].intrinsics.fx: expected a number of at least 0.001"},
        {"text for number", withCamera(R"({"family": "sick", "position": [0, 0, 1], "frameRate": "30"})"),
         "cameras[0].frameRate: expected a number"},
        {"jitter", withCamera(R"({"family": "sick", "position": [0, 0, 1], "clock": {"jitterMs": 20}})"),
         "cameras[0].clock.jitterMs: expected a number from 0 to 16.6667"},
        {"range", withCamera(R"({"family": "sick", "position": [0, 0, 1], "range": [5000, 100]})"),
         "cameras[0].range: expected [nearest, farthest]"},
        {"misspelt", withCamera(R"({"family": "sick", "position": [0, 0, 1], "noise": {"flor": 1}})"),
         "cameras[0].noise.flor: unknown field (expected one of: floor, perMetre"},
        {"supersampling", withCamera(R"({"family": "sick", "position": [0, 0, 1], "supersampling": 2.5})"),
         "cameras[0].supersampling: expected a whole number from 1 to 16"},
        {"object type", withObject(R"({"type": "crate"})"), "objects[0].type: expected \"floor\", \"box\""},
        {"no type", withObject(R"({"size": [1, 2, 3]})"), "objects[0].type: missing"},
        {"box size", withObject(R"({"type": "box", "size": [100, -2, 3]})"),
         "objects[0].size[1]: expected a number of at least 1"},
        {"reflectivity", withObject(R"({"type": "box", "size": [1, 1, 1], "reflectivity": 2})"),
         "objects[0].reflectivity: expected a number from 0 to 1"},
        {"path", withObject(R"({"type": "box", "size": [1, 1, 1], "path": [[0, 0]], "speed": 1})"),
         "objects[0].path: expected an array of at least 2 points"},
        {"path point", withObject(R"({"type": "box", "size": [1, 1, 1], "path": [[0, 0], [1]], "speed": 1})"),
         "objects[0].path[1]: expected an array of 2 or 3 numbers"},
        {"path speed", withObject(R"({"type": "box", "size": [1, 1, 1], "path": [[0, 0], [1, 0]]})"),
         "objects[0].speed: missing"},
        {"speed alone", withObject(R"({"type": "box", "size": [1, 1, 1], "speed": 1})"),
         "objects[0].speed: given without a path"},
        {"leave", withObject(R"({"type": "box", "size": [1, 1, 1], "appear": 5, "leave": 2})"),
         "objects[0].leave: expected a time after appear"},
        {"two floors", withObject(R"({"type": "floor"}, {"type": "floor"})"),
         "objects[1]: a second floor (expected one at most)"},
        {"forklift markers", withObject(R"({"type": "forklift", "markers": {"diameters": [40]}})"),
         "objects[0].markers.diameters: expected an array of 2 numbers"},
        {"pallet boards", withObject(R"({"type": "pallet", "boardThickness": 60})"),
         "objects[0].boardThickness: expected less than a third of the pallet's height"},
        {"board blocks", withObject(R"({"type": "checkerboard", "blocks": [8.5, 7]})"),
         "objects[0].blocks: expected whole numbers of squares"},
    };
    for (const Case& c : cases) {
        KL_SimRig rig;
        // A marker value that none of the cases contains. If the parser wrote into the caller's
        // rig before the whole scene had proved good, the 99 would be lost.
        rig.seed = 99;
        std::string error;
        EXPECT_FALSE(KL_ParseSimScene(c.text, rig, error)) << c.name;
        // The message has to stand at the very start of the error. What follows may vary, such as
        // the JSON parser's own words or the rest of the list of known fields.
        EXPECT_EQ(error.find(c.message), 0u) << c.name << ": " << error;
        EXPECT_EQ(rig.seed, 99u) << c.name << ": the rig is left as it was";
    }

    KL_SimRig rig;
    std::string error;
    EXPECT_FALSE(KL_LoadSimScene("/nonexistent/scene.json", rig, error));
    // Loading from a file puts the path in front of the message, which parsing from a string
    // cannot do.
    EXPECT_EQ(error, "/nonexistent/scene.json: cannot be read");
}

// Every example scene loads, every camera renders it with most pixels
// measured, and klsimview turns it into pictures one can open.
TEST(SimSceneFile, ExampleScenesLoadAndRender)
{
    const std::string folder = KL_SourceDir() + "/sim/scenes";
    std::vector<std::string> scenes;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".json")
            scenes.push_back(entry.path().string());
    // A directory is listed in no fixed order; sorting makes runs go through the scenes alike.
    std::sort(scenes.begin(), scenes.end());
    // Guards against a wrong or empty folder, for which the loop below would pass without checking
    // anything.
    ASSERT_GE(scenes.size(), 4u);
    for (const std::string& path : scenes) {
        SCOPED_TRACE(path);
        KL_SimRig rig;
        std::string error;
        ASSERT_TRUE(KL_LoadSimScene(path, rig, error)) << error;
        EXPECT_EQ(rig.cameras.size(), 4u);
        EXPECT_TRUE(rig.scene.floor);
        for (int cam = 0; cam < static_cast<int>(rig.cameras.size()); ++cam) {
            // The frame is five planes of equal size one after the other: x, y, z, intensity and
            // flags. The buffer has to be sized by frameValues for the same camera, since image
            // sizes differ between families.
            std::vector<int32_t> planes(rig.frameValues(cam));
            // frameAt turns 3.0 s of scene time into this camera's frame number; cameras count
            // frames by their own rate and phase.
            ASSERT_TRUE(rig.renderXyzif(cam, rig.frameAt(cam, 3.0), planes.data()));
            const size_t n = planes.size() / 5;
            size_t measured = 0;
            // The third plane, from 2 * n on, is z, where 0 means that the pixel measured nothing.
            for (size_t i = 0; i < n; ++i)
                measured += planes[2 * n + i] != 0;
            // Whole-number arithmetic: an image of 512 x 424 has 217088 pixels, so more than
            // 173670 of them must be measured.
            EXPECT_GT(measured, n * 8 / 10) << "camera " << cam;
        }
    }

    KL_TestRoot root;
    std::string output;
    const std::string program = KL_BuildProgram("sim/klsimview");
    // The frame range includes both ends, as the pictures of frame 131 below show. Camera 2 on the
    // command line comes out as cam3 in the text and in the file names.
    ASSERT_EQ(
        KL_Run({program, folder + "/forklift_pass.json", root.dir(), "--frames", "130-131", "--camera", "2"}, &output),
        0)
        << output;
    EXPECT_NE(output.find("cam3: frame 130 at 4.3"), std::string::npos) << output;
    for (const char* name : {"cam3_f130_amplitude.png", "cam3_f130_depth.png", "cam3_f131_depth.png"}) {
        // A picture that is missing or cannot be decoded gives an empty image with 0 columns and
        // rows, so the size checks also prove that the file exists and opens.
        const cv::Mat image = cv::imread(root.dir() + "/" + name, cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.cols, 512) << name;
        EXPECT_EQ(image.rows, 424) << name;
    }

    // A malformed scene gives its message and a failure status.
    root.write("/bad.json", R"({"cameras": [{"family": "sick", "position": [0, 0]}]})");
    // The position has two numbers where three are needed. The check is for status 1 itself, not
    // for anything but 0.
    EXPECT_EQ(KL_Run({program, root.path("/bad.json"), root.dir()}, &output), 1);
}
