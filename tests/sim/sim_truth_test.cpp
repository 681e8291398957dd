// The true size of a scene's items (sim/kl_sim_truth.h) and klsimtruth,
// which prints it and compares a capture's status document against it.
#include "sim/kl_sim_scene_file.h"
#include "sim/kl_sim_truth.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Four SICK cameras 3.3 m above the floor, as in the example scenes.
const std::string kCameras = R"("cameras": [
  {"family": "sick", "position": [-1100, -900, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
  {"family": "sick", "position": [1100, -900, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
  {"family": "sick", "position": [-1100, 900, 3300], "lookingDown": {"yaw": 180, "tilt": 10}},
  {"family": "sick", "position": [1100, 900, 3300], "lookingDown": {"yaw": 180, "tilt": 10}}])";

// Wraps the given objects into a whole scene with the four cameras and a floor. The text must hold
// at least one object, because a comma already stands before it; several are separated by commas.
// A bad scene is only reported with EXPECT, since gtest's ASSERT cannot be used in a function that
// returns a value.
KL_SimRig sceneOf(const std::string& objects)
{
    KL_SimRig rig;
    std::string error;
    EXPECT_TRUE(KL_ParseSimScene("{" + kCameras + R"(, "objects": [{"type": "floor"}, )" + objects + "]}", rig, error))
        << error;
    return rig;
}

// Millimetres. Length is the longer horizontal side, whichever way the object was written: a box
// of 300 x 500 is expected as 500 x 300.
struct Size {
    double length, width, height;
};

// Height counts from the floor, not from the item's underside: a box 300 high raised by 200 is
// 500. A load on a forklift is the exception and counts from its own underside.
void expectSize(const KL_SimTrueItem& item, const Size& size)
{
    EXPECT_NEAR(item.length, size.length, 1e-6) << item.name;
    EXPECT_NEAR(item.width, size.width, 1e-6) << item.name;
    EXPECT_NEAR(item.height, size.height, 1e-6) << item.name;
}

// The sizes follow from the outer edges. With the load offset by (-80, 70), a load of 1100 x 700
// reaches from -630 to 470 and from -280 to 420; joined with the pallet's -600 to 600 and -400 to
// 400 that is 1230 x 820. The tilted box is raised by 300 * sin(10), about 52.09, which brings its
// lower edge back to the floor.
struct OneItemCase {
    const char* name;
    const char* objects;
    Size size;
};

// Scenes that hold one item, and its true extent.
const OneItemCase kOneItem[] = {
    {"box", R"({"type": "box", "size": [800, 600, 400]})", {800, 600, 400}},
    {"box along y", R"({"type": "box", "size": [300, 500, 150], "position": [200, 100]})", {500, 300, 150}},
    {"box turned 30 degrees", R"({"type": "box", "size": [1000, 600, 400], "yaw": 30})", {1000, 600, 400}},
    {"box turned 90 degrees", R"({"type": "box", "size": [1000, 600, 400], "yaw": 90})", {1000, 600, 400}},
    // Tilted 10 degrees about its length, resting on an edge: its shadow
    // widens, its top corner rises.
    {"box tilted",
     R"({"type": "box", "size": [1000, 600, 400], "tilt": 10, "position": [0, 0, 52.09445330007912]})",
     {1000, 600 * std::cos(10 * KL_SimDegree) + 400 * std::sin(10 * KL_SimDegree),
      400 * std::cos(10 * KL_SimDegree) + 600 * std::sin(10 * KL_SimDegree)}},
    {"box raised", R"({"type": "box", "size": [600, 400, 300], "position": [0, 0, 200]})", {600, 400, 500}},
    {"pallet alone", R"({"type": "pallet"})", {1200, 800, 144}},
    {"pallet and load", R"({"type": "pallet", "load": {"size": [1100, 700, 900]}})", {1200, 800, 1044}},
    // Offset 50 mm along the length: the load's end stands 50 mm beyond the pallet's, not 100.
    {"load offset", R"({"type": "pallet", "load": {"size": [1200, 800, 900], "offset": [50, 0]}})", {1250, 800, 1044}},
    {"load offset both ways",
     R"({"type": "pallet", "load": {"size": [1100, 700, 900], "offset": [-80, 70]}})",
     {1230, 820, 1044}},
    {"load overhanging", R"({"type": "pallet", "load": {"size": [1300, 900, 900]}})", {1300, 900, 1044}},
    {"load overhanging and offset",
     R"({"type": "pallet", "load": {"size": [1300, 900, 900], "offset": [40, -30]}})",
     {1300, 900, 1044}},
    {"pallet turned with an offset load",
     R"({"type": "pallet", "yaw": 45, "load": {"size": [1200, 800, 900], "offset": [50, 0]}})",
     {1250, 800, 1044}},
    {"stack of two boxes",
     R"({"type": "box", "size": [800, 600, 500]}, {"type": "box", "size": [600, 400, 300], "position": [0, 0, 500]})",
     {800, 600, 800}},
    {"box standing out of a stack",
     R"({"type": "box", "size": [800, 600, 500]}, {"type": "box", "size": [600, 400, 300], "position": [300, 0, 500]})",
     {1000, 600, 800}},
    {"box on a pallet's load",
     R"({"type": "pallet", "load": {"size": [1200, 800, 600]}},
        {"type": "box", "size": [500, 400, 300], "position": [0, 0, 744], "yaw": 20})",
     {1200, 800, 1044}},
    {"boxes side by side",
     R"({"type": "box", "size": [600, 400, 300], "position": [-300, 0]},
        {"type": "box", "size": [600, 400, 300], "position": [300, 0]})",
     {1200, 400, 300}},
};

