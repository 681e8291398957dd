#pragma once
// A simulated time-of-flight camera: who it is on the network, where it
// hangs, its lens, its clock and how it measures. Plain C++: no camera
// library behind it.
//
// Conventions shared by every simulated camera:
// - Camera axes as in an XYZIF frame: X grows with the column, Y with the
//   row, Z along the optical axis. A camera point p lies at R p + t in the
//   measuring frame (millimetres, z up).
// - Pixel (column c, row r) is centred on the integer position (c, r) and
//   covers [c - 0.5, c + 0.5] x [r - 0.5, r + 0.5].
// - Lens: the ray of image position (u, v) is (xp m, yp m, 1) with
//   xp = (u - cx) / fx, yp = (v - cy) / fy, m = 1 + k1 q + k2 q^2,
//   q = xp^2 + yp^2: the conversion the SICK library applies to its
//   distance maps, so a SICK camera's own point cloud inverts the rendering
//   exactly. The rays cross at (0, 0, -f2rc) of the camera axes; ranges are
//   measured from there.
#include "sim/kl_sim_math.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

enum class KL_SimFamily { Sick, Ifm };

// Range noise, a documented model: a measured range has a Gaussian error of
// sigma(r, A) = sqrt(floorMm^2 + (perMetre r / 1000)^2 + shotMm^2 refAmplitude / A)
// millimetres at range r (mm) and raw amplitude A: constant electronics
// noise, a part that grows with the range, and the photon noise, which falls
// with the amplitude. The amplitude itself carries a Gaussian error of
// amplitude x sqrt(A) counts.
struct KL_SimNoiseModel {
    double floorMm = 0.0;
    double perMetre = 0.0;
    double shotMm = 0.0;
    double refAmplitude = 100.0;
    double amplitude = 0.0;
    double dropoutRate = 0.0;  // share of pixels that lose their distance at random

    double rangeSigma(double rangeMm, double amplitude) const;
    bool enabled() const { return floorMm > 0 || perMetre > 0 || shotMm > 0; }
};

struct KL_SimCamera {
    // Identity as the camera announces itself.
    KL_SimFamily family = KL_SimFamily::Sick;
    std::string name;
    std::string address;  // IPv4 text
    std::string serial;
    std::string mac;
    std::string firmware;

    // Image and lens.
    int width = 0;
    int height = 0;
    double fx = 0.0, fy = 0.0;  // pixels
    double cx = 0.0, cy = 0.0;  // pixels
    double k1 = 0.0, k2 = 0.0;  // see the lens convention above
    double f2rc = 0.0;          // mm

    // Pose: camera point p lies at R p + t.
    double R[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    double t[3] = {0, 0, 0};

    // Clock. Frame n is taken when the camera's own clock reads
    // phaseMs + n x 1000 / frameRate (+ jitter), the clock running offsetMs
    // ahead of the scene's time.
    double frameRate = 30.0;
    double clockOffsetMs = 0.0;
    double jitterMs = 0.0;  // each frame moves by up to this, uniformly
    double phaseMs = 0.0;

    // Measurement.
    double depthBias = 0.0;  // mm added to every measured range
    KL_SimNoiseModel noise;
    double gain = 1000.0;                        // raw amplitude of a white diffuse sheet facing the camera 1 m away
    double illuminationFalloff = 2.0;            // amplitude x cos(angle off the optical axis)^falloff
    double minAmplitude = 5.0;                   // raw: weaker returns give no distance
    double saturation = 525.0;                   // raw: returns at or above saturate
    double minRange = 100.0, maxRange = 9000.0;  // mm: outside, no distance
    double maxIncidence = 85.0 * KL_SimDegree;   // steeper surfaces return nothing
    int supersampling = 4;                       // footprint samples per side on edge pixels

    // A camera of the family with that family's image, lens and measurement defaults.
    static KL_SimCamera ofFamily(KL_SimFamily family);
    // A camera at (x, y, z) looking down, its x axis turned by yaw from the
    // measuring frame's x axis, then tilted about its own x axis (radians).
    static KL_SimCamera lookingDown(KL_SimFamily family, double x, double y, double z, double yaw = 0.0,
                                    double tilt = 0.0);
    void setLookingDown(double x, double y, double z, double yaw = 0.0, double tilt = 0.0);
    // Image size and a single focal length, centre in the image middle.
    void setImage(int width, int height, double focal);

    // Ray (x, y, 1) in camera axes of image position (u, v).
    KL_SimVec pixelRay(double u, double v) const;
    // Image position that shows camera point p (Newton on the lens); false
    // behind the camera.
    bool project(const KL_SimVec& p, double& u, double& v) const;
    KL_SimVec toWorld(const KL_SimVec& p) const;
    KL_SimVec toCamera(const KL_SimVec& P) const;
    // Where the rays cross, in the measuring frame.
    KL_SimVec rayCross() const;

    // The camera model in the appliance's tree form ("XYZIF") as a calibrated
    // cluster holds it: the true pose, the mean focal length, and the two
    // radial coefficients of the forward lens model fitted to this lens.
    boost::property_tree::ptree camViewTree() const;
    // Forward radial coefficients (ideal -> shown, as a camera view keeps
    // them) that best match this lens over the image.
    void forwardLens(double& d1, double& d2) const;
};

const char* KL_SimFamilyName(KL_SimFamily family);
