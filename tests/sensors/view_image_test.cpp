// Pictures of camera views: base image, work area and zone of interest, the
// item's box, flagged pixels, captions, and the thick line they are drawn with.
#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"
#include "sensors/kl_media.h"
#include "tests/common/kl_test_root.h"
#include "tests/sensors/sensor_test_util.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>
#include <vector>

using boost::property_tree::ptree;

namespace {

// OpenCV keeps colours as blue, green, red, so red is (0, 0, 255).
const cv::Vec3b kYellow(0, 255, 255), kGreen(0, 255, 0), kBlue(255, 0, 0), kRed(0, 0, 255);

// A view looking straight down from 3 m, image centre in the middle.
std::unique_ptr<KL_CamView> makeView(const std::string& type, int w, int h, float f)
{
    // The centre uses integer division: 512 x 424 gives 256 and 212, the numbers the expected
    // pixel positions below start from.
    ptree t;
    t.put("DataType", type);
    t.put("ImageSize", std::to_string(w) + " " + std::to_string(h));
    t.put("ImageCenter", std::to_string(w / 2) + " " + std::to_string(h / 2));
    t.put("FocLength", std::to_string(f));
    t.put("Location", "0 0 3000");
    return std::unique_ptr<KL_CamView>(new KL_CamView(t, 2));
}

// The plane that saveToImgFile shows: amplitude of "XYZIF", the only plane otherwise.
int32_t* shownPlane(KL_CamView& v, int frame = 0)
{
    // A frame stores its planes one after another, each width x height words. In XYZIF the
    // amplitude is plane 3 and the flags are plane 4.
    const int plane = v.width * v.height;
    return v.frameBuffer->frames[frame] + (v.dataType == "XYZIF" ? 3 * plane : 0);
}

std::unique_ptr<KL_Config> areaConfig(const std::string& workArea, const std::string& zone)
{
    // Either text may be empty, which leaves that rectangle out of the configuration.
    return KL_ConfigFromXml("<Configuration><UnprotectedParameters>" + workArea + zone +
                            "</UnprotectedParameters></Configuration>");
}

const std::string kWorkArea = "<WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>1200</W><H>800</H></WorkAreaMM>";
const std::string kZone = "<ZoneOfInterestMM><Cx>0</Cx><Cy>0</Cy><W>600</W><H>400</H></ZoneOfInterestMM>";

// Counts exact matches only, so it suits PNG pictures and not JPEG ones, whose colours shift. The
// area has to lie inside the image, because at() is not a checked access in release builds.
int countColour(const cv::Mat& img, const cv::Vec3b& colour, const cv::Rect& area)
{
    int n = 0;
    for (int r = area.y; r < area.y + area.height; ++r)
        for (int c = area.x; c < area.x + area.width; ++c)
            n += img.at<cv::Vec3b>(r, c) == colour;
    return n;
}

// Gives each test a fresh depth view filled with grey 40, so that any other colour in the picture
// must have been drawn over it.
class ViewImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        view = makeView("XYZIF", 512, 424, 365);
        reference = makeView("VIRTUAL", 200, 150, 100);
        for (int i = 0; i < 512 * 424; ++i)
            shownPlane(*view)[i] = 40;
    }

    // Draws and reads the picture back (PNG: no compression losses).
    cv::Mat draw(const KL_Config* config, const KL_DimResult* result = nullptr, bool zone = true,
                 const std::vector<std::string>& captions = {}, int scale = 1, KL_CamView* v = nullptr)
    {
        const std::string file = root.path("/dev/shm/karlon/view.png");
        // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(
            (v ? v : view.get())->saveToImgFile(file, reference.get(), config, captions, result, 0, scale, zone));
        return KL_imread(file, cv::IMREAD_COLOR);
    }

    KL_TestRoot root;
    std::unique_ptr<KL_CamView> view;
    std::unique_ptr<KL_CamView> reference;
};

}  // namespace

