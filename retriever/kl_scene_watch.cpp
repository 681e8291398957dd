/*
 * Decides from a tracking camera's depth frames whether something moves, or an item stands, in a
 * work area given in floor millimetres. The constructor takes the limits from the configuration,
 * falling back to a default text for a missing key. The motion and item tests then build a map
 * from camera points to the reference view's pixels, turn the area into bounds there, and count
 * the newest frame's points that pass depth, area and isolation checks. The tests are const and
 * keep no result, so the caller carries the smoothed motion level from one call to the next.
 */
#include "retriever/kl_scene_watch.h"

#include "config/kl_config.h"
#include "dimensioning/kl_point_cloud_dim.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_number_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace {

// A missing key yields defaultText, which takes the same parse as a configured text. A text that
// does not parse leaves value as it was, so the member keeps what it held before the call rather
// than getting the default.
template <typename T>
void readNumber(const KL_Config& config, const char* key, const char* defaultText, T& value)
{
    T parsed{};
    const std::string text = config.m_config.get<std::string>(key, defaultText);
    bool ok;
    // Chosen at compile time, so each instantiation compiles just the parser that accepts its
    // type.
    if constexpr (std::is_same<T, int32_t>::value) {
        int i = 0;
        ok = KL_parseInt(text, i);
        parsed = i;
    } else {
        ok = KL_parseFloat(text, parsed);
    }
    if (ok)
        value = parsed;
}

// Fills area as centre x, centre y, width, height. Both areas come from the same keys and differ
// only in the side used when W or H is missing.
void readArea(const KL_Config& config, const char* sideDefault, int32_t (&area)[4])
{
    readNumber(config, "Configuration.UnprotectedParameters.WorkAreaMM.Cx", "0", area[0]);
    readNumber(config, "Configuration.UnprotectedParameters.WorkAreaMM.Cy", "0", area[1]);
    readNumber(config, "Configuration.UnprotectedParameters.WorkAreaMM.W", sideDefault, area[2]);
    readNumber(config, "Configuration.UnprotectedParameters.WorkAreaMM.H", sideDefault, area[3]);
}

// Where the tracking camera's points fall in the reference (top-down) view:
// the world point R p + T of camera point p, seen through the reference
// view's orientation at its scale, as one affine map per image axis. Column
// u = floor(U(p)), row v = floor(V(p)).
struct TopViewMap {
    double u[4], v[4], z[4];  // coefficients of X, Y, Z and the constant
    double scale;             // reference pixels per floor millimetre
    int width, height;        // of the reference view
    bool usable;

    TopViewMap(const KL_CamView& tracker, const KL_CamView& reference)
    {
        const float* R = tracker.orientation;
        const float* T = tracker.location;
        const float* Q = reference.orientation;
        // Guards the division below and the reading of planes 0 to 2; callers must return before
        // using the map when this is false.
        usable = reference.location[2] > 0.f && reference.focLength > 0.f && tracker.frame(0).channels() >= 3;
        scale = usable ? static_cast<double>(reference.focLength) / reference.location[2] : 0.0;
        width = reference.width;
        height = reference.height;
        for (int k = 0; k < 3; ++k) {
            // Only the world X and Y rows of R enter, not the height, so a point keeps its column
            // and row however high it lies: there is no perspective shift.
            u[k] = (Q[0] * static_cast<double>(R[k]) + Q[3] * static_cast<double>(R[3 + k])) * scale;
            v[k] = (Q[1] * static_cast<double>(R[k]) + Q[4] * static_cast<double>(R[3 + k])) * scale;
            z[k] = R[6 + k];
        }
        // The added 0.5 makes the later floor pick the nearest pixel; the world origin falls on
        // the image centre.
        u[3] = (Q[0] * static_cast<double>(T[0]) + Q[3] * static_cast<double>(T[1])) * scale + width / 2 + 0.5;
        v[3] = (Q[1] * static_cast<double>(T[0]) + Q[4] * static_cast<double>(T[1])) * scale + height / 2 + 0.5;
        z[3] = T[2];
    }

