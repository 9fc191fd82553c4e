// twinpair stats: the equal-count shells, the distance histogram and its median, a hand-made
// case checked number by number, the worked example against brelk_r's own counts, and the
// figure as cairo writes it and as a separate SVG renderer draws it.
#include "engine/stats.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "scratch.hpp"
#include "twinpair/figure.hpp"

using namespace engine;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
using tp::rgb;

const std::string bin = TWIN_BIN;
const std::string twinpair = bin + "/twinpair";

// Per-shell counts of a shell plan.
std::vector<long long> shell_counts(const std::vector<long long>& count, const shell_plan& p) {
  std::vector<long long> n(std::size_t(p.shells), 0);
  for (std::size_t b = 0; b < count.size(); ++b)
    if (count[b] > 0) n.at(p.shell_of[b]) += count[b];
  return n;
}

}  // namespace

TEST(equal_count_shells, boundaries_at_the_nearest_bin_edge) {
  struct {
    std::vector<long long> count;
    int shells;
    std::vector<long long> expect;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1}, 3, {2, 2, 2}},
      {{0, 3, 0, 0, 3, 0, 3}, 3, {3, 3, 3}},  // empty bins between
      // Shares of 7/3: the edges at 2 and 5 are nearest to 2.33 and 4.67.
      {{1, 1, 1, 1, 1, 1, 1}, 3, {2, 3, 2}},
      {{1, 1, 1}, 2, {2, 1}},  // 1.5 lies halfway: the upper edge
      {{5, 1}, 2, {5, 1}},     // a bin is never split
      {{10}, 3, {10}},         // one resolution: one shell
      {{2, 1}, 5, {2, 1}},     // more shells asked for than bins hold
      {{0, 0}, 4, {}},         // no reflections, no shells
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.count) + " in " + std::to_string(c.shells));
    shell_plan p = equal_count_shells(c.count, c.shells);
    EXPECT_EQ(shell_counts(c.count, p), c.expect);
    for (std::size_t b = 1; b < p.shell_of.size(); ++b)
      EXPECT_LE(p.shell_of[b - 1], p.shell_of[b]);  // shells follow the bins' order
  }
}

TEST(resolution_sketch, tells_apart_resolutions_a_tenth_of_a_percent_apart) {
  // From d = 1000 Å to d = 0.004 Å; the ends of the range take everything beyond.
  int last = -1;
  for (double s2 = 1e-6; s2 < 6e4; s2 *= 1.001) {
    int b = resolution_sketch::bin(s2);
    ASSERT_GT(b, last) << s2;
    last = b;
  }
  EXPECT_EQ(resolution_sketch::bin(0), 0);
  EXPECT_EQ(resolution_sketch::bin(inf), resolution_sketch::bins - 1);
}

TEST(distance_histogram, bins_follow_their_edges) {
  using h = distance_histogram;
  for (int b : {2, 3, 700, h::inner}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(h::bin(h::edge(b)), b);
    EXPECT_EQ(h::bin(std::nextafter(h::edge(b), 0.0)), b - 1);
  }
  // Bin b spans a factor of 2^(1/128): edge 1 is 2^-30, edge 1 + 128k is 2^(k-30).
  EXPECT_EQ(h::edge(1), std::ldexp(1.0, -30));
  EXPECT_EQ(h::edge(1 + 128 * 23), std::ldexp(1.0, -7));
  EXPECT_EQ(h::bin(std::ldexp(1.0, -30)), 1);
  EXPECT_EQ(h::bin(0), 0);
  EXPECT_EQ(h::bin(std::nextafter(std::ldexp(1.0, -30), 0.0)), 0);
  EXPECT_EQ(h::bin(16), h::inner + 1);
  EXPECT_EQ(h::bin(inf), h::inner + 1);
  EXPECT_EQ(h::bin(std::numeric_limits<double>::quiet_NaN()), h::inner + 1);
}

TEST(distance_histogram, median_is_the_lower_median) {
  const double e = distance_histogram::edge(1 + 128 * 23 + 45);  // one bin's lower edge
  struct {
    std::vector<double> d;
    double median;
  } cases[] = {
      {{0.004, 0.012, 0.008}, 0.008},
      {{0.008, 0.004}, 0.004},  // an even count: the lower of the two middle ones
      {{0.0, 0.02, 0.0}, 0.0},
      {{0.01, inf, inf}, inf},  // no twin indices: no distance, never overlapped
      // Three distances in one bin: its smallest stands for the middle one, within 0.54 %.
      {{e * 1.002, e, e * 1.001}, e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.d));
    distance_histogram h;
    for (double d : c.d) h.add(d);
    EXPECT_EQ(h.median(), c.median);
  }
  EXPECT_TRUE(std::isnan(distance_histogram().median()));
}

