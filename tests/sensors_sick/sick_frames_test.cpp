// Conversion of SICK frames into the camera views (intensity table, depth
// bias, obstruction test, size checks), the view rings and the matching of
// frames by time stamp, on frames made by hand.
#include "sensors/kl_cam_view.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/sensors_sick/sick_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A frame is one block of 5 * n values, plane after plane: all x, then y, z, amplitude and flags.
// In a 16 x 12 view n is 192, so the flags of pixel 0 sit at index 768. The struct only borrows
// the pointer, and i must stay below n, because a larger index reads on into the next plane.
struct Planes {
    const int32_t* frame;
    size_t n;
    int32_t x(size_t i) const { return frame[i]; }
    int32_t y(size_t i) const { return frame[n + i]; }
    int32_t z(size_t i) const { return frame[2 * n + i]; }
    int32_t amplitude(size_t i) const { return frame[3 * n + i]; }
    int32_t flags(size_t i) const { return frame[4 * n + i]; }
};

// Slot 0 of the ring is taken as the latest load. The tests call this again after a load instead
// of keeping an earlier result, which may not point at the new frame.
Planes newest(const KL_SickCluster& cluster, int sensor)
{
    const KL_FrameBuffer* ring = cluster.views[sensor]->frameBuffer;
    return {ring->frames[0], static_cast<size_t>(ring->width) * ring->height};
}

}  // namespace

TEST(SickConversion, IntensityTableRowsAndSaturation)
{
    // The 526 entries cover intensities 0 to 525, and 525 itself is the first saturated value.
    const auto& lut = KL_SickCluster::intensityLut();
    ASSERT_EQ(lut.size(), 526u);
    struct Row {
        int intensity;
        int amplitude;
    };
    // The low rows pin the step at the bottom of the table, where 2 still gives 0 and 3 already
    // gives 4. The last three pin the top: 520 and 524 share 254, which leaves 255 to mean
    // saturation alone.
    const Row rows[] = {{0, 0},     {1, 0},     {2, 0},     {3, 4},     {10, 31},
                        {100, 145}, {200, 189}, {520, 254}, {524, 254}, {525, 255}};
    for (const Row& r : rows)
        EXPECT_EQ(lut[r.intensity], r.amplitude) << r.intensity;

    // Through a frame: 524 is the last unsaturated value, 525 and above set flag bit 2.
    auto config = KL_SickConfig({{"127.0.0.11", "1", 12, 1}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    // The view is 12 x 1, so each value has its own pixel. 526, 4000 and 65535 lie past the end of
    // the table and must take its last entry instead of reading beyond it.
    const std::vector<uint16_t> intensity = {0, 1, 3, 10, 100, 200, 520, 524, 525, 526, 4000, 65535};
    const std::vector<uint16_t> state = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0003, 0xFFFF};
    cluster.loadCamviewFromDataHandler(KL_SickFrame(12, 1, 5000, std::vector<uint16_t>(12, 4000), intensity, state), 0);
    const Planes p = newest(cluster, 0);
    const int amplitude[] = {0, 0, 4, 31, 145, 189, 254, 254, 255, 255, 255, 255};
    // The pixel state moves up four bits to make room for the view's own flags, and saturation
    // adds 2. State 0x0003 becomes 0x30 and then 0x32; state 0xFFFF becomes 0xFFFF0 and then
    // 0xFFFF2, so no state bit is lost.
    const int flags[] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0x32, 0xFFFF2};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(p.amplitude(i), amplitude[i]) << "intensity " << intensity[i];
        EXPECT_EQ(p.flags(i), flags[i]) << "intensity " << intensity[i];
    }
    EXPECT_EQ(cluster.views[0]->frameBuffer->timeStamps[0], 5000000u) << "milliseconds become microseconds";
}

