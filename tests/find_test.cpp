// twinpair find's statistics: the reflection file read as the reflection loop reads it, and the
// H-test, Britton's test, the L-test and the second moment on intensities drawn from Wilson's
// distributions for cells twinned by a known law and fraction; then the command's words on
// such a file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/evidence.hpp"
#include "engine/fast.hpp"
#include "engine/mat3.hpp"
#include "engine/overlap.hpp"
#include "engine/refl.hpp"
#include "scratch.hpp"

using namespace engine;

namespace {

using io::mat3d;

constexpr double pi = 3.14159265358979323846;

// ---- reading

// Every line of a file as read_line alone reads it, as the reflection loop counts them.
observations by_read_line(const std::string& text, bool hklf4) {
  observations out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.size() > 80) line = line.substr(0, 80);
    reflection r;
    bool own = false;
    const linekind k = read_line(line, hklf4, out.read + 1, r, own);
    if (k == linekind::end) {
      out.terminated = true;
      break;
    }
    ++out.read;
    if (k == linekind::wrong) {
      ++out.wrong;
      continue;
    }
    out.list.push_back({{r.h, r.k, r.l}, r.i, r.s});
  }
  return out;
}

// Lines of reflection files: mostly as programs write them, the rest spoilt in the ways files
// are, each number of a canonical line drawn over the whole range of its field.
std::string corpus(std::mt19937_64& rng, int lines, bool spoilt) {
  auto draw = [&](long lo, long hi) { return lo + long(rng() % std::uint64_t(hi - lo + 1)); };
  std::string text;
  char buf[128];
  for (int n = 0; n < lines; ++n) {
    const long h = draw(-99, 999), k = draw(-99, 99), l = draw(-99, 99);
    const long i = draw(-999999, 9999999), s = draw(0, 9999999);
    switch (rng() % 8) {
      case 0:  // F8.0 intensities
        std::snprintf(buf, sizeof buf, "%4ld%4ld%4ld%7ld.%8.2f", h, k, l, i / 10, double(s) / 100);
        break;
      case 1:  // a point elsewhere: an HKLF 4 line
        std::snprintf(buf, sizeof buf, "%4ld%4ld%4ld%8.3f%8.1f", h, k, l, double(i) / 1000,
                      double(s) / 10);
        break;
      case 2:  // a leading zero, a plus sign, a batch column
        std::snprintf(buf, sizeof buf, "%4ld%4ld%4ld%08.2f%+8.2f   1", h, k, l,
                      std::fabs(double(i)) / 100, double(s) / 100);
        break;
      case 3:  // not a reflection
        std::snprintf(buf, sizeof buf, "%4ld%4ld%4ld", h, k, l);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%4ld%4ld%4ld%8.2f%8.2f", h, k, l, double(i) / 100,
                      double(s) / 100);
    }
    std::string line = buf;
    if (rng() % 20 == 0) line += "\r";
    if (spoilt && rng() % 30 == 0) line[rng() % line.size()] = " -.,0x"[rng() % 6];
    text += line + "\n";
  }
  return text + "   0   0   0    0.00    0.00\n   1   1   1   10.00    1.00\n";
}

TEST(read_observations, the_shortcut_reads_what_read_line_reads) {
  std::mt19937_64 rng(7);
  // Line by line: whatever the shortcut takes, read_line reads the same numbers (a line with
  // a character that is no part of a number ends a run; the shortcut never takes one).
  std::string text = corpus(rng, 20000, true);
  std::size_t at = 0, taken = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    observation o;
    if (!canonical_observation(line, o)) continue;
    ++taken;
    reflection r;
    bool own = false;
    linekind kind = linekind::wrong;
    ASSERT_NO_THROW(kind = read_line(line, true, 1, r, own)) << line;
    ASSERT_EQ(kind, linekind::reflection) << line;
    ASSERT_EQ(o.h, (index3{r.h, r.k, r.l})) << line;
    ASSERT_EQ(o.i, r.i) << line;
    ASSERT_EQ(o.s, r.s) << line;
  }
  if (shortcut_built) {
    EXPECT_GT(taken, 10000u);
  } else {
    EXPECT_EQ(taken, 0u);  // no SSE2: every line takes read_line
  }
  // A whole file: the same reflections, counts and end.
  text = corpus(rng, 20000, false);
  scratch dir;
  const std::string name = dir.put("r.hkl", text);
  io::open(21, name, io::status::old);
  const observations got = read_observations(21, true, [](std::string_view, long long) {});
  io::close_keep(21);
  const observations want = by_read_line(text, true);
  EXPECT_EQ(got.read, want.read);
  EXPECT_EQ(got.wrong, want.wrong);
  EXPECT_TRUE(got.terminated);
  ASSERT_EQ(got.list.size(), want.list.size());
  for (std::size_t j = 0; j < got.list.size(); ++j) {
    ASSERT_EQ(got.list[j].h, want.list[j].h) << j;
    ASSERT_EQ(got.list[j].i, want.list[j].i) << j;
    ASSERT_EQ(got.list[j].s, want.list[j].s) << j;
  }
}

// ---- intensities from Wilson's distributions

mat3d metric(const std::array<double, 6>& c) {
  auto cs = [](double a) { return a == 90 ? 0.0 : std::cos(a * pi / 180); };
  return {{{c[0] * c[0], c[0] * c[1] * cs(c[5]), c[0] * c[2] * cs(c[4])},
           {c[0] * c[1] * cs(c[5]), c[1] * c[1], c[1] * c[2] * cs(c[3])},
           {c[0] * c[2] * cs(c[4]), c[1] * c[2] * cs(c[3]), c[2] * c[2]}}};
}