TEST_F(ViewImage, BaseImageSamplesEveryScaledPixel)
{
    // The columns weigh three times as much as the rows, so swapped coordinates or a wrong stride
    // change the grey value.
    for (int r = 0; r < 424; ++r)
        for (int c = 0; c < 512; ++c)
            shownPlane(*view)[r * 512 + c] = (r + 3 * c) % 256;
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const cv::Mat img = draw(nullptr, nullptr, true, {}, scale);
        ASSERT_EQ(img.rows, 424 / scale);
        ASSERT_EQ(img.cols, 512 / scale);
        for (const cv::Point p : {cv::Point(0, 0), cv::Point(17, 5), cv::Point(200, 150), cv::Point(255, 211)}) {
            // At scale 2 the picture takes every second pixel without averaging: point (17, 5)
            // shows column 34 of row 10, which is 10 + 102 = 112.
            const int g = (scale * p.y + 3 * scale * p.x) % 256;
            EXPECT_EQ(img.at<cv::Vec3b>(p), cv::Vec3b(g, g, g)) << p;
        }
    }

    // Colour frames hold 0x00RRGGBB words.
    auto rgb = makeView("RGB24", 64, 48, 50);
    shownPlane(*rgb)[5 * 64 + 7] = 0x123456;
    const cv::Mat img = draw(nullptr, nullptr, true, {}, 1, rgb.get());
    EXPECT_EQ(img.at<cv::Vec3b>(5, 7), cv::Vec3b(0x56, 0x34, 0x12));
}

TEST_F(ViewImage, FlaggedPixelsOfDepthViewsTurnRed)
{
    const int plane = 512 * 424;
    // Both flag words go into plane 4, one row apart in the same column, so that only the bit
    // tells the two pixels apart.
    view->frameBuffer->frames[0][4 * plane + 10 * 512 + 20] = 2;       // saturated
    view->frameBuffer->frames[0][4 * plane + 11 * 512 + 20] = 0x8000;  // other bits stay grey
    cv::Mat img = draw(nullptr);
    EXPECT_EQ(img.at<cv::Vec3b>(10, 20), kRed);
    EXPECT_EQ(img.at<cv::Vec3b>(11, 20), cv::Vec3b(40, 40, 40));
    EXPECT_EQ(countColour(img, kRed, cv::Rect(0, 0, 512, 424)), 1);

    // A GRAY8 frame has no flag plane. The value 2 is simply a dark grey here and must not be
    // taken for the saturation flag.
    auto gray = makeView("GRAY8", 64, 48, 50);
    gray->frameBuffer->frames[0][10] = 2;
    img = draw(nullptr, nullptr, true, {}, 1, gray.get());
    EXPECT_EQ(countColour(img, kRed, cv::Rect(0, 0, 64, 48)), 0);
}

