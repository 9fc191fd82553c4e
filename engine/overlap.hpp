// The overlap test and the twinned records.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/matfile.hpp"
#include "engine/refl.hpp"

namespace engine {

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
constexpr std::int32_t i4_least = -999, i4_most = 9999;
constexpr bool fits_i4(std::int32_t v) { return v >= i4_least && v <= i4_most; }

// The overlap criterion, its steps written once (detail::criterion) for two kinds of operand:
// one reflection in doubles (detail::one), and several at once in the lanes of a vector
// (detail::several), which the canonical-line shortcut runs. Each lane runs the operations of
// one reflection, in its order, so that both decide alike: the shortcut's tests compare the
// two through the records, the overlap tests case by case.
constexpr int lanes = 2;
using lane_ints = std::int32_t __attribute__((vector_size(4 * lanes)));

namespace detail {

using reals = double __attribute__((vector_size(8 * lanes)));
using singles = float __attribute__((vector_size(4 * lanes)));
using bits = std::int64_t __attribute__((vector_size(8 * lanes)));  // reals' bits, or a comparison

inline reals all(double v) { return reals{v, v}; }

using matrix = reals[3][3];

// The operations of the criterion on one reflection.
struct one {
  using real = double;
  using mask = bool;
  using ints = std::int32_t;
  static real single(real v) { return double(float(v)); }
  // The integer part of v, which must be a 32-bit integer, and an integer as a real.
  static ints whole(real v) { return static_cast<ints>(v); }
  static real widen(ints v) { return v; }
  static mask every() { return true; }
  // The half takes the sign of x by a sign transfer, not by a branch on it: the sign is as
  // often one as the other. (-0 gets -0.5 where such a branch gave +0.5; both cut to 0.)
  static real signed_half(real x) { return std::copysign(0.5, x); }
  static real magnitude(real v) { return std::fabs(v); }
  static real dot(const io::mat3d& m, int r, real a, real b, real c) {
    return m[r][0] * a + m[r][1] * b + m[r][2] * c;
  }
};

// Four lanes, for processors with AVX2: only code compiled for AVX2 computes with them.
using reals4 = double __attribute__((vector_size(32)));
using singles4 = float __attribute__((vector_size(16)));
using ints4 = std::int32_t __attribute__((vector_size(16)));

// Four floats or 32-bit integers to doubles by the one instruction that AVX has for each:
// GCC's generic conversion of a vector of four converts its halves and joins them.
// (By reference, the result too: code built without AVX may call them before they are
// inlined, where an optimisation level inlines less, and it passes and returns 32-byte vectors
// in memory where AVX code passes them in registers.)
#if defined(__SSE2__) && defined(__x86_64__)
[[gnu::target("avx2")]] inline void to_reals(const singles4& v, reals4& out) {
  out = reals4(_mm256_cvtps_pd(__m128(v)));
}
[[gnu::target("avx2")]] inline void to_reals(const ints4& v, reals4& out) {
  out = reals4(_mm256_cvtepi32_pd(__m128i(v)));
}
#endif

// The same operations on the lanes of a vector, of lanes doubles R, floats S, integers B of
// a double's width (its bits, or a comparison) and 32-bit integers I.
template <class R, class S, class B, class I>
struct lanes_of {
  using real = R;
  using mask = B;
  using ints = I;
  using matrix = R[3][3];
  static constexpr int count = int(sizeof(R) / sizeof(double));
  // Floats or 32-bit integers to doubles.
  template <class V>
  static real widen(const V& v) {
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (count == 4) {
      real out;
      to_reals(v, out);
      return out;
    } else {
      return __builtin_convertvector(v, R);
    }
#else
    return __builtin_convertvector(v, R);
#endif
  }
  static real single(real v) { return widen(__builtin_convertvector(v, S)); }
  static ints whole(real v) { return __builtin_convertvector(v, I); }
  static mask every() { return ~B{}; }
  static real signed_half(real x) { return R((B(x) & (B{} + INT64_MIN)) | B(R{} + 0.5)); }
  static real magnitude(real v) { return R(B(v) & ~(B{} + INT64_MIN)); }
  static real dot(const matrix& m, int r, real a, real b, real c) {
    return m[r][0] * a + m[r][1] * b + m[r][2] * c;
  }
};
using several = lanes_of<reals, singles, bits, lane_ints>;

using several4 = lanes_of<reals4, singles4, std::int64_t __attribute__((vector_size(32))), ints4>;

// The steps of the criterion, for the reflection h, k, l under the law t, and the two ways they
// are combined: twin_point(), the twin indices, which every test starts from, and tests(), both
// tests at once, as twinpair stats and find count them. The reflection loop decides by one test
// of the two, the one its settings name (overlapped(), below).
template <class L>
struct criterion {
  using real = typename L::real;
  using mask = typename L::mask;
  using ints = typename L::ints;

