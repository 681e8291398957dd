/*
 * Checks the 3x3 matrix and 3-vector helpers against results worked out by hand. Matrices are nine
 * floats in row-major order, so a vector is multiplied from the right as a column. The tests share
 * an identity and two quarter turns, whose products can be followed on paper, and compare through
 * expectNear3.
 */
#include "utilities/kl_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// 90 degrees about z, and 90 degrees about x.
const float kRotZ[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
const float kRotX[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};

// The tolerance is absolute, and n is 9 when whole matrices are compared.
void expectNear3(const float* a, const float* b, int n = 3)
{
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-5f) << "index " << i;
}

}  // namespace

TEST(Geometry, MatVectPlusVect)
{
    const float v[3] = {1, 2, 3}, t[3] = {10, 20, 30};
    float r[3];
    matVect_plusVect(kIdentity, v, t, r);
    const float sum[3] = {11, 22, 33};
    expectNear3(r, sum);

    matVect_plusVect(kRotZ, v, t, r);
    // The quarter turn takes (1, 2, 3) to (-2, 1, 3); the translation is added after the rotation.
    const float rotated[3] = {-2 + 10, 1 + 20, 3 + 30};
    expectNear3(r, rotated);
}

TEST(Geometry, TransposeUndoesPose)
{
    // A general rotation (z then x) with a translation: world -> camera -> world.
    float R[9];
    matMat(kRotX, kRotZ, R);
    const float poses[][3] = {{1, 2, 3}, {-250.5f, 1000, 3353}, {0, 0, 0}};
    const float t[3] = {100, -50, 3000};
    for (const auto& v : poses) {
        float world[3], back[3];
        matVect_plusVect(R, v, t, world);
        matT_VectMinusVect(R, world, t, back);
        // Wider than elsewhere: coordinates reach the thousands, where neighbouring floats lie up
        // to about 0.0005 apart.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], v[i], 1e-3f);
    }
}

TEST(Geometry, MatMat)
{
    float C[9];
    matMat(kRotZ, kIdentity, C);
    expectNear3(C, kRotZ, 9);
    matMat(kIdentity, kRotX, C);
    expectNear3(C, kRotX, 9);

    float AB[9], BA[9];
    matMat(kRotZ, kRotX, AB);
    matMat(kRotX, kRotZ, BA);
    bool differ = false;
    for (int i = 0; i < 9; ++i)
        differ = differ || std::fabs(AB[i] - BA[i]) > 1e-6f;
    EXPECT_TRUE(differ);
    // Rz * Rx: the x column of Rx stays x, rotated by Rz onto y.
    const float expected[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    expectNear3(AB, expected, 9);
}

TEST(Geometry, LengthAndNormalise)
{
    const float v[3] = {3, 4, 0};
    EXPECT_FLOAT_EQ(lenVect(v), 5.0f);

    float w[3] = {3, 4, 12};
    normVect(w);
    EXPECT_NEAR(lenVect(w), 1.0f, 1e-6f);
    // The length of (3, 4, 12) is 13.
    EXPECT_NEAR(w[2], 12.0f / 13.0f, 1e-6f);

    float zero[3] = {0, 0, 0};
    normVect(zero);
    // A vector without length stays as it is; dividing by zero would fill it with NaN.
    EXPECT_EQ(zero[0], 0.0f);
    EXPECT_EQ(zero[1], 0.0f);
    EXPECT_EQ(zero[2], 0.0f);

    float withNan[3] = {1, std::numeric_limits<float>::quiet_NaN(), 2};
    normVect(withNan);
    // The length is NaN here, and dividing by it would spoil the two good components too.
    EXPECT_EQ(withNan[0], 1.0f);
    EXPECT_TRUE(std::isnan(withNan[1]));
    EXPECT_EQ(withNan[2], 2.0f);
}
