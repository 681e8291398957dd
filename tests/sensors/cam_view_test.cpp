/*
 * Builds KL_CamView objects from small property trees and checks their defaults, frame ring, lens
 * distortion and its inverse, ray cache, copying, tree output and file export. viewTree supplies
 * the minimal input, and coeffs reads the stored coefficients back in tree order so that input and
 * result compare directly. Order matters inside some tests: the ring checks follow one frame
 * through a rotation and a resize, and the cache checks need a lookup before each change that
 * should drop it. Each test builds its own views, so none depends on another having run.
 */
#include "sensors/kl_cam_view.h"
#include "tests/common/kl_test_root.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

using boost::property_tree::ptree;

namespace {

ptree viewTree(const std::string& dataType, const std::string& size, const std::string& focal,
               const std::string& lens = "")
{
    ptree t;
    t.put("DataType", dataType);
    t.put("ImageSize", size);
    t.put("FocLength", focal);
    // An empty lens string leaves the key out altogether, so the view is tested with
    // LensDistortions absent rather than blank.
    if (!lens.empty())
        t.put("LensDistortions", lens);
    return t;
}

// k1 k2 k3 k4 k5 k6 p1 p2 in the order the tree uses.
std::vector<double> coeffs(const KL_CamView& v)
{
    // distCoeffs follows the OpenCV layout k1 k2 p1 p2 k3 k4 k5 k6, so k3 comes from column 4 and
    // the tangential pair in columns 2 and 3 is read last.
    static const int order[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    std::vector<double> out;
    for (int i : order)
        out.push_back(v.distCoeffs.at<double>(0, i));
    return out;
}

// Lists direct children only, in document order and with repeated keys kept, so comparing the
// result checks both which keys were written and their sequence.
std::vector<std::string> childNames(const ptree& t)
{
    std::vector<std::string> names;
    for (const auto& c : t)
        names.push_back(c.first);
    return names;
}

}  // namespace

TEST(CamView, EmptyTreeGivesVirtualDefaults)
{
    KL_CamView v(ptree(), 2);
    EXPECT_EQ(v.dataType, "VIRTUAL");
    EXPECT_FALSE(v.isCalibrated);
    EXPECT_EQ(v.width, 0);
    EXPECT_EQ(v.height, 0);
    EXPECT_EQ(v.focLength, 0.f);
    EXPECT_EQ(v.parallax, 0.f);
    EXPECT_EQ(v.focalRatio, 1.f);
    EXPECT_EQ(v.baseline, -1.f);
    EXPECT_EQ(v.depthBias, 0.f);
    // A half turn about the x axis: y and z change sign, x stays.
    const float rot[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(v.orientation[i], rot[i]);
    for (double k : coeffs(v))
        EXPECT_EQ(k, 0.0);
    // Two frames were requested, but a VIRTUAL view allocates no ring, so code using frameBuffer
    // must allow for null.
    EXPECT_EQ(v.frameBuffer, nullptr);
    // Focal length 0: the clamp is not a number and never limits the radius.
    EXPECT_FALSE(v.radiusClamp < 1e30f);
}

TEST(CamView, RingFollowsDataTypeAndSize)
{
    // XYZIF gets five planes; a type the view does not know, such as OTHER, still gets a ring,
    // with one plane.
    struct Case {
        const char* type;
        int channels;
    } cases[] = {{"XYZIF", 5}, {"GRAY8", 1}, {"RGB24", 1}, {"OTHER", 1}};
    for (const auto& c : cases) {
        KL_CamView v(viewTree(c.type, "512 424", "300"), 3);
        ASSERT_NE(v.frameBuffer, nullptr) << c.type;
        EXPECT_EQ(v.width, 512);
        EXPECT_EQ(v.height, 424);
        EXPECT_EQ(v.frameBuffer->nFrames, 3);
        EXPECT_EQ(v.frameBuffer->channels, c.channels) << c.type;
        EXPECT_EQ(v.frameBuffer->width, 512);
        EXPECT_EQ(v.frameBuffer->height, 424);
        const int32_t* f = v.frameBuffer->frames[2];
        // Index n - 1 is the last value of the last plane. For XYZIF n is 512 * 424 * 5 = 1085440,
        // so a frame allocated or cleared for fewer planes would show up here.
        const size_t n = 512u * 424u * c.channels;
        EXPECT_EQ(f[0], 0);
        EXPECT_EQ(f[n - 1], 0);
        EXPECT_EQ(v.frameBuffer->timeStamps[2], 0u);
    }
}

TEST(CamView, FramesOfTheRing)
{
    KL_CamView v(viewTree("XYZIF", "4 3", "300"), 3);
    EXPECT_EQ(v.ringLength(), 3);
    // Index 0 is the newest frame; the second argument is the camera number that the returned
    // frame carries.
    KL_Frame newest = v.writableFrame(0, 2);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(newest.camera, 2);
    newest.plane(2)[11] = 700;  // Z of the last pixel
    newest.setStampUs(1000);

    // The frame moves round the ring; indexes count either way round.
    v.rotateRing(2000);
    // Rotation makes the former newest frame number 1, with its contents and stamp intact, and
    // gives the new frame 0 the stamp passed in.
    EXPECT_EQ(v.frame(1).plane(2)[11], 700);
    EXPECT_EQ(v.frame(1).stampUs(), 1000u);
    EXPECT_EQ(v.frame(0).stampUs(), 2000u);
    // ringFrame wraps modulo the length 3: 4 and -2 both land on 1, and -3 lands on 0. frame does
    // not wrap, so frame(3) below is empty.
    EXPECT_EQ(v.ringFrame(4).stampUs(), 1000u);
    EXPECT_EQ(v.ringFrame(-2).stampUs(), 1000u);
    EXPECT_EQ(v.ringFrame(-3).stampUs(), 2000u);
    EXPECT_TRUE(v.frame(3).empty());

    // Growing from 3 to 5 keeps the existing frames at their indexes. A length of 0 is refused and
    // leaves the ring as it was.
    ASSERT_TRUE(v.resizeRing(5));
    EXPECT_EQ(v.ringLength(), 5);
    EXPECT_EQ(v.frame(1).plane(2)[11], 700);
    EXPECT_FALSE(v.resizeRing(0));
    EXPECT_EQ(v.ringLength(), 5);

    // Points are read only from an XYZIF frame of the view's own size.
    EXPECT_EQ(v.pointFrame(1).plane(2)[11], 700);
    // The writable and the read-only accessor must point at the same memory, so a write through
    // one is seen through the other.
    EXPECT_EQ(v.writablePointFrame(1).values, v.frame(1).values());
    EXPECT_TRUE(v.pointFrame(5).empty());
    KL_CamView depth(viewTree("GRAY8", "4 3", "300"), 2);
    EXPECT_FALSE(depth.frame(0).empty());
    EXPECT_TRUE(depth.pointFrame(0).empty());
    // Only the view's width changes here; the ring frames are still 4 wide. The mismatch must give
    // an empty frame, or a caller looping over the view's size would read past the rows.
    v.width = 5;
    EXPECT_TRUE(v.pointFrame(1).empty());
    EXPECT_TRUE(v.writablePointFrame(1).empty());

    // A virtual view has no ring: nothing to read, write, resize or rotate.
    KL_CamView virt(viewTree("VIRTUAL", "4 3", "300"), 3);
    EXPECT_EQ(virt.ringLength(), 0);
    EXPECT_TRUE(virt.frame(0).empty());
    EXPECT_TRUE(virt.ringFrame(-1).empty());
    EXPECT_TRUE(virt.writableFrame(0).empty());
    EXPECT_FALSE(virt.resizeRing(4));
    virt.rotateRing(5);
    EXPECT_EQ(virt.ringLength(), 0);
}

TEST(CamView, LensDistortionReadingRules)
{
    // The number of values read selects the rule. One or two are scaled by the focal length 100:
    // 0.1 becomes -0.1 * 100^2 = -1000 and 0.2 becomes -0.2 * 100^4 = -20000000. Three only change
    // sign. The longer list is taken as it stands and its ninth value is ignored. Reading stops at
    // text that is no number, so "0.5 abc 7" counts as one value and gives -5000.
    struct Case {
        const char* lens;
        std::vector<double> expect;  // k1 k2 k3 k4 k5 k6 p1 p2
    } cases[] = {
        {"0.1 0.2", {-1000, -20000000, 0, 0, 0, 0, 0, 0}},
        {"0.1 0.2 0.3", {-0.1, -0.2, -0.3, 0, 0, 0, 0, 0}},
        {"1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"0.5 abc 7", {-0.5 * 100 * 100, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        KL_CamView v(viewTree("XYZIF", "8 6", "100", c.lens), 1);
        const auto got = coeffs(v);
        // The tolerance is relative plus a small absolute part: about 20 for the expected
        // -20000000, and 1e-7 where zero is expected.
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(got[i], c.expect[i], std::fabs(c.expect[i]) * 1e-6 + 1e-7) << c.lens << " #" << i;
    }
}

TEST(CamView, TreeRoundTripWithItsFormats)
{
    ptree t;
    t.put("DataType", "XYZIF");
    // Upper case is accepted on input, but the output is the lower-case "true".
    t.put("IsCalibrated", "TRUE");
    // 0.1 has no exact float value; the score is written with nine significant digits and so comes
    // back as 0.100000001, while the 0.1 in LensDistortions comes back as 0.1.
    t.put("CalibrationScore", "0.1");
    t.put("ImageSize", "512 424");
    t.put("ImageCenter", "255.5 211.25");
    t.put("FocLength", "367");
    t.put("Location", "100 -200.5 3000");
    t.put("Orientation", "1 0 0 0 -1 0 0 0 -1");
    t.put("LensDistortions", "0.1 -0.02 0 0 0 0 0.001 0");
    t.put("DepthBias", "12.5");
    KL_CamView v(t, 2);
    const ptree out = v.getPropertyTree();
    // No Baseline was given, so it keeps its default of -1 and is left out together with Parallax
    // and FocalRatio.
    EXPECT_EQ(childNames(out),
              (std::vector<std::string>{"DataType", "IsCalibrated", "CalibrationScore", "ImageSize", "ImageCenter",
                                        "FocLength", "Location", "Orientation", "LensDistortions", "DepthBias"}));
    EXPECT_EQ(out.get<std::string>("IsCalibrated"), "true");
    EXPECT_EQ(out.get<std::string>("CalibrationScore"), "0.100000001");
    EXPECT_EQ(out.get<std::string>("ImageSize"), "512 424");
    EXPECT_EQ(out.get<std::string>("ImageCenter"), "255.5 211.25");
    EXPECT_EQ(out.get<std::string>("FocLength"), "367");
    EXPECT_EQ(out.get<std::string>("Location"), "100 -200.5 3000");
    EXPECT_EQ(out.get<std::string>("Orientation"), "1 0 0 0 -1 0 0 0 -1");
    EXPECT_EQ(out.get<std::string>("LensDistortions"), "0.1 -0.02 0 0 0 0 0.001 0");
    EXPECT_EQ(out.get<std::string>("DepthBias"), "12.5");

    // Tree equality covers values and child order, so this shows that a written tree is a fixed
    // point: reading and writing it again changes nothing.
    KL_CamView back(out, 2);
    EXPECT_EQ(back.getPropertyTree(), out);

    // A baseline above 0 brings parallax and focal ratio along, before DepthBias.
    t.put("Baseline", "60");
    t.put("Parallax", "2");
    t.put("FocalRatio", "1.5");
    KL_CamView withBase(t, 1);
    const ptree out2 = withBase.getPropertyTree();
    // The three keys were appended to the input after DepthBias but must come out before it, so
    // the writer uses its own order and not that of the source tree.
    EXPECT_EQ(childNames(out2),
              (std::vector<std::string>{"DataType", "IsCalibrated", "CalibrationScore", "ImageSize", "ImageCenter",
                                        "FocLength", "Location", "Orientation", "LensDistortions", "Baseline",
                                        "Parallax", "FocalRatio", "DepthBias"}));
    KL_CamView back2(out2, 1);
    EXPECT_EQ(back2.baseline, 60.f);
    EXPECT_EQ(back2.parallax, 2.f);
    EXPECT_EQ(back2.focalRatio, 1.5f);
}

TEST(CamView, PositionalParseAcrossKeys)
{
    // ImageSize with three numbers shifts everything after it by one.
    ptree t = viewTree("GRAY8", "10 20 30", "5");
    // The numbers are read as one sequence: 10 20 30 from ImageSize, 0 0 for the absent
    // ImageCenter, then 5 from FocLength. Width, height and cx take the first three, cy and
    // focLength the two zeros, and the 5 ends up in location[0].
    KL_CamView v(t, 1);
    EXPECT_EQ(v.width, 10);
    EXPECT_EQ(v.height, 20);
    EXPECT_EQ(v.cx, 30.f);
    EXPECT_EQ(v.cy, 0.f);  // ImageCenter's first number
    EXPECT_EQ(v.focLength, 0.f);
    EXPECT_EQ(v.location[0], 5.f);
}

TEST(CamView, BadNumberFailsConstruction)
{
    ptree t = viewTree("GRAY8", "4 4", "5");
    // Unlike bad text in LensDistortions, which only ends the list, a bad DepthBias makes the
    // constructor throw.
    t.put("DepthBias", "abc");
    EXPECT_ANY_THROW(KL_CamView(t, 1));
}

TEST(CamView, DistortPointRules)
{
    KL_CamView zero(viewTree("XYZIF", "100 80", "100"), 1);
    zero.setIntrinsics(100, 50, 40);
    float x = 13.f, y = 71.f;
    zero.distortPoint(&x, &y);
    EXPECT_FLOAT_EQ(x, 13.f);
    EXPECT_FLOAT_EQ(y, 71.f);

    KL_CamView v(viewTree("XYZIF", "100 80", "100"), 1);
    v.setIntrinsics(100, 50, 40);
    v.setDistortionModel(0.2f, 0.05f, 0, 0, 0, 0, 0.01f, -0.01f);
    // At the principal point the normalized coordinates are 0, so radial and tangential terms
    // vanish whatever the coefficients are.
    x = 50.f;
    y = 40.f;
    v.distortPoint(&x, &y);
    EXPECT_FLOAT_EQ(x, 50.f);
    EXPECT_FLOAT_EQ(y, 40.f);

    // Beyond the corner the radial factor and the tangential r2 stay at the clamp.
    v.setDistortionModel(0.2f, 0, 0, 0, 0, 0, 0, 0);
    // Squared half diagonal over squared focal length: (10000 + 6400) / 4 / 10000 = 0.41.
    const double clamp = (100.0 * 100 + 80 * 80) / 4 / (100.0 * 100);
    EXPECT_NEAR(v.radiusClamp, clamp, 1e-6);
    x = 50.f + 300.f;  // xn = 3, far past the corner
    y = 40.f;
    v.distortPoint(&x, &y);
    // Expected is 50 + 300 * (1 + 0.2 * 0.41) = 374.6. With the true squared radius of 9 the
    // factor would be 2.8 and the point would land at 890.
    EXPECT_NEAR(x, 50 + 3 * (1 + 0.2 * clamp) * 100, 1e-3);
}

TEST(CamView, UndistortInvertsDistortOverTheImage)
{
    struct Case {
        float k1, k2, p1, p2;
    } cases[] = {{-0.12f, 0.03f, 0, 0}, {0.08f, -0.01f, 0.001f, -0.0005f}};
    // Samples a 16 by 16 grid of pixels for each lens, one purely radial and one with tangential
    // terms, and allows the round trip an error of 0.02 pixel.
    for (const auto& c : cases) {
        KL_CamView v(viewTree("XYZIF", "176 144", "146"), 1);
        v.setIntrinsics(146.f, 88.f, 72.f);
        v.setDistortionModel(c.k1, c.k2, 0, 0, 0, 0, c.p1, c.p2);
        double worst = 0.0;
        for (float yi = 0; yi < 144; yi += 9) {
            for (float xi = 0; xi < 176; xi += 11) {
                float x = xi, y = yi;
                v.distortPoint(&x, &y);
                v.undistortPoint(&x, &y);
                worst = std::max(worst, static_cast<double>(std::hypot(x - xi, y - yi)));
            }
        }
        EXPECT_LT(worst, 0.02) << c.k1;
    }
}

TEST(CamView, NormalizedUndistortUsesAndDropsTheCache)
{
    KL_CamView v(viewTree("XYZIF", "16 12", "20"), 1);
    v.setIntrinsics(20.f, 8.f, 6.f);
    ASSERT_EQ(v.undistRayX, nullptr);
    // Zero distortion: the ray of a pixel is its own pinhole ray and index.
    float x = 3.f, y = 5.f;
    // Row-major pixel index, 83 here; it must belong to the same pixel as x and y because the
    // cache is looked up by it.
    const int idx = 5 * 16 + 3;
    // The first normalized lookup with an index builds the cache, which was still null just above.
    v.undistortPoint(&x, &y, idx, true);
    ASSERT_NE(v.undistRayX, nullptr);
    EXPECT_NEAR(x, (3 - 8) / 20.f, 1e-5);
    EXPECT_NEAR(y, (5 - 6) / 20.f, 1e-5);
    EXPECT_EQ(v.undistIndex[idx], idx);

    v.setIntrinsics(10.f, 8.f, 6.f);
    EXPECT_EQ(v.undistRayX, nullptr);
    x = 3.f;
    y = 5.f;
    v.undistortPoint(&x, &y, idx, true);
    // A ray left over from the old focal length would give -0.25 instead of -0.5.
    EXPECT_NEAR(x, (3 - 8) / 10.f, 1e-5);

    v.setDistortionModel(0.1f, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(v.undistRayX, nullptr);
    KL_CamView other(viewTree("XYZIF", "16 12", "20"), 1);
    // Called only to fill the cache again, so that the null check after copyFrom proves something;
    // its result is not used.
    v.undistortPoint(&x, &y, idx, true);
    v.copyFrom(&other);
    EXPECT_EQ(v.undistRayX, nullptr);
}

TEST(CamView, CopyFromTakesCalibrationNotTypeOrFrames)
{
    ptree t = viewTree("XYZIF", "64 48", "50", "0.1 0.2 0.3");
    t.put("IsCalibrated", "true");
    t.put("CalibrationScore", "0.75");
    t.put("Location", "1 2 3");
    t.put("Orientation", "0 1 0 1 0 0 0 0 -1");
    t.put("DepthBias", "4");
    KL_CamView src(t, 2);
    KL_CamView dst(viewTree("GRAY8", "64 48", "10"), 3);
    KL_FrameBuffer* ring = dst.frameBuffer;
    // The clamp belongs to what copyFrom leaves alone, along with the type and the ring, even
    // though focLength itself changes from 10 to 50.
    const float clamp = dst.radiusClamp;
    dst.copyFrom(&src);
    EXPECT_TRUE(dst.isCalibrated);
    EXPECT_EQ(dst.calibrationScore, 0.75f);
    EXPECT_EQ(dst.focLength, 50.f);
    EXPECT_EQ(dst.location[2], 3.f);
    EXPECT_EQ(dst.orientation[1], 1.f);
    EXPECT_EQ(dst.depthBias, 4.f);
    EXPECT_EQ(coeffs(dst), coeffs(src));
    EXPECT_EQ(dst.cameraMatrix.at<double>(0, 0), 50.0);
    EXPECT_EQ(dst.dataType, "GRAY8");
    EXPECT_EQ(dst.frameBuffer, ring);
    EXPECT_EQ(dst.radiusClamp, clamp);
}

TEST(CamView, ExportDataToFile)
{
    KL_TestRoot root;
    KL_CamView v(viewTree("GRAY8", "3 2", "5"), 2);
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < 6; ++i)
            v.frameBuffer->frames[f][i] = 10 * f + i;
        v.frameBuffer->timeStamps[f] = 1000 + f;
    }
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Count 0 with first -1 exports the whole ring, and a count larger than what remains is cut: 5
    // frames from index 1 of 2 gives one.
    struct Case {
        int count, first;
        std::vector<int> frames;
    } cases[] = {{0, -1, {0, 1}}, {5, 1, {1}}, {1, 0, {0}}};
    for (const auto& c : cases) {
        const std::string path = root.dir() + "/export.dat";
        ASSERT_TRUE(v.exportDataToFile(path, c.count, c.first));
        const std::string data = read(path);
        // Each frame takes 6 values of 4 bytes plus an 8-byte stamp. The path is reused in every
        // pass, so an exact size also shows that the old file is replaced, not appended to.
        ASSERT_EQ(data.size(), c.frames.size() * (6 * 4 + 8));
        for (size_t k = 0; k < c.frames.size(); ++k) {
            int32_t first;
            std::memcpy(&first, data.data() + k * 24, 4);
            EXPECT_EQ(first, 10 * c.frames[k]);
            uint64_t stamp;
            // The stamps follow as a block after the last frame: with two frames the second stamp
            // starts at 2 * 24 + 8 = 56. memcpy is used because the bytes in the string need not
            // be aligned for the type.
            std::memcpy(&stamp, data.data() + c.frames.size() * 24 + k * 8, 8);
            EXPECT_EQ(stamp, 1000u + c.frames[k]);
        }
    }
    // A file that cannot be created is a failure, and so is a virtual view.
    EXPECT_FALSE(v.exportDataToFile(root.dir() + "/no/such/folder/x.dat", 0, -1));
    KL_CamView virt(ptree(), 2);
    EXPECT_FALSE(virt.exportDataToFile(root.dir() + "/virt.dat", 0, -1));
}
