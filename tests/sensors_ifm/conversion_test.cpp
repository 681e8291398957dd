/*
 * Feeds hand-made frames straight into the cluster's frame callback and checks how they become the
 * planes of a view. No camera is simulated: the fixture marks the sensor as connected, and
 * deliver() sets up one pending frame before each call, because the callback refuses frames nobody
 * asked for. The tests then read the stored planes, the count of pending frames and the
 * obstruction bits. Frames that must be refused are recognised by a marker value left untouched in
 * the view.
 */
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"
#include "sensors/kl_cam_view.h"
#include "tests/common/kl_log_capture.h"
#include "tests/sensors_ifm/ifm_test_util.h"

#include <gtest/gtest.h>

using ifm3d::buffer_id;
using ifm3d::pixel_format;

namespace {

const int W = 352;
const int H = 264;
// Pixels in one plane: 352 x 264 = 92928. The cast makes the product a size_t.
const size_t N = static_cast<size_t>(W) * H;

// A frame as the camera library hands it over: every pixel at 1 m with
// amplitude 100 and confidence 0 unless a test changes it.
struct HandMadeFrame {
    explicit HandMadeFrame(int w = W, int h = H, pixel_format xyzFormat = pixel_format::FORMAT_16S)
        : xyz(w, h, 3, xyzFormat),
          amplitude(w, h, 1, pixel_format::FORMAT_16U),
          confidence(w, h, 1, pixel_format::FORMAT_8U),
          diagnostic(6, 1, 1, pixel_format::FORMAT_32S)
    {
        // Points are interleaved as X, Y, Z, so the Z of pixel p is at 3 * p + 2, for instance 5
        // for pixel 1. A float buffer is left unfilled, since writing int16_t values into it would
        // be meaningless and its frame is refused anyway.
        if (xyzFormat == pixel_format::FORMAT_16S)
            for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p)
                xyz.ptr<int16_t>(0)[3 * p + 2] = 1000;
        for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p)
            amplitude.ptr<uint16_t>(0)[p] = 100;
        for (int i = 0; i < 6; ++i)
            diagnostic.ptr<int32_t>(0)[i] = 30 + i;
    }
    void setZ(int row, int col, int16_t z) { xyz.ptr<int16_t>(row)[3 * col + 2] = z; }
    ifm3d::Frame::Ptr frame() const
    {
        auto f = std::make_shared<ifm3d::Frame>();
        f->setBuffer(buffer_id::XYZ, xyz);
        f->setBuffer(buffer_id::NORM_AMPLITUDE_IMAGE, amplitude);
        f->setBuffer(buffer_id::CONFIDENCE_IMAGE, confidence);
        f->setBuffer(buffer_id::DIAGNOSTIC, diagnostic);
        return f;
    }
    ifm3d::Buffer xyz, amplitude, confidence, diagnostic;
};

}  // namespace

// One camera, taken as connected, and frames handed straight to its callback.
class IfmConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = KL_IfmConfig({{"127.0.0.1"}});
        cluster.reset(new KL_IfmO3D3Cluster(*config));
        // Set by hand because nothing connects here; the callback drops frames of a camera that is
        // being reset.
        cluster->sensorStatus[0] = KL_SENSOR_OK;
    }
    // Delivers the frame as the answer to a pending trigger.
    void deliver(const HandMadeFrame& f)
    {
        // One frame is owed, so an accepted frame brings the count to 0 and a dropped one leaves
        // it at 1. The obstruction bits are cleared so that no case inherits the previous result.
        cluster->pendingFrames = 1;
        cluster->obstructionBits = 0;
        cluster->frameReceived(0, f.frame());
    }
    // Reads one value of plane p, numbered X 0, Y 1, Z 2, I 3, F 4. plane(3, 2) is value 278786 of
    // the frame.
    int32_t plane(int p, size_t pixel) { return cluster->views[0]->frameBuffer->frames[0][p * N + pixel]; }

    std::unique_ptr<KL_Config> config;
    std::unique_ptr<KL_IfmO3D3Cluster> cluster;
    KL_LogCapture log;
};

TEST_F(IfmConversion, AmplitudeConfidenceAndXyzTables)
{
    // Amplitude 0 is stored as 1, and from 342 upwards the result stays at 255. Of the confidence
    // only the bit worth 2 is kept: 3 gives 2, while 1 gives 0. Coordinates keep their sign, so -1
    // stays -1 in the wider type.
    const struct {
        uint16_t amplitude;
        uint8_t confidence;
        int16_t x;
        int32_t I;
        int32_t F;
    } cases[] = {
        {0, 0, 5, 1, 0},       {100, 0, -1, 168, 0}, {341, 0, 0, 254, 0}, {342, 0, 0, 255, 0},
        {65535, 0, 0, 255, 0}, {100, 3, 0, 168, 2},  {100, 1, 0, 168, 0}, {100, 2, 0, 168, 2},
    };
    HandMadeFrame f;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        f.amplitude.ptr<uint16_t>(0)[i] = cases[i].amplitude;
        f.confidence.ptr<uint8_t>(0)[i] = cases[i].confidence;
        f.xyz.ptr<int16_t>(0)[3 * i] = cases[i].x;
        // Y starts at the lowest int16_t value, which would come out positive if the sign were
        // lost on the way to int32_t.
        f.xyz.ptr<int16_t>(0)[3 * i + 1] = static_cast<int16_t>(-32768 + static_cast<int>(i));
    }
    deliver(f);
    EXPECT_EQ(cluster->pendingFrames, 0u);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(plane(0, i), cases[i].x) << i;
        EXPECT_EQ(plane(1, i), -32768 + static_cast<int>(i)) << i;
        EXPECT_EQ(plane(2, i), 1000) << i;
        EXPECT_EQ(plane(3, i), cases[i].I) << "amplitude " << cases[i].amplitude;
        EXPECT_EQ(plane(4, i), cases[i].F) << "confidence " << int(cases[i].confidence);
    }
    EXPECT_EQ(cluster->cameraDiagnostics[0], (std::array<int32_t, 6>{30, 31, 32, 33, 34, 35}));
}

