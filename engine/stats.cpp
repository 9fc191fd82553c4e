// Overlap statistics from the reflection file, read as the reflection loop reads it: the
// reflections counted by their indices in one pass, each distinct one then tested once; or,
// for a file whose indices the counts cannot hold, a first pass for the resolution shells and
// a second for the tests and the distances.
#include "engine/stats.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "common/frame.hpp"
#include "engine/fast.hpp"

namespace engine {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Hands every reflection of `unit` to `take`, up to the end of the data, with the counts and
// the wrong-format reports of the reflection loop: the canonical-line shortcut gives the
// indices of most lines, the formatted read those of the rest.
template <class F>
void each_reflection(int unit, bool hklf4, const wrong_line& wrong, long long& read,
                     long long& wrongs, bool& terminated, F&& take) {
  terminated = each_line(
      io::chan(unit), hklf4, read,
      [&](const shortcut_batch& batch, int i) {
        reflection r;
        const std::int32_t* hkl = batch.indices(i);
        r.h = hkl[0];
        r.k = hkl[1];
        r.l = hkl[2];
        take(r);
      },
      take,
      [&](std::string_view line, long long number) {
        ++wrongs;
        wrong(line, number);
      });
}

// The lower edges of the distance bins 1 to inner + 1, as powers of two.
const std::array<double, distance_histogram::bins>& distance_edges() {
  static const auto edges = [] {
    std::array<double, distance_histogram::bins> e{};
    e[0] = 0;
    for (int b = 1; b < distance_histogram::bins; ++b)
      e[std::size_t(b)] =
          std::exp2(distance_histogram::lowest + double(b - 1) / distance_histogram::per_octave);
    return e;
  }();
  return edges;
}

// Bins found from the bits of a value, without a logarithm. The exponent and the first
// `fraction` bits of the mantissa of a value of at least 0 name a slot narrower than every
// bin, so that a slot meets at most two bins: the slot holds the bin of its smallest value,
// and the lower edge of the next bin decides. The values below the first slot and above the
// last one share those slots, whose bins hold them too.
class bit_bins {
 public:
  // lower[b], 1 <= b <= top, the smallest value of bin b: bin 0 below lower[1], bin top from
  // lower[top] on, and the values that are not a number.
  bit_bins(const double* lower, int top, int fraction)
      : shift_(52 - fraction), lower_(lower, lower + top + 1) {
    lower_.push_back(std::numeric_limits<double>::quiet_NaN());  // no bin above top
    base_ = std::int64_t(bits(lower[1]) >> shift_);
    // The slot of lower[top], then one for everything beyond.
    last_ = std::int64_t(bits(lower[top]) >> shift_) - base_ + 1;
    first_.resize(std::size_t(last_) + 1);
    for (std::int64_t i = 0; i <= last_; ++i) {
      const double x = i == 0 ? 0.0 : std::bit_cast<double>(std::uint64_t(base_ + i) << shift_);
      first_[std::size_t(i)] = std::uint16_t(
          std::upper_bound(lower_.begin() + 1, lower_.begin() + top + 1, x) - lower_.begin() - 1);
    }
  }
  // x of at least 0 (-0 too), or not a number.
  int bin(double x) const {
    const std::int64_t slot =
        std::clamp(std::int64_t((bits(x) & ~sign) >> shift_) - base_, std::int64_t(0), last_);
    const int b = first_[std::size_t(slot)];
    return b + (x >= lower_[std::size_t(b) + 1] ? 1 : 0);
  }

