// The twin laws that the lattice of one cell allows, as twinpair find lists them, and the
// evidence for them in the intensities of one data set.
//
// Laws of twin index 1 come from the lattice's (pseudo-)symmetry: the group of the reduced
// cell's two-folds within the obliquity limit, split into cosets of the crystal's Laue group,
// one law a coset (a law and its product with a symmetry operation of the crystal give the
// same twinned intensities). Laws of a higher twin index pair a direct row with a lattice
// plane nearly normal to it, and the non-merohedral ones are every short row and plane normal
// whatever its obliquity. Each law is the exact two-fold of the given cell about its row (or
// plane normal): a pseudo-merohedral law is then no integer matrix, and only part of the
// reflections overlap their twins, as the distances of the two spots say.
//
// Built into the library `lattice`, with engine/lattice.cpp, on gemmi.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/describe.hpp"
#include "engine/evidence.hpp"
#include "engine/lattice.hpp"
#include "engine/lawcount.hpp"

namespace engine {

// Direct rows and plane normals for the laws of a higher twin index: indices up to this.
constexpr int reticular_indices = 3;
// And for the non-merohedral laws, whose partners are sought up to reticular_indices.
constexpr int short_indices = 2;
// The tests of a law that overlaps only part of the reflections take the pairs within this
// distance (Å⁻¹), the middle one of law_distances.
constexpr double pair_distance = 0.01;
// A law shows a twin when α is at least this and three standard errors above zero, from at
// least least_pairs pairs.
constexpr double least_alpha = 0.05;
constexpr long long least_pairs = 50;
// The shells of the tests, each of at least shell_size reflections.
constexpr int shells_wanted = 10, shell_size = 100;

// The cell, the crystal and its lattice.
struct crystal {
  io::mat3d o1{}, g{};  // orientation matrix (or the B matrix of the cell), metric
  std::array<double, 6> cell{};
  double volume = 0;
  space_group sg;
  std::vector<io::mat3d> on_indices;  // the crystal's rotations on indices, (R⁻¹)ᵀ
  lattice_symmetry lattice;
  int crystal_ops = 1;
  // Each of the crystal's rotations as an operation of the lattice group (its place in
  // lattice.ops), and whether every one is: the cell has the symmetry of the space group
  // within the obliquity limit. No law is found without it.
  std::vector<std::size_t> in_lattice;
  bool symmetric = false;
};
// The crystal of orientation matrix o1 (metric g, cell parameters `cell`) in space group sg,
// its lattice symmetry within max_delta (°).
crystal crystal_of(const io::mat3d& o1, const io::mat3d& g, const std::array<double, 6>& cell,
                   space_group sg, double max_delta);

// A law of the lattice is merohedral where the lattice has it exactly: where its rotation
// keeps the metric to within exact_metric, about 0.01° in an angle and 0.01 % in a length,
// below what a refined cell tells apart. The inversion is the law of every non-centrosymmetric
// crystal (a racemic twin), which no intensity statistic can see: Friedel's opposites are
// equally strong.
constexpr double exact_metric = 2e-4;
enum class law_kind { merohedral, pseudo, reticular, non_merohedral, inversion };

// Another two-fold of a law's coset whose exact law is another one: the same twinned
// intensities where the lattices coincide, but other spots apart where they do not.
struct alternative {
  vec3d u{};
  double delta = 0;
  io::mat3d t{};
};

struct candidate_law {
  io::mat3d t{};                   // the law on indices: domain 2's to domain 1's
  std::optional<io::mat3d> ideal;  // the integer law of the lattice's symmetry (twin index 1)
  law_kind kind = law_kind::pseudo;
  int order = 2;
  int sense = 0;              // a rotation of higher order: +1 anticlockwise seen down the axis
  bool about_normal = false;  // the axis is the normal of a plane (h k l), not a row [u v w]
  vec3d axis{}, partner{};    // the axis, and the row or plane of the other kind nearest to it
  double delta = 0;           // the obliquity of axis and partner (°)
  int index = 1;              // the twin index of the pair
  int x = 1;                  // |u·h| of the pair in the given axes
  std::vector<alternative> also;
  io::mat3d written{};  // t as the twin-matrix file holds it
  law_description description;
  overlap_count overlap;
  std::optional<law_evidence> evidence;
  bool detected = false;
};

// The laws of the crystal's lattice (which must be `symmetric`) within max_delta (°): those of
// twin index 1, then up to max_index those of a higher index, then with `non_merohedral` the
// two-folds about every row and plane normal with indices up to nm_indices, none twice; the
// inversion last where the space group is not centrosymmetric and `inversion`.
std::vector<candidate_law> find_laws(const crystal& c, double max_delta, int max_index,
                                     bool non_merohedral, bool inversion,
                                     int nm_indices = short_indices);

// The laws of twin index 1 (group 0), the reticular ones (1), the rest (2), the inversion (3):
// the evidence is weighed for group 0, and each group is ranked on its own.
int group_of(const candidate_law& l);

// The evidence for each law of twin index 1 in the merged reflections, pairs within
// pair_distance where the law is no integer matrix, and whether it shows a twin.
void weigh_evidence(std::vector<candidate_law>& laws, const merged_reflections& m,
                    const io::mat3d& o1, bool centric);

// The laws by group, in each the detected ones first by α, then the reticular ones by twin
// index, then by obliquity and the simplicity of the axis. With `by_overlap` (the overlap
// counted over reflections) the laws of group 2, whose intensities are not tested, come by the
// share of the reflections that each overlaps (within the largest of law_distances first):
// obliquity alone puts the real law of a non-merohedral twin far down a long list.
void rank(std::vector<candidate_law>& laws, bool by_overlap = false);

// The index steps of the L-test: twice the reciprocal axes of the primitive cell, so that both
// reflections of a pair are allowed by a centred cell's centring and lie near each other.
std::vector<index3> l_steps(const crystal& c);

}  // namespace engine