namespace {

// The bin of d as a logarithm finds it: to within one, the edges deciding.
int log2_bin(double d) {
  using h = distance_histogram;
  if (!(d < h::edge(h::inner + 1))) return h::inner + 1;
  if (!(d >= h::edge(1))) return 0;
  int b = std::clamp(1 + int((std::log2(d) - h::lowest) * h::per_octave), 1, h::inner);
  if (d < h::edge(b)) {
    --b;
  } else if (d >= h::edge(b + 1)) {
    ++b;
  }
  return b;
}

}  // namespace

TEST(distance_histogram, bins_from_the_bits_as_from_the_logarithm) {
  using h = distance_histogram;
  const double nan = std::numeric_limits<double>::quiet_NaN(),
               tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> d = {0,   -0.0,  tiny, 1e-310, std::numeric_limits<double>::min(),
                           -1,  -tiny, inf,  -inf,   std::numeric_limits<double>::max(),
                           nan, -nan};
  // Every edge and the doubles next to it, and steps of 0.07 % over the whole range.
  for (int b = 1; b <= h::inner + 1; ++b)
    for (double e = std::nextafter(std::nextafter(h::edge(b), 0.0), 0.0), k = 0; k < 5;
         ++k, e = std::nextafter(e, inf))
      d.push_back(e);
  for (double x = std::ldexp(1.0, -32); x < 64; x *= 1.0007) d.push_back(x);
  for (double x : d) {
    SCOPED_TRACE(x);
    ASSERT_EQ(h::bin(x), log2_bin(x));
  }
  // The bin of a square is that of its root, for the squares of all those distances, the
  // doubles next to them, and the squares next to the edges' squares.
  std::vector<double> sq = {nan, -nan, inf, -0.0};
  for (double x : d)
    if (x >= 0) {
      const double q = x * x;
      for (double v : {q, std::nextafter(q, 0.0), std::nextafter(q, inf)}) sq.push_back(v);
    }
  for (double v : sq) {
    SCOPED_TRACE(v);
    ASSERT_EQ(h::square_bin(v), log2_bin(std::sqrt(v)));
  }
}

