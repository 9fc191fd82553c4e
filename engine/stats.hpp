// How much of a reflection file overlaps its twin, by resolution and by distance: for every
// reflection the overlap tests of the reflection loop, its resolution and the distance to its
// twin, gathered into resolution shells of equal count and histograms of the distances, in
// memory that does not grow with the file. Every figure depends on a reflection's indices
// alone, so the reflections are counted by their indices as they are read, and each distinct
// one is tested once: one pass over the file, unless some indices lie beyond the counts' box.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/loop.hpp"

namespace engine {

// t gives the twin indices of a reflection h as the reflection loop's law does (t·h); o2 is the
// orientation matrix of the twin's domain.
struct stats_settings {
  io::mat3d t{}, o1{}, o2{};
  bool geometry = false;          // O1 and O2 are known: resolution and distances
  std::vector<double> distances;  // criteria: overlapped when the distance is at most each
  bool hklf4 = false;             // lines read as the reflection loop's settings say
};

// 1/d² of r, the squared length of its reciprocal point O1·h (Å⁻²).
double inverse_d2(const io::mat3d& o1, const reflection& r);

// The distances to the twin: 128 bins per octave from 2^-30 to 2^4 Å⁻¹ (each 0.54 % wide),
// one bin below (distance 0 included) and one above (a twin index beyond 32 bits, a distance
// that is not a number). Every bin keeps its smallest distance, so a median read from it is
// a distance that occurred.
class distance_histogram {
 public:
  static constexpr int per_octave = 128, lowest = -30, highest = 4;
  static constexpr int inner = (highest - lowest) * per_octave;
  static constexpr int bins = inner + 2;  // bin 0 below 2^lowest, bin inner + 1 above 2^highest

  distance_histogram();
  static int bin(double d);
  // The bin of the distance sqrt(sq), found from sq without the root; sq a sum of squares
  // (not below 0, or not a number).
  static int square_bin(double sq);
  // The lower edge of bin b, 1 <= b <= inner + 1.
  static double edge(int b);

  void add(double d) {
    int b = bin(d);
    ++count_[std::size_t(b)];
    if (d < least_[std::size_t(b)]) least_[std::size_t(b)] = d;
  }
  // n distances of bin b, the smallest of them `least`.
  void add_bin(int b, long long n, double least) {
    count_[std::size_t(b)] += n;
    if (least < least_[std::size_t(b)]) least_[std::size_t(b)] = least;
  }
  void merge(const distance_histogram& h);

  long long total() const;
  long long count(int b) const { return count_[std::size_t(b)]; }
  // The lower median, the ⌈n/2⌉-th smallest distance, as the smallest distance of the bin
  // that holds it: exact when that bin holds one distinct distance, otherwise at most one bin
  // width (0.54 %) below. NaN for an empty histogram.
  double median() const;

 private:
  std::vector<long long> count_;
  std::vector<double> least_;
};

struct shell_stats {
  long long reflections = 0;
  long long perfect = 0;             // by the perfect-overlap test
  std::vector<long long> within;     // by each distance criterion
  double least_s2 = 0, most_s2 = 0;  // 1/d² of its lowest- and highest-resolution reflection
  distance_histogram distances;
};

// How the reflections spread over resolution, in bins of 1/1024 octave of 1/d² (at most 0.07 %
// wide, so about 0.03 % of d) from 2^-40 to 2^20 Å⁻², the end bins taking everything beyond.
struct resolution_sketch {
  static constexpr int per_octave = 1024, lowest = -40, highest = 20;
  static constexpr int bins = (highest - lowest) * per_octave;
  static int bin(double s2);

  std::vector<long long> count = std::vector<long long>(bins);
  long long read = 0, wrong = 0;  // as the reflection loop counts them
  bool terminated = false;        // the terminating record ended the data
};

// Bin to shell, from low to high resolution, for shells of as equal a count as bins allow: a
// bin is never split, and each boundary goes to the bin edge whose cumulative count is nearest
// to its share, the upper edge on a tie. Boundaries that fall together leave fewer shells.
struct shell_plan {
  std::vector<std::uint16_t> shell_of;
  int shells = 0;
};
shell_plan equal_count_shells(const std::vector<long long>& count, int shells);

struct overlap_stats {
  long long read = 0, wrong = 0;  // as the reflection loop counts them
  bool terminated = false;        // the terminating record ended the data
  std::vector<shell_stats> shells;
  shell_stats all;
};

// The first pass: reads `unit` to the end of its data as the reflection loop does.
resolution_sketch sketch_resolution(int unit, const io::mat3d& o1, bool hklf4,
                                    const wrong_line& wrong);

// The second pass, or the only one without geometry (then all reflections are one shell and
// `plan` is not looked at). Reads `unit` to the end of its data as the reflection loop does;
// a shell without reflections is left out.
overlap_stats gather_overlaps(int unit, const stats_settings& s, const shell_plan& plan,
                              const wrong_line& wrong);
// The same for several laws in one pass: law j takes a reflection to its twin by laws[j].t,
// the twin's orientation matrix laws[j].o (s.t and s.o2 are not looked at). One overlap_stats
// per law, each as the pass for that law alone gives it.
std::vector<overlap_stats> gather_overlaps(int unit, const stats_settings& s,
                                           const std::vector<further_domain>& laws,
                                           const shell_plan& plan, const wrong_line& wrong);

// How often each reflection was read, by its indices, for indices from -128 to 127: the
// memory it takes follows the spread of the indices, not the number of reflections (at most
// 16 MiB, 256 bytes for each pair h, k read). A byte a reflection, so that the counts of
// common files stay in the processor's caches while the reflections come in no order.
class index_counts {
 public:
  static constexpr int least = -128, side = 256;
  index_counts();
  ~index_counts();
  index_counts(const index_counts&) = delete;
  index_counts& operator=(const index_counts&) = delete;

