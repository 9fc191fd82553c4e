// Twin indices, the two overlap tests and the twinned records.
#include "engine/overlap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace engine;

namespace {

settings with_twin(io::mat3d t) {
  settings s;
  s.t = t;
  return s;
}

reflection refl(int h, int k, int l) {
  reflection r;
  r.h = h;
  r.k = k;
  r.l = l;
  r.i = 1234.5f;
  r.s = 12.25f;
  return r;
}

const io::mat3d worked = {{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};

// The test of one reflection, which must agree with the test of several at once holding the
// same reflection in every lane: the same decision, and the same twin indices when they are
// 32-bit integers.
bool overlaps(const settings& s, const reflection& r, std::int32_t n[3]) {
  const bool one = overlapped(s, r, n);
  const lane_ints hkl[3] = {lane_ints{} + r.h, lane_ints{} + r.k, lane_ints{} + r.l};
  lane_ints twin[3];
  EXPECT_EQ(overlapped(lane_settings(s), hkl, twin), one ? (1u << lanes) - 1 : 0u);
  twin_point p;
  if (twin_indices(s.t, r, p)) {
    for (int q = 0; q < 3; ++q)
      for (int j = 0; j < lanes; ++j) {
        EXPECT_EQ(twin[q][j], p.n[q]);
      }
  }
  return one;
}

}  // namespace

TEST(overlap, worked_example) {
  settings s = with_twin(worked);
  std::int32_t n[3];
  EXPECT_TRUE(overlaps(s, refl(2, 1, 3), n));
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(n[1], 1);
  EXPECT_EQ(n[2], -2);
  EXPECT_FALSE(overlaps(s, refl(1, 1, 1), n));
  EXPECT_EQ(n[2], -1);  // -0.5 rounds away from zero
}

TEST(overlap, halves_round_away_from_zero) {
  struct {
    double t;
    int h;
    std::int32_t n;
  } cases[] = {
      {0.5, 1, 1}, {-0.5, 1, -1}, {2.5, 1, 3}, {-2.5, 1, -3}, {double(0.49999997f), 1, 0},
  };
  for (const auto& c : cases) {
    settings s = with_twin({{{c.t, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
    std::int32_t n[3];
    overlaps(s, refl(c.h, 0, 0), n);
    EXPECT_EQ(n[0], c.n) << c.t;
  }
}

TEST(overlap, residual_sum_at_the_single_precision_limit) {
  // x = t for h = 1, so the residual sum is t itself.
  const float limit = 0.01f;
  const float above = std::nextafter(limit, 1.0f);
  std::int32_t n[3];
  settings at = with_twin({{{double(limit), 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  settings past = with_twin({{{double(above), 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  EXPECT_TRUE(overlaps(at, refl(1, 0, 0), n));
  EXPECT_FALSE(overlaps(past, refl(1, 0, 0), n));
}

TEST(overlap, distance_mode) {
  settings s = with_twin({{{1.3, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  s.distance_mode = true;
  s.o1 = {{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}}};
  s.o2 = s.o1;
  std::int32_t n[3];
  // h = 1 has twin index 1 (x = 1.3, far from an integer) at the very same point.
  s.distance = 0;
  EXPECT_TRUE(overlaps(s, refl(1, 2, 3), n));
  s.distance = -1e-9;
  EXPECT_FALSE(overlaps(s, refl(1, 2, 3), n));
  // Integral transformed indices, but the second domain places its point elsewhere.
  s.t = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  s.o2[0][0] = 0.2;
  s.distance = 0.0999;
  EXPECT_FALSE(overlaps(s, refl(1, 0, 0), n));
  s.distance = 0.1;
  EXPECT_TRUE(overlaps(s, refl(1, 0, 0), n));  // equal counts as overlapped
}

TEST(overlap, the_bound_on_squares_passes_where_the_root_passes_the_distance) {
  // The distance test compares the sum of squares with a bound instead of taking its root;
  // at the bound and on either side of it, the two must agree with the root itself.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> distances = {0.0,
                                   -0.0,
                                   5e-324,
                                   1e-300,
                                   1e-160,
                                   double(0.01f),
                                   0.01,
                                   0.0999,
                                   0.1,
                                   1,
                                   2,
                                   3e-5,
                                   1e10,
                                   1e154,
                                   1.4e154,
                                   1e200,
                                   std::numeric_limits<double>::max(),
                                   inf,
                                   -1e-9,
                                   -inf,
                                   nan};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i)
    distances.push_back(std::ldexp(double(rng() % (1u << 30)) / (1u << 30), int(rng() % 80) - 60));
  for (double d : distances) {
    SCOPED_TRACE(d);
    const double m = detail::root_bound(d);
    for (double sq : {m, std::nextafter(m, inf), std::nextafter(m, -inf), 0.0, inf, nan}) {
      if (sq < 0) continue;  // a sum of squares never is
      EXPECT_EQ(sq <= m, std::sqrt(sq) <= d) << sq;
    }
  }
}

TEST(overlap, indices_beyond_32_bits_or_not_a_number_are_not_overlapped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double t : {3e9, -3e9, nan, std::numeric_limits<double>::infinity()}) {
    for (bool distance : {false, true}) {
      settings s = with_twin({{{t, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
      s.distance_mode = distance;
      s.distance = 1e300;
      std::int32_t n[3];
      EXPECT_FALSE(overlaps(s, refl(1, 0, 0), n)) << t;
    }
  }
}

TEST(record, both_layouts_and_asterisks) {
  reflection r = refl(-1, 20, 3);
  std::string out;
  const std::int32_t twin[3] = {-1000, 10000, 9999};
  record(out, r, twin, -2);
  const std::int32_t base[3] = {r.h, r.k, r.l};
  record(out, r, base, 1);
  r.lay = layout::f80;
  r.i = 2.5f;
  record(out, r, base, 1);
  r.i = -0.004f;
  r.s = 1e6f;
  r.lay = layout::f82;
  record(out, r, base, 1);
  EXPECT_EQ(out,
            "********9999 1234.50   12.25  -2\n"
            "  -1  20   3 1234.50   12.25   1\n"
            "  -1  20   3      2.   12.25   1\n"
            "  -1  20   3    0.00********   1\n");
}