 private:
  static constexpr std::uint64_t sign = std::uint64_t(1) << 63;  // a NaN of either sign: beyond
  static std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
  int shift_;
  std::int64_t base_ = 0, last_ = 0;
  std::vector<double> lower_;
  std::vector<std::uint16_t> first_;
};

// A distance's bin by its bits: 256 slots an octave, each at most 0.39 % wide.
const bit_bins& distance_bins() {
  static const bit_bins b(distance_edges().data(), distance_histogram::inner + 1, 8);
  return b;
}

// A distance's bin by the bits of its square: the lower edge of a bin is the smallest square
// whose root reaches the bin's distance; 128 slots an octave of the square, at most 0.78 %
// wide where a bin spans 1.09 % of the squares.
const bit_bins& square_bins() {
  static const bit_bins b = [] {
    const auto& e = distance_edges();
    std::array<double, distance_histogram::bins> lower{};
    for (std::size_t i = 1; i < lower.size(); ++i) {
      double x = e[i] * e[i];
      while (std::sqrt(x) >= e[i]) x = std::nextafter(x, 0.0);
      while (std::sqrt(x) < e[i]) x = std::nextafter(x, inf);
      lower[i] = x;
    }
    return bit_bins(lower.data(), distance_histogram::inner + 1, 7);
  }();
  return b;
}

// 1/d², the squared length of the reciprocal point v = O1·h (criterion::point()), summed from
// its first component on (from 0, which changes no square).
template <class R>
R squared_length(const R (&v)[3]) {
  R s2 = v[0] * v[0];
  s2 += v[1] * v[1];
  s2 += v[2] * v[2];
  return s2;
}

// A matrix with every element in all lanes.
struct lane_matrix {
  explicit lane_matrix(const io::mat3d& a) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = detail::all(a[r][c]);
  }
  detail::matrix m;
};

}  // namespace

double inverse_d2(const io::mat3d& o1, const reflection& r) {
  double v[3];
  detail::criterion<detail::one>::point(o1, r.h, r.k, r.l, v);
  return squared_length(v);
}

distance_histogram::distance_histogram()
    : count_(std::size_t(bins), 0), least_(std::size_t(bins), inf) {}

double distance_histogram::edge(int b) { return distance_edges()[std::size_t(b)]; }

int distance_histogram::bin(double d) {
  if (d < 0) return 0;  // below every edge
  return distance_bins().bin(d);
}

int distance_histogram::square_bin(double sq) { return square_bins().bin(sq); }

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
    double v[3];
    detail::criterion<detail::one>::point(o1, r.h, r.k, r.l, v);
    ++k.count[std::size_t(resolution_sketch::bin(squared_length(v)))];
  });
  return k;
}

overlap_stats gather_overlaps(int unit, const stats_settings& s, const shell_plan& plan,
                              const wrong_line& wrong) {
  return std::move(gather_overlaps(unit, s, {further_domain{s.t, s.o2}}, plan, wrong).front());
}

namespace {

// The tallies of the tests: every reflection added with the number of times it was read, the
// tests taking `lanes` reflections at once, each lane the steps of one reflection as the
// reflection loop makes them. Sums, least and most values only, so that the order in which
// the reflections come changes nothing.
class overlap_tally {
 public:
  overlap_tally(const stats_settings& s, const std::vector<further_domain>& laws,
                const shell_plan& plan)
      : s_(s),
        plan_(plan),
        laws_(laws.size()),
        shells_(std::size_t(s.geometry ? std::max(plan.shells, 1) : 1)),
        criteria_(s.distances.size()),
        stride_(1 + criteria_),
        part_(shells_),
        tally_(laws_ * shells_ * stride_, 0),
        squares_(s.geometry ? laws_ * shells_ * bins : 0),
        square_bin_(square_bins()),
        o1_(s.o1) {
    // The criteria as bounds on the squares of the distances, so that no root is taken:
    // sqrt(sq) <= d exactly when sq <= root_bound(d).
    for (double d : s.distances) bounds_.push_back(detail::root_bound(d));
    for (const further_domain& law : laws) {
      t_.emplace_back(law.t);
      o_.emplace_back(law.o);
    }
  }

  // The reflection h, k, l, read n times.
  void add(std::int32_t h, std::int32_t k, std::int32_t l, long long n) {
    hkl_[0][waiting_] = h;
    hkl_[1][waiting_] = k;
    hkl_[2][waiting_] = l;
    weight_[waiting_] = n;
    if (++waiting_ == lanes) {
      tests(lanes);
      waiting_ = 0;
    }
  }

  std::vector<overlap_stats> finish(long long read, long long wrongs, bool terminated);

 private:
  static constexpr std::size_t bins = distance_histogram::bins;
  // Per shell what all laws share, and per law and shell the perfect overlaps, then those
  // within each distance; the distance bins keep the smallest square, whose root is the
  // smallest distance since the root never decreases.
  struct shell_part {
    long long reflections = 0;
    double least_s2 = inf, most_s2 = 0;
  };
  struct square_tally {
    long long n = 0;
    double least = inf;
  };

  // The lanes from `used` on hold copies and are not counted.
  void tests(int used);

