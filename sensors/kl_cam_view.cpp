/*
 * Turns a property tree into a camera model and back, and maps pixel positions through the lens in
 * both directions. The constructor parses the numbers, then derives the camera matrix, the lens
 * coefficients, the frame ring and the radius clamp from them. OpenCV reads the two matrices, so a
 * new focal length, centre or lens model goes through the setters, which rebuild the matrix
 * concerned and discard the ray cache. That cache is built by the first normalized query for a
 * pixel of the image and serves the later ones until a setter or copyFrom() drops it.
 */
#include "sensors/kl_cam_view.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

using boost::property_tree::ptree;

namespace {

std::string fmtG(double value, int precision)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*g", precision, value);
    return buf;
}

// Nine significant digits are enough for a float to read back as the same value: 0.1f becomes
// 0.100000001.
std::string fmtFloat(float value)
{
    return fmtG(static_cast<double>(value), 9);
}

int channelsOf(const std::string& dataType)
{
    return dataType == "XYZIF" ? 5 : 1;
}

// Halves round up on both sides of zero: 2.5 gives 3 and -1.5 gives -1. A plain cast would cut
// towards zero and turn -0.7 into 0 instead of -1.
int nearestInt(double v)
{
    return static_cast<int>(std::floor(v + 0.5));
}

}  // namespace

// The order of the steps matters: the older lens form and the clamp need the focal length, and the
// ring needs the data type and the image size.
KL_CamView::KL_CamView(const ptree& tree, int nFrames)
{
    dataType = tree.get<std::string>("DataType", "VIRTUAL");
    isCalibrated = KL_strToBool(tree.get<std::string>("IsCalibrated", "false"));

    // The six keys are parsed as one positional sequence of 18 numbers.
    const std::string joined =
        tree.get<std::string>("CalibrationScore", "0") + " " + tree.get<std::string>("ImageSize", "0 0") + " " +
        tree.get<std::string>("ImageCenter", "0 0") + " " + tree.get<std::string>("FocLength", "0") + " " +
        tree.get<std::string>("Location", "0.0 0.0 0.0") + " " +
        tree.get<std::string>("Orientation", "1 0 0 0 -1 0 0 0 -1");
    {
        // A key must hold its full count of numbers, because a missing one is taken from the next
        // key. The image size must be whole: at "640.0" the int read stops before the point, the
        // next read fails, and the height and everything after it stay 0.
        std::istringstream in(joined);
        float score = 0.f, fcx = 0.f, fcy = 0.f, f = 0.f;
        int w = 0, h = 0;
        float loc[3] = {0.f, 0.f, 0.f};
        float rot[9] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
        bool ok = static_cast<bool>(in >> score);
        if (ok)
            ok = static_cast<bool>(in >> w);
        if (ok)
            ok = static_cast<bool>(in >> h);
        if (ok)
            ok = static_cast<bool>(in >> fcx);
        if (ok)
            ok = static_cast<bool>(in >> fcy);
        if (ok)
            ok = static_cast<bool>(in >> f);
        for (int i = 0; ok && i < 3; ++i)
            ok = static_cast<bool>(in >> loc[i]);
        for (int i = 0; ok && i < 9; ++i)
            ok = static_cast<bool>(in >> rot[i]);
        // A failed extraction stores 0 in its target; the rest stay 0.
        calibrationScore = score;
        width = w;
        height = h;
        cx = fcx;
        cy = fcy;
        focLength = f;
        for (int i = 0; i < 3; ++i)
            location[i] = loc[i];
        for (int i = 0; i < 9; ++i)
            orientation[i] = rot[i];
    }

    rebuildCameraMatrix();

    std::vector<float> d;
    {
        std::istringstream in(tree.get<std::string>("LensDistortions", ""));
        float v;
        while (in >> v)
            d.push_back(v);
    }
    float k[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    const size_t n = d.size();
    // The count of values tells the form. Eight or more are taken with their signs, in the order
    // getPropertyTree() writes; three to seven have the opposite sign; one or two are also scaled
    // from pixel to normalized radius: with focal length 500, 1e-7 gives k1 = -1e-7 x 250000 =
    // -0.025. No value at all leaves an ideal lens.
    if (n >= 8) {
        for (int i = 0; i < 8; ++i)
            k[i] = d[i];
    } else if (n >= 3) {
        for (size_t i = 0; i < n; ++i)
            k[i] = -d[i];
    } else if (n >= 1) {
        // Older form: coefficients of the radius in pixels.
        for (size_t i = 0; i < n; ++i)
            k[i] = static_cast<float>(-d[i] * std::pow(static_cast<double>(focLength), 2.0 * (i + 1)));
    }
    setDistortionModel(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]);

    // Unlike the stream reads above, stof throws on text without a number. These calls stand
    // before the ring is allocated, since a constructor that throws runs no destructor and the
    // ring would leak.
    parallax = std::stof(tree.get<std::string>("Parallax", "0"));
    focalRatio = std::stof(tree.get<std::string>("FocalRatio", "1"));
    baseline = std::stof(tree.get<std::string>("Baseline", "-1"));
    depthBias = std::stof(tree.get<std::string>("DepthBias", "0"));

    if (dataType != "VIRTUAL")
        frameBuffer = KL_NewFrameBuffer(nFrames, channelsOf(dataType), height, width);

    fitRadiusClamp();
}

