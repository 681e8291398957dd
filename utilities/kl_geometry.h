#pragma once
// Single-precision 3-vectors and row-major 3x3 matrices. The output is never
// one of the inputs.

void matVect_plusVect(const float* M, const float* v, const float* t, float* r);    // r = M v + t
void matT_VectMinusVect(const float* M, const float* a, const float* b, float* r);  // r = M^T (a - b)
void matMat(const float* A, const float* B, float* C);                              // C = A B
float lenVect(const float* v);
void normVect(float* v);
