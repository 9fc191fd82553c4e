// The overlap test and the twinned records.
#include "brelk_r/overlap.hpp"

#include <cmath>
#include <cstring>

#include "common/fields.hpp"

namespace {

// Nearest integer with halves away from zero, the 0.5 added in double; false when it is not
// a 32-bit integer (or x is not a number).
bool nearest(float x, std::int32_t& n) {
  double y = x >= 0 ? double(x) + 0.5 : double(x) - 0.5;
  // The conversion cuts toward zero: the integer part the rule asks for.
  if (!(y > -2147483649.0 && y < 2147483648.0)) return false;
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

namespace {

// One record of indices `hkl`, r's intensity and sigma, and component `comp` at `rec`.
[[gnu::always_inline]] inline void fill(char* rec, const reflection& r, const std::int32_t hkl[3],
                                        int comp) {
  io::put_i4(rec, hkl[0]);
  io::put_i4(rec + 4, hkl[1]);
  io::put_i4(rec + 8, hkl[2]);
  if (r.lay == layout::f82)
    io::put_f82(rec + 12, r.i);
  else
    io::put_f80(rec + 12, r.i);
  io::put_f82(rec + 20, r.s);
  io::put_i4(rec + 28, comp);
  rec[32] = '\n';
}

// The twin record differs from the base record only in its indices and component number.
[[gnu::always_inline]] inline void refill(char* rec, const std::int32_t hkl[3], int comp) {
  io::put_i4(rec, hkl[0]);
  io::put_i4(rec + 4, hkl[1]);
  io::put_i4(rec + 8, hkl[2]);
  io::put_i4(rec + 28, comp);
}

}  // namespace

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  char rec[record_size];
  fill(rec, r, hkl, comp);
  out.append(rec, sizeof rec);
}

std::size_t group(char* out, const reflection& r, const std::int32_t* twin) {
  const std::int32_t base[3] = {r.h, r.k, r.l};
  if (twin == nullptr) {
    fill(out, r, base, 1);
    return record_size;
  }
  fill(out + record_size, r, base, 1);
  std::memcpy(out, out + record_size, record_size);
  refill(out, twin, -2);
  return 2 * record_size;
}