  // The transformed index q, t·h in double rounded once to single precision, in x; the value
  // whose integer part is its nearest integer, halves away from zero, the 0.5 added in double,
  // in y (the conversion cuts toward zero: the integer part the rule asks for). False where y
  // is no 32-bit integer or x is not a number: that reflection overlaps by neither test.
  template <class M>
  static mask twin_index(const M& t, int q, real h, real k, real l, real& x, real& y) {
    x = L::single(L::dot(t, q, h, k, l));
    y = x + L::signed_half(x);
    return (y > -2147483649.0) & (y < 2147483648.0);
  }

  // twin_index() of every row: x and y of each, the twin indices n (0 for a row whose y is no
  // 32-bit integer) and n as reals in m; true where every twin index is a 32-bit integer. With
  // `bounded` the caller knows that each one is (lines of an I4 field under a law that bounds
  // them, lane_law::bounded): nothing is checked, and every lane is true.
  template <bool bounded = false, class M>
  [[gnu::always_inline]] static mask twin_point(const M& t, real h, real k, real l, real (&x)[3],
                                                real (&y)[3], ints (&n)[3], real (&m)[3]) {
    mask fits = L::every();
#pragma GCC unroll 3
    for (int q = 0; q < 3; ++q) {
      const mask ok = twin_index(t, q, h, k, l, x[q], y[q]);
      if constexpr (bounded) {
        n[q] = L::whole(y[q]);
      } else {
        fits &= ok;
        // Where a lane fails, 0 is converted instead.
        n[q] = L::whole(ok ? y[q] : real{});
      }
      m[q] = L::widen(n[q]);
    }
    return fits;
  }

  // The perfect-overlap test: the residual sum of x against the twin indices m, rounded once
  // to single precision, within the single-precision 0.01.
  static mask perfect(const real (&x)[3], const real (&m)[3]) {
    const real sum =
        L::magnitude(x[0] - m[0]) + L::magnitude(x[1] - m[1]) + L::magnitude(x[2] - m[2]);
    return L::single(sum) <= double(0.01f);
  }

  // The reciprocal point O1·h, made once where it serves more than one law.
  template <class M>
  static void point(const M& o1, real h, real k, real l, real (&v)[3]) {
    v[0] = L::dot(o1, 0, h, k, l);
    v[1] = L::dot(o1, 1, h, k, l);
    v[2] = L::dot(o1, 2, h, k, l);
  }

  // The squared distance between the reciprocal point v = O1·h and the twin's, Ok·m.
  template <class M>
  static real squares(const real (&v)[3], const M& ok, const real (&m)[3]) {
    real sq = real{} + 0.0;
#pragma GCC unroll 3
    for (int q = 0; q < 3; ++q) {
      const real d = v[q] - L::dot(ok, q, m[0], m[1], m[2]);
      sq += d * d;
    }
    return sq;
  }
  template <class M>
  static real squares(const M& o1, const M& ok, real h, real k, real l, const real (&m)[3]) {
    real v[3];
    point(o1, h, k, l, v);
    return squares(v, ok, m);
  }