// The reciprocal axes of a cell as the columns of O (any frame: O = (A⁻¹)ᵀ, AᵀA = G).
mat3d orientation(const std::array<double, 6>& c) {
  const mat3d g = metric(c);
  mat3d a{};
  a[0][0] = std::sqrt(g[0][0]);
  a[0][1] = g[0][1] / a[0][0];
  a[0][2] = g[0][2] / a[0][0];
  a[1][1] = std::sqrt(g[1][1] - a[0][1] * a[0][1]);
  a[1][2] = (g[1][2] - a[0][1] * a[0][2]) / a[1][1];
  a[2][2] = std::sqrt(g[2][2] - a[0][2] * a[0][2] - a[1][2] * a[1][2]);
  return m3::transpose(m3::inverse(a));
}

index3 apply(const mat3d& m, const index3& h) {
  index3 r{};
  for (std::size_t i = 0; i < 3; ++i)
    r[i] = std::int32_t(std::lround(m[i][0] * h[0] + m[i][1] * h[1] + m[i][2] * h[2]));
  return r;
}

double length2(const mat3d& o, const index3& h) {
  double s = 0;
  for (std::size_t q = 0; q < 3; ++q) {
    const double v = o[q][0] * h[0] + o[q][1] * h[1] + o[q][2] * h[2];
    s += v * v;
  }
  return s;
}

// A crystal for the draws: its cell, the proper rotations of its Laue group and its point group
// on coordinates, and the reflections out to d_min.
struct crystal {
  std::array<double, 6> cell;
  std::vector<int_matrix> proper, point_group;
  double d_min = 0.8;
};

constexpr int_matrix one = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
constexpr int_matrix four_z = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
constexpr int_matrix two_z = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
constexpr int_matrix four_z3 = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}};
constexpr int_matrix two_y = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
constexpr int_matrix minus_one = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};

const crystal tetragonal = {
    {15, 15, 20, 90, 90, 90}, {one, four_z, two_z, four_z3}, {one, four_z, two_z, four_z3}};
const crystal triclinic = {{10, 12, 14, 90, 90, 90}, {one}, {one, minus_one}};

std::array<int, 3> extent(const crystal& c) {
  return {int(c.cell[0] / c.d_min) + 1, int(c.cell[1] / c.d_min) + 1, int(c.cell[2] / c.d_min) + 1};
}

// The key of a reflection's orbit: the smallest of its images, Friedel's opposites among them.
index3 orbit(const crystal& c, const index3& h) {
  index3 best = h;
  for (const int_matrix& r : c.proper) {
    const mat3d rt = m3::transpose(mat3d{{{double(r[0][0]), double(r[0][1]), double(r[0][2])},
                                          {double(r[1][0]), double(r[1][1]), double(r[1][2])},
                                          {double(r[2][0]), double(r[2][1]), double(r[2][2])}}});
    const index3 k = apply(rt, h);
    best = std::min({best, k, index3{-k[0], -k[1], -k[2]}});
  }
  return best;
}

bool is_centric(const crystal& c, const index3& h) {
  for (const int_matrix& g : c.point_group) {
    bool minus = true;
    for (std::size_t i = 0; i < 3; ++i)
      minus = minus && g[0][i] * h[0] + g[1][i] * h[1] + g[2][i] * h[2] == -h[i];
    if (minus) return true;
  }
  return false;
}

// A further domain of a twin: its law on indices and its fraction.
struct domain {
  mat3d t;
  double alpha;
};

// Intensities of a crystal twinned by the laws of the further domains: one Wilson draw per orbit
// (exponential for acentric reflections, the square of a normal deviate for centric ones)
// falling off with resolution, and J(h) = (1 − Σα)·I(h) + Σ α·I(n), n = T⁻¹·h, for every
// reflection out to d_min, each equivalent listed. Where `apart` is given, a reflection whose
// twin's spot lies further than it (|O·(h − T·n)| in Å⁻¹) gets no share of that domain.
std::vector<observation> twinned(const crystal& c, const std::vector<domain>& domains,
                                 std::uint64_t seed, double apart = HUGE_VAL) {
  std::mt19937_64 rng(seed);
  auto uniform = [&] { return (double(rng() >> 11) + 0.5) * 0x1p-53; };
  std::map<index3, double> drawn;
  const mat3d o = orientation(c.cell);
  auto intensity = [&](const index3& h) {
    const index3 key = orbit(c, h);
    auto it = drawn.find(key);
    if (it != drawn.end()) return it->second;
    const double fall = std::exp(-length2(o, h));  // B = 2 Å²
    double i = 0;
    if (is_centric(c, h)) {
      const double z = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * pi * uniform());
      i = z * z;
    } else {
      i = -std::log(uniform());
    }
    return drawn[key] = 100 * fall * i;
  };
  double first = 1;
  std::vector<mat3d> ti, ot;
  for (const domain& d : domains) {
    first -= d.alpha;
    ti.push_back(m3::inverse(d.t));
    ot.push_back(m3::product(o, d.t));
  }
  std::vector<observation> out;
  const std::array<int, 3> e = extent(c);
  for (int h = -e[0]; h <= e[0]; ++h)
    for (int k = -e[1]; k <= e[1]; ++k)
      for (int l = -e[2]; l <= e[2]; ++l) {
        const index3 x = {h, k, l};
        if (x == index3{} || length2(o, x) > 1 / (c.d_min * c.d_min)) continue;
        double j = first * intensity(x);
        for (std::size_t d = 0; d < domains.size(); ++d) {
          const mat3d& u = ti[d];
          index3 n{};
          for (std::size_t q = 0; q < 3; ++q)
            n[q] = std::int32_t(std::lround(u[q][0] * h + u[q][1] * k + u[q][2] * l));
          double d2 = 0;
          for (std::size_t q = 0; q < 3; ++q) {
            const double v = o[q][0] * h + o[q][1] * k + o[q][2] * l -
                             (ot[d][q][0] * n[0] + ot[d][q][1] * n[1] + ot[d][q][2] * n[2]);
            d2 += v * v;
          }
          if (std::sqrt(d2) <= apart) j += domains[d].alpha * intensity(n);
        }
        out.push_back({x, float(j), 1.0f});
      }
  return out;
}

