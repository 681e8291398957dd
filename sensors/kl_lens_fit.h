#pragma once
// A view's lens model (focal length, centre and the radial terms k1 k2 k3 of
// the forward model, ideal -> shown) fitted to what the camera itself says
// about its rays: the 3-D points of its own frames, or the lens parameters a
// camera reports with them.
#include <cstdint>
#include <vector>

class KL_CamView;

// Ray (x, y, 1) of a camera and the image position (u, v) that shows it.
struct KL_RaySample {
    double x, y;
    double u, v;
};

// Fits the forward radial model u = cx + f x (1 + k1 r^2 + k2 r^4 + k3 r^6),
// v likewise, r^2 = x^2 + y^2, to the samples by linear least squares. With
// fitIntrinsics the focal length and centre are fitted as well, otherwise the
// view's are kept. The terms the samples cannot tell stay 0: k3 needs samples
// out to 70 % of the image corner's radius and the intrinsics 70 % on both
// sides of the centre; below 30 % of that radius, or with fewer than 100
// samples, nothing is fitted. Sets the view's model (other coefficients 0)
// and returns true, or leaves it unchanged and returns false; worst, when
// given, receives the largest distance in pixels between a sample's image
// position and where the fitted model shows its ray.
bool KL_FitLensToRays(KL_CamView& view, const std::vector<KL_RaySample>& samples, bool fitIntrinsics,
                      double* worst = nullptr);

// The view's model of a camera whose ray of image position (u, v) is
// (xp m, yp m, 1), xp = (u - cx) / fx, yp = (v - cy) / fy,
// m = 1 + k1 q + k2 q^2, q = xp^2 + yp^2 (the lens a SICK camera reports and
// converts its distance maps with): intrinsics (one focal length, the mean of
// fx and fy) and the forward model fitted over the whole image.
void KL_SetLensFromRayModel(KL_CamView& view, double fx, double fy, double cx, double cy, double k1, double k2);

// Samples of a view's own 3-D points (ring frames holding X, Y, Z planes,
// millimetres): every step-th pixel of every step-th row with a distance.
std::vector<KL_RaySample> KL_RaySamplesFromPoints(const int32_t* X, const int32_t* Y, const int32_t* Z, int width,
                                                  int height, int step);
