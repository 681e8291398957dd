/*
 * Small vector and matrix routines that write through arrays of the caller; a matrix element sits
 * at m[3 * row + column].
 */
#include "utilities/kl_geometry.h"

#include <cmath>

void matVect_plusVect(const float* M, const float* v, const float* t, float* r)
{
    for (int i = 0; i < 3; ++i)
        r[i] = (M[3 * i] * v[0] + M[3 * i + 1] * v[1]) + (M[3 * i + 2] * v[2] + t[i]);
}

void matT_VectMinusVect(const float* M, const float* a, const float* b, float* r)
{
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    // M[i], M[3 + i] and M[6 + i] run down column i, which applies the transpose without building
    // it.
    for (int i = 0; i < 3; ++i)
        r[i] = (d0 * M[i] + d1 * M[3 + i]) + d2 * M[6 + i];
}

void matMat(const float* A, const float* B, float* C)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C[3 * i + j] = (A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j]) + A[3 * i + 2] * B[6 + j];
}

float lenVect(const float* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void normVect(float* v)
{
    const float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // A zero vector stays as it is. (3, 0, 4) has s = 25 and f = 0.2 and becomes (0.6, 0, 0.8).
    if (s > 0) {
        const float f = static_cast<float>(std::sqrt(1.0 / s));
        v[0] *= f;
        v[1] *= f;
        v[2] *= f;
    }
}
