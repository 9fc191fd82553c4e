// The overlap test and the twinned records.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/matfile.hpp"
#include "engine/refl.hpp"

// A further domain of a twin of three or more domains: the matrix that takes a first-domain
// reflection to that domain's indices, and the domain's orientation matrix.
struct further_domain {
  io::mat3d t{}, o{};
};

// The law that the overlap test applies to a reflection h: the twin indices are the nearest
// integers of t·h, and in the distance mode O1·h is compared with O2 times them. brelk_r gives
// the twin matrix T itself; twinpair gives T⁻¹, which is right for every law.
struct settings {
  bool distance_mode = false;
  double distance = 0;  // distance mode only
  io::mat3d t{}, o1{}, o2{};
  std::vector<further_domain> more;  // domains 3, 4, … in order; their twin records follow
  // HKLF 4 lines whose point stands anywhere in an F field are reflections too (their records
  // keep the text of the intensity and sigma columns), and a DOS line end is a line end.
  bool hklf4 = false;
  // A twin record whose indices do not fit its four columns is left out, and the reflection
  // loop tells of it, rather than writing asterisks.
  bool guard_overflow = false;
};

// Whether an index fits the I4 field of a record.
constexpr bool fits_i4(std::int32_t v) { return v >= -999 && v <= 9999; }

namespace detail {

// Nearest integer with halves away from zero, the 0.5 added in double; false when it is not
// a 32-bit integer (or x is not a number). The half takes the sign of x by a sign transfer, not
// by a branch on it: the sign is as often one as the other. (-0 gets -0.5 where such a branch
// gave +0.5; both cut to 0.)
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

// The twin indices of r in the domain of law t and orientation matrix ok, in n; true when r
// and its twin overlap. Inline: it runs for every reflection.
inline bool overlapped(const settings& s, const io::mat3d& t, const io::mat3d& ok,
                       const reflection& r, std::int32_t n[3]) {
  float x[3];
  if (!twin_indices(t, r, x, n)) return false;
  if (!s.distance_mode) return perfect_overlap(x, n);
  return twin_distance(s.o1, ok, r, n) <= s.distance;
}

// The same for the second domain.
inline bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]) {
  return overlapped(s, s.t, s.o2, r, n);
}

// The same test for several reflections at once, which the canonical-line shortcut runs, one
// reflection in each lane of a vector: the lanes' tests do not depend on one another, so the
// processor overlaps them, and each lane runs the operations of overlapped(), in its order.
// It must decide as overlapped() does: the shortcut's tests compare the two through the
// records, the overlap tests case by case.
constexpr int lanes = 2;
using lane_ints = std::int32_t __attribute__((vector_size(4 * lanes)));

namespace detail {

using reals = double __attribute__((vector_size(8 * lanes)));
using singles = float __attribute__((vector_size(4 * lanes)));
using bits = std::int64_t __attribute__((vector_size(8 * lanes)));  // reals' bits, or a comparison

constexpr bits sign_bit = {INT64_MIN, INT64_MIN};

inline reals all(double v) { return reals{v, v}; }
inline reals magnitude(reals v) { return reals(bits(v) & ~sign_bit); }

using matrix = reals[3][3];

inline reals row_dot(const matrix& m, int r, reals a, reals b, reals c) {
  return m[r][0] * a + m[r][1] * b + m[r][2] * c;
}

// The largest sum of squares whose square root is at most `d`. The root is correctly rounded
// and so never decreases: sqrt(sq) <= d holds exactly when sq <= this bound, and the test
// needs no root. (No bound for a d that is not a number, none reached for a d below 0.)
inline double root_bound(double d) {
  if (!(d >= 0)) return d < 0 ? -HUGE_VAL : d;
  double m = d * d;
  while (std::sqrt(m) > d) m = std::nextafter(m, 0.0);
  while (m < HUGE_VAL && std::sqrt(std::nextafter(m, HUGE_VAL)) <= d)
    m = std::nextafter(m, HUGE_VAL);
  return m;
}

}  // namespace detail