std::vector<observation> twinned(const crystal& c, const mat3d& t, double alpha, std::uint64_t seed,
                                 double apart = HUGE_VAL) {
  return twinned(c, {{t, alpha}}, seed, apart);
}

// ---- measured intensities: counts with a background and the errors of counting

// How a data set was measured: a scale in counts, a steeper fall-off with resolution, a
// background under every spot, and either one measurement of each reflection or all its
// equivalents.
struct measurement {
  double scale = 1, extra_b = 0, background = 0;
  bool one_each = true;
};

// The exact intensities measured: each scaled to counts, I = scale·J·exp(−extra_b·s²), with
// σ = √(I + background) and I + σ·N(0, 1) recorded; with one_each only the first equivalent of
// each reflection (a lattice's absences, where `allowed` says so, not measured at all).
std::vector<observation> measured(const crystal& c, const std::vector<observation>& exact,
                                  const measurement& how, std::uint64_t seed,
                                  bool (*allowed)(const index3&) = nullptr) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  const mat3d o = orientation(c.cell);
  std::map<index3, bool> seen;
  std::vector<observation> out;
  for (const observation& x : exact) {
    if (allowed && !allowed(x.h)) continue;
    if (how.one_each && !seen.insert({orbit(c, x.h), true}).second) continue;
    const double i = how.scale * double(x.i) * std::exp(-how.extra_b * length2(o, x.h));
    const double s = std::sqrt(i + how.background);
    out.push_back({x.h, float(i + s * normal(rng)), float(s)});
  }
  return out;
}

// The mean I/σ of the measurements in the outermost tenth of the reciprocal sphere's radius.
double outer_signal(const crystal& c, const std::vector<observation>& list) {
  const mat3d o = orientation(c.cell);
  const double edge = 0.9 * 0.9 / (c.d_min * c.d_min);
  double sum = 0;
  long n = 0;
  for (const observation& x : list)
    if (length2(o, x.h) > edge && x.s > 0) {
      sum += double(x.i) / double(x.s);
      ++n;
    }
  return n > 0 ? sum / double(n) : 0;
}

// The two-fold about a: on indices (h, k, l) → (h, −k, −l) for a cell with a ⟂ b, c.
constexpr mat3d two_a = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};

