/*
 * Compares the range each depth pixel measured with the range at which its ray, through the
 * camera's pose, would meet z = 0, and fits a plane to the points near that level. One routine
 * does this for a single view and ring slot; two cluster-wide passes use it. The first looks with
 * no bias and stores the range error found as the view's depth bias; the second looks with the
 * stored bias and judges height and tilt, so it has to run afterwards to test new biases. Both
 * stop at the first sensor that fails and return the reason as text.
 */
#include "sensors/kl_floor_fit.h"

#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int kStep = 2;              // every other pixel of every other row
const int kBlock = 8;             // block side (pixels) of the robust range error
// With every second row and column looked at, a full block holds 4 x 4 = 16 samples, so a block
// counts once half of them are floor.
const int kMinBlockPixels = 8;    // a block's mean counts from this many floor pixels
const double kBlockWindow = 2.0;  // mm around the median block that counts as the common level
const double kFloorShare = 0.05;  // range error over range beyond which a pixel is not floor at all
const double kNearFloor = 150.0;  // mm: points this near z = 0 are floor candidates
const double kOnPlane = 15.0;     // mm: floor points this near the first plane fit it again
const int kMinFloorPoints = 500;  // of the pixels looked at

// Least-squares plane z = a x + b y + c through points given relative to
// (x0, y0); false when the points do not span a plane.
struct PlaneSums {
    double n = 0, x = 0, y = 0, z = 0, xx = 0, xy = 0, yy = 0, xz = 0, yz = 0;
    void add(double px, double py, double pz)
    {
        n += 1;
        x += px;
        y += py;
        z += pz;
        xx += px * px;
        xy += px * py;
        yy += py * py;
        xz += px * pz;
        yz += py * pz;
    }
    bool solve(cv::Vec3d& abc) const
    {
        // Normal equations of the fit: the symmetric matrix is built from the running sums, so no
        // point has to be kept for it.
        const cv::Matx33d A(xx, xy, x, xy, yy, y, x, y, n);
        if (std::fabs(cv::determinant(A)) < 1e-9)
            return false;
        abc = A.solve(cv::Vec3d(xz, yz, z), cv::DECOMP_LU);
        return std::isfinite(abc[0]) && std::isfinite(abc[1]) && std::isfinite(abc[2]);
    }
};