  const stats_settings& s_;
  const shell_plan& plan_;
  std::size_t laws_, shells_, criteria_, stride_;
  std::vector<double> bounds_;
  std::vector<shell_part> part_;
  std::vector<long long> tally_;
  std::vector<square_tally> squares_;
  const bit_bins& square_bin_;
  lane_matrix o1_;
  std::vector<lane_matrix> t_, o_;
  lane_ints hkl_[3] = {};
  long long weight_[lanes] = {};
  int waiting_ = 0;
};

void overlap_tally::tests(int used) {
  using c = detail::criterion<detail::several>;
  using detail::reals;
  const reals h = __builtin_convertvector(hkl_[0], reals),
              k = __builtin_convertvector(hkl_[1], reals),
              l = __builtin_convertvector(hkl_[2], reals);
  std::size_t j[lanes] = {};
  reals v[3] = {};
  if (s_.geometry) {
    c::point(o1_.m, h, k, l, v);
    const reals s2 = squared_length(v);
    for (int i = 0; i < used; ++i) {
      j[i] = plan_.shell_of[std::size_t(resolution_sketch::bin(s2[i]))];
      part_[j[i]].least_s2 = std::min(part_[j[i]].least_s2, double(s2[i]));
      part_[j[i]].most_s2 = std::max(part_[j[i]].most_s2, double(s2[i]));
    }
  }
  for (int i = 0; i < used; ++i) part_[j[i]].reflections += weight_[i];
  for (std::size_t w = 0; w < laws_; ++w) {
    // The criterion's tests; without geometry only the perfect-overlap test.
    reals sq = detail::all(inf);
    const detail::bits perfect = s_.geometry ? c::tests<true>(t_[w].m, o_[w].m, v, h, k, l, sq)
                                             : c::tests<false>(t_[w].m, o_[w].m, v, h, k, l, sq);
    for (int i = 0; i < used; ++i) {
      const long long n = weight_[i];
      const std::size_t at = w * shells_ + j[i];
      long long* t = &tally_[at * stride_];
      t[0] += perfect[i] & n;  // the lane is all ones where the reflection overlaps
      if (!s_.geometry) continue;
      for (std::size_t e = 0; e < criteria_; ++e) t[1 + e] += sq[i] <= bounds_[e] ? n : 0;
      square_tally& b = squares_[at * bins + std::size_t(square_bin_.bin(sq[i]))];
      b.n += n;
      b.least = std::min(double(sq[i]), b.least);
    }
  }
}

std::vector<overlap_stats> overlap_tally::finish(long long read, long long wrongs,
                                                 bool terminated) {
  if (waiting_ > 0) {
    for (int i = waiting_; i < lanes; ++i)
      for (lane_ints& v : hkl_) v[i] = v[0];
    tests(waiting_);
    waiting_ = 0;
  }
  std::vector<overlap_stats> out(laws_);
  for (std::size_t w = 0; w < laws_; ++w) {
    overlap_stats& o = out[w];
    o.read = read;
    o.wrong = wrongs;
    o.terminated = terminated;
    o.all.within.assign(criteria_, 0);
    o.all.least_s2 = inf;
    for (std::size_t j = 0; j < shells_; ++j) {
      // Only a file without reflections, or one that changed since the first pass, leaves a
      // shell empty; it has no resolution to show.
      if (part_[j].reflections == 0) continue;
      const std::size_t at = w * shells_ + j;
      shell_stats sh;
      sh.reflections = part_[j].reflections;
      sh.least_s2 = part_[j].least_s2;
      sh.most_s2 = part_[j].most_s2;
      sh.perfect = tally_[at * stride_];
      sh.within.assign(tally_.begin() + std::ptrdiff_t(at * stride_ + 1),
                       tally_.begin() + std::ptrdiff_t((at + 1) * stride_));
      if (s_.geometry)
        for (std::size_t b = 0; b < bins; ++b)
          if (const square_tally& q = squares_[at * bins + b]; q.n > 0)
            sh.distances.add_bin(int(b), q.n, std::sqrt(q.least));
      o.all.reflections += sh.reflections;
      o.all.perfect += sh.perfect;
      for (std::size_t k = 0; k < criteria_; ++k) o.all.within[k] += sh.within[k];
      o.all.least_s2 = std::min(o.all.least_s2, sh.least_s2);
      o.all.most_s2 = std::max(o.all.most_s2, sh.most_s2);
      o.all.distances.merge(sh.distances);
      o.shells.push_back(std::move(sh));
    }
  }
  return out;
}

const shell_plan no_shells;  // without geometry all reflections are one shell

}  // namespace