// Half the image diagonal over the focal length, squared; the corner's distance is taken from the
// middle of the image, not from (cx, cy). A 640 x 480 image with focal length 400 gives 640000 / 4
// / 160000 = 1. The sum is made in 64 bits so that large sizes cannot overflow.
void KL_CamView::fitRadiusClamp()
{
    const long long sum = static_cast<long long>(width) * width + static_cast<long long>(height) * height;
    radiusClamp = static_cast<float>(sum) / 4.f / (focLength * focLength);
}

KL_CamView::~KL_CamView()
{
    KL_FreeFrameBuffer(frameBuffer);
    frameBuffer = nullptr;
    dropUndistortionCache();
}

// Writes a tree the constructor can read back. Eight lens values select the form whose signs are
// kept; they carry six digits, so they come back rounded.
ptree KL_CamView::getPropertyTree() const
{
    ptree t;
    t.put("DataType", dataType);
    t.put("IsCalibrated", isCalibrated ? "true" : "false");
    t.put("CalibrationScore", fmtFloat(calibrationScore));
    t.put("ImageSize", std::to_string(width) + " " + std::to_string(height));
    t.put("ImageCenter", fmtFloat(cx) + " " + fmtFloat(cy));
    t.put("FocLength", fmtFloat(focLength));
    t.put("Location", fmtFloat(location[0]) + " " + fmtFloat(location[1]) + " " + fmtFloat(location[2]));
    std::string o;
    for (int i = 0; i < 9; ++i)
        o += (i ? " " : "") + fmtFloat(orientation[i]);
    t.put("Orientation", o);
    // Stored k1 k2 p1 p2 k3 k4 k5 k6, written k1 k2 k3 k4 k5 k6 p1 p2.
    static const int order[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    std::string lens;
    for (int i = 0; i < 8; ++i)
        lens += (i ? " " : "") + fmtG(distCoeffs.at<double>(0, order[i]), 6);
    t.put("LensDistortions", lens);
    // Without a positive baseline the three keys are left out, and reading the tree back gives the
    // constructor's defaults -1, 0 and 1.
    if (baseline > 0.f) {
        t.put("Baseline", fmtFloat(baseline));
        t.put("Parallax", fmtFloat(parallax));
        t.put("FocalRatio", fmtFloat(focalRatio));
    }
    t.put("DepthBias", fmtFloat(depthBias));
    return t;
}

void KL_CamView::copyFrom(const KL_CamView* other)
{
    if (!other || other == this)
        return;
    isCalibrated = other->isCalibrated;
    calibrationScore = other->calibrationScore;
    width = other->width;
    height = other->height;
    cx = other->cx;
    cy = other->cy;
    focLength = other->focLength;
    // Assigning a cv::Mat would share its data; the clone keeps later in-place writes to one view
    // out of the other.
    cameraMatrix = other->cameraMatrix.clone();
    for (int i = 0; i < 3; ++i)
        location[i] = other->location[i];
    for (int i = 0; i < 9; ++i)
        orientation[i] = other->orientation[i];
    distCoeffs = other->distCoeffs.clone();
    parallax = other->parallax;
    focalRatio = other->focalRatio;
    baseline = other->baseline;
    depthBias = other->depthBias;
    // The cached rays belong to the old intrinsics and image size.
    dropUndistortionCache();
}

// The radius clamp keeps its value here; fitRadiusClamp() is the separate step that derives it
// from the focal length.
void KL_CamView::setIntrinsics(float focalLength, float ncx, float ncy)
{
    focLength = focalLength;
    cx = ncx;
    cy = ncy;
    rebuildCameraMatrix();
    dropUndistortionCache();
}

void KL_CamView::setDistortionModel(float k1, float k2, float k3, float k4, float k5, float k6, float p1, float p2)
{
    cv::Mat d(1, 8, CV_64F);
    d.at<double>(0, 0) = k1;
    d.at<double>(0, 1) = k2;
    d.at<double>(0, 2) = p1;
    d.at<double>(0, 3) = p2;
    d.at<double>(0, 4) = k3;
    d.at<double>(0, 5) = k4;
    d.at<double>(0, 6) = k5;
    d.at<double>(0, 7) = k6;
    distCoeffs = d;
    dropUndistortionCache();
}

void KL_CamView::distortPoint(float* x, float* y) const
{
    KL_ApplyLensModel<double>(distCoeffs.ptr<double>(0), focLength, cx, cy, radiusClamp, x, y);
}

// Passing the camera matrix again as the new projection makes OpenCV answer in pixels instead of
// normalized coordinates. It iterates for 20 rounds and knows nothing of radiusClamp. x and y are
// written after the call has succeeded, so a failure leaves them unchanged.
bool KL_CamView::undistortPlain(float* x, float* y) const
{
    try {
        std::vector<cv::Point2f> src{cv::Point2f(*x, *y)}, dst;
        cv::undistortPoints(src, dst, cameraMatrix, distCoeffs, cv::noArray(), cameraMatrix,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 20, 0));
        *x = dst[0].x;
        *y = dst[0].y;
        return true;
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(warning) << "undistortPoint() failed";
        return false;
    }
}