TEST(gather_overlaps, several_laws_in_one_pass_as_each_law_one_reflection_at_a_time) {
  // An odd number of reflections (one is tested alone), canonical lines and lines with a
  // leading zero (the formatted read), one wrong-format line.
  std::vector<reflection> refl;
  std::string text;
  unsigned seed = 12345;
  auto next = [&](int range) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 8) % unsigned(2 * range + 1)) - range;
  };
  while (refl.size() < 1001) {
    reflection r;
    r.h = next(25);
    r.k = next(25);
    r.l = next(25);
    if (r.h == 0 && r.k == 0 && r.l == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", r.h, r.k, r.l, 100.0, 1.0);
    if (refl.size() % 5 == 0 && r.h > 0 && r.h < 10) line[2] = '0';
    text += line;
    refl.push_back(r);
    if (refl.size() == 500) text += "not a reflection\n";
  }
  scratch dir;
  const std::string f = dir.put("r.hkl", text);
  stats_settings s;
  s.geometry = true;
  s.o1 = {{{0.1, 0.01, 0}, {0, 0.12, 0}, {0.005, 0, 0.09}}};
  s.distances = {0.001, 0.05, 0.2};
  // The worked example's law, whose twins lie at distance 0 or far; a two-fold with another
  // cell, the distances spread; a law without twin indices for most reflections.
  const io::mat3d o_example = {{{0.1, 0.01, 0}, {0, 0.12, 0}, {0.005, 0, 0.09}}};
  std::vector<further_domain> laws = {
      {{{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}}, o_example},
      {{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {{{0.1, 0, 0}, {0, 0.121, 0.003}, {0, 0, 0.09}}}},
      {{{{3e9, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, o_example},
  };
  const int unit = 21;
  long long wrong_lines = 0;
  auto count_wrong = [&](std::string_view, long long) { ++wrong_lines; };
  io::open(unit, f, io::status::old);
  resolution_sketch k = sketch_resolution(unit, s.o1, false, count_wrong);
  io::close_keep(unit);
  const shell_plan plan = equal_count_shells(k.count, 4);
  io::open(unit, f, io::status::old);
  std::vector<overlap_stats> st = gather_overlaps(unit, s, laws, plan, count_wrong);
  io::close_keep(unit);
  EXPECT_EQ(wrong_lines, 2);  // once a pass
  ASSERT_EQ(st.size(), laws.size());
  for (std::size_t w = 0; w < laws.size(); ++w) {
    SCOPED_TRACE("law " + std::to_string(w));
    std::vector<shell_stats> ref(std::size_t(plan.shells));
    for (shell_stats& sh : ref) {
      sh.within.assign(s.distances.size(), 0);
      sh.least_s2 = inf;
    }
    for (const reflection& r : refl) {
      const double s2 = inverse_d2(s.o1, r);
      shell_stats& sh = ref[plan.shell_of[std::size_t(resolution_sketch::bin(s2))]];
      twin_point p;
      const bool twin = twin_indices(laws[w].t, r, p);
      const double d = twin ? twin_distance(s.o1, laws[w].o, r, p) : inf;
      ++sh.reflections;
      sh.perfect += twin && perfect_overlap(p) ? 1 : 0;
      for (std::size_t c = 0; c < s.distances.size(); ++c)
        sh.within[c] += d <= s.distances[c] ? 1 : 0;
      sh.least_s2 = std::min(sh.least_s2, s2);
      sh.most_s2 = std::max(sh.most_s2, s2);
      sh.distances.add(d);
    }
    const overlap_stats& o = st[w];
    EXPECT_EQ(o.read, 1002);
    EXPECT_EQ(o.wrong, 1);
    EXPECT_EQ(o.all.reflections, 1001);
    ASSERT_EQ(o.shells.size(), ref.size());
    for (std::size_t j = 0; j < ref.size(); ++j) {
      SCOPED_TRACE("shell " + std::to_string(j));
      const shell_stats &a = o.shells[j], &b = ref[j];
      EXPECT_EQ(a.reflections, b.reflections);
      EXPECT_EQ(a.perfect, b.perfect);
      EXPECT_EQ(a.within, b.within);
      EXPECT_EQ(a.least_s2, b.least_s2);
      EXPECT_EQ(a.most_s2, b.most_s2);
      EXPECT_EQ(a.distances.median(), b.distances.median());
      for (int bin = 0; bin < distance_histogram::bins; ++bin)
        ASSERT_EQ(a.distances.count(bin), b.distances.count(bin)) << bin;
    }
  }
  // The laws differ where it shows: perfect overlaps, distances, no twin indices.
  EXPECT_NE(st[0].all.perfect, st[1].all.perfect);
  EXPECT_NE(st[0].all.distances.median(), st[1].all.distances.median());
  EXPECT_GT(st[2].all.distances.count(distance_histogram::inner + 1), 900);
}

TEST(gather_overlaps, twin_indices_beyond_32_bits_overlap_by_no_criterion) {
  scratch dir;
  std::string f = dir.put("r.hkl", "   1   0   0  100.00    1.00\n   0   1   0  100.00    1.00\n");
  stats_settings s;
  s.geometry = true;
  s.t = {{{3e9, 0, 0}, {0, 1, 0}, {0, 0, 1}}};  // h = 1 has no twin; (0 1 0) is its own twin
  s.o1 = s.o2 = {{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}}};
  s.distances = {1e300};
  const int unit = 21;
  io::open(unit, f, io::status::old);
  resolution_sketch k = sketch_resolution(unit, s.o1, false, [](std::string_view, long long) {});
  io::close_keep(unit);
  io::open(unit, f, io::status::old);
  overlap_stats st = gather_overlaps(unit, s, equal_count_shells(k.count, 1), {});
  io::close_keep(unit);
  EXPECT_EQ(st.all.reflections, 2);
  EXPECT_EQ(st.all.perfect, 1);
  EXPECT_EQ(st.all.within, std::vector<long long>{1});
  EXPECT_EQ(st.all.distances.count(distance_histogram::inner + 1), 1);
  EXPECT_EQ(st.all.distances.count(0), 1);  // distance 0
}

namespace {

// Every figure of two results, shell by shell.
void expect_same_stats(const overlap_stats& a, const overlap_stats& b) {
  EXPECT_EQ(a.read, b.read);
  EXPECT_EQ(a.wrong, b.wrong);
  EXPECT_EQ(a.terminated, b.terminated);
  ASSERT_EQ(a.shells.size(), b.shells.size());
  for (std::size_t j = 0; j <= a.shells.size(); ++j) {
    SCOPED_TRACE(j == a.shells.size() ? "all" : "shell " + std::to_string(j));
    const shell_stats &x = j < a.shells.size() ? a.shells[j] : a.all,
                      &y = j < b.shells.size() ? b.shells[j] : b.all;
    EXPECT_EQ(x.reflections, y.reflections);
    EXPECT_EQ(x.perfect, y.perfect);
    EXPECT_EQ(x.within, y.within);
    EXPECT_EQ(x.least_s2, y.least_s2);
    EXPECT_EQ(x.most_s2, y.most_s2);
    for (int k = 0; k < distance_histogram::bins; ++k)
      ASSERT_EQ(x.distances.count(k), y.distances.count(k)) << k;
    if (x.distances.total() > 0) {
      EXPECT_EQ(x.distances.median(), y.distances.median());
    }
  }
}

}  // namespace

TEST(overlap_census, one_pass_by_the_indices_as_two_passes_over_the_lines) {
  // Reflections within the counts' box, some beyond it (with geometry a second pass reads
  // them), one read far more often than a cell counts; with and without geometry.
  struct file_case {
    const char* name;
    int range, far_every, repeats;
    bool beyond;
  } const files[] = {
      {"within the box", 25, 0, 0, false},
      {"indices beyond the box", 25, 7, 0, true},
      {"a reflection read 70,000 times", 25, 0, 70000, false},
  };
  const std::vector<further_domain> laws = {
      {{{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}}, {{{0.1, 0.01, 0}, {0, 0.12, 0}, {0.005, 0, 0.09}}}},
      {{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {{{0.1, 0, 0}, {0, 0.121, 0.003}, {0, 0, 0.09}}}},
  };
  for (const file_case& c : files) {
    std::string text;
    unsigned seed = 777;
    auto next = [&](int range) {
      seed = seed * 1103515245u + 12345u;
      return int((seed >> 8) % unsigned(2 * range + 1)) - range;
    };
    for (int n = 1; n <= 3000; ++n) {
      const int range = c.far_every > 0 && n % c.far_every == 0 ? 900 : c.range;
      const int h = next(range), k = next(range), l = next(range);
      if (h == 0 && k == 0 && l == 0) continue;
      char line[64];
      std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", h, k, l, 100.0, 1.0);
      if (n % 9 == 0 && h > 0 && h < 10) line[2] = '0';  // a leading zero: the formatted read
      text += line;
      if (n == 1500) text += "not a reflection\n";
    }
    for (int n = 0; n < c.repeats; ++n) text += "  -3 127-128  100.00    1.00\n";
    scratch dir;
    const std::string f = dir.put("r.hkl", text);
    for (bool geometry : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (geometry ? ", with geometry" : ", without"));
      stats_settings s;
      s.geometry = geometry;
      if (geometry) {
        s.o1 = {{{0.1, 0.01, 0}, {0, 0.12, 0}, {0.005, 0, 0.09}}};
        s.distances = {0.001, 0.05};
      }
      const int unit = 21;
      long long reports = 0;
      auto count_wrong = [&](std::string_view, long long) { ++reports; };
      // The two passes over the lines.
      shell_plan plan;
      if (geometry) {
        io::open(unit, f, io::status::old);
        plan = equal_count_shells(sketch_resolution(unit, s.o1, false, count_wrong).count, 5);
        io::close_keep(unit);
      }
      io::open(unit, f, io::status::old);
      const std::vector<overlap_stats> two = gather_overlaps(unit, s, laws, plan, count_wrong);
      io::close_keep(unit);
      reports = 0;
      // The census.
      overlap_census census(s, laws);
      io::open(unit, f, io::status::old);
      census.count(unit, count_wrong);
      io::close_keep(unit);
      EXPECT_EQ(reports, 1);
      EXPECT_EQ(census.needs_second_pass(), geometry && c.beyond);
      if (geometry) {
        const resolution_sketch k = census.sketch();
        io::open(unit, f, io::status::old);
        EXPECT_EQ(k.count, sketch_resolution(unit, s.o1, false, count_wrong).count);
        io::close_keep(unit);
      }
      const bool again = census.needs_second_pass();
      if (again) io::open(unit, f, io::status::old);
      const std::vector<overlap_stats> one = census.gather(plan, again ? unit : -1);
      if (again) io::close_keep(unit);
      ASSERT_EQ(one.size(), two.size());
      for (std::size_t w = 0; w < one.size(); ++w) {
        SCOPED_TRACE("law " + std::to_string(w));
        expect_same_stats(one[w], two[w]);
      }
      EXPECT_GT(one[0].all.reflections, c.repeats);
    }
  }
}

TEST(overlap_census, without_the_address_space_for_the_counts_the_same_figures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space";
#else
  // In a child whose address space leaves no room for the box of counts: every reflection
  // then takes the way of those beyond it, and the figures are those of the two passes.
  std::string text;
  for (int h = -3; h <= 3; ++h)
    for (int k = 0; k <= 4; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", h, k, 2 * h - k, 100.0, 1.0);
      text += line;
    }
  scratch dir;
  const std::string f = dir.put("r.hkl", text);
  stats_settings s;
  s.geometry = true;
  s.o1 = {{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}}};
  s.distances = {0.02};
  const std::vector<further_domain> laws = {
      {{{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}}, {{{0.1, 0, 0}, {0, 0.1, 0}, {0.05, 0, -0.1}}}}};
  const int unit = 21;
  io::open(unit, f, io::status::old);
  const shell_plan plan = equal_count_shells(sketch_resolution(unit, s.o1, false, {}).count, 3);
  io::close_keep(unit);
  io::open(unit, f, io::status::old);
  const overlap_stats two = gather_overlaps(unit, s, laws, plan, {}).front();
  io::close_keep(unit);
  // 8 MiB more, where the box takes 16.
  auto body = [&] {
    {
      index_counts box;
      if (box.holds(1, 2, 3) || box.add(1, 2, 3)) return 4;
    }
    overlap_census census(s, laws);
    io::open(unit, f, io::status::old);
    census.count(unit, {});
    io::close_keep(unit);
    if (!census.needs_second_pass()) return 5;
    if (equal_count_shells(census.sketch().count, 3).shell_of != plan.shell_of) return 6;
    io::open(unit, f, io::status::old);
    const overlap_stats one = census.gather(plan, unit).front();
    io::close_keep(unit);
    bool same = one.read == two.read && one.shells.size() == two.shells.size();
    for (std::size_t j = 0; same && j <= one.shells.size(); ++j) {
      const shell_stats &a = j < one.shells.size() ? one.shells[j] : one.all,
                        &b = j < two.shells.size() ? two.shells[j] : two.all;
      same = a.reflections == b.reflections && a.perfect == b.perfect && a.within == b.within &&
             a.least_s2 == b.least_s2 && a.most_s2 == b.most_s2;
      for (int bin = 0; same && bin < distance_histogram::bins; ++bin)
        same = a.distances.count(bin) == b.distances.count(bin);
    }
    return same ? 0 : 7;
  };
  EXPECT_EQ(in_address_space(8, body), 0);
#endif
}

namespace {

// The hand-made case. O1 = 0.1·I (a cubic cell of 10 Å): d = 10/|h|. T has the rows
// (1, 0, 0), (0, 1, 0), (0.04, 0, -1), its own inverse, and O2 = O1·T. Then x = T·h has
// x3 = 0.04h - l, the twin indices are n = (h, k, round(x3)), the residual sum is
// s = |x3 - n3| and O1·h - O2·n = (0, 0, 0.1·(n3 - x3)): the distance is 0.1·s.
//   (h k l)   |h|²  d (Å)   x3     s     perfect  distance (Å⁻¹)
//   0 0 1      1   10.000  -1     0      yes      0
//   1 1 0      2    7.071   0.04  0.04   no       0.004
//   1 1 1      3    5.774  -0.96  0.04   no       0.004
//   2 0 0      4    5.000   0.08  0.08   no       0.008   (F8.0 layout)
//   3 0 0      9    3.333   0.12  0.12   no       0.012   (a leading zero: the formatted read)
//   0 3 1     10    3.162  -1     0      yes      0
//   4 0 0     16    2.500   0.16  0.16   no       0.016
//   6 0 0     36    1.667   0.24  0.24   no       0.024
//   7 0 0     49    1.429   0.28  0.28   no       0.028
// Three shells of three, in that order. Shell 1: perfect 1/3, within 0.005, 0.01 and 0.02 all
// three, median (the 2nd of 0, 0.004, 0.004) 0.004. Shell 2: perfect 1/3, within 0.005 1/3
// (the 0), within 0.01 2/3, within 0.02 3/3, median 0.008. Shell 3: perfect 0, within 0.005
// and 0.01 none, within 0.02 1/3 (0.016), median 0.024. All nine: perfect 2, within 0.005 4,
// within 0.01 5, within 0.02 7, median (the 5th) 0.008. A wrong-format line (three decimals)
// is skipped in the classic format, and the line after the terminating record is never read.
const char* const hand_reflections =
    "   0   0   1  100.00    1.00\n"
    "   1   1   0  200.00    2.00\n"
    "   1   1   1  300.00    3.00\n"
    "   5   5   5   1.000    1.00\n"
    "   2   0   0    400.    4.00\n"
    "   3  00   0  500.00    5.00\n"
    "   0   3   1  600.00    6.00\n"
    "   4   0   0  700.00    7.00\n"
    "   6   0   0  800.00    8.00\n"
    "   7   0   0  900.00    9.00\n"
    "   0   0   0    0.00    0.00\n"
    "   9   0   0  100.00    1.00\n";

void hand_case(const scratch& dir) {
  dir.put("refl.hkl", hand_reflections);
  dir.put("o1.dat", "0.1 0 0\n0 0.1 0\n0 0 0.1\n");
  dir.put("o2.dat", "0.1 0 0\n0 0.1 0\n0.004 0 -0.1\n");
  dir.put("t.dat", "1 0 0\n0 1 0\n0.04 0 -1\n");
}

}  // namespace

TEST(stats, hand_made_case_number_by_number) {
  scratch dir;
  hand_case(dir);
  run_result r = run(dir, twinpair +
                              " stats refl.hkl -t t.dat --o1 o1.dat --o2 o2.dat --shells 3"
                              " --csv out.csv --format classic");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "twinpair: refl.hkl:4: wrong reflection format:    5   5   5   1.000    1.00\n"
            "twinpair: warning: refl.hkl:11: 1 line follows the terminating record (0 0 0) and "
            "is not read (--strict makes this an error)\n");
  EXPECT_EQ(r.out,
            "refl.hkl: 9 reflections (1 wrong-format line skipped) in 3 resolution shells of "
            "equal reflection count, from low to high resolution\n"
            "fraction of each shell overlapped by the perfect-overlap test and within each "
            "distance (Å⁻¹) of its twin; the median distance to the twin (Å⁻¹)\n"
            "   d from     d to  reflections  perfect  ≤ 0.005   ≤ 0.01   ≤ 0.02      median\n"
            "      (Å)      (Å)\n"
            "   10.000    5.774            3    0.333    1.000    1.000    1.000     0.00400\n"
            "    5.000    3.162            3    0.333    0.333    0.667    1.000     0.00800\n"
            "    2.500    1.429            3    0.000    0.000    0.000    0.333     0.02400\n"
            "      all                     9    0.222    0.444    0.556    0.778     0.00800\n"
            "overlapped reflections, as brelk_r counts its additional reflections: 2 perfect, "
            "4 within 0.005 Å⁻¹, 5 within 0.01 Å⁻¹, 7 within 0.02 Å⁻¹\n"
            "wrote out.csv\n");
  EXPECT_EQ(dir.get("out.csv"),
            "shell,d_from_A,d_to_A,reflections,perfect,perfect_fraction,within_0.005,"
            "within_0.005_fraction,within_0.01,within_0.01_fraction,within_0.02,"
            "within_0.02_fraction,median_distance_per_A\n"
            "1,10.0000,5.7735,3,1,0.333333,3,1.000000,3,1.000000,3,1.000000,0.004\n"
            "2,5.0000,3.1623,3,1,0.333333,1,0.333333,2,0.666667,3,1.000000,0.008\n"
            "3,2.5000,1.4286,3,0,0.000000,0,0.000000,0,0.000000,1,0.333333,0.024\n"
            "all,,,9,2,0.222222,4,0.444444,5,0.555556,7,0.777778,0.008\n");
}

TEST(stats, without_the_orientation_matrices_the_perfect_test_only) {
  scratch dir;
  hand_case(dir);
  run_result r = run(dir, twinpair + " stats refl.hkl -t t.dat --csv out.csv --format classic");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "refl.hkl: 9 reflections (1 wrong-format line skipped)\n"
            "without --o1 and --o2 the resolution and the distances to the twin cannot be "
            "known: the perfect-overlap test only\n"
            "fraction of the reflections overlapped by the perfect-overlap test\n"
            "  reflections  perfect\n"
            "            9    0.222\n"
            "overlapped reflections, as brelk_r counts its additional reflections: 2 perfect\n"
            "wrote out.csv\n");
  EXPECT_EQ(dir.get("out.csv"), "shell,reflections,perfect,perfect_fraction\nall,9,2,0.222222\n");
}