std::vector<overlap_stats> gather_overlaps(int unit, const stats_settings& s,
                                           const std::vector<further_domain>& laws,
                                           const shell_plan& plan, const wrong_line& wrong) {
  overlap_tally tally(s, laws, plan);
  long long read = 0, wrongs = 0;
  bool terminated = false;
  each_reflection(unit, s.hklf4, wrong, read, wrongs, terminated,
                  [&](const reflection& r) { tally.add(r.h, r.k, r.l, 1); });
  return tally.finish(read, wrongs, terminated);
}

// 2^24 cells of a byte, mapped as zero pages that the system gives only as they are first
// written. A cell that would wrap keeps 1 and hands 255 to its carry, so that a counted cell
// is never 0.
// Where the address space is too tight for the box, it is done without: every reflection then
// takes the way of those beyond it, which gives the same figures.
index_counts::index_counts() {
  void* p = mmap(nullptr, cells, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    within_ = 0;
    return;
  }
  cell_ = static_cast<std::uint8_t*>(p);
}

index_counts::~index_counts() {
  if (cell_ != nullptr) munmap(cell_, cells);
}

void index_counts::wrapped(std::uint32_t at) {
  cell_[at] = 1;
  carry_[at] += 255;
}

struct overlap_census::parts {
  parts(const stats_settings& settings, const std::vector<further_domain>& further)
      : s(settings), laws(further) {}
  const stats_settings& s;
  std::vector<further_domain> laws;
  index_counts box;
  std::unique_ptr<overlap_tally> tally;  // without geometry: the reflections outside the box
  resolution_sketch outside;             // with geometry: those outside the box
  bool again = false;                    // with geometry, reflections outside the box
};

overlap_census::overlap_census(const stats_settings& s, const std::vector<further_domain>& laws)
    : p_(std::make_unique<parts>(s, laws)) {}

overlap_census::~overlap_census() = default;

void overlap_census::count(int unit, const wrong_line& wrong) {
  parts& p = *p_;
  if (!p.s.geometry) p.tally = std::make_unique<overlap_tally>(p.s, p.laws, no_shells);
  each_reflection(unit, p.s.hklf4, wrong, read_, wrong_, terminated_, [&](const reflection& r) {
    if (p.box.add(r.h, r.k, r.l)) return;
    if (p.tally) {
      p.tally->add(r.h, r.k, r.l, 1);
    } else {
      ++p.outside.count[std::size_t(resolution_sketch::bin(inverse_d2(p.s.o1, r)))];
      p.again = true;
    }
  });
}

bool overlap_census::needs_second_pass() const { return p_->again; }

resolution_sketch overlap_census::sketch() const {
  const parts& p = *p_;
  resolution_sketch k;
  k.read = read_;
  k.wrong = wrong_;
  k.terminated = terminated_;
  k.count = p.outside.count;
  p.box.each([&](std::int32_t h, std::int32_t kk, std::int32_t l, long long n) {
    reflection r;
    r.h = h;
    r.k = kk;
    r.l = l;
    k.count[std::size_t(resolution_sketch::bin(inverse_d2(p.s.o1, r)))] += n;
  });
  return k;
}

std::vector<overlap_stats> overlap_census::gather(const shell_plan& plan, int unit) {
  parts& p = *p_;
  if (!p.tally) p.tally = std::make_unique<overlap_tally>(p.s, p.laws, plan);
  p.box.each([&](std::int32_t h, std::int32_t k, std::int32_t l, long long n) {
    p.tally->add(h, k, l, n);
  });
  long long read = read_, wrongs = wrong_;
  bool terminated = terminated_;
  if (p.again) {
    // The second pass tallies what the box did not hold; its counts tell whether the file
    // is the one that was counted.
    read = wrongs = 0;
    each_reflection(
        unit, p.s.hklf4, [](std::string_view, long long) {}, read, wrongs, terminated,
        [&](const reflection& r) {
          if (!p.box.holds(r.h, r.k, r.l)) p.tally->add(r.h, r.k, r.l, 1);
        });
  }
  std::vector<overlap_stats> out = p.tally->finish(read, wrongs, terminated);
  p.tally.reset();
  return out;
}

}  // namespace engine
