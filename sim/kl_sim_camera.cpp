#include "sim/kl_sim_camera.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::string num(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

} // namespace

KL_SimCamera KL_SimCamera::lookingDown(int w, int h, double f, double x, double y, double z, double yaw)
{
    KL_SimCamera cam;
    cam.width = w;
    cam.height = h;
    cam.focal = f;
    cam.cx = w / 2.0;
    cam.cy = h / 2.0;
    // Rz(yaw) * diag(1, -1, -1): image x along the heading, optical axis down.
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double R[9] = {c, s, 0, s, -c, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i)
        cam.R[i] = R[i];
    cam.t[0] = x;
    cam.t[1] = y;
    cam.t[2] = z;
    return cam;
}

void KL_SimCamera::pixelRay(double u, double v, double* rx, double* ry) const
{
    const double xd = (u - cx) / focal, yd = (v - cy) / focal;
    double x = xd, y = yd;
    if (k1 != 0.0 || k2 != 0.0) {
        // Newton on the radius: r (1 + k1 r^2 + k2 r^4) = rd.
        const double rd = std::sqrt(xd * xd + yd * yd);
        double r = rd;
        for (int i = 0; i < 50 && rd > 0.0; ++i) {
            const double r2 = r * r;
            const double g = r * (1 + k1 * r2 + k2 * r2 * r2) - rd;
            const double dg = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2;
            if (dg == 0.0)
                break;
            const double step = g / dg;
            r -= step;
            if (std::fabs(step) < 1e-14)
                break;
        }
        if (rd > 0.0) {
            x = xd * r / rd;
            y = yd * r / rd;
        }
    }
    *rx = x;
    *ry = y;
}

void KL_SimCamera::toWorld(const double* p, double* out) const
{
    for (int r = 0; r < 3; ++r)
        out[r] = R[r * 3] * p[0] + R[r * 3 + 1] * p[1] + R[r * 3 + 2] * p[2] + t[r];
}

void KL_SimCamera::toCamera(const double* P, double* out) const
{
    const double d[3] = {P[0] - t[0], P[1] - t[1], P[2] - t[2]};
    for (int c = 0; c < 3; ++c)
        out[c] = R[c] * d[0] + R[3 + c] * d[1] + R[6 + c] * d[2];
}

boost::property_tree::ptree KL_SimCamera::camViewTree() const
{
    boost::property_tree::ptree tree;
    tree.put("DataType", "XYZIF");
    tree.put("IsCalibrated", "true");
    tree.put("ImageSize", std::to_string(width) + " " + std::to_string(height));
    tree.put("ImageCenter", num(cx) + " " + num(cy));
    tree.put("FocLength", num(focal));
    tree.put("Location", num(t[0]) + " " + num(t[1]) + " " + num(t[2]));
    std::string o;
    for (int i = 0; i < 9; ++i)
        o += (i ? " " : "") + num(R[i]);
    tree.put("Orientation", o);
    // Eight coefficients are taken as they stand: k1 k2 k3 k4 k5 k6 p1 p2.
    tree.put("LensDistortions", num(k1) + " " + num(k2) + " 0 0 0 0 0 0");
    return tree;
}