// No state of its own: each case builds its rig from the objects text in its parameter.
class OneItem : public ::testing::TestWithParam<OneItemCase> {};

TEST_P(OneItem, HasItsTrueExtent)
{
    const KL_SimRig rig = sceneOf(GetParam().objects);
    const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(rig.scene, 0.0);
    // Objects that rest on or touch one another have to merge, so the stacks and the two boxes
    // side by side also give one item here.
    ASSERT_EQ(items.size(), 1u);
    expectSize(items[0], GetParam().size);
    EXPECT_FALSE(items[0].carried);
    EXPECT_TRUE(KL_SimInZone(rig, items[0]));
}

INSTANTIATE_TEST_SUITE_P(SimTruth, OneItem, ::testing::ValuesIn(kOneItem),
                         [](const ::testing::TestParamInfo<OneItemCase>& info) {
                             std::string name = info.param.name;
                             // gtest allows only letters, digits and underscores in these names,
                             // so "box turned 30 degrees" becomes box_turned_30_degrees. Two cases
                             // must not become equal this way, as names have to be unique.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(SimTruth, TheLengthFollowsTheItemsTurn)
{
    const KL_SimRig rig = sceneOf(R"({"type": "box", "size": [1000, 600, 400], "position": [150, -100], "yaw": 30})");
    const KL_SimTrueItem item = KL_SimTrueItems(rig.scene, 0.0).at(0);
    // A box looks the same after half a turn, so the angle is compared modulo pi: 210 degrees
    // would be as right as 30, as the remainder of their difference is 0.
    EXPECT_NEAR(std::remainder(item.angle - 30 * KL_SimDegree, M_PI), 0.0, 1e-9);
    EXPECT_NEAR(item.centre[0], 150, 1e-6);
    EXPECT_NEAR(item.centre[1], -100, 1e-6);
}

// Items apart are items of their own, named; measured together they span both.
TEST(SimTruth, TwoItemsApartAndTogether)
{
    // The parcel ends at x = -400 and the pallet begins at -200, so a gap keeps them apart. The
    // floating box is right above the parcel, but its underside at 500 is 300 mm over the parcel's
    // top, so it does not join it either.
    const KL_SimRig rig = sceneOf(R"({"type": "box", "name": "parcel", "size": [400, 300, 200], "position": [-600, 0]},
        {"type": "pallet", "name": "pallet 2", "position": [400, 0], "load": {"size": [1000, 800, 700]}},
        {"type": "box", "name": "floating", "size": [200, 200, 200], "position": [-600, 0, 500]})");
    const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(rig.scene, 0.0);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "parcel");
    expectSize(items[0], {400, 300, 200});
    EXPECT_EQ(items[1].name, "pallet 2");
    expectSize(items[1], {1200, 800, 844});
    EXPECT_EQ(items[2].name, "floating");
    // Its own 200 mm plus the 500 mm of air below it, as height counts from the floor.
    expectSize(items[2], {200, 200, 700});

    // The union takes the common outline and the greater height, and joins the names in the order
    // given.
    const KL_SimTrueItem both = KL_SimTrueUnion({items[0], items[1]});
    EXPECT_EQ(both.name, "parcel + pallet 2");
    // From the parcel's far end (-800) to the pallet's (1000).
    expectSize(both, {1800, 800, 844});
}

// A forklift's load is measured in its own frame, from its pallet's
// underside; the truck, blades and markers are no freight.
TEST(SimTruth, ForkliftLoad)
{
    // The pallet on the blades adds its 144 mm to the height and nothing to the outline: 900
    // becomes 1044 and 600 becomes 744, while 1000 x 800 stays as it is. Inclined blades change no
    // size, because the load is measured in its own tilted frame.
    const struct {
        const char* name;
        const char* objects;
        Size size;
    } cases[] = {
        {"on a pallet",
         R"({"type": "forklift", "load": {"size": [1000, 1200, 900], "pallet": true}})",
         {1200, 1000, 1044}},
        {"without a pallet", R"({"type": "forklift", "load": {"size": [800, 600, 500]}})", {800, 600, 500}},
        {"blades inclined",
         R"({"type": "forklift", "bladeIncline": 3, "load": {"size": [1000, 800, 600], "pallet": true}})",
         {1000, 800, 744}},
        {"turned, driving",
         R"({"type": "forklift", "path": [[-3000, 0], [3000, 0]], "speed": 2, "start": 0, "followPath": true,
             "yaw": -90, "load": {"size": [1000, 1200, 900], "pallet": true}})",
         {1200, 1000, 1044}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KL_SimRig rig = sceneOf(c.objects);
        // At 1 s the driving truck has come 2000 mm along its path, so that case measures a load
        // in motion.
        const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(rig.scene, 1.0);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].carried);
        EXPECT_EQ(items[0].name, "forklift load");
        expectSize(items[0], c.size);
    }
    // Without a load the truck leaves nothing to measure, not an item of size zero.
    EXPECT_TRUE(KL_SimTrueItems(sceneOf(R"({"type": "forklift"})").scene, 0.0).empty());
}

