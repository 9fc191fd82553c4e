// 3×3 algebra for the descriptions and checks of twin laws, in any element type: double for
// real matrices, integers for the laws of a merohedral twin. (dorvane's own single-precision
// chain, step by step as it is specified, is engine/matrix.)
#pragma once

#include <array>
#include <numeric>

namespace engine {

namespace m3 {

template <class T>
using mat = std::array<std::array<T, 3>, 3>;
template <class T>
using vec = std::array<T, 3>;

template <class T>
constexpr T determinant(const mat<T>& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The adjugate divided by the determinant, by the cyclic rule of cofactors: exact for an
// integer matrix of determinant ±1; infinite or not a number for a singular one.
template <class T>
constexpr mat<T> inverse(const mat<T>& m) {
  const T d = determinant(m);
  mat<T> r{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, e = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][e] - m[a][e] * m[b][c]) / d;
    }
  return r;
}

template <class T>
constexpr mat<T> product(const mat<T>& a, const mat<T>& b) {
  mat<T> c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

template <class T>
constexpr mat<T> transpose(const mat<T>& m) {
  mat<T> t{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) t[i][j] = m[j][i];
  return t;
}

// m in the element type U: an integer law in the real algebra.
template <class U, class T>
constexpr mat<U> cast(const mat<T>& m) {
  mat<U> r{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) r[i][j] = U(m[i][j]);
  return r;
}

template <class T>
constexpr T dot(const vec<T>& a, const vec<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
constexpr vec<T> cross(const vec<T>& a, const vec<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// An integer vector divided by the greatest common divisor of its elements, the zero vector as
// it is; the sign stays, since which of v and −v is wanted is the caller's choice.
template <class T>
constexpr vec<T> primitive(vec<T> v) {
  const T g = std::gcd(std::gcd(v[0], v[1]), v[2]);
  if (g > 1)
    for (T& x : v) x /= g;
  return v;
}

template <class T>
constexpr vec<T> apply(const mat<T>& m, const vec<T>& v) {
  vec<T> r{};
  for (std::size_t i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}

}  // namespace m3

}  // namespace engine
