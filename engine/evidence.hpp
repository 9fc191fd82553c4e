// The evidence of twinning in the intensities of one data set: its reflections, read as the
// reflection loop reads them (engine/observations.hpp), equivalent reflections averaged, and
// the tests of a twin law (the H-test and Britton's) and of the data set (the L-test and the
// second moment).
//
// Each test takes one kind of reflection, whose intensities follow one distribution: the
// acentric ones, or for a centrosymmetric point group, where every reflection is centric, the
// centric ones with the expectations of their own distribution. Mixing the two would bias
// every estimate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "common/matfile.hpp"
#include "engine/loop.hpp"
#include "engine/observations.hpp"

namespace engine {

using int_matrix = std::array<std::array<int, 3>, 3>;
using index3 = std::array<std::int32_t, 3>;

constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// Reflections averaged over their equivalents: those that a proper rotation of the point group
// and Friedel's law relate (h and Rᵀh, and their opposites, for every R of `proper`, the proper
// rotations of the Laue group on coordinates). Each merged reflection has the mean intensity of
// its measurements and the standard uncertainty of that mean, its resolution by O1 and its
// resolution shell, in shells of equal count. A reflection is centric when an operation of the
// point group itself (`point_group`, on coordinates, proper and improper) takes h to −h.
struct law_evidence;
struct data_evidence;

class merged_reflections {
 public:
  merged_reflections(const std::vector<observation>& list, const std::vector<int_matrix>& proper,
                     const std::vector<int_matrix>& point_group, const io::mat3d& o1, int shells);
  // The same built as the reflections are read, without a list of them: add() each in the
  // order of the file, then finish() once before anything else is asked.
  merged_reflections(const std::vector<int_matrix>& proper,
                     const std::vector<int_matrix>& point_group);
  void add(const observation* first, std::size_t count);
  void finish(const io::mat3d& o1, int shells);

  std::size_t size() const { return h_.size(); }
  const index3& h(std::size_t j) const { return h_[j]; }
  double i(std::size_t j) const { return i_[j]; }
  double sigma(std::size_t j) const { return sigma_[j]; }
  double s2(std::size_t j) const { return s2_[j]; }  // 1/d², Å⁻²
  bool centric(std::size_t j) const { return centric_[j] != 0; }
  int shell(std::size_t j) const { return shell_[j]; }
  // The merged reflection equivalent to h, or -1 when none was measured.
  long find(const index3& h) const;
  // A key that equivalent reflections share.
  std::uint64_t key(const index3& h) const;

  struct shell_range {
    double least_s2 = 0, most_s2 = 0;  // 1/d² of its lowest- and highest-resolution reflection
    long long reflections = 0, acentric = 0;
  };
  const std::vector<shell_range>& shells() const { return ranges_; }
  long long acentric() const { return acentric_; }
  // Reflections left out: an index beyond ±2²⁰, far beyond any measurement.
  long long out_of_range() const { return out_of_range_; }