    // The work area's pixel bounds: columns c0 .. c1, rows r0 .. r1. With
    // strict ends a column is inside when c0 < floor(U) < c1, that is
    // c0 + 1 <= U < c1; with the ends included when c0 <= U < c1 + 1. The
    // same for rows; so no floor is taken per pixel.
    void bounds(const int32_t (&area)[4], bool strict, double& uLow, double& uHigh, double& vLow, double& vHigh) const
    {
        // With scale 0.25, width 640 and an area centred on 0 with side 305, c0 is -152 * 0.25 +
        // 320 = 282 and c1 is 282 + 76 = 358. Strict ends then accept columns 283 to 357, included
        // ends 282 to 358.
        const int c0 = static_cast<int>((area[0] - area[2] / 2) * scale + width / 2);
        const int c1 = c0 + static_cast<int>(area[2] * scale);
        const int r0 = static_cast<int>((area[1] - area[3] / 2) * scale + height / 2);
        const int r1 = r0 + static_cast<int>(area[3] * scale);
        uLow = strict ? c0 + 1 : c0;
        uHigh = strict ? c1 : c1 + 1;
        vLow = strict ? r0 + 1 : r0;
        vHigh = strict ? r1 : r1 + 1;
    }
};

}  // namespace

// Reads the configuration, so the configuration lock must be held if another thread may be
// changing it.
KL_SceneWatch::KL_SceneWatch(const KL_Config& config)
{
    readNumber(config, "Configuration.ProtectedParameters.DepthMin", "700", depthMin);
    readArea(config, "305", motionArea);
    readArea(config, "0", itemArea);
    // The key is looked up exactly as spelled; with another spelling here, a file that uses this
    // one would silently get 0.9.
    readNumber(config, "Configuration.UnprotectedParameters.MotionDetection.LamdaUp", "0.9", lambdaUp);
    readNumber(config, "Configuration.UnprotectedParameters.MotionDetection.LambdaDown", "0.5", lambdaDown);
    readNumber(config, "Configuration.UnprotectedParameters.MotionDetection.DepthTolerance", "0.03", depthTolerance);
    readNumber(config, "Configuration.UnprotectedParameters.MotionDetection.Threshold", "0.01", threshold);
    readNumber(config, "Configuration.UnprotectedParameters.ZeroHeight", "0", zeroHeight);
    readNumber(config, "Configuration.ProtectedParameters.FloorTolerance", "0.03", floorTolerance);
}

// Returns the share of the newest frame's pixels that changed depth inside the motion area. The
// divisor is the whole frame, not the area, so a small area can only reach a small ratio. An
// unusable map or an empty frame gives 0.
float KL_SceneWatch::motionRatio(const KL_CamView& tracker, const KL_CamView& reference, KL_PointCloudDim& dim) const
{
    const TopViewMap map(tracker, reference);
    if (!map.usable)
        return 0.f;
    const KL_FrameView newest = tracker.frame(0);
    const int W = newest.width(), H = newest.height();
    const size_t n = newest.size().pixels();
    if (n == 0)
        return 0.f;
    const int32_t* X = newest.plane(0);
    const int32_t* Y = newest.plane(1);
    const int32_t* Z = newest.plane(2);
    // Indexed with the newest frame's pixel index, so both frames must have the same size.
    const int32_t* older = tracker.frame(motionReference(tracker)).plane(2);
    // The tolerance grows with the camera's height: 0.03 at 3000 mm asks for a change of about 90
    // mm.
    const double tolerance = depthTolerance * static_cast<double>(tracker.location[2]);
    double uLow, uHigh, vLow, vHigh;
    map.bounds(motionArea, true, uLow, uHigh, vLow, vHigh);

    long count = 0;
    for (int row = 0; row < H; ++row) {
        for (int col = 0; col < W; ++col) {
            const size_t i = static_cast<size_t>(row) * W + col;
            const int32_t z = Z[i], zOld = older[i];
            // A pixel needs a depth of at least depthMin in both frames; otherwise a reading that
            // appears or drops out would count as motion.
            if (z < depthMin || zOld < depthMin || std::abs(static_cast<double>(z) - zOld) < tolerance)
                continue;
            const double x = X[i], y = Y[i];
            const double u = map.u[0] * x + map.u[1] * y + map.u[2] * z + map.u[3];
            const double v = map.v[0] * x + map.v[1] * y + map.v[2] * z + map.v[3];
            if (u < uLow || u >= uHigh || v < vLow || v >= vHigh)
                continue;
            // The neighbourhood test comes last, so it runs only for pixels that passed the
            // cheaper checks.
            if (!dim.isIsolatedPoint(Z, W, H, row, col, 2, z * 0.01, 1))
                ++count;
        }
    }
    return static_cast<float>(static_cast<double>(count) / static_cast<double>(n));
}

