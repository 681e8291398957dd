/*
 * Fits a lens's radial terms, and its focal length and centre where the samples spread far enough,
 * to pairs of a viewing ray and the image position that shows it. The pairs come from measured 3-D
 * points divided by their depth, or from walking the image through a camera's reported inverse
 * model. The fit gathers normal equations, solves them, checks the result and only then writes to
 * the view, so a rejected fit leaves the view as it was. The caller that starts from a reported
 * model sets the intrinsics first, because the fit reads them from the view.
 */
#include "sensors/kl_lens_fit.h"

#include "sensors/kl_cam_view.h"

#include <algorithm>
#include <cmath>

namespace {

const size_t kMinSamples = 100;
const double kK3Reach = 0.7;          // share of the corner's radius the samples reach for k3
const double kMinReach = 0.3;         // below it the samples tell no lens
const double kIntrinsicsReach = 0.5;  // share of the half-image on every side for f, cx, cy

// Shown position of ray (x, y) under the model.
void show(double f, double cx, double cy, const double k[3], double x, double y, double& u, double& v)
{
    const double r2 = x * x + y * y;
    const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[2]));
    u = cx + f * x * radial;
    v = cy + f * y * radial;
}

// The model must show farther rays farther out over the whole image, or it
// folds the image's edge back in.
bool monotonic(const double k[3], double reach)
{
    // Tests the slope at 50 radii up to reach. With k1 = -0.5 and the others 0 the slope is 1 -
    // 1.5 r^2, which drops below 0 at r = 0.82, so a reach of 1 is rejected.
    for (int i = 1; i <= 50; ++i) {
        const double r = reach * i / 50.0, r2 = r * r;
        // d/dr of r (1 + k1 r^2 + k2 r^4 + k3 r^6)
        if (1 + r2 * (3 * k[0] + r2 * (5 * k[1] + r2 * 7 * k[2])) <= 0)
            return false;
    }
    return true;
}

}  // namespace

bool KL_FitLensToRays(KL_CamView& view, const std::vector<KL_RaySample>& samples, bool fitIntrinsics, double* worst)
{
    const double f0 = view.focLength;
    // Written as !(f0 > 0) so that a NaN focal length is refused too; f0 is a divisor just below.
    if (samples.size() < kMinSamples || !(f0 > 0) || view.width <= 0 || view.height <= 0)
        return false;
    // Half the image in ray units, the scale of the samples: 640 columns at a focal length of 500
    // give 0.64.
    const double halfW = 0.5 * view.width / f0, halfH = 0.5 * view.height / f0;
    const double corner = std::hypot(halfW, halfH);
    // The extents start at 0, so samples that all lie on one side of the axis leave the other side
    // at 0 and fail the intrinsics test.
    double reach = 0, minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const KL_RaySample& s : samples) {
        reach = std::max(reach, std::hypot(s.x, s.y));
        minX = std::min(minX, s.x);
        maxX = std::max(maxX, s.x);
        minY = std::min(minY, s.y);
        maxY = std::max(maxY, s.y);
    }
    if (reach < kMinReach * corner)
        return false;
    const int terms = reach >= kK3Reach * corner ? 3 : 2;
    // All four sides are tested, as a one-sided spread lets a shift of the centre pass for a
    // change of focal length. With halfW = 0.64 the samples must reach x = -0.32 and x = 0.32.
    const bool intrinsics = fitIntrinsics && -minX >= kIntrinsicsReach * halfW && maxX >= kIntrinsicsReach * halfW &&
                            -minY >= kIntrinsicsReach * halfH && maxY >= kIntrinsicsReach * halfH;

    // Unknowns: [cx, cy, f,] f k1, f k2 (, f k3); every sample gives a row for
    // u and one for v. The normal equations stay small whatever the count.
    const int n = (intrinsics ? 3 : 0) + terms;
    cv::Mat AtA = cv::Mat::zeros(n, n, CV_64F), Atb = cv::Mat::zeros(n, 1, CV_64F);
    std::vector<double> row(static_cast<size_t>(n));
    auto add = [&](double rhs) {
        for (int i = 0; i < n; ++i) {
            Atb.at<double>(i) += row[i] * rhs;
            for (int j = 0; j < n; ++j)
                AtA.at<double>(i, j) += row[i] * row[j];
        }
    };
    const double cx0 = view.cx, cy0 = view.cy;
    for (const KL_RaySample& s : samples) {
        const double r2 = s.x * s.x + s.y * s.y;
        for (int axis = 0; axis < 2; ++axis) {
            const double a = axis == 0 ? s.x : s.y;
            const double shown = axis == 0 ? s.u : s.v;
            int k = 0;
            if (intrinsics) {
                row[k++] = axis == 0 ? 1 : 0;
                row[k++] = axis == 0 ? 0 : 1;
                row[k++] = a;
            }
            double p = r2;
            // With f unknown the unknown is the product f k, which keeps the problem linear. With
            // f fixed the column carries f0 and the unknown is k itself.
            for (int t = 0; t < terms; ++t, p *= r2)
                row[k++] = a * p * (intrinsics ? 1 : f0);
            // With fixed intrinsics the undistorted position is known, so only the remaining shift
            // is left to explain.
            add(intrinsics ? shown : shown - (axis == 0 ? cx0 : cy0) - f0 * a);
        }
    }
    cv::Mat solution;
    // SVD gives an answer even for a singular matrix, so success here proves little and the values
    // are checked below.
    if (!cv::solve(AtA, Atb, solution, cv::DECOMP_SVD))
        return false;
    const double* p = solution.ptr<double>(0);
    const double f = intrinsics ? p[2] : f0;
    const double cx = intrinsics ? p[0] : cx0, cy = intrinsics ? p[1] : cy0;
    if (!(f > 0) || !std::isfinite(cx) || !std::isfinite(cy))
        return false;
    double k[3] = {0, 0, 0};
    // Undoes the product f k; f is known to be positive by now.
    for (int t = 0; t < terms; ++t)
        k[t] = intrinsics ? p[3 + t] / f : p[t];
    for (double c : k)
        if (!std::isfinite(c))
            return false;
    // The margin of 20 % goes beyond the image corner or the farthest sample, whichever is farther
    // out.
    if (!monotonic(k, std::max(reach, corner) * 1.2))
        return false;

    if (worst) {
        *worst = 0;
        for (const KL_RaySample& s : samples) {
            double u, v;
            show(f, cx, cy, k, s.x, s.y, u, v);
            *worst = std::max(*worst, std::hypot(u - s.u, v - s.v));
        }
    }
    if (intrinsics)
        view.setIntrinsics(static_cast<float>(f), static_cast<float>(cx), static_cast<float>(cy));
    view.setDistortionModel(static_cast<float>(k[0]), static_cast<float>(k[1]), static_cast<float>(k[2]), 0, 0, 0, 0,
                            0);
    return true;
}