// The rectangles are drawn only when both a reference view and a configuration are given, and the
// zone also needs its switch.
TEST_F(ViewImage, WorkAreaAndZoneNeedReferenceAndConfiguration)
{
    auto config = areaConfig(kWorkArea, kZone);
    // 1200 x 800 mm on the floor 3 m below a 365-pixel lens: +-73 by +-48.7 pixels.
    const cv::Rect leftSide(180, 200, 6, 24), zoneSide(218, 200, 6, 24);
    struct Case {
        const char* name;
        bool withReference, withConfig, zone;
        bool yellow, green;
    } const cases[] = {
        {"both", true, true, true, true, true},
        {"zone switched off", true, true, false, true, false},
        {"no reference view", false, true, true, false, false},
        {"no configuration", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root.path("/dev/shm/karlon/area.png");
        ASSERT_TRUE(view->saveToImgFile(file, c.withReference ? reference.get() : nullptr,
                                        c.withConfig ? config.get() : nullptr, {}, nullptr, 0, 1, c.zone));
        const cv::Mat img = KL_imread(file);
        EXPECT_EQ(countColour(img, kYellow, leftSide) > 20, c.yellow);
        EXPECT_EQ(countColour(img, kGreen, zoneSide) > 20, c.green);
        // The centre keeps its grey, so the rectangles are outlines and not filled.
        EXPECT_EQ(img.at<cv::Vec3b>(212, 256), cv::Vec3b(40, 40, 40));
    }

    // An empty rectangle element is 300 x 300 mm around the centre: +-18 pixels.
    auto defaults = areaConfig("<WorkAreaMM/>", "");
    const cv::Mat img = draw(defaults.get());
    // 150 mm x 365 / 3000 is 18.25 pixels, which puts the side near column 238, the last one in
    // this strip.
    EXPECT_GT(countColour(img, kYellow, cv::Rect(236, 200, 3, 24)), 20);
    EXPECT_EQ(countColour(img, kYellow, leftSide), 0);

    // Half scale: the rectangle shrinks with the picture.
    const cv::Mat half = draw(config.get(), nullptr, false, {}, 2);
    // At half scale the side moves to about (256 - 73) / 2 = 91.5, inside columns 90 to 93.
    EXPECT_GT(countColour(half, kYellow, cv::Rect(90, 100, 4, 12)), 8);
}

// The box is projected from its measured size, standing on the floor around the origin. Its top is
// nearer to the lens and so appears larger than its base.
TEST_F(ViewImage, BoxSeenFromAboveHasASolidTopAndDashedHiddenEdges)
{
    KL_DimResult result;
    result.m_length = 1000;
    result.m_width = 600;
    result.m_height = 500;
    const cv::Mat img = draw(nullptr, &result);
    // Top face 2.5 m from the lens: its near long edge on row 212 + 365 x 300 / 2500.
    const cv::Rect topEdge(200, 256, 112, 1);
    EXPECT_EQ(countColour(img, kBlue, topEdge), topEdge.width);
    // Bottom face on the floor: row 212 + 365 x 300 / 3000, dashed.
    const cv::Rect bottomEdge(200, 249, 112, 1);
    const int bottom = countColour(img, kBlue, bottomEdge);
    // Dashes cover about half of the line. The wide limits allow for where they begin but still
    // rule out a solid or a missing edge.
    EXPECT_GT(bottom, bottomEdge.width / 4);
    EXPECT_LT(bottom, bottomEdge.width * 3 / 4);
    // A vertical edge between the top and bottom corners, dashed as well.
    const cv::Rect corner(256 + 62, 212 + 38, 10, 6);
    EXPECT_GT(countColour(img, kBlue, corner), 0);

    // No outline below 1 mm of length or width.
    result.m_width = 0.5f;
    EXPECT_EQ(countColour(draw(nullptr, &result), kBlue, cv::Rect(0, 0, 512, 424)), 0);
}

TEST_F(ViewImage, CaptionsGrowThePictureBelowTheImage)
{
    struct Case {
        const char* name;
        std::string type;
        int width, height;
        // The scale the caption code is expected to choose for this picture width; the height
        // worked out below depends on it.
        double fontScale;
        std::vector<std::string> captions;
    } const cases[] = {
        {"512 columns", "XYZIF", 512, 424, 0.85, {"Scan: 12", "Dims (LxWxH): 48.0 x 40.0 x 36.5 (in)"}},
        {"1280 columns", "RGB24", 1280, 960, 2.0, {"Drop and Clear"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = makeView(c.type, c.width, c.height, 800);
        int b = 0;
        const cv::Size blank = cv::getTextSize(" ", cv::FONT_HERSHEY_PLAIN, c.fontScale, 1, &b);
        const int n = static_cast<int>(c.captions.size());
        const cv::Mat img = draw(nullptr, nullptr, true, c.captions, 1, v.get());
        // Each caption takes the text height plus a baseline above and below, and one more
        // baseline is added for the whole band. The picture must not get wider.
        ASSERT_EQ(img.rows, c.height + b + n * (blank.height + 2 * b));
        ASSERT_EQ(img.cols, c.width);
        const cv::Rect band(0, c.height, c.width, img.rows - c.height);
        EXPECT_GT(countColour(img, kYellow, band), 30);
        // The band's background is almost black, (1, 1, 1) and not zero.
        EXPECT_EQ(img.at<cv::Vec3b>(img.rows - 1, c.width - 1), cv::Vec3b(1, 1, 1));
        // The caption's text starts half a blank in.
        EXPECT_EQ(countColour(img, kYellow, cv::Rect(0, c.height, blank.width / 2, band.height)), 0);
    }
}

// Each failure must return false, log exactly one message with the path, and leave no file behind.
// That includes scale 0, which cannot be used as a divisor.
TEST_F(ViewImage, FailuresAreLoggedAndReported)
{
    struct Case {
        const char* name;
        std::string file;
        bool virtualView;
        int scale;
    } const cases[] = {
        {"unknown extension", "/dev/shm/karlon/view.xyz", false, 1},
        {"no extension", "/dev/shm/karlon/view", false, 1},
        {"missing folder", "/dev/shm/karlon/none/view.jpg", false, 1},
        {"virtual view", "/dev/shm/karlon/ref.jpg", true, 1},
        {"scale 0", "/dev/shm/karlon/view.jpg", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.path(c.file);
        KL_LogCapture log;
        const KL_CamView& v = c.virtualView ? *reference : *view;
        EXPECT_FALSE(v.saveToImgFile(path, nullptr, nullptr, {"x"}, nullptr, 0, c.scale, true));
        EXPECT_EQ(log.count("Failed to save data to " + path), 1);
        EXPECT_FALSE(root.exists(c.file));
    }
    // The default type of every caller.
    EXPECT_TRUE(view->saveToImgFile(root.path("/dev/shm/karlon/view.jpg"), nullptr, nullptr, {}, nullptr, 0, 1, true));
    EXPECT_EQ(KL_imread(root.path("/dev/shm/karlon/view.jpg")).cols, 512);
}

// Draws into a 40 x 20 buffer and compares row 5, where the line runs, with a text picture of it.
TEST(ThickLine, DrawsSamplesWithTheirNeighboursAcrossAndDashesInFours)
{
    const int rows = 20, cols = 40;
    const std::string none(cols, '.');
    struct Case {
        const char* name;
        cv::Point2f from, to;
        bool dashed;
        std::string row5;  // the columns set in row 5
    } const cases[] = {
        {"length 0", {5, 5}, {5, 5}, false, none},
        {"length below half a pixel", {5, 5}, {5.3f, 5}, false, none},
        {"solid", {5, 5}, {15, 5}, false, ".....###########........................"},
        {"dashed: 12 steps of 10/12, samples 0-3 and 8-11",
         {5, 5},
         {15, 5},
         true,
         ".....####...###........................."},
        {"partly outside", {-5, 5}, {4, 5}, false, "#####..................................."},
        {"far outside, cut to the picture", {-1e9f, 5}, {1e9f, 5}, false, std::string(cols, '#')},
        {"not a number", {NAN, 5}, {10, 5}, false, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> pixels(rows * cols, 0);
        // The far-outside row needs the line cut to the picture before it is sampled, or it would
        // take about two billion steps. The NaN row must draw nothing at all.
        KL_drawThickLine(pixels.data(), rows, cols, c.from, c.to, 0xABCDEF, c.dashed);
        std::string row5;
        for (int x = 0; x < cols; ++x)
            row5 += pixels[5 * cols + x] == 0xABCDEF ? '#' : '.';
        EXPECT_EQ(row5, c.row5);
        // Neighbours across a horizontal line lie on the rows next to it only.
        for (int y = 0; y < rows; ++y) {
            // Rows 4 to 6 are skipped because the line is three pixels thick around row 5.
            for (int x = 0; x < cols && (y < 4 || y > 6); ++x)
                EXPECT_EQ(pixels[y * cols + x], 0) << x << "," << y;
        }
    }
}

// Runs the whole path on a simulated scene: a rendered depth frame, both rectangles, a turned and
// shifted box, and four captions. Only the size of the picture is checked, not its pixels.
TEST(ViewImageOfTheDock, PalletSetDownWithItsMeasuredBox)
{
    KL_TestRoot root;
    KL_SimRig rig;
    std::string error;
    ASSERT_TRUE(KL_LoadSimScene(KL_SourceDir() + "/sim/scenes/pallet_set_down.json", rig, error)) << error;
    KL_CamView view(rig.cameras[0].camViewTree(), 2);
    // Renders straight into frame 0 of the view, the frame that saveToImgFile is then asked to
    // draw.
    ASSERT_TRUE(rig.renderXyzif(0, rig.frameAt(0, 4.0), view.frameBuffer->frames[0]));
    auto reference = makeView("VIRTUAL", 200, 150, 100);
    auto config = areaConfig("<WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>3000</W><H>2400</H></WorkAreaMM>",
                             "<ZoneOfInterestMM><Cx>0</Cx><Cy>0</Cy><W>2000</W><H>1600</H></ZoneOfInterestMM>");

    // The pallet of the scene: 1200 x 800, 144 mm with a 1050 mm load on it, turned by 8 degrees.
    KL_DimResult result;
    result.m_length = 1200;
    result.m_width = 800;
    result.m_height = 1194;
    result.m_center[0] = 150;
    result.m_center[1] = -80;
    // The angle is in radians: 8 degrees is about 0.14.
    result.m_angle = 8 * 3.14159265f / 180;
    const std::string file = root.path("/dev/shm/karlon/KLRemoteImage1.jpg");
    ASSERT_TRUE(view.saveToImgFile(
        file, reference.get(), config.get(),
        {"2024-01-01 00:00:04 +0000", "Scan: 7", "Dims (LxWxH): 47.0 x 31.5 x 41.0 (in)", "Drop and Clear"}, &result, 0,
        1, true));
    const cv::Mat img = KL_imread(file);
    ASSERT_EQ(img.cols, view.width);
    // The width stays that of the view, and the captions add rows below the image.
    EXPECT_GT(img.rows, view.height);
}
