#pragma once
// A simulated time-of-flight camera: pinhole intrinsics with two radial lens
// coefficients and a pose in the measuring frame (point p of the camera lies
// at R p + t). Plain C++: no camera library behind it.
#include <boost/property_tree/ptree.hpp>

struct KL_SimCamera {
    int width = 0;
    int height = 0;
    double focal = 0.0;   // pixels
    double cx = 0.0;
    double cy = 0.0;
    double k1 = 0.0;      // radial lens model: an ideal normalized point x shows at
    double k2 = 0.0;      // x (1 + k1 r^2 + k2 r^4)
    double R[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    double t[3] = {0, 0, 0};

    // A camera at (x, y, z) looking straight down, its x axis turned by yaw
    // (radians) from the measuring frame's x axis; centre in the image middle.
    static KL_SimCamera lookingDown(int width, int height, double focal, double x, double y, double z,
                                    double yaw = 0.0);

    // Ideal normalized ray (x, y, 1) in camera axes of the pixel position
    // (u, v) as the lens shows it (the inverse of the radial model).
    void pixelRay(double u, double v, double* rx, double* ry) const;
    // Camera point -> measuring frame, and back.
    void toWorld(const double* p, double* out) const;
    void toCamera(const double* P, double* out) const;
    // The camera model in the appliance's tree form ("XYZIF").
    boost::property_tree::ptree camViewTree() const;
};
