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

}  // namespace

const char* KL_SimFamilyName(KL_SimFamily family)
{
    return family == KL_SimFamily::Sick ? "sick" : "ifm";
}

double KL_SimNoiseModel::rangeSigma(double rangeMm, double a) const
{
    const double perRange = perMetre * rangeMm / 1000.0;
    const double shot = a > 0 ? shotMm * shotMm * refAmplitude / a : (shotMm > 0 ? 1e12 : 0.0);
    return std::sqrt(floorMm * floorMm + perRange * perRange + shot);
}

KL_SimCamera KL_SimCamera::ofFamily(KL_SimFamily family)
{
    KL_SimCamera c;
    c.family = family;
    if (family == KL_SimFamily::Sick) {
        // Visionary-T mini: 512 x 424 pixels, about 70 x 60 degrees, 30 frames
        // per second; its intensity saturates at 525 and its filters drop
        // intensities below 5 and distances outside 100 to 9000 mm.
        c.setImage(512, 424, 365.0);
        c.frameRate = 30.0;
        c.gain = 1000.0;
        c.minAmplitude = 5.0;
        c.saturation = 525.0;
        c.minRange = 100.0;
        c.maxRange = 9000.0;
        c.noise.floorMm = 1.0;
        c.noise.perMetre = 1.0;
        c.noise.shotMm = 3.0;
        c.noise.refAmplitude = 100.0;
        c.noise.amplitude = 0.3;
    } else {
        // O3D3xx: 352 x 264 pixels as its discovery describes it, triggered
        // by software; normalised amplitudes of 342 and above saturate.
        c.width = 352;
        c.height = 264;
        c.fx = c.fy = 353.5;
        c.cx = 176.0;
        c.cy = 132.0;
        c.frameRate = 25.0;
        c.gain = 650.0;
        c.minAmplitude = 1.0;
        c.saturation = 342.0;
        c.minRange = 150.0;
        c.maxRange = 8000.0;
        c.noise.floorMm = 1.0;
        c.noise.perMetre = 1.5;
        c.noise.shotMm = 3.0;
        c.noise.refAmplitude = 100.0;
        c.noise.amplitude = 0.3;
    }
    return c;
}

void KL_SimCamera::setImage(int w, int h, double focal)
{
    width = w;
    height = h;
    fx = fy = focal;
    cx = (w - 1) / 2.0;
    cy = (h - 1) / 2.0;
}

KL_SimCamera KL_SimCamera::lookingDown(KL_SimFamily family, double x, double y, double z, double yaw, double tilt)
{
    KL_SimCamera cam = ofFamily(family);
    cam.setLookingDown(x, y, z, yaw, tilt);
    return cam;
}

void KL_SimCamera::setLookingDown(double x, double y, double z, double yaw, double tilt)
{
    // Rz(yaw) * diag(1, -1, -1) * Rx(tilt): image x along the heading, optical axis down.
    const double cz = std::cos(yaw), sz = std::sin(yaw), ct = std::cos(tilt), st = std::sin(tilt);
    const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    const double D[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    const double Rx[9] = {1, 0, 0, 0, ct, -st, 0, st, ct};
    double A[9];
    KL_SimMatMul(Rz, D, A);
    KL_SimMatMul(A, Rx, R);
    t[0] = x;
    t[1] = y;
    t[2] = z;
}

KL_SimVec KL_SimCamera::pixelRay(double u, double v) const
{
    const double xp = (u - cx) / fx, yp = (v - cy) / fy;
    const double q = xp * xp + yp * yp;
    const double m = 1.0 + k1 * q + k2 * q * q;
    return {xp * m, yp * m, 1.0};
}

bool KL_SimCamera::project(const KL_SimVec& p, double& u, double& v) const
{
    // The point seen from the ray cross; its ray (x, y, 1) = (xp m, yp m, 1).
    const double z = p.z + f2rc;
    if (!(z > 0.0))
        return false;
    const double x = p.x / z, y = p.y / z;
    const double rho = std::sqrt(x * x + y * y);
    // Newton on s, the scale from the ray back to normalised pixel: s (1 + k1 (s rho)^2 + k2 (s rho)^4) = 1.
    double s = 1.0;
    for (int i = 0; i < 50 && rho > 0.0; ++i) {
        const double q = s * s * rho * rho;
        const double g = s * (1 + k1 * q + k2 * q * q) - 1.0;
        const double dg = 1 + 3 * k1 * q + 5 * k2 * q * q;
        if (dg == 0.0)
            break;
        const double step = g / dg;
        s -= step;
        if (std::fabs(step) < 1e-15)
            break;
    }
    u = cx + fx * x * s;
    v = cy + fy * y * s;
    return true;
}

KL_SimVec KL_SimCamera::toWorld(const KL_SimVec& p) const
{
    return KL_SimRotate(R, p) + KL_SimVec(t);
}

KL_SimVec KL_SimCamera::toCamera(const KL_SimVec& P) const
{
    return KL_SimRotateBack(R, P - KL_SimVec(t));
}

KL_SimVec KL_SimCamera::rayCross() const
{
    return toWorld(KL_SimVec(0, 0, -f2rc));
}

void KL_SimCamera::forwardLens(double& d1, double& d2) const
{
    d1 = d2 = 0.0;
    if (k1 == 0.0 && k2 == 0.0)
        return;
    // Least squares over a grid of pixels: shown radius = ideal radius (1 + d1 r^2 + d2 r^4),
    // with the ideal radius r from the lens and the shown one from the pixel (mean focal length).
    const double f = (fx + fy) / 2;
    double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    for (int r = 0; r <= 20; ++r)
        for (int c = 0; c <= 20; ++c) {
            const double u = c * (width - 1) / 20.0, v = r * (height - 1) / 20.0;
            const KL_SimVec ray = pixelRay(u, v);
            const double rIdeal = std::hypot(ray.x, ray.y);
            const double rShown = std::hypot((u - cx) / f, (v - cy) / f);
            if (rIdeal <= 0.0)
                continue;
            const double p1 = rIdeal * rIdeal * rIdeal, p2 = p1 * rIdeal * rIdeal, y = rShown - rIdeal;
            a11 += p1 * p1;
            a12 += p1 * p2;
            a22 += p2 * p2;
            b1 += p1 * y;
            b2 += p2 * y;
        }
    const double det = a11 * a22 - a12 * a12;
    if (det == 0.0)
        return;
    d1 = (b1 * a22 - b2 * a12) / det;
    d2 = (a11 * b2 - a12 * b1) / det;
}

boost::property_tree::ptree KL_SimCamera::camViewTree() const
{
    boost::property_tree::ptree tree;
    tree.put("DataType", "XYZIF");
    tree.put("IsCalibrated", "true");
    tree.put("ImageSize", std::to_string(width) + " " + std::to_string(height));
    tree.put("ImageCenter", num(cx) + " " + num(cy));
    tree.put("FocLength", num((fx + fy) / 2));
    tree.put("Location", num(t[0]) + " " + num(t[1]) + " " + num(t[2]));
    std::string o;
    for (int i = 0; i < 9; ++i)
        o += (i ? " " : "") + num(R[i]);
    tree.put("Orientation", o);
    double d1, d2;
    forwardLens(d1, d2);
    // Eight coefficients are taken as they stand: k1 k2 k3 k4 k5 k6 p1 p2.
    tree.put("LensDistortions", num(d1) + " " + num(d2) + " 0 0 0 0 0 0");
    return tree;
}