  // Both tests of h, k, l under the law t, the twin's orientation matrix ok: the lanes whose
  // twin overlaps by the perfect-overlap test; with `distance`, the squared distance between
  // v = O1·h (from point()) and the twin's Ok·n in sq, +∞ in a lane whose twin indices are not
  // all 32-bit integers, so that no distance overlaps it. (Without `distance` sq is left as it
  // is, and ok and v are not looked at.)
  template <bool distance, class M>
  [[gnu::always_inline]] static mask tests(const M& t, const M& ok, const real (&v)[3], real h,
                                           real k, real l, real& sq) {
    real x[3], y[3], m[3];
    ints n[3];
    const mask fits = twin_point(t, h, k, l, x, y, n, m);
    if constexpr (distance) sq = fits ? squares(v, ok, m) : real{} + HUGE_VAL;
    return perfect(x, m) & fits;
  }
};

// The first step of another rule, the mate of a merged reflection in the evidence of twinpair
// find (evidence_for() in engine/evidence.cpp), which pairs the merged reflections h and
// n = round(T⁻¹·h) for the H-test and Britton's test, and is no overlap test of a record. Row q
// of T⁻¹·h (ti) is taken in double: the criterion rounds t·h to single precision so that the
// reflection loop writes the records of brelk_r's single-precision chain, and no classic
// program pairs merged reflections. Its range is that of the merged reflections' keys, |x|
// below `limit`, beyond which none is measured and a key would not hold the index. The nearest
// integer, halves away from zero, in n; false beyond the range. (Within the range the two
// rules part only where x lies within single precision's rounding of a half; the distance the
// evidence compares is the criterion's squares().)
inline bool mate_index(const io::mat3d& ti, int q, double h, double k, double l, double limit,
                       std::int32_t& n) {
  const double x = one::dot(ti, q, h, k, l);
  if (!(one::magnitude(x) < limit)) return false;
  n = std::int32_t(x + one::signed_half(x));
  return true;
}

// The largest sum of squares whose square root is at most `d`. The root is correctly rounded
// and so never decreases: sqrt(sq) <= d holds exactly when sq <= this bound, so the lanes
// compare the squares with it and need no root, where one reflection compares the root with d.
// (No bound for a d that is not a number, none reached for a d below 0.)
inline double root_bound(double d) {
  if (!(d >= 0)) return d < 0 ? -HUGE_VAL : d;
  double m = d * d;
  while (std::sqrt(m) > d) m = std::nextafter(m, 0.0);
  while (m < HUGE_VAL && std::sqrt(std::nextafter(m, HUGE_VAL)) <= d)
    m = std::nextafter(m, HUGE_VAL);
  return m;
}

}  // namespace detail

// The transformed indices of r under t, x = t·h rounded to single precision, and the twin
// indices n, their nearest integers; false when a twin index is not a 32-bit integer, and then
// the reflection overlaps its twin by neither test.
struct twin_point {
  double x[3]{}, m[3]{};  // x, and n as doubles
  std::int32_t n[3]{};
};
inline bool twin_indices(const io::mat3d& t, const reflection& r, twin_point& p) {
  double y[3];
  return detail::criterion<detail::one>::twin_point(t, r.h, r.k, r.l, p.x, y, p.n, p.m);
}

// The perfect-overlap test of a reflection whose twin indices are p.
inline bool perfect_overlap(const twin_point& p) {
  return detail::criterion<detail::one>::perfect(p.x, p.m);
}

// The distance between the reciprocal point O1·h of r and Ok·n of its twin.
inline double twin_distance(const io::mat3d& o1, const io::mat3d& ok, const reflection& r,
                            const twin_point& p) {
  return std::sqrt(detail::criterion<detail::one>::squares(o1, ok, r.h, r.k, r.l, p.m));
}

// The twin indices of r in the domain of law t and orientation matrix ok, in n; true when r
// and its twin overlap. Inline: it runs for every reflection.
inline bool overlapped(const settings& s, const io::mat3d& t, const io::mat3d& ok,
                       const reflection& r, std::int32_t n[3]) {
  twin_point p;
  const bool fits = twin_indices(t, r, p);
  for (int q = 0; q < 3; ++q) n[q] = p.n[q];
  if (!fits) return false;
  if (!s.distance_mode) return perfect_overlap(p);
  return twin_distance(s.o1, ok, r, p) <= s.distance;
}

// The same for the second domain.
inline bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]) {
  return overlapped(s, s.t, s.o2, r, n);
}

// A law with every matrix element in all lanes, of two and of four: t, and the orientation
// matrix o of its domain.
// (Aligned explicitly: code built without AVX takes four-lane vectors to be aligned as two.)
struct lane_law {
  detail::matrix t, o;
  alignas(32) detail::several4::matrix t4;
  alignas(32) detail::several4::matrix o4;
  // Whether every twin index of t is a 32-bit integer for any reflection whose indices an I4
  // field holds, as the lines in canonical form do: then their tests need not check it.
  bool bounded = false;
};

// Whether the rows of t take indices of at most 9999 to below 2^30: far below 2^31 whatever
// the rounding of t·h. False for a matrix with an element that is not finite.
inline bool bounds_i4_indices(const io::mat3d& t) {
  bool in = true;
  for (const auto& row : t)
    in = in && (std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2])) * 9999.0 < 0x1p30;
  return in;
}