TEST(h_test, wilson_intensities_give_the_twin_fraction) {
  const mat3d o = orientation(tetragonal.cell);
  for (double alpha : {0.0, 0.1, 0.3, 0.5}) {
    SCOPED_TRACE("alpha " + std::to_string(alpha));
    const merged_reflections m(twinned(tetragonal, two_a, alpha, 11), tetragonal.proper,
                               tetragonal.point_group, o, 10);
    const law_evidence e = evidence_for(m, two_a, o, 0.01, false);
    EXPECT_FALSE(e.partial);
    EXPECT_EQ(e.apart, 0);
    EXPECT_GT(e.all.pairs, 1500);
    EXPECT_NEAR(e.all.alpha_h, alpha, 0.03);
    EXPECT_NEAR(e.all.alpha_h2, alpha, 0.03);
    EXPECT_NEAR(e.all.alpha_britton, alpha, 0.03);
    EXPECT_LT(e.all.alpha_h_error, 0.01);
    long long in_shells = 0;
    for (const twin_stats& s : e.shells) in_shells += s.pairs;
    EXPECT_EQ(in_shells, e.all.pairs);
    // The data set's own tests move from the untwinned to the perfect twin's values.
    const data_evidence d = data_statistics(m, {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, false);
    const double l_expected = alpha == 0 ? 0.5 : alpha == 0.5 ? 0.375 : std::nan("");
    if (!std::isnan(l_expected)) {
      EXPECT_NEAR(d.all.mean_abs_l, l_expected, 0.015);
    }
    EXPECT_NEAR(d.all.i2_ratio, 2 * (1 - alpha + alpha * alpha), 0.12);
  }
}

TEST(h_test, centric_pairs_of_a_centrosymmetric_crystal) {
  // P -1: every reflection is centric, with ⟨|H|⟩ = (1 − 2α)·2/π.
  const mat3d o = orientation(triclinic.cell);
  for (double alpha : {0.0, 0.3}) {
    SCOPED_TRACE("alpha " + std::to_string(alpha));
    const merged_reflections m(twinned(triclinic, two_a, alpha, 5), triclinic.proper,
                               triclinic.point_group, o, 10);
    EXPECT_EQ(m.acentric(), 0);
    const law_evidence e = evidence_for(m, two_a, o, 0.01, true);
    EXPECT_GT(e.all.pairs, 2000);
    EXPECT_NEAR(e.all.alpha_h, alpha, 0.03);
    EXPECT_NEAR(e.all.alpha_h2, alpha, 0.03);
    EXPECT_TRUE(std::isnan(e.all.alpha_britton));  // no straight line to follow
    // The acentric expectations would put an untwinned crystal at α = ½ − 2/π = −0.14.
    const law_evidence wrong = evidence_for(m, two_a, o, 0.01, false);
    EXPECT_EQ(wrong.all.pairs, 0);
  }
}

TEST(h_test, own_mates_are_left_out) {
  // P 1 with a short b: the two-fold about b takes every h 0 l reflection to its Friedel
  // opposite (and 0 k 0 to itself), a seventh of the data; their H of 0 would have raised α by
  // about 0.07.
  const crystal c = {{10, 3, 11, 90, 90, 90}, {one}, {one}};
  const mat3d two_b = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  const mat3d o = orientation(c.cell);
  const merged_reflections m(twinned(c, two_b, 0, 3), c.proper, c.point_group, o, 10);
  long long zone = 0;  // the h 0 l zone and the 0 k 0 row
  for (std::size_t j = 0; j < m.size(); ++j)
    zone += m.h(j)[1] == 0 || (m.h(j)[0] == 0 && m.h(j)[2] == 0) ? 1 : 0;
  const law_evidence e = evidence_for(m, two_b, o, 0.01, false);
  EXPECT_EQ(e.own, zone);
  EXPECT_GT(double(zone) / double(m.size()), 0.1);
  EXPECT_NEAR(e.all.alpha_h, 0, 0.02);
  const double with_own =
      0.5 - e.all.mean_abs_h * double(e.all.pairs) / (double(e.all.pairs) + double(zone) / 2);
  EXPECT_GT(with_own, 0.05);
}

TEST(h_test, a_partial_overlap_is_tested_on_the_pairs_that_overlap) {
  // Monoclinic, β = 91°: the exact two-fold about a puts the twin's spots apart at high
  // resolution, where the first domain is seen alone. On the overlapping pairs the estimate is
  // α; on all pairs by the lattice's integer law it is diluted.
  const crystal c = {{14, 18, 22, 90, 91, 90}, {one, two_y}, {one, two_y}};
  const mat3d g = metric(c.cell);
  const double u[3] = {1, 0, 0};
  mat3d t{};
  double n = g[0][0];
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) t[i][j] = 2 * g[i][0] * u[j] / n - (i == j ? 1 : 0);
  const mat3d o = orientation(c.cell);
  const double alpha = 0.3;
  const merged_reflections m(twinned(c, t, alpha, 9, 0.01), c.proper, c.point_group, o, 10);
  const law_evidence e = evidence_for(m, t, o, 0.01, false);
  EXPECT_TRUE(e.partial);
  EXPECT_GT(e.apart, e.all.pairs / 4);
  EXPECT_GT(e.all.pairs, 1000);
  EXPECT_NEAR(e.all.alpha_h, alpha, 0.03);
  EXPECT_NEAR(e.all.alpha_britton, alpha, 0.03);
  const law_evidence diluted = evidence_for(m, two_a, o, 0.01, false);
  EXPECT_LT(diluted.all.alpha_h, alpha - 0.05);
}

// The exact two-fold about the direct row u of a cell of metric g, on indices.
mat3d two_fold(const mat3d& g, const std::array<double, 3>& u) {
  double n = 0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) n += u[i] * g[i][j] * u[j];
  mat3d t{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      const double gu = g[i][0] * u[0] + g[i][1] * u[1] + g[i][2] * u[2];
      t[i][j] = 2 * gu * u[j] / n - (i == j ? 1 : 0);
    }
  return t;
}

TEST(h_test, conjugate_laws_pair_the_same_reflections) {
  // P 2 with a and b nearly equal: the two-folds about [1 1 0] and [1 −1 0] are conjugate by the
  // crystal's two-fold about b, one twin, but neither carries the two-fold onto itself, so that
  // the mates of h and of its equivalent differ. Twinned by the first, partly overlapping: both
  // laws find the same pairs and the same α, whichever equivalent stands for a reflection.
  const crystal c = {{10, 10.15, 12, 90, 90, 90}, {one, two_y}, {one, two_y}};
  const mat3d g = metric(c.cell), o = orientation(c.cell);
  const mat3d plus = two_fold(g, {1, 1, 0}), minus = two_fold(g, {1, -1, 0});
  const merged_reflections m(twinned(c, plus, 0.3, 41, 0.01), c.proper, c.point_group, o, 10);
  const law_evidence a = evidence_for(m, plus, o, 0.01, false),
                     b = evidence_for(m, minus, o, 0.01, false);
  EXPECT_TRUE(a.partial);
  EXPECT_GT(a.all.pairs, 300);
  EXPECT_GT(a.apart, 0);
  EXPECT_EQ(a.all.pairs, b.all.pairs);
  EXPECT_EQ(a.apart, b.apart);
  EXPECT_EQ(a.all.alpha_h, b.all.alpha_h);
  EXPECT_EQ(a.all.alpha_britton, b.all.alpha_britton);
  EXPECT_GT(a.all.alpha_h, 0.1);
}