std::string fixed1(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace

// One pass over the pixels feeds two separate results: block sums for the range error, and
// near-floor points for the plane. A false return can leave rangeError already set, while points,
// height and tilt stay 0.
bool KL_LookAtFloor(const KL_CamView& view, int slot, float depthBias, KL_FloorView& out)
{
    out = KL_FloorView();
    const KL_FrameView frame = view.ringFrame(slot);
    if (frame.empty() || frame.channels() < 3 || frame.width() != view.width || frame.height() != view.height)
        return false;
    const int w = frame.width(), h = frame.height();
    const int32_t *X = frame.plane(0), *Y = frame.plane(1), *Z = frame.plane(2);
    const float* R = view.orientation;
    const double tz = view.location[2];
    const double bias = depthBias;

    // Rounded up so that a partial block at the right or bottom edge has its own cell: a width of
    // 20 gives 3 blocks.
    const int bw = (w + kBlock - 1) / kBlock, bh = (h + kBlock - 1) / kBlock;
    std::vector<double> blockSum(static_cast<size_t>(bw) * bh, 0.0);
    std::vector<int> blockCount(blockSum.size(), 0);
    std::vector<cv::Vec3f> near;
    PlaneSums first;
    for (int r = 0; r < h; r += kStep) {
        for (int c = 0; c < w; c += kStep) {
            const size_t i = static_cast<size_t>(r) * w + c;
            if (Z[i] == 0)
                continue;
            const double px = X[i], py = Y[i], pz = Z[i];
            const double range = std::sqrt(px * px + py * py + pz * pz);
            // Keeps the corrected range positive; the negated test also drops the pixel when the
            // comparison involves NaN.
            if (!(range > bias))
                continue;
            // The point's own line of sight, in the measuring frame.
            const double ux = px / range, uy = py / range, uz = pz / range;
            const double dx = R[0] * ux + R[1] * uy + R[2] * uz;
            const double dy = R[3] * ux + R[4] * uy + R[5] * uz;
            const double dz = R[6] * ux + R[7] * uy + R[8] * uz;
            const double corrected = range - bias;
            // Only a descending ray can meet the floor. From a height of 3000 with dz = -0.6 the
            // floor is expected at 5000; a corrected range of 5040 gives e = 40, within the 5 %
            // limit of 250.
            if (dz < -1e-6) {
                const double expected = -tz / dz;
                const double e = corrected - expected;
                if (std::fabs(e) <= kFloorShare * expected) {
                    const size_t b = static_cast<size_t>(r / kBlock) * bw + static_cast<size_t>(c / kBlock);
                    blockSum[b] += e;
                    ++blockCount[b];
                }
            }
            const double X0 = dx * corrected, Y0 = dy * corrected, z = tz + dz * corrected;
            if (std::fabs(z) < kNearFloor) {
                near.emplace_back(static_cast<float>(X0), static_cast<float>(Y0), static_cast<float>(z));
                first.add(X0, Y0, z);
            }
        }
    }

    std::vector<double> means;
    for (size_t b = 0; b < blockSum.size(); ++b)
        if (blockCount[b] >= kMinBlockPixels)
            means.push_back(blockSum[b] / blockCount[b]);
    if (!means.empty()) {
        // nth_element reorders means, which loses the link to the blocks, so the loop below works
        // from blockSum and blockCount again.
        std::nth_element(means.begin(), means.begin() + static_cast<long>(means.size() / 2), means.end());
        const double median = means[means.size() / 2];
        double sum = 0;
        long count = 0;
        // Averages by pixel, not by block: means of 11 (16 pixels), 12 (8 pixels) and 40 have
        // median 12, the 40 is dropped, and the result is 272 / 24 = 11.3.
        for (size_t b = 0; b < blockSum.size(); ++b)
            if (blockCount[b] >= kMinBlockPixels && std::fabs(blockSum[b] / blockCount[b] - median) <= kBlockWindow) {
                sum += blockSum[b];
                count += blockCount[b];
            }
        out.rangeError = count > 0 ? sum / static_cast<double>(count) : median;
    }

    // The floor's plane through the camera's pose; points are relative to the
    // camera's foot, which keeps the sums well conditioned.
    cv::Vec3d abc;
    if (first.n < kMinFloorPoints || !first.solve(abc))
        return false;
    PlaneSums second;
    double heights = 0;
    // The distance to the first plane is taken along z. Refitting without the outliers keeps low
    // objects from tipping the plane.
    for (const cv::Vec3f& p : near)
        if (std::fabs(p[2] - (abc[0] * p[0] + abc[1] * p[1] + abc[2])) < kOnPlane) {
            second.add(p[0], p[1], p[2]);
            heights += p[2];
        }
    if (second.n < kMinFloorPoints || !second.solve(abc))
        return false;
    out.points = static_cast<int>(second.n);
    out.height = heights / second.n;
    // The hypotenuse of the two slopes is the steepest slope: 0.03 and 0.04 give 0.05, about 2.9
    // degrees.
    out.tilt = std::atan(std::hypot(abc[0], abc[1])) * 180.0 / M_PI;
    return true;
}

std::string KL_FitDepthBiasesToFloor(KL_SensorCluster& cluster, double maxBias)
{
    for (size_t i = 0; i < cluster.views.size(); ++i) {
        KL_CamView& view = *cluster.views[i];
        KL_FloorView floor;
        // Looks with a bias of 0, so the error found is the whole correction and not an addition
        // to the bias already stored.
        if (!KL_LookAtFloor(view, 0, 0.f, floor))
            return cluster.sensorName(i) + " does not see the floor where its pose puts it";
        BOOST_LOG_TRIVIAL(info) << cluster.sensorName(i) << ": depth bias " << fixed1(floor.rangeError) << " mm";
        // Tested before the assignment, so a rejected view keeps its previous bias.
        if (std::fabs(floor.rangeError) > maxBias)
            return cluster.sensorName(i) + " would need a depth bias of " + fixed1(floor.rangeError) +
                   " mm, far beyond " + (cluster.family == KL_CameraFamily::sick ? "a SICK camera's" : "its family's") +
                   " (" + fixed1(maxBias) + " mm): its pose does not explain the floor it measures";
        view.depthBias = static_cast<float>(floor.rangeError);
    }
    return std::string();
}

std::string KL_CheckFloorThroughPoses(const KL_SensorCluster& cluster, double maxHeight, double maxTilt)
{
    for (size_t i = 0; i < cluster.views.size(); ++i) {
        const KL_CamView& view = *cluster.views[i];
        if (view.dataType != "XYZIF")
            continue;
        KL_FloorView floor;
        if (!KL_LookAtFloor(view, 0, view.depthBias, floor))
            return cluster.sensorName(i) + " does not see the floor where its pose puts it";
        BOOST_LOG_TRIVIAL(info) << cluster.sensorName(i) << " sees the floor at " << fixed1(floor.height)
                                << " mm, tilted " << floor.tilt << " degrees";
        // Height is signed and needs fabs; tilt comes from the arctangent of a length and cannot
        // be negative.
        if (std::fabs(floor.height) > maxHeight || floor.tilt > maxTilt)
            return cluster.sensorName(i) + " sees the floor at " + fixed1(floor.height) + " mm, tilted " +
                   fixed1(floor.tilt) + " degrees, through its new pose";
    }
    return std::string();
}
