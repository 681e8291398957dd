#pragma once
// Small double-precision vector and rotation helpers of the simulated rig.
// Rotations are row-major 3x3 arrays.
#include <cmath>

struct KL_SimVec {
    double x = 0, y = 0, z = 0;

    KL_SimVec() = default;
    KL_SimVec(double a, double b, double c) : x(a), y(b), z(c) {}
    explicit KL_SimVec(const double* v) : x(v[0]), y(v[1]), z(v[2]) {}

    KL_SimVec operator+(const KL_SimVec& o) const { return {x + o.x, y + o.y, z + o.z}; }
    KL_SimVec operator-(const KL_SimVec& o) const { return {x - o.x, y - o.y, z - o.z}; }
    KL_SimVec operator*(double s) const { return {x * s, y * s, z * s}; }
    double dot(const KL_SimVec& o) const { return x * o.x + y * o.y + z * o.z; }
    KL_SimVec cross(const KL_SimVec& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    double norm() const { return std::sqrt(dot(*this)); }
    KL_SimVec unit() const
    {
        const double n = norm();
        return n > 0 ? *this * (1.0 / n) : *this;
    }
    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

// R v
inline KL_SimVec KL_SimRotate(const double* R, const KL_SimVec& v)
{
    return {R[0] * v.x + R[1] * v.y + R[2] * v.z, R[3] * v.x + R[4] * v.y + R[5] * v.z,
            R[6] * v.x + R[7] * v.y + R[8] * v.z};
}

// R^T v
inline KL_SimVec KL_SimRotateBack(const double* R, const KL_SimVec& v)
{
    return {R[0] * v.x + R[3] * v.y + R[6] * v.z, R[1] * v.x + R[4] * v.y + R[7] * v.z,
            R[2] * v.x + R[5] * v.y + R[8] * v.z};
}

// C = A B
inline void KL_SimMatMul(const double* A, const double* B, double* C)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            C[r * 3 + c] = A[r * 3] * B[c] + A[r * 3 + 1] * B[3 + c] + A[r * 3 + 2] * B[6 + c];
}

// Rotation about z by yaw, then about the turned x axis by tilt, then about
// the turned y axis by pitch (radians): Rz(yaw) Rx(tilt) Ry(pitch).
inline void KL_SimYawTiltPitch(double yaw, double tilt, double pitch, double* R)
{
    const double cz = std::cos(yaw), sz = std::sin(yaw), cx = std::cos(tilt), sx = std::sin(tilt);
    const double cy = std::cos(pitch), sy = std::sin(pitch);
    const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    double A[9];
    KL_SimMatMul(Rz, Rx, A);
    KL_SimMatMul(A, Ry, R);
}

constexpr double KL_SimDegree = 3.14159265358979323846 / 180.0;