TEST(h_test, weak_outer_shells_leave_the_twin_fraction) {
  // Counts over a background that makes the outer shells weak (mean I/σ below 1): the pairs
  // whose sum is not significant, most of the outer ones, are left out and counted, and α comes
  // out within 0.05, from one measurement of each reflection or from all equivalents.
  const mat3d o = orientation(tetragonal.cell);
  const measurement weak = {10, 1.5, 5800, true};
  for (bool one_each : {true, false})
    for (double alpha : {0.0, 0.1, 0.3, 0.45}) {
      SCOPED_TRACE((one_each ? "one each, alpha " : "all equivalents, alpha ") +
                   std::to_string(alpha));
      measurement how = weak;
      how.one_each = one_each;
      const std::vector<observation> list =
          measured(tetragonal, twinned(tetragonal, two_a, alpha, 61), how, 62);
      ASSERT_LT(outer_signal(tetragonal, list), 1.0);
      const merged_reflections m(list, tetragonal.proper, tetragonal.point_group, o, 10);
      const law_evidence e = evidence_for(m, two_a, o, 0.01, false);
      EXPECT_GT(e.weak, e.all.pairs / 4);
      EXPECT_EQ(e.weak, e.all.weak);
      EXPECT_GT(e.all.pairs, 100);
      EXPECT_NEAR(e.all.alpha_h, alpha, 0.05);
      EXPECT_NEAR(e.all.alpha_britton, alpha, 0.05);
      // The outermost shell is mostly weak pairs.
      EXPECT_GT(e.shells.back().weak, e.shells.back().pairs);
      // The L-test, each intensity on its thin shell's mean, reads the untwinned ½ and the
      // partial twin's ⟨|L|⟩ (0.4402 at 0.1, 0.3889 at 0.3, 0.3758 at 0.45).
      const double l_expected[] = {0.5, 0.4402, 0.3889, 0.3758};
      const data_evidence d = data_statistics(m, {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, false);
      const int at = alpha == 0 ? 0 : alpha == 0.1 ? 1 : alpha == 0.3 ? 2 : 3;
      EXPECT_NEAR(d.all.mean_abs_l, l_expected[at], 0.03);
    }
}

TEST(h_test, the_alpha_that_twinned_but_unrelated_pairs_show) {
  // ½ − ⟨|L|⟩ of a partial twin on acentric pairs, by the integral of its distribution; centric
  // untwinned pairs show none.
  const std::pair<double, double> acentric[] = {
      {0, 0}, {0.1, 0.5 - 0.4402}, {0.3, 0.5 - 0.3889}, {0.45, 0.5 - 0.3758}, {0.5, 0.125}};
  for (const auto& [alpha, want] : acentric) EXPECT_NEAR(implied_alpha(alpha, false), want, 2e-3);
  EXPECT_NEAR(implied_alpha(0, true), 0, 2e-3);
  EXPECT_GT(implied_alpha(0.45, true), 0.05);
}

TEST(h_test, a_pair_exactly_the_distance_apart_is_a_pair) {
  // A partial law on a cubic cell of 8 Å, its own inverse: T⁻¹ takes (1 k l) to (1 −k −l), whose
  // spot lies 3·2⁻⁸ Å⁻¹ off along b* and along c*, all exactly in binary; those of (2 k l) lie
  // twice as far. At a distance of just that the first are pairs and the others apart; a step
  // of the last digit below it, all are apart.
  const mat3d o = {{{0.125, 0, 0}, {0, 0.125, 0}, {0, 0, 0.125}}};
  const mat3d t = {{{1, 0, 0}, {3 * 0x1p-5, -1, 0}, {3 * 0x1p-5, 0, -1}}};
  std::vector<observation> list;
  for (int h : {1, 2})
    for (int k = -2; k <= 2; ++k)
      for (int l = -2; l <= 2; ++l)
        if (k != 0 || l != 0) list.push_back({{h, k, l}, float(10 + list.size()), 1.0f});
  const merged_reflections m(list, {one}, {one}, o, 1);
  const double d2 = 2 * (3 * 0x1p-8) * (3 * 0x1p-8), at = std::sqrt(d2);
  // d2 is the bound itself: the largest square whose root is within the distance.
  ASSERT_EQ(detail::root_bound(at), d2);
  struct {
    double distance;
    long long pairs, apart;
  } cases[] = {
      {at, 12, 24},                      // the 24 of (1 k l) pair with each other
      {std::nextafter(at, 0.0), 0, 48},  // none within
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance);
    const law_evidence e = evidence_for(m, t, o, c.distance, false);
    EXPECT_TRUE(e.partial);
    EXPECT_EQ(e.tried, 48);
    EXPECT_EQ(e.apart, c.apart);
    EXPECT_EQ(e.all.pairs, c.pairs);
    EXPECT_EQ(e.missing + e.own + e.other_kind + e.weak, 0);
  }
}