// Only what stands there at the moment counts; a board or a disc is no freight.
TEST(SimTruth, ItemsOfTheMoment)
{
    const KL_SimRig rig = sceneOf(R"({"type": "box", "name": "early", "size": [400, 300, 200], "appear": 1, "leave": 5},
        {"type": "box", "name": "late", "size": [500, 300, 200], "appear": 6, "path": [[0, 0], [1000, 0]], "speed": 1},
        {"type": "checkerboard"}, {"type": "disc", "diameter": 50, "position": [800, 800]})");
    // The board and the disc are there at this moment, and still the list is empty.
    EXPECT_TRUE(KL_SimTrueItems(rig.scene, 0.5).empty());
    ASSERT_EQ(KL_SimTrueItems(rig.scene, 2.0).size(), 1u);
    EXPECT_EQ(KL_SimTrueItems(rig.scene, 2.0)[0].name, "early");
    // With no start time given, the drive begins when the box appears: 0.5 s after 6 at 1 m/s
    // makes 500 mm.
    const std::vector<KL_SimTrueItem> moving = KL_SimTrueItems(rig.scene, 6.5);
    ASSERT_EQ(moving.size(), 1u);
    EXPECT_TRUE(moving[0].moving);
    EXPECT_NEAR(moving[0].centre[0], 500, 1e-6);
    // The path of 1000 mm was done at 7 s. The box stays there but no longer counts as moving.
    EXPECT_FALSE(KL_SimTrueItems(rig.scene, 7.5)[0].moving);
}