TEST(SickConversion, DepthBiasMovesPointsAlongTheLineOfSight)
{
    const int w = 9, h = 7;
    auto config = KL_SickConfig({{"127.0.0.11", "1", w, h, "<DepthBias>100</DepthBias>"}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    // Distances are in quarter millimetres. The last pixel, i = 62, gets 8000 + 2542 = 10542,
    // about 2635 mm. As every pixel has a different distance, a value written to the wrong pixel
    // would show up.
    std::vector<uint16_t> distance(w * h);
    for (int i = 0; i < w * h; ++i)
        distance[i] = static_cast<uint16_t>(8000 + 41 * i);  // 2000 mm and more
    // 0 and 0xFFFF both mean that the pixel has no distance. The bias must not be applied to them,
    // or a point would appear where nothing was measured.
    distance[10] = 0;
    distance[11] = 0xFFFF;
    auto frame = KL_SickFrame(w, h, 1, distance, std::vector<uint16_t>(w * h, 300), std::vector<uint16_t>(w * h, 1));
    std::vector<visionary::PointXYZ> raw;
    // The library's own point cloud, made from the same frame without the bias, is the reference
    // for the expected points. It is in metres, hence the factor 1000 below.
    frame->generatePointCloud(raw);
    cluster.loadCamviewFromDataHandler(frame, 0);
    const Planes p = newest(cluster, 0);
    for (int i = 0; i < w * h; ++i) {
        if (i == 10 || i == 11) {
            EXPECT_EQ(p.x(i) | p.y(i) | p.z(i), 0) << "no distance, no point";
            EXPECT_EQ(p.amplitude(i), KL_SickCluster::intensityLut()[300]) << "amplitude still written";
            EXPECT_EQ(p.flags(i), 0x10) << "flags still written";
            continue;
        }
        // The library's x and y grow left and up; the view's grow right and down.
        const double ex = -raw[i].x * 1000, ey = -raw[i].y * 1000, ez = raw[i].z * 1000;
        const double range = std::sqrt(ex * ex + ey * ey + ez * ez);
        // Scaling all three coordinates by one factor shortens the ray and keeps its direction. At
        // a range of 2000 mm and a bias of 100 mm, k is 1900 / 2000 = 0.95. Subtracting the bias
        // from z alone would be right only on the optical axis.
        const double k = (range - 100.0) / range;
        EXPECT_NEAR(p.x(i), ex * k, 1.0) << i;
        EXPECT_NEAR(p.y(i), ey * k, 1.0) << i;
        EXPECT_NEAR(p.z(i), ez * k, 1.0) << i;
        const double moved = std::sqrt(double(p.x(i)) * p.x(i) + double(p.y(i)) * p.y(i) + double(p.z(i)) * p.z(i));
        // The view holds whole millimetres, so the length computed from three integer coordinates
        // can miss the exact 100 mm a little; the tolerance allows for that.
        EXPECT_NEAR(range - moved, 100.0, 1.5) << i;
    }
    // Right of and below the centre is positive X and Y.
    EXPECT_GT(p.x(3 * w + 8), 0);
    EXPECT_GT(p.y(6 * w + 4), 0);
}

namespace {

// One row of the obstruction table. With a state other than 0, the chosen pixels keep their good
// distance and only the state bits can make them fail, so the two causes are tested apart.
struct ObstructionCase {
    const char* name;
    int failing;     // pixels that fail, taken in row order
    bool inWindow;   // inside the central window or outside it
    uint16_t state;  // 0: the pixels fail by having no distance
    bool obstructed;
};

// Central window of a 512 x 424 view: columns 129 to 383, rows 107 to 317.
bool central(int row, int col)
{
    // Both comparisons are strict, which makes the window 255 columns by 211 rows, or 53805
    // pixels. That is enough room for the 27137 failing pixels of the largest case inside it.
    return std::abs(col - 256) < 128 && std::abs(row - 212) < 106;
}

}  // namespace

TEST(SickConversion, ObstructionNeedsMoreThanAnEighthOfThePixelsInTheCentralWindow)
{
    // The limit is an eighth of the whole view, 217088 / 8 = 27136, not an eighth of the window.
    // The case outside the window marks all 217088 - 53805 = 163283 outer pixels, about six times
    // the limit, and still must not count.
    const int w = 512, h = 424, limit = w * h / 8;
    ASSERT_EQ(limit, 27136);
    const ObstructionCase cases[] = {
        {"exactly the limit of pixels without distance", limit, true, 0, false},
        {"one pixel more", limit + 1, true, 0, true},
        {"pixel state bit 11", limit + 1, true, 0x0800, true},
        {"pixel state bit 15", limit + 1, true, 0x8000, true},
        {"another state bit does not count", limit + 1, true, 0x0400, false},
        {"failing pixels outside the window do not count", w * h - 255 * 211, false, 0, false},
    };
    auto config = KL_SickConfig({{"127.0.0.11", "1", w, h}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    for (const auto& c : cases) {
        // Each case starts from a frame in which every pixel is good, so the marked pixels are the
        // only ones that can fail.
        std::vector<uint16_t> distance(w * h, 8000), state(w * h, 0);
        int marked = 0;
        for (int row = 0; row < h && marked < c.failing; ++row)
            for (int col = 0; col < w && marked < c.failing; ++col)
                if (central(row, col) == c.inWindow) {
                    (c.state ? state : distance)[row * w + col] = c.state ? c.state : 0;
                    ++marked;
                }
        // Guards the table itself: if a case asked for more pixels than its region holds, the
        // loops would run out early and the test would check a smaller number than the case names.
        ASSERT_EQ(marked, c.failing) << c.name;
        // One cluster serves all the cases, so the bit is cleared first; otherwise the result of
        // an obstructed case could be taken for that of the next one.
        cluster.obstructionBits = 0;
        cluster.loadCamviewFromDataHandler(KL_SickFrame(w, h, 1, distance, std::vector<uint16_t>(w * h, 300), state),
                                           0);
        EXPECT_EQ(cluster.obstructionBits, c.obstructed ? 1 : 0) << c.name;
    }
}

TEST(SickConversion, AnObstructedFrameKeepsNothingOfAnOlderFrame)
{
    const int w = 16, h = 12;
    auto config = KL_SickConfig({{"127.0.0.11", "1", w, h}, {"127.0.0.12", "2", w, h}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    // The ring length is read from the view instead of being fixed here, so the loop below still
    // covers every buffer if the length changes. Whichever buffer the obstructed frame then lands
    // in holds old, non-zero values.
    const int ring = cluster.views[1]->frameBuffer->nFrames;
    // Fill every buffer of the ring with a full frame.
    for (int i = 0; i < ring; ++i) {
        auto full = KL_SickFrame(w, h, 100 + i, std::vector<uint16_t>(w * h, 8000), std::vector<uint16_t>(w * h, 300),
                                 std::vector<uint16_t>(w * h, 1));
        cluster.loadCamviewFromDataHandler(full, 1);
    }
    // Distance 0 everywhere makes every pixel fail, so the count passes the limit before the
    // conversion reaches the end of the image.
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(w, h, 999, 0, 300), 1);
    EXPECT_EQ(cluster.obstructionBits, 2) << "bit of sensor index 1";
    const Planes p = newest(cluster, 1);
    const size_t last = static_cast<size_t>(w * h - 1);
    for (size_t i = 0; i < p.n; ++i)
        ASSERT_EQ(p.x(i) | p.y(i) | p.z(i), 0) << "pixel " << i << " has no distance, visited or not";
    EXPECT_EQ(p.amplitude(0), KL_SickCluster::intensityLut()[300]) << "visited before the stop";
    // The obstructed frame has intensity 300 here too, so 0 shows that the conversion stopped
    // before this pixel. The older frames left a non-zero amplitude, flags 0x10 and a depth, so
    // the zeros also show that the buffer was cleared.
    EXPECT_EQ(p.amplitude(last), 0);
    EXPECT_EQ(p.flags(last), 0);
    EXPECT_EQ(p.z(last), 0);
}

TEST(SickConversion, FramesOfAnotherSizeAreDroppedWithOneWarning)
{
    auto config = KL_SickConfig({{"127.0.0.11", "1", 16, 12}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(16, 12, 1), 0);
    // Proves that a fitting frame gives depth here. Without it, the zeros expected after the
    // dropped frames would prove nothing.
    ASSERT_NE(newest(cluster, 0).z(0), 0);
    // One frame is larger than the view and the next is smaller. The warning names the first size
    // only, and the second misfit stays silent although its size differs.
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(512, 424, 2), 0);
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(8, 6, 3), 0);
    EXPECT_EQ(log.count("Sensor #0 sends 512x424 frames, its view is 16x12: frames dropped"), 1);
    EXPECT_EQ(log.count("frames dropped"), 1) << "reported once until a frame fits again";
    const Planes p = newest(cluster, 0);
    // Five planes of n values make up the whole frame, so amplitude and flags must be empty as
    // well as the points. The newest slot shows an empty frame, not the last good one.
    for (size_t i = 0; i < 5 * p.n; ++i)
        ASSERT_EQ(p.frame[i], 0) << "the dropped frame is an empty frame";
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(16, 12, 4), 0);
    EXPECT_NE(newest(cluster, 0).z(0), 0);
}

namespace {

// The change is a plain function pointer, so the lambdas in the table cannot capture anything;
// kNan is at namespace scope for them to reach it.
struct LensCase {
    const char* name;
    void (*change)(visionary::CameraParameters&);
    const char* fault;  // a part of the reason; empty: usable
};

const double kNan = std::nan("");

}  // namespace

// Each case spoils one property of a good lens. The fold-over cases follow the slope of the
// distorted radius, 1 + 3 k1 q + 5 k2 q^2, with q the squared distance from the axis in focal
// lengths. At the corner q = (8/16)^2 + (6/16)^2 = 0.39, so k2 = -2 gives 1 - 10 * 0.153 = -0.53,
// while the rig's lens stays near 0.91. Checking the corner alone would miss the last case.
TEST(SickConversion, CameraModelsThatCannotGivePoints)
{
    // A 16 x 12 image with a focal length of 16 px, centred at (8, 6).
    const LensCase cases[] = {
        {"the test camera's lens", [](visionary::CameraParameters&) {}, ""},
        {"a distorted lens of the rig", [](visionary::CameraParameters& p) { p.k1 = -0.08, p.k2 = 0.01; }, ""},
        {"a long lens", [](visionary::CameraParameters& p) { p.fx = p.fy = 1500; }, ""},
        {"fx not a number", [](visionary::CameraParameters& p) { p.fx = kNan; }, "fx is not finite"},
        {"fy infinite", [](visionary::CameraParameters& p) { p.fy = INFINITY; }, "fy is not finite"},
        {"cy not a number", [](visionary::CameraParameters& p) { p.cy = kNan; }, "cy is not finite"},
        {"k2 not a number", [](visionary::CameraParameters& p) { p.k2 = kNan; }, "k2 is not finite"},
        {"k3 infinite", [](visionary::CameraParameters& p) { p.k3 = -INFINITY; }, "k3 is not finite"},
        {"f2rc not a number", [](visionary::CameraParameters& p) { p.f2rc = kNan; }, "f2rc is not finite"},
        {"the camera-to-world matrix not a number", [](visionary::CameraParameters& p) { p.cam2worldMatrix[5] = kNan; },
         "the camera-to-world matrix is not finite"},
        {"no image", [](visionary::CameraParameters& p) { p.width = 0; }, "image size 0x12"},
        {"focal length 0", [](visionary::CameraParameters& p) { p.fx = p.fy = 0; }, "focal lengths 0 0 px"},
        {"a negative focal length", [](visionary::CameraParameters& p) { p.fy = -16; }, "focal lengths 16 -16 px"},
        {"fx more than twice fy", [](visionary::CameraParameters& p) { p.fx = 33; }, "focal lengths 33 16 px"},
        {"a focal length of a million pixels", [](visionary::CameraParameters& p) { p.fx = p.fy = 1e6; },
         "focal lengths"},
        {"the image centre left of the image", [](visionary::CameraParameters& p) { p.cx = -0.5; }, "image centre"},
        {"the image centre below the image", [](visionary::CameraParameters& p) { p.cy = 12; }, "image centre"},
        {"f2rc of a metre", [](visionary::CameraParameters& p) { p.f2rc = 1000; }, "focal-to-ray-cross distance"},
        // Out to the corner q = 0.39: 1 + 3 k1 q falls below 0, rays come back.
        {"k1 folding the rays over", [](visionary::CameraParameters& p) { p.k1 = -1; }, "fold the rays over"},
        {"k2 folding the corners", [](visionary::CameraParameters& p) { p.k2 = -2; }, "fold the rays over"},
        // 1 - 12 q + 30 q^2: positive at the centre and the corner, below 0 at q = 0.2.
        {"k1 and k2 that fold between the centre and the corner",
         [](visionary::CameraParameters& p) { p.k1 = -4, p.k2 = 6; }, "fold the rays over"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        visionary::CameraParameters p = KL_SickTestLens(16, 12);
        c.change(p);
        const std::string fault = KL_SickLensFault(p);
        // A usable lens needs its own exact comparison: searching for an empty text succeeds in
        // any string, so the find below would pass whatever fault was reported.
        if (*c.fault == 0)
            EXPECT_EQ(fault, "") << c.name;
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }
}

TEST(SickConversion, FramesWithoutAUsableCameraModelGiveNoPoints)
{
    const int w = 16, h = 12;
    auto config = KL_SickConfig({{"127.0.0.11", "1", w, h}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    KL_LogCapture log;
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(w, h, 1), 0);
    ASSERT_NE(newest(cluster, 0).z(0), 0);
    // Two bad frames in a row, so that the single warning expected below shows that the repeat was
    // held back.
    for (uint64_t stamp = 2; stamp <= 3; ++stamp) {
        visionary::CameraParameters lens = KL_SickTestLens(w, h);
        lens.fx = lens.fy = kNan;
        auto frame = std::make_shared<visionary::VisionaryTMiniData>();
        const size_t n = static_cast<size_t>(w) * h;
        // The frame itself accepts the lens that is not a number, so it is the conversion that has
        // to refuse it. Distance and intensity are good, which leaves the lens as the only reason
        // for an empty view.
        ASSERT_TRUE(frame->setFrame(stamp, lens, std::vector<uint16_t>(n, 8000), std::vector<uint16_t>(n, 300),
                                    std::vector<uint16_t>(n, 0)));
        cluster.loadCamviewFromDataHandler(frame, 0);
        const Planes p = newest(cluster, 0);
        for (size_t i = 0; i < 5 * p.n; ++i)
            ASSERT_EQ(p.frame[i], 0) << "no value of the frame is kept";
    }
    EXPECT_EQ(log.count("Sensor #0 sends frames with an unusable camera model (fx is not finite): frames dropped"), 1)
        << "reported once until a frame fits again";
    cluster.loadCamviewFromDataHandler(KL_SickFlatFrame(w, h, 4), 0);
    EXPECT_NE(newest(cluster, 0).z(0), 0);
}

// The expected ring length is half the rate, rounded down, plus one: 30 gives 16, 4 gives 3 and
// 255 gives 127 + 1 = 128. A missing rate also means 30 but is no error, so only a rate that is
// present and bad is warned about.
TEST(SickCluster, RingsHoldHalfASecondOfGrabsAndBadRatesFallBackTo30)
{
    struct Case {
        const char* shared;
        int ringFrames;
        int frameRate;
        bool warned;
    };
    const Case cases[] = {
        {"", 16, 30, false},
        {"<FrameRate>30</FrameRate>", 16, 30, false},
        {"<FrameRate>4</FrameRate>", 3, 4, false},
        {"<FrameRate>10</FrameRate>", 6, 10, false},
        {"<FrameRate>255</FrameRate>", 128, 255, false},
        {"<FrameRate>0</FrameRate>", 16, 30, true},
        {"<FrameRate>256</FrameRate>", 16, 30, true},
        {"<FrameRate>fast</FrameRate>", 16, 30, true},
    };
    for (const auto& c : cases) {
        // The capture starts before the configuration and the cluster are built, so a warning from
        // either is counted, and a new one for each case keeps the counts apart.
        KL_LogCapture log;
        auto config = KL_SickConfig({{"127.0.0.11", "1"}}, c.shared);
        KL_SickCluster cluster(*config);
        EXPECT_EQ(cluster.frameRate, c.frameRate) << c.shared;
        EXPECT_EQ(cluster.views[0]->frameBuffer->nFrames, c.ringFrames) << c.shared;
        EXPECT_EQ(log.count("is outside 1 to 255: the cameras run at 30"), c.warned ? 1 : 0) << c.shared;
        // These are pixel state bits 11 and 15, the two that count as obstruction, after the shift
        // by four into the flags: 0x8800 becomes 0x88000.
        EXPECT_EQ(cluster.pixelFlagMask, 0x88000);
        EXPECT_EQ(cluster.state(), 1);
    }
}

namespace {

// Two sensors whose rings hold the given stamps, newest first, with the
// newest in slots 4 and 7 so the walks wrap around the ring.
class SyncSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = KL_SickConfig({{"127.0.0.11", "1"}, {"127.0.0.12", "2"}});
        cluster.reset(new KL_SickCluster(*config, clock));
    }

    // Writes the ring and its newest index directly, as if frames had arrived. It takes a slot
    // from 0 to 9 and at most ten stamps; more would wrap around and overwrite the newest.
    void fill(int sensor, int newestSlot, const std::vector<uint64_t>& stamps)
    {
        if (cluster->dataHandlers.size() <= static_cast<size_t>(sensor)) {
            cluster->dataHandlers.resize(sensor + 1);
            cluster->lastFrameIdx.resize(sensor + 1, 0);
        }
        auto& ring = cluster->dataHandlers[sensor];
        // Every slot is overwritten first, so no stamp of an earlier fill survives. Stamp 0 stands
        // for a slot that never received a frame.
        for (int k = 0; k < 10; ++k)
            ring[k] = KL_SickFlatFrame(16, 12, 0);
        // Older frames go to lower slots. Adding 10 keeps the index from turning negative: with
        // the newest in slot 4, the sixth stamp goes to (4 + 10 - 5) % 10 = 9.
        for (size_t j = 0; j < stamps.size(); ++j)
            ring[(newestSlot + 10 - static_cast<int>(j)) % 10] = KL_SickFlatFrame(16, 12, stamps[j]);
        cluster->lastFrameIdx[sensor] = newestSlot;
    }

    // Steps of 33 ms are one period at 30 frames per second. Nine stamps leave one of the ten
    // slots empty. The subtraction is unsigned, so the newest stamp must be at least 33 * (count -
    // 1), or the oldest ones wrap to huge values.
    static std::vector<uint64_t> every33(uint64_t newest, int count = 9)
    {
        std::vector<uint64_t> s;
        for (int i = 0; i < count; ++i)
            s.push_back(newest - 33u * i);
        return s;
    }

    // Members are destroyed in reverse order, so the cluster goes before the configuration and the
    // clock it was built with.
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_SickCluster> cluster;
};

}  // namespace

// A quarter of 33 ms is 8 ms, and the window is half open: from 8 ms before sensor 0's frame to 7
// ms after it. Both series step by 33 ms, so one offset holds for all pairs: 10008 fails against
// 10000, and 9975 fails against 9967 by the same 8 ms. The stamp of a set is that of sensor 0's
// frame.
TEST_F(SyncSearch, FramesWithinAQuarterPeriodMatch)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> second;  // the second sensor's stamps, newest first
        std::vector<int> slots;        // expected set; empty: none
        uint64_t setStamp;
    };
    // Sensor 0: 10000, 9967, 9934, ... in slots 4, 3, 2, ...
    const Case cases[] = {
        {"8 ms before matches", every33(9992), {4, 7}, 10000},
        {"7 ms after matches", every33(10007), {4, 7}, 10000},
        {"8 ms after never matches", every33(10008), {}, 0},
        {"9 ms before never matches", every33(9991), {}, 0},
        {"a too new frame is passed over for an older one", {10030, 10003, 9970}, {4, 6}, 10000},
        {"an older frame of sensor 0 is tried next", every33(9967), {3, 7}, 9967},
        {"frames never received never match", {}, {}, 0},
    };
    for (const auto& c : cases) {
        // Builds a new cluster for each case. Several cases expect the set stamped 10000, and a
        // cluster that had already returned it would not return it again.
        SetUp();
        fill(0, 4, every33(10000));
        fill(1, 7, c.second);
        EXPECT_EQ(cluster->getSyncFramesIdx(100), c.slots) << c.name;
        EXPECT_EQ(cluster->lastSyncTimestamp, c.setStamp) << c.name;
    }
}

TEST_F(SyncSearch, ASetIsNeverReturnedTwice)
{
    fill(0, 4, every33(10000));
    fill(1, 7, every33(10002));
    ASSERT_EQ(cluster->getSyncFramesIdx(100), (std::vector<int>{4, 7}));
    // Drops the pauses recorded so far, so the count below belongs to the second call alone.
    clock.forget();
    EXPECT_TRUE(cluster->getSyncFramesIdx(100).empty());
    // 100 ms of budget in pauses of half a period (16 ms): seven searches.
    EXPECT_EQ(clock.count(std::chrono::milliseconds(16)), 7);
    // The new fill still holds the frames of the first set one slot further back, so the search
    // has to prefer the new pair over the one already returned.
    fill(0, 5, every33(10033));
    fill(1, 8, every33(10035));
    EXPECT_EQ(cluster->getSyncFramesIdx(100), (std::vector<int>{5, 8}));
    EXPECT_EQ(cluster->lastSyncTimestamp, 10033u);
}

TEST_F(SyncSearch, WithOneSensorEveryNewFrameIsASet)
{
    // Replaces the two-sensor cluster that SetUp built. With no second sensor there is nothing to
    // compare, and only the rule against returning a frame twice remains.
    config = KL_SickConfig({{"127.0.0.11", "1"}});
    cluster.reset(new KL_SickCluster(*config, clock));
    fill(0, 9, every33(5000));
    EXPECT_EQ(cluster->getSyncFramesIdx(100), std::vector<int>{9});
    EXPECT_TRUE(cluster->getSyncFramesIdx(50).empty());
    // The newest index wraps from slot 9 to slot 0, so a frame has to be recognised as new by its
    // stamp, not by a higher slot.
    fill(0, 0, every33(5033));
    EXPECT_EQ(cluster->getSyncFramesIdx(100), std::vector<int>{0});
}

TEST(SickCluster, AGrabWaitsForEverySensorToBeHealthy)
{
    auto config = KL_SickConfig({{"127.0.0.11", "1"}, {"127.0.0.12", "2"}});
    KL_FakeClock clock{std::chrono::milliseconds(2)};
    KL_SickCluster cluster(*config, clock);
    // The first sensor is healthy and the second is not, so one sensor is enough to hold back the
    // whole grab.
    cluster.sensorStatus = {0, KL_SENSOR_RESETTING};
    // A marker that a load would overwrite or clear, as no frame with this value is ever supplied.
    cluster.views[0]->frameBuffer->frames[0][0] = 42;
    // The call returns true although nothing was loaded, so the result alone does not tell a
    // caller that the views hold a new frame.
    EXPECT_TRUE(cluster.grabDataFrame(0, 0));
    EXPECT_EQ(cluster.views[0]->frameBuffer->frames[0][0], 42) << "nothing loaded";
    EXPECT_EQ(clock.count(std::chrono::milliseconds(16)) + clock.count(std::chrono::milliseconds(100)), 0)
        << "no search, no pause";
}