TEST(merged_reflections, every_way_of_keeping_them_finds_the_same) {
  // All the reflections fill their box: kept in it. One in nine leaves it sparse: a box of
  // numbers. One index far out makes the box too large: a table. Each finds every reflection,
  // its equivalents and nothing else, with the same mean, and the tests come out the same.
  const mat3d o = orientation(tetragonal.cell);
  const std::vector<observation> all = twinned(tetragonal, two_a, 0.2, 23);
  std::vector<observation> sparse;
  for (std::size_t j = 0; j < all.size(); j += 9) sparse.push_back(all[j]);
  const observation far = {{100000, 1, 2}, 5.0f, 1.0f};
  const std::vector<observation>* lists[] = {&all, &sparse};
  for (const std::vector<observation>* list : lists) {
    std::vector<observation> with_far = *list;
    with_far.push_back(far);
    const merged_reflections a(*list, tetragonal.proper, tetragonal.point_group, o, 5),
        b(with_far, tetragonal.proper, tetragonal.point_group, o, 5);
    ASSERT_EQ(b.size(), a.size() + 1);
    EXPECT_EQ(b.i(std::size_t(b.find(far.h))), 5.0);
    EXPECT_EQ(a.find(far.h), -1);
    for (const observation& x : *list) {
      const long ja = a.find(x.h), jb = b.find(x.h);
      ASSERT_GE(ja, 0);
      ASSERT_GE(jb, 0);
      ASSERT_EQ(a.h(std::size_t(ja)), b.h(std::size_t(jb)));
      ASSERT_EQ(a.i(std::size_t(ja)), b.i(std::size_t(jb)));
      // An equivalent by the four-fold, and Friedel's opposite.
      ASSERT_EQ(a.find({-x.h[1], x.h[0], x.h[2]}), ja);
      ASSERT_EQ(a.find({-x.h[0], -x.h[1], -x.h[2]}), ja);
    }
    // Never measured: beyond the resolution of the data.
    EXPECT_EQ(a.find({40, 40, 40}), -1);
    EXPECT_EQ(b.find({40, 40, 40}), -1);
    const law_evidence ea = evidence_for(a, two_a, o, 0.01, false),
                       eb = evidence_for(b, two_a, o, 0.01, false);
    EXPECT_EQ(ea.all.pairs, eb.all.pairs);
    EXPECT_EQ(ea.all.mean_abs_h, eb.all.mean_abs_h);
  }
}

// The proper rotations that the generators make.
std::vector<int_matrix> closure(std::vector<int_matrix> group) {
  for (std::size_t a = 0; a < group.size(); ++a)
    for (std::size_t b = 0; b <= a; ++b)
      for (const int_matrix& p : {m3::product(group[a], group[b]), m3::product(group[b], group[a])})
        if (std::find(group.begin(), group.end(), p) == group.end()) group.push_back(p);
  return group;
}