void KL_CamView::undistortPoint(float* x, float* y, int pixelIndex, bool normalized)
{
    if (!normalized) {
        undistortPlain(x, y);
        return;
    }
    // The cache answers from pixelIndex alone and ignores the incoming x and y. An index outside
    // the image, or a cache that cannot be built, falls through to solving for the given position.
    const long long count = static_cast<long long>(width) * height;
    const bool inRange = pixelIndex >= 0 && pixelIndex < count;
    if (inRange && (undistRayX || buildUndistortionCache())) {
        *x = undistRayX[pixelIndex];
        *y = undistRayY[pixelIndex];
        return;
    }
    float u = *x, v = *y;
    if (!undistortPlain(&u, &v))
        return;
    *x = (u - cx) / focLength;
    *y = (v - cy) / focLength;
}

// Solves the whole image in one call. The members are set at the very end, so a non-null
// undistRayX means that all three arrays are there; undistortPoint() tests just that one.
bool KL_CamView::buildUndistortionCache()
{
    const long long pixels = static_cast<long long>(width) * height;
    // The limit of 2^28 pixels keeps the count within an int.
    if (pixels <= 0 || pixels > (1LL << 28))
        return false;
    const int count = static_cast<int>(pixels);
    std::vector<cv::Point2f> src(count), dst;
    for (int j = 0; j < count; ++j)
        src[j] = cv::Point2f(static_cast<float>(j % width), static_cast<float>(j / width));
    try {
        cv::undistortPoints(src, dst, cameraMatrix, distCoeffs, cv::noArray(), cameraMatrix,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 20, 0));
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to perform distortion precomputations";
        return false;
    }
    float* rx = static_cast<float*>(std::malloc(sizeof(float) * count));
    float* ry = static_cast<float*>(std::malloc(sizeof(float) * count));
    int32_t* idx = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * count));
    if (!rx || !ry || !idx) {
        std::free(rx);
        std::free(ry);
        std::free(idx);
        BOOST_LOG_TRIVIAL(error) << "Memory allocation failure :-(";
        return false;
    }
    for (int j = 0; j < count; ++j) {
        const double u = dst[j].x, v = dst[j].y;
        // Pixel index of the rounded ideal position: u 2.6 and v 1.2 in an image 10 wide give 1 x
        // 10 + 3 = 13. It is not clipped to the image, so a position beyond the edge does not give
        // a usable index.
        idx[j] = nearestInt(v) * width + nearestInt(u);
        rx[j] = static_cast<float>((u - cx) / focLength);
        ry[j] = static_cast<float>((v - cy) / focLength);
    }
    undistRayX = rx;
    undistRayY = ry;
    undistIndex = idx;
    return true;
}

