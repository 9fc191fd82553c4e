// The overlap of candidate laws, counted over a reflection file or over the lattice points.
#include "engine/lawcount.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/mat3.hpp"
#include "engine/stats.hpp"

namespace engine {

namespace {

// The squares of the distances that bound them: a distance is within d exactly when its square
// is within the bound (the comparison the reflection loop's lanes make).
const std::array<double, law_distances.size()>& square_bounds() {
  static const std::array<double, law_distances.size()> b = [] {
    std::array<double, law_distances.size()> out{};
    for (std::size_t k = 0; k < law_distances.size(); ++k)
      out[k] = detail::root_bound(law_distances[k]);
    return out;
  }();
  return b;
}

reflection as_reflection(std::int32_t h, std::int32_t k, std::int32_t l) {
  reflection r;
  r.h = h;
  r.k = k;
  r.l = l;
  return r;
}

}  // namespace

void count_overlap(overlap_count& c, const io::mat3d& ti, const io::mat3d& o1, const io::mat3d& o2,
                   const reflection& r, long long n) {
  using crit = detail::criterion<detail::one>;
  c.points += n;
  double v[3], sq = 0;
  crit::point(o1, r.h, r.k, r.l, v);
  // tests() also fills sq, the squared distance that the loop below compares, so it must run
  // first.
  c.perfect += crit::tests<true>(ti, o2, v, r.h, r.k, r.l, sq) ? n : 0;
  const auto& bound = square_bounds();
  for (std::size_t k = 0; k < law_distances.size(); ++k) c.within[k] += sq <= bound[k] ? n : 0;
}

overlap_counter::overlap_counter(const std::vector<io::mat3d>& laws, const io::mat3d& o1)
    : counts_(laws.size()), o1_(o1), w_(laws.size()), ti_(laws.size()), o2_(laws.size()) {
  using detail::all;
  for (std::size_t n = 0; n < laws.size(); ++n) {
    // Each law is kept twice: as plain matrices for the reflection left over from an odd piece,
    // and repeated across the lanes for the pairs. Both must hold the same values, or a count
    // would depend on where the pieces end.
    ti_[n] = m3::inverse(laws[n]);
    o2_[n] = m3::product(o1, laws[n]);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        w_[n].t[i][j] = all(ti_[n][i][j]);
        w_[n].o2[i][j] = all(o2_[n][i][j]);
      }
  }
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) a_[i][j] = all(o1[i][j]);
  for (std::size_t d = 0; d < law_distances.size(); ++d) bounds_[d] = all(square_bounds()[d]);
}

std::vector<overlap_count> overlap_counter::finish() {
  for (std::size_t n = 0; n < counts_.size(); ++n) {
    overlap_count& c = counts_[n];
    for (int q = 0; q < lanes; ++q) {
      c.perfect += w_[n].perfect[q];
      for (std::size_t d = 0; d < law_distances.size(); ++d) c.within[d] += w_[n].within[d][q];
    }
    // Every law sees the same reflections in the lanes, so one total serves all; count_overlap has
    // already added the leftovers. A piece of 5 reflections read once each gives 4 here and 1
    // there.
    c.points += in_lanes_;
  }
  // This moves the member out, so the counter has no counts left afterwards.
  return std::move(counts_);
}

std::vector<reflection> lattice_points(const io::mat3d& o1, const io::mat3d& g,
                                       const std::vector<std::array<double, 3>>& centring,
                                       double& d) {
  const double volume = std::sqrt(m3::determinant(g));
  // The number of nodes in a sphere of radius 1/d, before centring removes some; g must be the
  // direct metric. A cell of 1000 Å³ at 0.8 Å has about 8180.
  const double points = 4.0 / 3 * 3.14159265358979323846 * volume / (d * d * d);
  // The number goes as 1/d³, hence the cube root: 16 million points at 0.8 Å turn d into 1.6. The
  // caller's d changes too, and s must be taken after it.
  if (points > most_lattice_points) d *= std::cbrt(points / most_lattice_points);
  const double s = 1 / d;
  std::vector<reflection> out;
  // Within the sphere |h| is at most a/d, so this box misses nothing: a = 10 Å at 0.8 Å gives
  // 12.5, cut to 12.
  const int most[3] = {int(std::sqrt(g[0][0]) * s), int(std::sqrt(g[1][1]) * s),
                       int(std::sqrt(g[2][2]) * s)};
  for (int h = -most[0]; h <= most[0]; ++h)
    for (int k = -most[1]; k <= most[1]; ++k)
      for (int l = -most[2]; l <= most[2]; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        bool allowed = true;
        for (const std::array<double, 3>& t : centring) {
          const double x = h * t[0] + k * t[1] + l * t[2];
          // For a translation (½, ½, ½), 1 0 0 gives 0.5 and is dropped, while 1 1 0 gives 1 and
          // stays. The tolerance absorbs rounding in translations such as ⅓.
          allowed = allowed && std::fabs(x - std::nearbyint(x)) < 1e-6;
        }
        if (!allowed) continue;
        double s2 = 0;
        for (std::size_t q = 0; q < 3; ++q) {
          const double v = o1[q][0] * h + o1[q][1] * k + o1[q][2] * l;
          s2 += v * v;
        }
        if (s2 <= s * s) out.push_back(as_reflection(h, k, l));
      }
  return out;
}

observations read_and_count(int unit, bool hklf4, const wrong_line& wrong,
                            merged_reflections& merged, overlap_counter& overlaps) {
  // The overlaps depend on a reflection's indices alone: the reflections are counted by
  // them, and each distinct one is tested once; those beyond the counts' box as they come.
  index_counts counted;
  std::vector<reflection> beyond;
  observations obs =
      read_observations(unit, hklf4, wrong, [&](const observation* first, std::size_t count) {
        merged.add(first, count);
        // The list holds one piece only; without this, earlier reflections would be counted again.
        beyond.clear();
        counted.add_all(
            count, [first](std::size_t j) -> const auto& { return first[j].h; },
            [&](std::size_t j) {
              const auto& h = first[j].h;
              beyond.push_back(as_reflection(h[0], h[1], h[2]));
            });
        overlaps.add(beyond.size(), [&](std::size_t j) { return beyond[j]; });
      });
  std::vector<std::pair<reflection, long long>> distinct;
  auto test = [&] {
    overlaps.add(
        distinct.size(), [&](std::size_t j) { return distinct[j].first; },
        [&](std::size_t j) { return distinct[j].second; });
    distinct.clear();
  };
  counted.each([&](std::int32_t h, std::int32_t k, std::int32_t l, long long n) {
    distinct.push_back({as_reflection(h, k, l), n});
    if (distinct.size() == 4096) test();
  });
  // Tests the last, partly filled batch: of 10000 distinct reflections, 1808 are still waiting
  // here. An empty batch adds nothing.
  test();
  return obs;
}

}  // namespace engine