void KL_SetLensFromRayModel(KL_CamView& view, double fx, double fy, double cx, double cy, double k1, double k2)
{
    // These intrinsics stay even if the fit below fails, and the fit takes its fixed f, cx and cy
    // from them.
    view.setIntrinsics(static_cast<float>((fx + fy) * 0.5), static_cast<float>(cx), static_cast<float>(cy));
    std::vector<KL_RaySample> samples;
    if (k1 != 0 || k2 != 0) {
        const int step = 4;
        // The bounds run past the edge and min() pulls the last step back, so the last row and
        // column are sampled: a width of 10 gives columns 0, 4, 8 and 9.
        for (int r = 0; r < view.height + step - 1; r += step)
            for (int c = 0; c < view.width + step - 1; c += step) {
                const double u = std::min(c, view.width - 1), v = std::min(r, view.height - 1);
                const double xp = (u - cx) / fx, yp = (v - cy) / fy;
                // The reported model leads from image position to ray, the reverse of the view's,
                // so its rays become samples for fitting the other direction.
                const double q = xp * xp + yp * yp, m = 1 + k1 * q + k2 * q * q;
                samples.push_back({xp * m, yp * m, u, v});
            }
    }
    // No distortion, or an image the fit cannot cover: the lens to first order.
    if (!KL_FitLensToRays(view, samples, false))
        view.setDistortionModel(static_cast<float>(-k1), static_cast<float>(-k2), 0, 0, 0, 0, 0, 0);
}

std::vector<KL_RaySample> KL_RaySamplesFromPoints(const int32_t* X, const int32_t* Y, const int32_t* Z, int width,
                                                  int height, int step)
{
    std::vector<KL_RaySample> samples;
    if (!X || !Y || !Z || width <= 0 || height <= 0 || step <= 0)
        return samples;
    // Starts half a step in, so a step of 8 takes 4, 12, 20 and so on.
    for (int r = step / 2; r < height; r += step)
        for (int c = step / 2; c < width; c += step) {
            const size_t i = static_cast<size_t>(r) * width + c;
            // Skips pixels without a distance, which would also divide by zero below.
            if (Z[i] <= 0)
                continue;
            const double z = Z[i];
            samples.push_back({X[i] / z, Y[i] / z, static_cast<double>(c), static_cast<double>(r)});
        }
    return samples;
}