TEST(stats, refusals) {
  struct {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"--svg f.svg", 2,
       "twinpair: stats: --svg needs --o1 and --o2: without the orientation matrices neither "
       "the resolution nor the distances to the twin can be known\n"},
      {"--distances 0.01", 2,
       "twinpair: stats: --distances needs --o1 and --o2: without the orientation matrices "
       "neither the resolution nor the distances to the twin can be known\n"},
      {"--o1 o1.dat", 2,
       "twinpair: stats: --o2 is missing: 1 twin-matrix file (-t) needs the orientation "
       "matrices --o1 to --o2\n"},
      {"--o1 o1.dat --o2 o2.dat --distances '0.01 0.02'", 2,
       "twinpair: stats: --distances: '0.01 0.02' is not a number (separate the numbers by "
       "commas)\n"},
      {"--o1 o1.dat --o2 o2.dat --distances 0.01x", 2,
       "twinpair: stats: --distances: '0.01x' is not a number\n"},
      {"--o1 o1.dat --o2 o2.dat --png f.svg", 2,
       "twinpair: stats: --png f.svg: the name says .svg, the option writes .png\n"},
      {"--o1 o1.dat --o2 o2.dat --o3 o2.dat", 2,
       "twinpair: stats: --o3 has no domain: 1 twin-matrix file (-t) gives 2 domains\n"},
      {"-t t.dat --o1 o1.dat --o2 o2.dat --svg f.svg", 2,
       "twinpair: stats: the figure shows one law: give one -t for --svg and --png\n"},
      {"--o1 o1.dat --o2 o2.dat --distances 0.01,x", 2,
       "twinpair: stats: --distances: 'x' is not a number\n"},
      {"--o1 o1.dat --o2 o2.dat --distances 0", 2,
       "twinpair: stats: --distances: 0 is not a positive distance\n"},
      {"--o1 o1.dat --o2 o2.dat --csv o.csv --svg ./o.csv", 2,
       "twinpair: stats: --svg ./o.csv: the name says .csv, the option writes .svg\n"},
      {"--csv t.dat", 1, "twinpair: t.dat: the output would replace the input t.dat\n"},
      {"--csv old.csv", 1, "twinpair: old.csv: exists; use --force to replace it\n"},
  };
  scratch dir;
  hand_case(dir);
  dir.put("old.csv", "kept\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    run_result r = run(dir, twinpair + " stats refl.hkl -t t.dat " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dir.get("old.csv"), "kept\n");
  // The shells may need the file twice: a pipe is refused before anything is read.
  run_result r =
      run(dir, "cat refl.hkl | " + twinpair + " stats /dev/stdin -t t.dat --o1 o1.dat --o2 o2.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "twinpair: /dev/stdin: not a regular file; with --o1 and --o2 stats may read the "
            "reflections twice\n");
  r = run(dir, "cat refl.hkl | " + twinpair + " stats - -t t.dat --o1 o1.dat --o2 o2.dat");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "twinpair: stats: the reflections cannot come from standard input with --o1 and "
            "--o2: stats may read them twice\n");
  // One pass without the matrices, for one law or several: standard input is read as a file,
  // indices beyond the counts' box too.
  dir.put("far.hkl", "   3   0   0  100.00    1.00\n 300   0   0  100.00    1.00\n");
  const struct {
    const char *file, *laws, *read;
  } piped[] = {
      {"refl.hkl", " -t t.dat", "standard input: 9 reflections (1 wrong-format line skipped)\n"},
      {"refl.hkl", " -t t.dat -t t.dat", "standard input: 9 reflections (1 wrong-format line"},
      {"far.hkl", " -t t.dat -t t.dat", "standard input: 2 reflections\n"},
  };
  for (const auto& c : piped) {
    SCOPED_TRACE(std::string(c.file) + c.laws);
    r = run(dir, std::string("cat ") + c.file + " | " + twinpair + " stats -" + c.laws +
                     " --format classic");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.read), std::string::npos) << r.out;
  }
}