 private:
  std::vector<int_matrix> images_;          // Rᵀ for every R of the group
  std::vector<int_matrix> centric_images_;  // gᵀ for every g of the point group
  // The weights of h in the key of each image: its columns, 2⁴²·row 0 + 2²¹·row 1 + row 2.
  std::vector<std::array<std::int64_t, 3>> weights_;
  // The same for the box's cells (2¹⁶·row 0 + 2⁸·row 1 + row 2), and the largest index for
  // which every image of an index lies within -128..127, the box's extent.
  std::vector<std::array<std::int32_t, 3>> cell_weights_;
  std::int32_t small_ = 127;
  std::vector<index3> h_;
  std::vector<double> i_, sigma_, s2_;
  std::vector<std::uint8_t> centric_;
  std::vector<std::uint16_t> shell_;
  std::vector<shell_range> ranges_;
  // Where each key's merged reflection is: a cell of a box of indices where the indices fill a
  // box well (a few cells a reflection, so that the look-ups stay in the caches), otherwise a
  // table by open addressing.
  index3 low_{}, count_{};
  std::vector<std::int32_t> cells_;   // the box: the merged reflection, or -1
  std::vector<std::uint64_t> slots_;  // the table: the key, 0 for an empty slot
  std::vector<std::uint32_t> where_;  // the merged reflection of each slot
  int bits_ = 0;
  // The place of a key in the box or the table, and what it holds (-1: nothing yet).
  std::size_t place(std::uint64_t key) const;
  long held(std::size_t place) const;
  long long acentric_ = 0, out_of_range_ = 0;
  // While the reflections are added: the sums of each one's measurements, under its key in a
  // table by open addressing (most keys have theirs in boxed_, below), together so that a
  // measurement touches one place of memory; the extent of the keys, for the box of finish();
  // the reflections added.
  struct tally {
    double i = 0;
    float s2 = 0;
    std::uint32_t n = 0;
  };
  struct sums : tally {
    std::uint64_t key = 0;  // 0: an empty slot
  };
  std::vector<sums> adding_;
  std::size_t added_ = 0, taken_ = 0;
  int adding_bits_ = 0;
  index3 high_{};
  void grow();
  std::size_t slot(std::uint64_t key) const;
  std::size_t find_slot(std::uint64_t key);
  // The keys whose indices lie within -128..127, as those of nearly every file, find their
  // sums with no search: a box of 2^24 cells, one for each such key, holds the place of its
  // sums in boxed_ plus one (0: none yet); its memory is taken as its cells are first written.
  // The keys apart, so that sums are 16 bytes, never across two cache lines.
  struct unmap {
    void operator()(std::uint32_t* p) const;
  };
  std::unique_ptr<std::uint32_t[], unmap> box_;
  std::vector<tally> boxed_;
  std::vector<std::uint64_t> boxed_keys_;
  // The sums of a key, or of a cell of the box (the key then made from the cell).
  tally& sums_of(std::uint64_t key, std::uint32_t cell);
  void taken(std::uint64_t key);
  std::uint64_t canonical(const index3& h) const;
  // key() of `count` reflections and the cells of those keys in the box (or no cell); a
  // reflection given its cell directly has no key made (0).
  void keys_of(const observation* o, std::size_t count, std::uint64_t* keys,
               std::uint32_t* cells) const;
  // find(), inline for the loops of the tests below.
  long lookup(const index3& h) const;
  friend law_evidence evidence_for(const merged_reflections& m, const io::mat3d& t,
                                   const io::mat3d& o1, double distance, bool centric);
  friend data_evidence data_statistics(const merged_reflections& m,
                                       const std::vector<index3>& steps, bool centric);
  bool is_centric(const index3& h) const;
};

// The H-test and Britton's test over pairs of intensities (J1, J2) of reflections that a
// twin law relates. For a twin fraction α, H = (J1 − J2)/(J1 + J2) has ⟨|H|⟩ = ½ − α and
// ⟨H²⟩ = (1 − 2α)²/3 on acentric pairs, ⟨|H|⟩ = (1 − 2α)·2/π and ⟨H²⟩ = (1 − 2α)²/2 on
// centric ones; on acentric pairs min(J1, J2)/(J1 + J2) is spread evenly between α and ½, the
// line that Britton's plot of the fraction of negative detwinned intensities follows (centric
// pairs have no such line, and no Britton's α).
//
// Only the pairs whose sum is significant are tested, J1 + J2 ≥ significant_sum·σ(J1 + J2): on
// the others H is mostly noise, whose ⟨|H|⟩ lies near ½ whatever α; at the cut the noise of H
// is 1/8, which still lowers α by about 0.03 near a perfect twin.
constexpr double significant_sum = 8;
struct twin_stats {
  long long pairs = 0;  // the pairs tested
  long long weak = 0;   // the pairs left out as weak
  double mean_abs_h = no_value, mean_h2 = no_value;
  double alpha_h = no_value, alpha_h_error = no_value;    // from ⟨|H|⟩
  double alpha_h2 = no_value, alpha_h2_error = no_value;  // from ⟨H²⟩
  double alpha_britton = no_value;
};
twin_stats pair_statistics(const std::vector<std::array<double, 2>>& pairs, bool centric);

// Britton's α from the pairs' min(J1, J2)/(J1 + J2): the line through the middle of their
// distribution (the 20 % to 80 % quantiles, where the plot is straight and measurement errors
// bend it least) taken to where no detwinned intensity would be negative. None for fewer than
// 20 values.
double britton_alpha(std::vector<double> ratios);

// The evidence for one law: the pairs (h, n) of merged reflections of one kind (acentric, or
// with `centric` centric) with n = round(T⁻¹h) measured too. A reflection that is its own mate
// is left out, since its H of 0 would raise α. When T is not an integer matrix only the pairs
// whose spots lie within `distance` (Å⁻¹) of each other, |O1·(h − T·n)|, overlap and are
// tested. Where T does not carry the crystal's rotations onto themselves, the equivalents of a
// merged reflection have mates that are not equivalent: each equivalent h is tried, and the
// nearest of their mates taken, so that which equivalent stands for a merged reflection does
// not matter.
struct law_evidence {
  bool partial = false;      // T is no integer matrix: only overlapping pairs
  bool centric = false;      // the pairs are centric ones
  long long tried = 0;       // reflections of the kind tried
  long long missing = 0;     // their mate is not measured
  long long own = 0;         // they are their own mate
  long long apart = 0;       // their mate's spot lies beyond the distance
  long long other_kind = 0;  // their mate is of the other kind
  long long weak = 0;        // pairs left out as weak (all.weak)
  twin_stats all;
  std::vector<twin_stats> shells;  // as the merged reflections' shells
};
law_evidence evidence_for(const merged_reflections& m, const io::mat3d& t, const io::mat3d& o1,
                          double distance, bool centric);

// The α that the H-test finds on pairs of intensities that are independent but each twinned by
// a fraction α (acentric, or centric): what a law that relates no domains shows where another
// law twins the crystal, as the L-test's pairs do (½ − ⟨|L|⟩ on acentric ones: 0.125 at α = ½).
double implied_alpha(double alpha, bool centric);

// Which laws show a twin of their own, of those whose tests do (`shown`): the one whose α is
// surely largest (the largest α less three standard errors, of all laws), and every other whose
// α less three standard errors stands above the α that that one's twinning gives independent
// pairs (implied_alpha()). Null evidence is passed over.
std::vector<bool> own_twins(const std::vector<const law_evidence*>& evidence,
                            const std::vector<bool>& shown, bool centric);

// The L-test on pairs of reflections of one kind a small step apart (L = (I1 − I2)/(I1 + I2):
// ⟨|L|⟩ = ½ untwinned, 3/8 for a perfect twin on acentric ones; 2/π and ½ on centric ones) and
// the second moment ⟨I²⟩/⟨I⟩² (2 untwinned and 1.5 for a perfect twin on acentric ones; 3 and
// 2 on centric ones), by shell and over all, the intensities of each shell scaled to their mean.
struct intensity_stats {
  long long reflections = 0;
  double i2_ratio = no_value;
  long long l_pairs = 0;
  double mean_abs_l = no_value, mean_l2 = no_value;
};
struct data_evidence {
  intensity_stats all;
  std::vector<intensity_stats> shells;
};
// `steps`: the index steps of the pairs, lattice vectors of the reciprocal lattice.
data_evidence data_statistics(const merged_reflections& m, const std::vector<index3>& steps,
                              bool centric);

}  // namespace engine