TEST_F(IfmConversion, ObstructionCountsBadCentralPixelsAboveAnEighth)
{
    // Central block of 352 x 264: columns 89 to 263, rows 67 to 197.
    const size_t threshold = N / 8;  // 11 616
    ASSERT_EQ(threshold, 11616u);
    // Numbers the block row by row, 175 pixels to a row: k = 175 is row 68, column 89, and the
    // last, k = 22924, is row 197, column 263.
    auto central = [](size_t k, int& row, int& col) {
        row = 67 + static_cast<int>(k / 175);
        col = 89 + static_cast<int>(k % 175);
    };
    const struct {
        const char* name;
        size_t bad;
        bool obstructed;
    } cases[] = {{"exactly an eighth", threshold, false},
                 {"one more", threshold + 1, true},
                 {"all central", 175 * 131, true},
                 {"none", 0, false}};
    for (const auto& c : cases) {
        HandMadeFrame f;
        for (size_t k = 0; k < c.bad; ++k) {
            int row, col;
            central(k, row, col);
            // Three kinds of bad pixel: too near, flagged, saturated.
            if (k % 3 == 0)
                f.setZ(row, col, 699);
            else if (k % 3 == 1)
                f.confidence.ptr<uint8_t>(row)[col] = 2;
            else
                f.amplitude.ptr<uint16_t>(row)[col] = 342;
        }
        // Bad pixels just outside the block do not count.
        for (int row = 0; row < H; ++row) {
            f.setZ(row, 88, 0);
            f.setZ(row, 264, 0);
        }
        deliver(f);
        EXPECT_EQ(cluster->obstructionBits, c.obstructed ? 1 : 0) << c.name;
    }
}

TEST_F(IfmConversion, FramesThatDoNotFitTheViewAreDropped)
{
    KL_FrameBuffer* ring = cluster->views[0]->frameBuffer;
    // Marks all five planes with 9, so a frame that was wrongly stored would show at the first
    // value.
    std::fill_n(ring->frames[0], 5 * N, 9);
    const struct {
        const char* name;
        HandMadeFrame frame;
    } cases[] = {
        {"binned", HandMadeFrame(176, 132)},
        {"wider", HandMadeFrame(353, 264)},
        {"float points", HandMadeFrame(W, H, pixel_format::FORMAT_32F)},
    };
    for (const auto& c : cases) {
        KL_LogCapture lines;
        deliver(c.frame);
        EXPECT_EQ(lines.count("Dropped a frame of sensor #1: its buffers do not match the view of 352 x 264 pixels"), 1)
            << c.name;
        EXPECT_EQ(cluster->pendingFrames, 1u) << c.name;  // still owed: the grab reports it
        EXPECT_EQ(ring->frames[0][0], 9) << c.name;
    }
    HandMadeFrame noDiagnostic;
    // Five diagnostic values instead of six: the image fits, but the frame is still dropped and
    // remains owed.
    noDiagnostic.diagnostic = ifm3d::Buffer(5, 1, 1, pixel_format::FORMAT_32S);
    deliver(noDiagnostic);
    EXPECT_EQ(cluster->pendingFrames, 1u);
}

TEST_F(IfmConversion, UnexpectedOrDisconnectedFramesNeverReachTheView)
{
    KL_FrameBuffer* ring = cluster->views[0]->frameBuffer;
    std::fill_n(ring->frames[0], 5 * N, 9);
    HandMadeFrame f;
    // Nothing is owed, so the frame is reported as probable interference and not stored.
    cluster->pendingFrames = 0;
    cluster->frameReceived(0, f.frame());
    EXPECT_EQ(log.count("Received an unexpected frame from sensor #1! -> Probable sensor interference."), 1);
    EXPECT_EQ(ring->frames[0][0], 9);

    // The frame is owed this time, but the camera is being reset: it is ignored and the count
    // stays at 1.
    cluster->sensorStatus[0] = KL_SENSOR_RESETTING;
    cluster->pendingFrames = 1;
    cluster->frameReceived(0, f.frame());
    EXPECT_EQ(ring->frames[0][0], 9);
    EXPECT_EQ(cluster->pendingFrames, 1u);
    EXPECT_EQ(log.count("Received an unexpected frame"), 1);  // silently
}
