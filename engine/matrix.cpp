// Small matrix algebra in single precision.
#include "engine/matrix.hpp"

#include <cmath>
#include <utility>

namespace engine {

namespace {

// s − a·b with the product exact in double and one rounding of the result to float.
float minus_product(float s, float a, float b) { return float(double(s) - double(a) * double(b)); }

}  // namespace

void matmult(const float* a, const float* b, float* c, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int k = 0; k < n; ++k)
        s = float(double(s) + double(a[i * n + k]) * double(b[k * n + j]));
      c[i * n + j] = s;
    }
}

void ludcmp(float* a, int n, int ld, int* pivots, float& parity, singular_hook on_zero_row) {
  auto at = [a, ld](int r, int c) -> float& { return a[r * ld + c]; };
  float scale[100];
  parity = 1.0f;
  for (int i = 0; i < n; ++i) {
    float big = 0.0f;
    for (int j = 0; j < n; ++j) {
      float t = std::fabs(at(i, j));
      if (t > big) big = t;  // a NaN never compares greater
    }
    if (big == 0.0f && on_zero_row != nullptr) on_zero_row();
    scale[i] = float(1.0 / double(big));  // infinity after a resumed pause
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      float s = at(i, j);
      for (int k = 0; k < i; ++k) s = minus_product(s, at(i, k), at(k, j));
      at(i, j) = s;
    }
    // Without a candidate above zero the pivot stays on row j.
    float big = 0.0f;
    int p = j;
    for (int i = j; i < n; ++i) {
      float s = at(i, j);
      for (int k = 0; k < j; ++k) s = minus_product(s, at(i, k), at(k, j));
      at(i, j) = s;
      float scaled = float(double(scale[i]) * std::fabs(double(s)));
      if (scaled > big) {
        big = scaled;
        p = i;
      }
    }
    if (p != j) {
      for (int k = 0; k < n; ++k) std::swap(at(p, k), at(j, k));
      parity = -parity;
      scale[p] = scale[j];
    }
    pivots[j] = p + 1;
    if (at(j, j) == 0.0f) at(j, j) = 1.0e-20f;
    if (j < n - 1) {
      float r = float(1.0 / double(at(j, j)));
      for (int i = j + 1; i < n; ++i) at(i, j) = float(double(at(i, j)) * double(r));
    }
  }
}

void lubksb(const float* a, int n, int ld, const int* pivots, float* b) {
  auto at = [a, ld](int r, int c) { return a[r * ld + c]; };
  int first = -1;  // first row with a non-zero right-hand side; earlier ones add nothing
  for (int i = 0; i < n; ++i) {
    int p = pivots[i] - 1;
    float s = b[p];
    b[p] = b[i];
    if (first >= 0) {
      for (int j = first; j < i; ++j) s = minus_product(s, at(i, j), b[j]);
    } else if (s != 0.0f) {  // a NaN counts as non-zero
      first = i;
    }
    b[i] = s;
  }
  for (int i = n - 1; i >= 0; --i) {
    float s = b[i];
    for (int j = i + 1; j < n; ++j) s = minus_product(s, at(i, j), b[j]);
    b[i] = float(double(s) / double(at(i, i)));
  }
}

void invmat(float* a, float* y, int* pivots, int n, singular_hook on_zero_row) {
  float parity;
  ludcmp(a, n, n, pivots, parity, on_zero_row);
  for (int i = 0; i < n * n; ++i) y[i] = 0.0f;
  for (int i = 0; i < n; ++i) y[i * n + i] = 1.0f;
  float col[100];
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) col[i] = y[i * n + j];
    lubksb(a, n, n, pivots, col);
    for (int i = 0; i < n; ++i) y[i * n + j] = col[i];
  }
}

}  // namespace engine
