// The overlap test and the twinned records.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/refl.hpp"
#include "common/matfile.hpp"

struct settings {
  bool distance_mode = false;
  double distance = 0;  // distance mode only
  io::mat3d t{}, o1{}, o2{};
};

namespace detail {

// Nearest integer with halves away from zero, the 0.5 added in double; false when it is not
// a 32-bit integer (or x is not a number).
inline bool nearest(float x, std::int32_t& n) {
  double y = x >= 0 ? double(x) + 0.5 : double(x) - 0.5;
  // The conversion cuts toward zero: the integer part the rule asks for.
  if (!(y > -2147483649.0 && y < 2147483648.0)) return false;
  n = static_cast<std::int32_t>(y);
  return true;
}

inline double row_dot(const io::mat3d& m, int r, double a, double b, double c) {
  return m[r][0] * a + m[r][1] * b + m[r][2] * c;
}

}  // namespace detail

// The transformed indices x = T·h, each rounded to single precision, and the twin indices n,
// their nearest integers; false when a twin index is not a 32-bit integer, and then the
// reflection overlaps its twin by neither test.
inline bool twin_indices(const io::mat3d& t, const reflection& r, float x[3], std::int32_t n[3]) {
  for (int q = 0; q < 3; ++q) {
    x[q] = float(detail::row_dot(t, q, r.h, r.k, r.l));
    if (!detail::nearest(x[q], n[q])) return false;
  }
  return true;
}

// The perfect-overlap test: the residual sum, rounded once, within the single-precision 0.01.
inline bool perfect_overlap(const float x[3], const std::int32_t n[3]) {
  float sum = float(std::fabs(double(x[0]) - n[0]) + std::fabs(double(x[1]) - n[1]) +
                    std::fabs(double(x[2]) - n[2]));
  return sum <= 0.01f;
}

// The distance between the reciprocal point O1·h of r and O2·n of its twin.
inline double twin_distance(const io::mat3d& o1, const io::mat3d& o2, const reflection& r,
                            const std::int32_t n[3]) {
  double sq = 0;
  for (int q = 0; q < 3; ++q) {
    double v = detail::row_dot(o1, q, r.h, r.k, r.l);
    double w = detail::row_dot(o2, q, n[0], n[1], n[2]);
    sq += (v - w) * (v - w);
  }
  return std::sqrt(sq);
}

// The twin indices of r in n; true when r and its twin overlap. Inline: it runs for every
// reflection.
inline bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]) {
  float x[3];
  if (!twin_indices(s.t, r, x, n)) return false;
  if (!s.distance_mode) return perfect_overlap(x, n);
  return twin_distance(s.o1, s.o2, r, n) <= s.distance;
}

constexpr std::string_view write_layout(layout l) { return read_layout(l); }
constexpr std::size_t record_size = 33;  // 32 columns and the line end

// Appends the record of indices `hkl` with r's intensity and sigma and component `comp`,
// in r's layout, to `out`, by the formatted write of that layout.
void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp);