// The law of `s` with every matrix element in all lanes: made once for many tests.
struct lane_settings {
  explicit lane_settings(const settings& s)
      : distance_mode(s.distance_mode),
        guard_overflow(s.guard_overflow),
        squares(detail::root_bound(s.distance)) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        t[r][c] = detail::all(s.t[r][c]);
        o1[r][c] = detail::all(s.o1[r][c]);
        o2[r][c] = detail::all(s.o2[r][c]);
      }
  }
  detail::matrix t, o1, o2;
  bool distance_mode;
  bool guard_overflow;
  double squares;  // the bound on the sum of squares that the overlap distance sets
};

// The twin indices of the reflections `hkl` (h, k and l, a reflection a lane) in n; returns
// the lanes whose reflection and twin overlap, lane j as bit j. Inline: it runs for every
// reflection.
[[gnu::always_inline]] inline unsigned overlapped(const lane_settings& s, const lane_ints (&hkl)[3],
                                                  lane_ints (&n)[3]) {
  using namespace detail;
  const reals h = __builtin_convertvector(hkl[0], reals),
              k = __builtin_convertvector(hkl[1], reals),
              l = __builtin_convertvector(hkl[2], reals);
  reals x[3], m[3];
  bits fits = ~bits{};
  auto twin_index = [&](int q) {
    // In single precision, rounded once from the double product.
    x[q] =
        __builtin_convertvector(__builtin_convertvector(row_dot(s.t, q, h, k, l), singles), reals);
    // The nearest integer with halves away from zero, the 0.5 added in double. The half takes
    // the sign of x by a sign transfer, not by a branch on it: the sign is as often one as the
    // other. (-0 gets -0.5 where such a branch gave +0.5; both cut to 0.)
    reals y = x[q] + reals((bits(x[q]) & sign_bit) | bits(all(0.5)));
    // Not a 32-bit integer, or x is not a number: no overlap, and 0 is converted instead.
    bits ok = (y > -2147483649.0) & (y < 2147483648.0);
    fits &= ok;
    // The conversion cuts toward zero: the integer part the rule asks for.
    n[q] = __builtin_convertvector(ok ? y : all(0), lane_ints);
    m[q] = __builtin_convertvector(n[q], reals);
  };
  twin_index(0);
  twin_index(1);
  twin_index(2);
  bits near;
  if (!s.distance_mode) {
    reals sum = magnitude(x[0] - m[0]) + magnitude(x[1] - m[1]) + magnitude(x[2] - m[2]);
    near = __builtin_convertvector(__builtin_convertvector(sum, singles), reals) <= double(0.01f);
  } else {
    reals sq = all(0);
    auto add_square = [&](int q) {
      reals d = row_dot(s.o1, q, h, k, l) - row_dot(s.o2, q, m[0], m[1], m[2]);
      sq += d * d;
    };
    add_square(0);
    add_square(1);
    add_square(2);
    near = sq <= s.squares;  // sqrt(sq) <= the distance
  }
  near &= fits;
  unsigned r = 0;
  for (int j = 0; j < lanes; ++j) r |= unsigned(near[j] & (1 << j));
  return r;
}

constexpr std::string_view write_layout(layout l) { return read_layout(l); }
constexpr std::size_t record_size = 33;  // 32 columns and the line end

// Appends the record of indices `hkl` with r's intensity and sigma and component `comp`,
// in r's layout, to `out`, by the formatted write of that layout.
void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp);

// Appends the record of indices `hkl` and component `comp` whose intensity and sigma columns
// are `columns`, the 16 characters of a line's columns 13 to 28, as the layout 3I4,2F8.2,I4
// places them.
void record(std::string& out, std::string_view columns, const std::int32_t hkl[3], int comp);

// The record that ends the data of an HKLF 4 or HKLF 5 file.
constexpr std::string_view end_record = "   0   0   0    0.00    0.00   0\n";