// The zone: below the cameras and where they look, 300 mm wider.
TEST(SimTruth, Zone)
{
    const KL_SimRig rig = sceneOf(R"({"type": "box", "size": [300, 300, 300]})");
    double lo[2], hi[2];
    // The cameras stand at x = -1100 and 1100 and at y = -900 and 900; 300 mm more gives 1400 and
    // 1200. The points they look at lie about 582 mm further in (3300 * tan(10)) and so do not
    // widen the zone.
    KL_SimZone(rig, lo, hi);
    EXPECT_NEAR(lo[0], -1400, 1e-6);
    EXPECT_NEAR(hi[0], 1400, 1e-6);
    EXPECT_NEAR(lo[1], -1200, 1e-6);
    EXPECT_NEAR(hi[1], 1200, 1e-6);
    KL_SimTrueItem item = KL_SimTrueItems(rig.scene, 0.0).at(0);
    // The centre alone decides. At 1390 the box, 300 wide, already reaches past the edge at 1400
    // and still counts as inside.
    item.centre[0] = 1390;
    EXPECT_TRUE(KL_SimInZone(rig, item));
    item.centre[0] = 1410;
    EXPECT_FALSE(KL_SimInZone(rig, item));
}

// The moment a capture is meant for: the first still stretch with freight in
// the zone, else a forklift's load driving through.
TEST(SimTruth, CaptureMoment)
{
    double t = 0;
    // Starts as true so that the first check proves the call really writes false.
    bool carried = true;
    KL_SimSpan span;
    const KL_SimRig setDown = sceneOf(R"({"type": "box", "size": [300, 300, 300], "position": [9000, 0], "appear": 1},
        {"type": "pallet", "appear": 2, "leave": 8}, {"type": "box", "size": [300, 300, 300], "appear": 9})");
    // The box at x = 9000 is there from 1 s but outside the zone, so the stretch begins with the
    // pallet at 2 and ends when it leaves at 8. The last box comes only at 9, too late to count.
    ASSERT_TRUE(KL_SimCaptureMoment(setDown, t, carried, &span));
    EXPECT_FALSE(carried);
    EXPECT_EQ(span.from, 2.0);
    EXPECT_EQ(span.to, 8.0);
    EXPECT_EQ(t, 4.0);

    const KL_SimRig delivery = sceneOf(R"({"type": "forklift", "path": [[-4000, 0], [-600, 0]], "speed": 1.7,
        "followPath": true, "yaw": -90, "appear": 0, "start": 3, "load": {"size": [1000, 1200, 900], "pallet": true}})");
    ASSERT_TRUE(KL_SimCaptureMoment(delivery, t, carried, &span));
    EXPECT_TRUE(carried);
    // The drive of 3400 mm at 1.7 m/s takes 2 s after the start at 3, so the load stands still
    // from 5 on. A load at rest on the blades thus makes a still stretch too, though it is
    // carried.
    EXPECT_DOUBLE_EQ(span.from, 5.0);
    // With no leave time, nothing ends the stretch.
    EXPECT_TRUE(std::isinf(span.to));

    const KL_SimRig pass = sceneOf(R"({"type": "forklift", "path": [[-6000, 0], [6000, 0]], "speed": 2,
        "followPath": true, "yaw": -90, "start": 0, "load": {"size": [1000, 1200, 900], "pallet": true}})");
    // This truck never stops inside the zone, so the moment must be found while the load is
    // driving. The blades lead, so the load is in the zone before the truck itself reaches the
    // middle at 3 s.
    ASSERT_TRUE(KL_SimCaptureMoment(pass, t, carried, &span));
    EXPECT_TRUE(carried);
    EXPECT_GT(t, 0.5);
    EXPECT_LT(t, 3.0);
    // The zone is 2800 mm wide, which takes 1.4 s at 2 m/s, so more than a second has to be left
    // after the chosen moment.
    EXPECT_GT(span.to, t + 1.0);

    // A board alone is no freight, so there is no moment to find. The span is optional and left
    // out here.
    EXPECT_FALSE(KL_SimCaptureMoment(sceneOf(R"({"type": "checkerboard"})"), t, carried));
}