TEST(merged_reflections, equivalents_merge_on_either_side_of_the_box) {
  // Indices out to ±130, an orbit's members often on both sides of the box's edge (±127, or
  // ±63 where a rotation adds two indices), in groups of 2 to 24 rotations: each reflection
  // finds one merged reflection, the same for all its equivalents, one of its orbit, with the
  // mean of the orbit's measurements in the order of the file; and no two orbits share one.
  const int_matrix six_z = {{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
                   two_x = {{{1, -1, 0}, {0, -1, 0}, {0, 0, -1}}},
                   three_111 = {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
  const std::vector<int_matrix> groups[] = {
      closure({one, two_y}), closure({one, four_z}), closure({one, six_z, two_x}),
      closure({one, four_z, three_111}), closure({one, m3::product(six_z, six_z)})};
  EXPECT_EQ(groups[2].size(), 12u);
  EXPECT_EQ(groups[3].size(), 24u);
  const int edges[] = {0, 1, 62, 63, 64, 65, 126, 127, 128, 129, 130};
  std::mt19937_64 rng(5);
  for (const std::vector<int_matrix>& proper : groups) {
    const crystal c = {{10, 10, 10, 90, 90, 90}, proper, proper};
    auto draw = [&] {
      return rng() % 3 == 0 ? edges[rng() % std::size(edges)] * (rng() % 2 ? 1 : -1)
                            : int(rng() % 261) - 130;
    };
    std::vector<observation> list;
    for (int n = 0; n < 3000; ++n) {
      const index3 h = {draw(), draw(), draw()};
      // The reflection and some of its equivalents, each with an intensity of its own.
      for (const int_matrix& r : proper)
        if (rng() % 2 == 0) {
          const index3 k = {r[0][0] * h[0] + r[1][0] * h[1] + r[2][0] * h[2],
                            r[0][1] * h[0] + r[1][1] * h[1] + r[2][1] * h[2],
                            r[0][2] * h[0] + r[1][2] * h[1] + r[2][2] * h[2]};
          const bool opposite = rng() % 2 == 0;
          list.push_back(
              {opposite ? index3{-k[0], -k[1], -k[2]} : k, float(rng() % 100000) / 7.0f, 1.0f});
        }
    }
    std::map<index3, std::pair<double, int>> want;
    for (const observation& x : list) {
      auto& [sum, n] = want[orbit(c, x.h)];
      sum += double(x.i);
      ++n;
    }
    const merged_reflections m(list, proper, proper, orientation(c.cell), 5);
    ASSERT_EQ(m.size(), want.size()) << proper.size() << " rotations";
    std::map<index3, long> found;
    for (const observation& x : list) {
      const long j = m.find(x.h);
      ASSERT_GE(j, 0);
      const index3 key = orbit(c, x.h);
      ASSERT_EQ(orbit(c, m.h(std::size_t(j))), key) << x.h[0] << " " << x.h[1] << " " << x.h[2];
      const auto [at, fresh] = found.insert({key, j});
      ASSERT_EQ(at->second, j);
      if (fresh) {
        ASSERT_EQ(m.i(std::size_t(j)), want[key].first / want[key].second);
      }
    }
  }
}

TEST(merged_reflections, without_the_address_space_for_the_box_the_same) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space";
#else
  // In a child whose address space leaves no room for the box of places, every key takes the
  // table, and the merged reflections are those of the box.
  const mat3d o = orientation(tetragonal.cell);
  const std::vector<observation> all = twinned(tetragonal, two_a, 0.2, 23);
  const merged_reflections boxed(all, tetragonal.proper, tetragonal.point_group, o, 5);
  // 32 MiB more, where the box takes 64.
  auto body = [&] {
    if (mmap(nullptr, std::size_t(64) << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0) != MAP_FAILED)
      return 5;  // the room is not too small
    const merged_reflections m(all, tetragonal.proper, tetragonal.point_group, o, 5);
    bool same = m.size() == boxed.size();
    for (std::size_t j = 0; same && j < m.size(); ++j)
      same = m.h(j) == boxed.h(j) && m.i(j) == boxed.i(j) && m.sigma(j) == boxed.sigma(j) &&
             m.shell(j) == boxed.shell(j);
    return same ? 0 : 4;
  };
  EXPECT_EQ(in_address_space(32, body), 0);
#endif
}

TEST(britton, the_line_through_the_middle_meets_zero_at_alpha) {
  for (double alpha : {0.0, 0.12, 0.37}) {
    std::vector<double> ratios;
    for (int k = 0; k < 1000; ++k) ratios.push_back(alpha + (0.5 - alpha) * (k + 0.5) / 1000);
    // Noise at the foot, where measurement errors bend the plot, moves nothing.
    for (int k = 0; k < 100; ++k) ratios[std::size_t(k)] -= 0.05;
    EXPECT_NEAR(britton_alpha(ratios), alpha, 2e-3) << alpha;
  }
  EXPECT_TRUE(std::isnan(britton_alpha({0.1, 0.2})));
}

// ---- the command on such a file

std::string hkl_file(const std::vector<observation>& list) {
  std::string text;
  char buf[64];
  for (const observation& o : list) {
    std::snprintf(buf, sizeof buf, "%4d%4d%4d%8.2f%8.2f\n", o.h[0], o.h[1], o.h[2], double(o.i),
                  double(o.s));
    text += buf;
  }
  return text + "   0   0   0    0.00    0.00\n";
}

TEST(find_command, tells_a_twin_from_none) {
  scratch dir;
  const std::string twinpair = std::string(TWIN_BIN) + "/twinpair";
  const std::string cell = " --cell 15 15 20 90 90 90 --space-group 'P 4' ";
  for (double alpha : {0.0, 0.3}) {
    SCOPED_TRACE("alpha " + std::to_string(alpha));
    dir.put("t.hkl", hkl_file(twinned(tetragonal, two_a, alpha, 17)));
    const run_result text = run(dir, twinpair + " find" + cell + "t.hkl");
    ASSERT_EQ(text.status, 0) << text.err;
    const run_result js = run(dir, twinpair + " find" + cell + "t.hkl --json");
    ASSERT_EQ(js.status, 0) << js.err;
    const nlohmann::json j = nlohmann::json::parse(js.out);
    // P 4 is not centrosymmetric: the inversion is a law too, with no evidence.
    ASSERT_EQ(j["laws"].size(), 2u);
    EXPECT_EQ(j["laws"][1]["kind"], "inversion");
    EXPECT_TRUE(j["laws"][1]["evidence"].is_null());
    const nlohmann::json& law = j["laws"][0];
    EXPECT_EQ(law["kind"], "merohedral");
    EXPECT_EQ(law["name"], "2-fold [1 0 0]");
    EXPECT_EQ(law["overlap"]["perfect_fraction"], 1.0);
    const double a = law["evidence"]["alpha_h"];
    EXPECT_NEAR(a, alpha, 0.03);
    if (alpha == 0) {
      // Nothing to twin with: no command, and what these tests cannot see is said.
      EXPECT_EQ(j["verdict"], "no merohedral or pseudo-merohedral twinning detected");
      EXPECT_NE(text.out.find("\nno merohedral or pseudo-merohedral twinning detected\n"),
                std::string::npos);
      EXPECT_TRUE(j["twin_command"].is_null());
      EXPECT_TRUE(j["next"].is_null());
      EXPECT_EQ(text.out.find("twinpair twin"), std::string::npos);
      EXPECT_NE(j["notes"][0].get<std::string>().find("non-merohedral twin"), std::string::npos);
    } else {
      // An exact integer law: TWIN on the HKLF 4 file, or the perfect-overlap file.
      EXPECT_EQ(j["next"]["twin"], "TWIN 1 0 0 0 -1 0 0 0 -1 2");
      EXPECT_EQ(j["next"]["hklf4_file"], "t.hkl");
      EXPECT_EQ(j["twin_command"].get<std::string>().find("--distance"), std::string::npos);
      EXPECT_EQ(j["tied_laws"], nlohmann::json::array({1}));
      char want[64];
      std::snprintf(want, sizeof want, "law 1 explains the data: α = %.2f ± ", a);
      EXPECT_EQ(j["verdict"].get<std::string>().rfind(want, 0), 0u) << j["verdict"];
      EXPECT_NE(text.out.find(want), std::string::npos);
      std::snprintf(want, sizeof want, " --basf %.2f", a);
      EXPECT_NE(j["twin_command"].get<std::string>().find(want), std::string::npos);
    }
  }
}

TEST(find_command, flags_the_twin_law_alone) {
  // P 4 in a metrically cubic lattice, weak outer shells: untwinned, no law is a twin; twinned by
  // the two-fold about a, its pairs are twinned intensities, and those of the other four laws
  // are too, but unrelated ones, whose α (about 0.1) is what the twin gives them: they are no
  // twins.
  const crystal c = {{15, 15, 15.02, 90, 90, 90}, tetragonal.proper, tetragonal.point_group, 0.85};
  const std::string find = std::string(TWIN_BIN) +
                           "/twinpair find --cell 15 15 15.02 90 90 90 --space-group 'P 4' "
                           "t.hkl --json";
  scratch dir;
  for (double alpha : {0.0, 0.45}) {
    SCOPED_TRACE("alpha " + std::to_string(alpha));
    dir.put("t.hkl", hkl_file(measured(c, twinned(c, two_a, alpha, 71), {10, 1.5, 5800}, 72)));
    const run_result js = run(dir, find);
    ASSERT_EQ(js.status, 0) << js.err;
    const nlohmann::json j = nlohmann::json::parse(js.out);
    // The five rotations and, P 4 being non-centrosymmetric, the inversion, which has no H-test.
    ASSERT_EQ(j["laws"].size(), 6u);
    for (const auto& l : j["laws"]) {
      if (l["kind"] == "inversion") {
        EXPECT_TRUE(l["evidence"].is_null());
        continue;
      }
      const bool twin = alpha > 0 && l["name"] == "2-fold [1 0 0]";
      EXPECT_EQ(l["evidence"]["detected"], twin) << l["name"];
      if (alpha > 0 && !twin) {
        EXPECT_GT(double(l["evidence"]["alpha_h"]), 0.05) << l["name"];
      }
    }
  }
}

TEST(find_command, ranks_the_detected_laws_by_their_twin_fraction) {
  // Three domains of an orthorhombic lattice in P 1: 30 % by the two-fold about c, 10 % by the
  // one about b. The two-fold about a, their product, pairs intensities that share the shares
  // of both, and shows a twin too, but less of one. Without evidence the laws would come in the
  // order of their axes, [1 0 0] first; the detected ones come by their α, the largest first.
  const crystal c = {{10, 12, 14, 90, 90, 90}, {one}, {one}};
  const mat3d two_b = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
              two_c = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
  scratch dir;
  dir.put("t.hkl", hkl_file(twinned(c, {{two_c, 0.3}, {two_b, 0.1}}, 29)));
  const std::string find = std::string(TWIN_BIN) + "/twinpair find --cell 10 12 14 90 90 90 ";
  const run_result bare = run(dir, find + "--json");
  ASSERT_EQ(bare.status, 0) << bare.err;
  std::vector<std::string> names;
  const nlohmann::json untested = nlohmann::json::parse(bare.out);
  for (const auto& l : untested["laws"]) names.push_back(l["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"2-fold [1 0 0]", "2-fold [0 1 0]", "2-fold [0 0 1]"}));

  const run_result js = run(dir, find + "t.hkl --json");
  ASSERT_EQ(js.status, 0) << js.err;
  const nlohmann::json j = nlohmann::json::parse(js.out);
  names.clear();
  std::vector<double> alpha;
  for (const auto& l : j["laws"]) {
    names.push_back(l["name"]);
    EXPECT_EQ(l["evidence"]["detected"], true) << l["name"];
    alpha.push_back(l["evidence"]["alpha_h"]);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"2-fold [0 0 1]", "2-fold [0 1 0]", "2-fold [1 0 0]"}));
  ASSERT_EQ(alpha.size(), 3u);
  EXPECT_NEAR(alpha[0], 0.3, 0.05);
  EXPECT_GT(alpha[0], alpha[1] + 0.1);
  EXPECT_GT(alpha[1], alpha[2]);
  EXPECT_EQ(j["verdict"].get<std::string>().rfind("law 1 explains the data: α = 0.3", 0), 0u)
      << j["verdict"];
  EXPECT_EQ(j["tied_laws"], nlohmann::json::array({1}));
}

TEST(find_command, says_where_the_intensities_cannot_decide) {
  // Two domains by the two-folds about a and about c in equal shares: the H-test gives both
  // laws the same α, and the verdict names both rather than one.
  const crystal c = {{10, 12, 14, 90, 90, 90}, {one}, {one}};
  const mat3d two_c = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
  scratch dir;
  dir.put("t.hkl", hkl_file(twinned(c, {{two_c, 0.25}, {two_a, 0.25}}, 31)));
  const run_result js =
      run(dir, std::string(TWIN_BIN) + "/twinpair find --cell 10 12 14 90 90 90 t.hkl --json");
  ASSERT_EQ(js.status, 0) << js.err;
  const nlohmann::json j = nlohmann::json::parse(js.out);
  std::vector<std::string> tied;
  for (const auto& k : j["tied_laws"]) tied.push_back(j["laws"][k.get<int>() - 1]["name"]);
  std::sort(tied.begin(), tied.end());
  ASSERT_GE(tied.size(), 2u) << j["verdict"];
  EXPECT_NE(std::find(tied.begin(), tied.end(), "2-fold [1 0 0]"), tied.end());
  EXPECT_NE(std::find(tied.begin(), tied.end(), "2-fold [0 0 1]"), tied.end());
  const std::string verdict = j["verdict"];
  EXPECT_EQ(verdict.rfind("laws ", 0), 0u) << verdict;
  EXPECT_NE(verdict.find("explain the data alike"), std::string::npos) << verdict;
  std::string notes;
  for (const auto& n : j["notes"]) notes += n.get<std::string>() + "\n";
  EXPECT_NE(notes.find("cannot tell these laws apart"), std::string::npos) << notes;
  EXPECT_NE(notes.find("pseudo-symmetry of the structure"), std::string::npos) << notes;
}

}  // namespace
