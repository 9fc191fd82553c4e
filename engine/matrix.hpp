// Small matrix algebra in single precision. Matrices are stored row by row, element (r, c)
// of a matrix with leading order ld at [(r - 1) * ld + (c - 1)]. Each arithmetic step is
// formed in double from float operands and rounded to float once, when it is stored.
#pragma once

namespace engine {

// Called when a matrix to be inverted has a row of zeros, the one numerical condition that is
// told; the decomposition then goes on, giving infinities or NaN.
using singular_hook = void (*)();

// C = A·B, all of order n.
void matmult(const float* a, const float* b, float* c, int n);

// Y = A⁻¹; A is left in its LU form, `pivots` receives the pivot list (rows from 1).
void invmat(float* a, float* y, int* pivots, int n, singular_hook on_zero_row = nullptr);

// Crout decomposition with implicit row scaling and partial pivoting, in place.
void ludcmp(float* a, int n, int ld, int* pivots, float& parity,
            singular_hook on_zero_row = nullptr);

// Solves A·x = b with the LU form of A; b receives x.
void lubksb(const float* a, int n, int ld, const int* pivots, float* b);

}  // namespace engine