// free() accepts null, so this also works before the first build. The null pointers make the next
// normalized query build the cache anew.
void KL_CamView::dropUndistortionCache()
{
    std::free(undistRayX);
    std::free(undistRayY);
    std::free(undistIndex);
    undistRayX = nullptr;
    undistRayY = nullptr;
    undistIndex = nullptr;
}

// One focal length serves both axes, so pixels are taken as square. The ray cache is not touched
// here; setIntrinsics() drops it.
void KL_CamView::rebuildCameraMatrix()
{
    cv::Mat m = cv::Mat::zeros(3, 3, CV_64F);
    m.at<double>(0, 0) = focLength;
    m.at<double>(1, 1) = focLength;
    m.at<double>(0, 2) = cx;
    m.at<double>(1, 2) = cy;
    m.at<double>(2, 2) = 1.0;
    cameraMatrix = m;
}

bool KL_CamView::exportDataToFile(const std::string& path, int frameCount, int firstFrame) const
{
    if (dataType == "VIRTUAL") {
        BOOST_LOG_TRIVIAL(error) << "A virtual camView has no data to export!";
        return false;
    }
    if (!frameBuffer) {
        BOOST_LOG_TRIVIAL(error) << "Failed to export the camView data to " << path;
        return false;
    }
    const KL_FrameBuffer* ring = frameBuffer;
    // The range is cut to the ring: 5 frames from slot 4 of a ring of 7 give min(5, 3) = 3. A
    // start outside the ring or a negative count covers nothing, which leaves an empty file and
    // still returns true.
    int start = 0, covered = ring->nFrames;
    if (frameCount != 0) {
        start = firstFrame;
        covered = 0;
        if (start >= 0 && start < ring->nFrames && frameCount > 0)
            covered = std::min(frameCount, ring->nFrames - start);
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        BOOST_LOG_TRIVIAL(error) << "Failed to export the camView data to " << path;
        return false;
    }
    bool ok = true;
    const size_t values = static_cast<size_t>(ring->width) * ring->height * ring->channels;
    for (int i = 0; ok && i < covered; ++i)
        ok = std::fwrite(ring->frames[start + i], sizeof(int32_t), values, file) == values;
    if (ok && covered > 0)
        ok = std::fwrite(ring->timeStamps + start, sizeof(uint64_t), covered, file) == static_cast<size_t>(covered);
    // Buffered data may reach the disk as late as fclose, so its result counts as a write error
    // too.
    if (std::fclose(file) != 0)
        ok = false;
    if (!ok)
        BOOST_LOG_TRIVIAL(error) << "Failed to export the camView data to " << path;
    return ok;
}

// copyFrom() can change the view's size without touching the ring, so the frame's size is compared
// before a caller indexes it by the view's width and height.
KL_Frame KL_CamView::writablePointFrame(int slot)
{
    KL_Frame f = writableFrame(slot);
    if (f.empty() || f.size.channels != 5 || f.size.width != width || f.size.height != height)
        return KL_Frame();
    return f;
}

// Borrows the checks of the writable form; the cast changes nothing in the view, and the caller
// gets a read-only result.
KL_FrameView KL_CamView::pointFrame(int slot) const
{
    return const_cast<KL_CamView*>(this)->writablePointFrame(slot).view();
}