  // Whether add() counts h, k and l: they lie in the box, and the box could be had (without
  // its memory every reflection lies outside).
  bool holds(std::int32_t h, std::int32_t k, std::int32_t l) const {
    return (place(h) | place(k) | place(l)) < within_;
  }
  // Counts the reflection h, k, l; false, counting nothing, when it lies outside the box.
  bool add(std::int32_t h, std::int32_t k, std::int32_t l) {
    const std::uint32_t a = place(h), b = place(k), c = place(l);
    if ((a | b | c) >= within_) return false;
    const std::uint32_t row = a << 8 | b, at = row << 8 | c;
    rows_[row] = 1;
    if (++cell_[at] == 0) wrapped(at);
    return true;
  }
  // Counts n reflections, the j-th of the indices hkl(j) (three of them), and calls beyond(j)
  // for each outside the box. Their cells first, so that those further on are fetched into the
  // caches while these are counted: the cells of the reflections of a file in no order are far
  // apart.
  template <class H, class B>
  void add_all(std::size_t n, H&& hkl, B&& beyond) {
    constexpr std::size_t run = 512, ahead = 16;
    constexpr std::uint32_t none = ~std::uint32_t(0);
    std::uint32_t at[run];
    for (std::size_t from = 0; from < n; from += run) {
      const std::size_t m = std::min(run, n - from);
      for (std::size_t j = 0; j < m; ++j) {
        const auto& h = hkl(from + j);
        const std::uint32_t a = place(h[0]), b = place(h[1]), c = place(h[2]);
        at[j] = (a | b | c) < within_ ? a << 16 | b << 8 | c : none;
      }
      for (std::size_t j = 0; j < m; ++j) {
        if (j + ahead < m) __builtin_prefetch(cell_ + (at[j + ahead] & (cells - 1)));
        if (at[j] == none) {
          beyond(from + j);
          continue;
        }
        rows_[at[j] >> 8] = 1;
        if (++cell_[at[j]] == 0) wrapped(at[j]);
      }
    }
  }
  // Calls f(h, k, l, n) for every reflection counted, n times read.
  template <class F>
  void each(F&& f) const {
    for (std::uint32_t row = 0; row < rows; ++row) {
      if (rows_[row] == 0) continue;
      const std::uint8_t* c = cell_ + std::size_t(row) * side;
      for (std::uint32_t j = 0; j < std::uint32_t(side); ++j) {
        if (c[j] == 0) continue;
        long long n = c[j];
        if (!carry_.empty())
          if (auto it = carry_.find(row * side + j); it != carry_.end()) n += it->second;
        f(std::int32_t(row >> 8) + least, std::int32_t(row & 255) + least, std::int32_t(j) + least,
          n);
      }
    }
  }

 private:
  static constexpr std::uint32_t rows = side * side;
  static constexpr std::size_t cells = std::size_t(rows) * side;
  static std::uint32_t place(std::int32_t v) { return std::uint32_t(v) - std::uint32_t(least); }
  void wrapped(std::uint32_t at);
  std::uint8_t* cell_ = nullptr;
  std::uint32_t within_ = side;                                       // 0 without the box
  std::vector<std::uint8_t> rows_ = std::vector<std::uint8_t>(rows);  // the pairs h, k counted
  std::unordered_map<std::uint32_t, long long> carry_;
};

// The statistics of several laws (as gather_overlaps gives them) from one pass over the file
// that counts the reflections by their indices, and, with geometry, a second pass for the
// reflections whose indices lie outside the counts' box, when there are any.
class overlap_census {
 public:
  overlap_census(const stats_settings& s, const std::vector<further_domain>& laws);
  ~overlap_census();
  // The first pass: reads `unit` to the end of its data as the reflection loop does.
  void count(int unit, const wrong_line& wrong);
  long long read() const { return read_; }
  bool terminated() const { return terminated_; }
  // With geometry: every reflection's resolution, for the shells.
  resolution_sketch sketch() const;
  // Whether gather() must read the file once more.
  bool needs_second_pass() const;
  // Once, after count(): one overlap_stats per law, for the shells of `plan` (not looked at
  // without geometry). `unit` is the file opened again when needs_second_pass(), otherwise not
  // read; the counts of the result are those of the pass that read last, for a check that the
  // file did not change.
  std::vector<overlap_stats> gather(const shell_plan& plan, int unit);

 private:
  struct parts;
  std::unique_ptr<parts> p_;
  long long read_ = 0, wrong_ = 0;
  bool terminated_ = false;
};

}  // namespace engine