TEST(stats, help_fits_a_terminal_of_80_columns) {
  scratch dir;
  for (const char* args : {" --help", " stats --help"}) {
    SCOPED_TRACE(args);
    run_result r = run(dir, twinpair + args);
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::size_t columns = 0;
      for (unsigned char c : line) columns += (c & 0xc0) != 0x80 ? 1 : 0;
      EXPECT_LE(columns, 80u) << line;
    }
  }
}

namespace {

// The worked example in a fresh folder, with its twin-matrix file from dorvane.
void worked_example(const scratch& dir) {
  for (const char* f : {"thpp.hkl", "domain1.dat", "domain2.dat"}) {
    std::ifstream in(std::string(TWIN_SOURCE) + "/examples/" + f, std::ios::binary);
    dir.put(f, {std::istreambuf_iterator<char>(in), {}});
  }
  ASSERT_EQ(run(dir, "printf '\\ndomain1\\ndomain2\\n\\n' | " + bin + "/dorvane").status, 0);
}

long long csv_total(const std::string& csv, const std::string& column) {
  std::istringstream in(csv);
  std::string head, line, row;
  std::getline(in, head);
  while (std::getline(in, line))
    if (line.rfind("all,", 0) == 0) row = line;
  std::istringstream h(head), v(row);
  std::string name, value;
  while (std::getline(h, name, ',') && std::getline(v, value, ','))
    if (name == column) return std::stoll(value);
  return -1;
}

}  // namespace

