// The overlap test and the twinned records.
#include "brelk_r/overlap.hpp"

#include <cmath>

#include "common/write.hpp"

namespace {

// Nearest integer with halves away from zero, the 0.5 added in double; false when it is not
// a 32-bit integer (or x is not a number).
bool nearest(float x, std::int32_t& n) {
  double y = x >= 0 ? std::trunc(double(x) + 0.5) : std::trunc(double(x) - 0.5);
  if (!(y >= -2147483648.0 && y <= 2147483647.0)) return false;
  n = static_cast<std::int32_t>(y);
  return true;
}

double row_dot(const io::mat3d& m, int r, double a, double b, double c) {
  return m[r][0] * a + m[r][1] * b + m[r][2] * c;
}

}  // namespace

bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]) {
  float x[3];
  for (int q = 0; q < 3; ++q) {
    x[q] = float(row_dot(s.t, q, r.h, r.k, r.l));
    if (!nearest(x[q], n[q])) return false;
  }
  if (!s.distance_mode) {
    float sum = float(std::fabs(double(x[0]) - n[0]) + std::fabs(double(x[1]) - n[1]) +
                      std::fabs(double(x[2]) - n[2]));
    return sum <= 0.01f;
  }
  double sq = 0;
  for (int q = 0; q < 3; ++q) {
    double v = row_dot(s.o1, q, r.h, r.k, r.l);
    double w = row_dot(s.o2, q, n[0], n[1], n[2]);
    sq += (v - w) * (v - w);
  }
  return std::sqrt(sq) <= s.distance;
}

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  io::put_iw(out, hkl[0], 4);
  io::put_iw(out, hkl[1], 4);
  io::put_iw(out, hkl[2], 4);
  io::put_fw(out, r.i, 8, r.lay == layout::f82 ? 2 : 0);
  io::put_fw(out, r.s, 8, 2);
  io::put_iw(out, comp, 4);
  out.push_back('\n');
}