// The laws of `s` so, made once for many tests.
struct lane_settings {
  explicit lane_settings(const settings& s)
      : distance_mode(s.distance_mode),
        guard_overflow(s.guard_overflow),
        squares(detail::root_bound(s.distance)) {
    // Element by element: no vector of four lanes is passed where AVX2 may not be at hand.
    auto lanes_of = [](const io::mat3d& m, detail::matrix& to, detail::several4::matrix& to4) {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          for (int j = 0; j < detail::several::count; ++j) to[r][c][j] = m[r][c];
          for (int j = 0; j < detail::several4::count; ++j) to4[r][c][j] = m[r][c];
        }
    };
    lanes_of(s.o1, o1, o1_4);
    laws.resize(1 + s.more.size());
    lanes_of(s.t, laws[0].t, laws[0].t4);
    lanes_of(s.o2, laws[0].o, laws[0].o4);
    laws[0].bounded = bounds_i4_indices(s.t);
    for (std::size_t d = 0; d < s.more.size(); ++d) {
      lanes_of(s.more[d].t, laws[1 + d].t, laws[1 + d].t4);
      lanes_of(s.more[d].o, laws[1 + d].o, laws[1 + d].o4);
      laws[1 + d].bounded = bounds_i4_indices(s.more[d].t);
    }
  }
  // Of a matrix kept in lanes of two and of four, the one of the lanes of L.
  template <class L>
  static const typename L::matrix& lanes(const detail::matrix& two,
                                         const detail::several4::matrix& four) {
    if constexpr (L::count == 4) {
      return four;
    } else {
      return two;
    }
  }

  detail::matrix o1;
  alignas(32) detail::several4::matrix o1_4;
  std::vector<lane_law> laws;  // the second domain's, then those of the domains 3, 4, …
  bool distance_mode;
  bool guard_overflow;
  double squares;  // the bound on the sum of squares that the overlap distance sets
};

namespace detail {

// The lanes of a comparison, lane j as bit j: two lanes by SSE2, four by AVX2 (in code
// compiled for it).
inline unsigned lane_bits(bits m) {
#if defined(__SSE2__)
  return unsigned(_mm_movemask_pd(__m128d(m)));
#else
  unsigned r = 0;
  for (int j = 0; j < several::count; ++j) r |= unsigned(m[j] & (1 << j));
  return r;
#endif
}
#if defined(__SSE2__) && defined(__x86_64__)
// (By reference: code built without AVX may call it before it is inlined.)
[[gnu::target("avx2")]] inline unsigned lane_bits(const several4::mask& m) {
  return unsigned(_mm256_movemask_pd(__m256d(m)));
}
#endif

}  // namespace detail

// What the test of several reflections found, lane j as bit j: the lanes whose reflection and
// twin overlap, and (with guard_overflow only) those whose twin indices do not all fit the I4
// field of a record.
struct lane_outcome {
  unsigned overlap = 0, wide = 0;
};

// The twin indices of the reflections h, k and l (a reflection a lane of L) in n, and what the
// test of law found; `guard` is the settings' guard_overflow, `bounded` that the law is
// bounded and the indices those of an I4 field, so that every twin index is known to be a
// 32-bit integer. Inline: it runs for every reflection.
template <class L, bool guard, bool bounded = false>
[[gnu::always_inline]] inline lane_outcome overlapped(const lane_settings& s, const lane_law& law,
                                                      typename L::real h, typename L::real k,
                                                      typename L::real l,
                                                      typename L::ints (&n)[3]) {
  using c = detail::criterion<L>;
  using real = typename L::real;
  using mask = typename L::mask;
  real x[3], y[3], m[3];
  const mask fits =
      c::template twin_point<bounded>(lane_settings::lanes<L>(law.t, law.t4), h, k, l, x, y, n, m);
  // The integer part of y fits I4 when y does, the fractions beyond the ends included.
  mask narrow = L::every();
  if (guard)
#pragma GCC unroll 3
    for (int q = 0; q < 3; ++q) narrow &= (y[q] > i4_least - 1.0) & (y[q] < i4_most + 1.0);
  mask near =
      s.distance_mode
          ? mask(c::squares(lane_settings::lanes<L>(s.o1, s.o1_4),
                            lane_settings::lanes<L>(law.o, law.o4), h, k, l, m) <= s.squares)
          : c::perfect(x, m);
  near &= fits;
  return {detail::lane_bits(near), guard ? detail::lane_bits(~narrow) : 0u};
}

// The lanes whose reflection, of the indices `hkl` (h, k and l, a reflection a lane), and its
// twin in the second domain overlap, with the twin indices in n.
inline unsigned overlapped(const lane_settings& s, const lane_ints (&hkl)[3], lane_ints (&n)[3]) {
  return overlapped<detail::several, false>(s, s.laws[0],
                                            __builtin_convertvector(hkl[0], detail::reals),
                                            __builtin_convertvector(hkl[1], detail::reals),
                                            __builtin_convertvector(hkl[2], detail::reals), n)
      .overlap;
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

}  // namespace engine