TEST(stats, totals_are_brelk_r_counts_on_the_worked_example) {
  scratch dir;
  worked_example(dir);
  run_result st = run(dir, twinpair +
                               " stats thpp.hkl -t brelk.dat --o1 domain1.dat --o2 domain2.dat"
                               " --csv s.csv");
  ASSERT_EQ(st.status, 0) << st.err;
  // The counts of the issue that asked for stats, and brelk_r's own on this machine.
  struct {
    const char* answer;  // brelk_r's overlap and distance answers; empty: perfect overlap
    const char* column;
    long long issue;
  } cases[] = {
      {"", "perfect", 1103},
      {"N\\n0.005\\ndomain1\\ndomain2\\n", "within_0.005", 3280},
      {"N\\n0.01\\ndomain1\\ndomain2\\n", "within_0.01", 7489},
      {"N\\n0.02\\ndomain1\\ndomain2\\n", "within_0.02", 12276},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    std::string answers = std::string("thpp\\nout\\n") + (*c.answer ? c.answer : "\\n") + "\\n";
    run_result r = run(dir, "printf '" + answers + "' | " + bin + "/brelk_r");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = "Number of additional reflections written to file:";
    std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    long long brelk = std::stoll(r.out.substr(at + key.size()));
    EXPECT_EQ(brelk, c.issue);
    EXPECT_EQ(csv_total(dir.get("s.csv"), c.column), brelk);
  }
}

