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
// a 32-bit integer (or x is not a number). The half takes the sign of x by a sign transfer, not
// by a branch on it: the sign is as often one as the other, so a branch would be mispredicted
// on every other reflection. (-0 gets -0.5 where the branch gave +0.5; both cut to 0.)
inline bool nearest(float x, std::int32_t& n) {
  double y = double(x) + std::copysign(0.5, double(x));
  // The conversion cuts toward zero: the integer part the rule asks for.
  if (!(y > -2147483649.0 && y < 2147483648.0)) return false;
  n = static_cast<std::int32_t>(y);
  return true;
}

inline double row_dot(const io::mat3d& m, int r, double a, double b, double c) {
  return m[r][0] * a + m[r][1] * b + m[r][2] * c;
}

}  // namespace detail

// The twin indices of r in n; true when r and its twin overlap. Inline: it runs for every
// reflection.
inline bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]) {
  float x[3];
  for (int q = 0; q < 3; ++q) {
    x[q] = float(detail::row_dot(s.t, q, r.h, r.k, r.l));
    if (!detail::nearest(x[q], n[q])) return false;
  }
  if (!s.distance_mode) {
    float sum = float(std::fabs(double(x[0]) - n[0]) + std::fabs(double(x[1]) - n[1]) +
                      std::fabs(double(x[2]) - n[2]));
    return sum <= 0.01f;
  }
  double sq = 0;
  for (int q = 0; q < 3; ++q) {
    double v = detail::row_dot(s.o1, q, r.h, r.k, r.l);
    double w = detail::row_dot(s.o2, q, n[0], n[1], n[2]);
    sq += (v - w) * (v - w);
  }
  return std::sqrt(sq) <= s.distance;
}

constexpr std::string_view write_layout(layout l) { return read_layout(l); }
constexpr std::size_t record_size = 33;  // 32 columns and the line end

// Appends the record of indices `hkl` with r's intensity and sigma and component `comp`,
// in r's layout, to `out`, by the formatted write of that layout.
void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp);
