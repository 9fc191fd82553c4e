// Overlap statistics: two passes over the reflection file, read as the reflection loop reads
// it, the first for the resolution shells, the second for the tests and the distances.
#include "engine/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "common/frame.hpp"
#include "engine/fast.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Hands every reflection of `unit` to `take`, up to the end of the data, with the counts and
// the wrong-format reports of the reflection loop: the canonical-line shortcut gives the
// indices of most lines, the formatted read those of the rest.
template <class F>
void each_reflection(int unit, bool hklf4, const wrong_line& wrong, long long& read,
                     long long& wrongs, bool& terminated, F&& take) {
  io::channel& src = io::chan(unit);
  std::string_view line;
  while (!src.eof && src.rdraw(80, line)) {
    reflection r;
    if (!fast_indices(line, r)) {
      bool own_columns = false;
      const linekind kind = read_line(line, hklf4, read + 1, r, own_columns);
      if (kind == linekind::end) {
        terminated = true;
        break;
      }
      if (kind == linekind::wrong) {
        ++read;
        ++wrongs;
        wrong(line, read);
        continue;
      }
    }
    ++read;
    take(r);
  }
}

// The lower edges of the distance bins 1 to inner + 1, as powers of two.
const std::array<double, distance_histogram::inner + 2>& distance_edges() {
  static const auto edges = [] {
    std::array<double, distance_histogram::inner + 2> e{};
    e[0] = 0;
    for (int b = 1; b < distance_histogram::bins; ++b)
      e[std::size_t(b)] =
          std::exp2(distance_histogram::lowest + double(b - 1) / distance_histogram::per_octave);
    return e;
  }();
  return edges;
}

}  // namespace

double inverse_d2(const io::mat3d& o1, const reflection& r) {
  double s2 = 0;
  for (int q = 0; q < 3; ++q) {
    double v = detail::one::dot(o1, q, r.h, r.k, r.l);
    s2 += v * v;
  }
  return s2;
}

distance_histogram::distance_histogram()
    : count_(std::size_t(bins), 0), least_(std::size_t(bins), inf) {}

double distance_histogram::edge(int b) { return distance_edges()[std::size_t(b)]; }

int distance_histogram::bin(double d) {
  const auto& e = distance_edges();
  if (!(d < e[inner + 1])) return inner + 1;  // not a number too
  if (!(d >= e[1])) return 0;
  // The logarithm finds the bin to within one; the edges themselves decide, so that the bins
  // keep the order of the distances whatever the rounding of log2.
  int b = 1 + int((std::log2(d) - lowest) * per_octave);
  b = std::clamp(b, 1, inner);
  if (d < e[std::size_t(b)]) {
    --b;
  } else if (d >= e[std::size_t(b) + 1]) {
    ++b;
  }
  return b;
}

void distance_histogram::merge(const distance_histogram& h) {
  for (std::size_t b = 0; b < count_.size(); ++b) {
    count_[b] += h.count_[b];
    least_[b] = std::min(least_[b], h.least_[b]);
  }
}

long long distance_histogram::total() const {
  long long n = 0;
  for (long long c : count_) n += c;
  return n;
}

double distance_histogram::median() const {
  long long n = total();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  long long k = (n + 1) / 2, seen = 0;
  std::size_t b = 0;
  for (; b + 1 < count_.size(); ++b) {
    seen += count_[b];
    if (seen >= k) break;
  }
  return least_[b];
}

int resolution_sketch::bin(double s2) {
  constexpr double low = 1.0 / double(1LL << -lowest), high = double(1LL << highest);
  if (!(s2 >= low)) return 0;
  if (!(s2 < high)) return bins - 1;
  // A positive double's bits grow with its value: the exponent and the first ten bits of the
  // mantissa name a bin of 1/1024 of an octave.
  auto u = std::bit_cast<std::uint64_t>(s2);
  int exponent = int(u >> 52) - 1023;
  int tenth = int((u >> 42) & 1023);
  return (exponent - lowest) * per_octave + tenth;
}

shell_plan equal_count_shells(const std::vector<long long>& count, int shells) {
  shell_plan p;
  p.shell_of.assign(count.size(), 0);
  long long n = 0;
  for (long long c : count) n += c;
  if (n == 0) return p;
  // The boundaries as cumulative counts, each compared with its share j·n/shells times shells.
  std::vector<long long> bounds;
  std::size_t b = 0;
  long long before = 0;  // the reflections of the bins before b
  for (long long j = 1; j < shells; ++j) {
    const long long share = j * n;
    while ((before + count[b]) * shells < share) before += count[b++];
    const long long lo = before, hi = before + count[b];
    const long long at = hi * shells - share <= share - lo * shells ? hi : lo;
    if (at > 0 && at < n && (bounds.empty() || at > bounds.back())) bounds.push_back(at);
  }
  before = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < count.size(); ++i) {
    while (k < bounds.size() && bounds[k] <= before) ++k;
    p.shell_of[i] = std::uint16_t(k);
    before += count[i];
  }
  p.shells = int(bounds.size()) + 1;
  return p;
}

resolution_sketch sketch_resolution(int unit, const io::mat3d& o1, bool hklf4,
                                    const wrong_line& wrong) {
  resolution_sketch k;
  each_reflection(unit, hklf4, wrong, k.read, k.wrong, k.terminated, [&](const reflection& r) {
    ++k.count[std::size_t(resolution_sketch::bin(inverse_d2(o1, r)))];
  });
  return k;
}

overlap_stats gather_overlaps(int unit, const stats_settings& s, const shell_plan& plan,
                              const wrong_line& wrong) {
  overlap_stats out;
  shell_stats empty;
  empty.within.assign(s.distances.size(), 0);
  empty.least_s2 = inf;
  out.shells.assign(std::size_t(s.geometry ? std::max(plan.shells, 1) : 1), empty);
  out.all = empty;
  const std::size_t criteria = s.distances.size();
  each_reflection(unit, s.hklf4, wrong, out.read, out.wrong, out.terminated,
                  [&](const reflection& r) {
                    twin_point p;
                    const bool twin = twin_indices(s.t, r, p);
                    shell_stats* sh = out.shells.data();
                    if (s.geometry) {
                      const double s2 = inverse_d2(s.o1, r);
                      sh += plan.shell_of[std::size_t(resolution_sketch::bin(s2))];
                      sh->least_s2 = std::min(sh->least_s2, s2);
                      sh->most_s2 = std::max(sh->most_s2, s2);
                      // Without twin indices the reflection overlaps by no criterion: an infinite
                      // distance.
                      const double d = twin ? twin_distance(s.o1, s.o2, r, p) : inf;
                      for (std::size_t c = 0; c < criteria; ++c)
                        sh->within[c] += d <= s.distances[c] ? 1 : 0;
                      sh->distances.add(d);
                    }
                    ++sh->reflections;
                    sh->perfect += twin && perfect_overlap(p) ? 1 : 0;
                  });
  // Only a file without reflections, or one that changed since the first pass, leaves a shell
  // empty; it has no resolution to show.
  std::erase_if(out.shells, [](const shell_stats& sh) { return sh.reflections == 0; });
  for (const shell_stats& sh : out.shells) {
    out.all.reflections += sh.reflections;
    out.all.perfect += sh.perfect;
    for (std::size_t c = 0; c < criteria; ++c) out.all.within[c] += sh.within[c];
    out.all.least_s2 = std::min(out.all.least_s2, sh.least_s2);
    out.all.most_s2 = std::max(out.all.most_s2, sh.most_s2);
    out.all.distances.merge(sh.distances);
  }
  return out;
}