// Every scene of the accuracy set loads and holds freight in the zone at the
// moment its capture is meant for.
TEST(SimTruth, AccuracyScenesHoldFreightInTheZone)
{
    std::vector<std::string> scenes;
    for (const auto& entry : boost::filesystem::directory_iterator(KL_SourceDir() + "/sim/scenes/accuracy"))
        if (entry.path().extension() == ".json")
            scenes.push_back(entry.path().string());
    std::sort(scenes.begin(), scenes.end());
    // An empty folder would otherwise pass, as the loop would have nothing to check.
    ASSERT_FALSE(scenes.empty());
    for (const std::string& path : scenes) {
        SCOPED_TRACE(path);
        KL_SimRig rig;
        std::string error;
        ASSERT_TRUE(KL_LoadSimScene(path, rig, error)) << error;
        double t = 0;
        bool carried = false;
        ASSERT_TRUE(KL_SimCaptureMoment(rig, t, carried));
        std::vector<KL_SimTrueItem> seen;
        // Only items of the kind the moment was chosen for count: with a load on the blades,
        // freight standing on the floor is left out, and the other way round. Items outside the
        // zone are dropped as well.
        for (const KL_SimTrueItem& item : KL_SimTrueItems(rig.scene, t))
            if (item.carried == carried && KL_SimInZone(rig, item))
                seen.push_back(item);
        // Has to come before the union, which needs at least one item.
        ASSERT_FALSE(seen.empty());
        const KL_SimTrueItem truth = KL_SimTrueUnion(seen);
        EXPECT_GE(truth.length, truth.width);
        EXPECT_GE(truth.width, 150.0);
        EXPECT_LE(truth.length, 1400.0);
    }
}

// klsimtruth prints every item with its name, and compares a capture with
// everything that stood in view.
TEST(SimTruth, KlsimtruthPrintsAndCompares)
{
    KL_TestRoot root;
    // One item inside the zone and one far outside: the program must list both, but hold a capture
    // against the first only.
    root.write("/scene.json", "{" + kCameras + R"(, "objects": [{"type": "floor"},
        {"type": "pallet", "name": "offset pallet", "load": {"size": [1200, 800, 900], "offset": [50, 0]}},
        {"type": "box", "name": "far box", "size": [400, 300, 200], "position": [20000, 0]}]})");
    const std::string program = KL_BuildProgram("sim/klsimtruth");
    std::string output;
    ASSERT_EQ(KL_Run({program, root.path("/scene.json")}, &output), 0) << output;
    EXPECT_NE(output.find("offset pallet: 1250 x 800 x 1044 mm"), std::string::npos) << output;
    EXPECT_NE(output.find("far box: 400 x 300 x 200 mm"), std::string::npos) << output;
    EXPECT_NE(output.find("far box: 400 x 300 x 200 mm (centre 20000 0, turned 0.0 deg, outside the zone)"),
              std::string::npos)
        << output;
    // A time given is the one printed for, not the capture's.
    ASSERT_EQ(KL_Run({program, root.path("/scene.json"), "--time", "7.5"}, &output), 0) << output;
    EXPECT_NE(output.find("at 7.50 s:"), std::string::npos) << output;

    // Only the length varies. The width of 31.5 in is 800.1 mm and the height of 41.0 in is 1041.4
    // mm, both within one division of 0.5 in (12.7 mm) of the true 800 and 1044, so the length
    // alone decides the outcome.
    const auto status = [](const char* length) {
        return std::string(R"(<KLStatus><CapturedData><Dimensions DimUnit="in" UnknownDimensions="false">)"
                           "<Division>0.5</Division><Length>") +
               length +
               "</Length><Width>31.5</Width><Height>41.0</Height>"
               "<ModeOfOperation>Drop and Clear</ModeOfOperation></Dimensions></CapturedData></KLStatus>";
    };
    // 5.4 mm short of the true 1250, which is less than one division.
    root.write("/good.xml", status("49.0"));  // 1244.6 mm
    ASSERT_EQ(KL_Run({program, root.path("/scene.json"), root.path("/good.xml")}, &output), 0) << output;
    EXPECT_NE(output.find("offset pallet, true size 1250 x 800 x 1044 mm"), std::string::npos) << output;
    // 58.1 mm too long, more than four divisions.
    root.write("/bad.xml", status("51.5"));  // 1308.1 mm
    // Status 1 stands for a capture that is off by too much, so a script can tell it from a good
    // one. The time option may stand between the scene and the status document.
    EXPECT_EQ(KL_Run({program, root.path("/scene.json"), "--time", "3", root.path("/bad.xml")}, &output), 1) << output;
    EXPECT_NE(output.find("more than one division"), std::string::npos) << output;
}

}  // namespace