// Exponential smoothing with separate rates for rise and fall. With 0.9 and 0.5, a level of 0 and
// a ratio of 0.1 give 0.09, and a following ratio of 0 gives 0.045. Factors between 0 and 1 keep
// the result between level and ratio.
float KL_SceneWatch::nextMotionLevel(float level, float ratio) const
{
    return level + (ratio - level) * (level < ratio ? lambdaUp : lambdaDown);
}

// True once enough non-isolated points stand above the floor margin inside the item area. It looks
// at the newest frame alone, so an item at rest is found too; an empty frame gives false.
bool KL_SceneWatch::itemInSight(const KL_CamView& tracker, const KL_CamView& reference, KL_PointCloudDim& dim) const
{
    const TopViewMap map(tracker, reference);
    if (!map.usable)
        return false;
    const KL_FrameView newest = tracker.frame(0);
    const int W = newest.width(), H = newest.height();
    const int32_t* X = newest.plane(0);
    const int32_t* Y = newest.plane(1);
    const int32_t* Z = newest.plane(2);
    // World height a point must reach: with zeroHeight 0, a reference height of 3000 mm and a
    // tolerance of 0.03, about 90 mm.
    const double minHeight = zeroHeight + static_cast<double>(reference.location[2]) * floorTolerance;
    const double side = map.scale * 152.0;
    // Three quarters of a 152 mm square, in reference pixels: at scale 0.25 the side is 38 and the
    // limit 1083, so the 1084th point decides.
    const long limit = static_cast<long>(side * side * 0.75);
    double uLow, uHigh, vLow, vHigh;
    map.bounds(itemArea, false, uLow, uHigh, vLow, vHigh);

    long count = 0;
    for (int row = 0; row < H; ++row) {
        for (int col = 0; col < W; ++col) {
            const size_t i = static_cast<size_t>(row) * W + col;
            const int32_t z = Z[i];
            if (z < depthMin)
                continue;
            const double x = X[i], y = Y[i];
            if (map.z[0] * x + map.z[1] * y + map.z[2] * z + map.z[3] < minHeight)
                continue;
            const double u = map.u[0] * x + map.u[1] * y + map.u[2] * z + map.u[3];
            const double v = map.v[0] * x + map.v[1] * y + map.v[2] * z + map.v[3];
            if (u < uLow || u >= uHigh || v < vLow || v >= vHigh)
                continue;
            // The short circuit keeps isolated points out of the count, and the scan stops as soon
            // as the limit is passed.
            if (!dim.isIsolatedPoint(Z, W, H, row, col, 2, z * 0.01, 1) && ++count > limit)
                return true;
        }
    }
    return false;
}

// One nonzero depth is enough. The emptiness and channel checks must precede the access to plane
// 2.
bool KL_SceneWatch::showsDepth(const KL_CamView& view, int frame)
{
    const KL_FrameView shown = view.frame(frame);
    if (shown.empty() || shown.channels() < 3)
        return false;
    const int32_t* Z = shown.plane(2);
    return std::any_of(Z, Z + shown.size().pixels(), [](int32_t z) { return z != 0; });
}

// Index of the older frame that motion is measured against: 4, or the last one of a shorter ring,
// and never negative. Ring lengths 10, 3 and 0 give 4, 2 and 0. At index 0 the newest frame is
// compared with itself, so a positive tolerance finds no motion.
int KL_SceneWatch::motionReference(const KL_CamView& tracker)
{
    return std::max(0, std::min(tracker.ringLength() - 1, 4));
}