namespace {

struct image {
  int width = 0, height = 0;
  std::vector<rgb> px;  // 0..255 per channel
  const rgb& at(int x, int y) const { return px[std::size_t(y * width + x)]; }
};

image load_png(const std::string& path) {
  image im;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    im.width = cairo_image_surface_get_width(s);
    im.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, data + y * stride + 4 * x, 4);
        im.px.push_back({double((v >> 16) & 255), double((v >> 8) & 255), double(v & 255)});
      }
  }
  cairo_surface_destroy(s);
  return im;
}

bool near(const rgb& p, const rgb& c) {
  return std::fabs(p.r - 255 * c.r) + std::fabs(p.g - 255 * c.g) + std::fabs(p.b - 255 * c.b) < 40;
}

// Pixels of colour `c` in the columns [x0, x1) between the legend and the tick labels.
int count_of(const image& im, const rgb& c, int x0, int x1) {
  int n = 0;
  for (int y = 90; y < 490; ++y)
    for (int x = x0; x < x1; ++x) n += near(im.at(x, y), c) ? 1 : 0;
  return n;
}

}  // namespace

TEST(figure, both_panels_drawn_by_cairo_and_by_an_svg_renderer) {
  scratch dir;
  worked_example(dir);
  run_result st = run(dir, twinpair +
                               " stats thpp.hkl -t brelk.dat --o1 domain1.dat --o2 domain2.dat"
                               " --svg f.svg --png f.png");
  ASSERT_EQ(st.status, 0) << st.err;
  ASSERT_EQ(run(dir, "rsvg-convert -o svg.png f.svg").status, 0) << "rsvg-convert (librsvg2-bin)";
  for (const char* file : {"f.png", "svg.png"}) {
    SCOPED_TRACE(file);
    image im = load_png(dir.path(file));
    ASSERT_EQ(im.width, tp::figure_width);
    ASSERT_EQ(im.height, tp::figure_height);
    int inked = 0;
    for (const rgb& p : im.px) inked += near(p, {1, 1, 1}) ? 0 : 1;
    EXPECT_GT(inked, im.width * im.height / 20);
    // The left panel holds a line of every criterion; the right one the histogram's bars and
    // a marker of every distance, in the colour of its line.
    const int half = im.width / 2;
    for (std::size_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(c);
      EXPECT_GT(count_of(im, tp::criterion_colours[c], 0, half), 300);
      if (c > 0) {
        EXPECT_GT(count_of(im, tp::criterion_colours[c], half, im.width), 300);
      }
    }
    EXPECT_GT(count_of(im, tp::bar_colour, half, im.width), 5000);
  }
  // The two renderings are one picture: blocks of 32 × 32 pixels, over which the renderers'
  // ways of placing and smoothing glyphs even out, agree in their mean colour to 4 %.
  image a = load_png(dir.path("f.png")), b = load_png(dir.path("svg.png"));
  constexpr int k = 32;
  for (int y0 = 0; y0 + k <= a.height; y0 += k)
    for (int x0 = 0; x0 + k <= a.width; x0 += k) {
      double d = 0;
      for (int y = y0; y < y0 + k; ++y)
        for (int x = x0; x < x0 + k; ++x)
          d += a.at(x, y).r - b.at(x, y).r + a.at(x, y).g - b.at(x, y).g + a.at(x, y).b -
               b.at(x, y).b;
      EXPECT_LT(std::fabs(d) / (k * k), 30) << "the block at " << x0 << ", " << y0;
    }
}
