// How much of the reflections each of several candidate laws would overlap, by the overlap
// criterion (engine/overlap.hpp), as twinpair find counts it: over a reflection file, read
// once and merged for the evidence as it is read, or over the lattice points to a resolution.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/matfile.hpp"
#include "engine/evidence.hpp"
#include "engine/overlap.hpp"

namespace engine {

// The overlap distances of the counts (Å⁻¹), as twinpair stats has them by default.
constexpr std::array<double, 3> law_distances = {0.005, 0.01, 0.02};
// Without reflections the overlap is counted over the lattice points to this resolution (Å),
// or to a lower one where a large cell would have more than most_lattice_points.
constexpr double lattice_resolution = 0.8;
constexpr double most_lattice_points = 2e6;

// The reflections counted, and those that overlap their twin by the perfect-overlap test and
// within each of law_distances.
struct overlap_count {
  long long points = 0, perfect = 0;
  std::array<long long, law_distances.size()> within{};
};

// The tests of twin and stats, for law t (ti = T⁻¹, o2 = O1·T): reflection r, read n times.
void count_overlap(overlap_count& c, const io::mat3d& ti, const io::mat3d& o1, const io::mat3d& o2,
                   const reflection& r, long long n = 1);

// The same tests of every law for many reflections, two at a time in the lanes of a vector, each
// lane deciding as count_overlap does (the criterion's tests(); O1·h, the same for every law,
// formed once). The reflections come in pieces, as they are read, or counted by their indices,
// each with the number of times it was read; a piece of an odd count leaves its last one to
// count_overlap.
class overlap_counter {
 public:
  // Each of `laws` a law T on indices, domain 2's to domain 1's.
  overlap_counter(const std::vector<io::mat3d>& laws, const io::mat3d& o1);

  // The reflections indices(0) to indices(size - 1), reflection j read times(j) times.
  template <class H, class N>
  void add(std::size_t size, H&& indices, N&& times) {
    using crit = detail::criterion<detail::several>;
    using detail::bits;
    using detail::reals;
    std::size_t r = 0;
    for (; r + lanes <= size; r += lanes) {
      reals h, k, l;
      bits n;
      for (int q = 0; q < lanes; ++q) {
        const reflection x = indices(r + std::size_t(q));
        h[q] = x.h;
        k[q] = x.k;
        l[q] = x.l;
        n[q] = times(r + std::size_t(q));
        in_lanes_ += n[q];
      }
      reals point[3];
      crit::point(a_, h, k, l, point);
      for (lanes_of& v : w_) {
        reals sq;
        // A lane's comparison is all ones where it holds: it keeps the lane's count.
        v.perfect += crit::tests<true>(v.t, v.o2, point, h, k, l, sq) & n;
        for (std::size_t d = 0; d < law_distances.size(); ++d)
          v.within[d] += bits(sq <= bounds_[d]) & n;
      }
    }
    for (std::size_t n = 0; n < counts_.size(); ++n)
      for (std::size_t e = r; e < size; ++e)
        count_overlap(counts_[n], ti_[n], o1_, o2_[n], indices(e), times(e));
  }
  template <class H>
  void add(std::size_t size, H&& indices) {
    add(size, indices, [](std::size_t) { return 1LL; });
  }

  // The counts of every law, the lanes' included; once, after the last add().
  std::vector<overlap_count> finish();

 private:
  struct lanes_of {
    detail::matrix t, o2;
    detail::bits perfect{}, within[law_distances.size()] = {};
  };
  std::vector<overlap_count> counts_;
  const io::mat3d o1_;
  std::vector<lanes_of> w_;
  std::vector<io::mat3d> ti_, o2_;
  detail::matrix a_;
  detail::reals bounds_[law_distances.size()];
  long long in_lanes_ = 0;
};

// The lattice points out to the resolution d (Å), those of a centred cell that its centring
// (its translations) leaves; d is lowered where the cell would have more than
// most_lattice_points.
std::vector<reflection> lattice_points(const io::mat3d& o1, const io::mat3d& g,
                                       const std::vector<std::array<double, 3>>& centring,
                                       double& d);

// Reads `unit` to the end of its data as the reflection loop does (read_observations()), once:
// each piece of reflections is merged into `merged` and the overlap of every law counted, the
// reflections by their indices (each distinct one tested once) and those beyond the counts'
// box as they come, so that no list of them is kept. Returns the counts, `list` empty.
observations read_and_count(int unit, bool hklf4, const wrong_line& wrong,
                            merged_reflections& merged, overlap_counter& overlaps);

}  // namespace engine
