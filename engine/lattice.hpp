// The lattice of a cell and its symmetry: the Niggli-reduced cell with the change of basis to
// it, the two-folds of the reduced cell by Le Page's obliquity, the group they close into, and
// the space groups of gemmi's tables. engine/lattice.cpp is the one file of the program that
// includes gemmi's cell reduction (see there why); it is built into the library `lattice`, with
// twinpair, which has gemmi.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/matfile.hpp"
#include "engine/metric.hpp"

namespace engine {

// A rational vector (denominators 1, 2, 3 or 6, as centred cells give) in its smallest
// integers, its first non-zero element positive.
vec3d smallest_integers(const vec3d& v);

// The Niggli-reduced cell of a lattice.
struct reduced_lattice {
  io::mat3d g{};                 // its metric, as the reduction leaves it
  std::array<double, 6> cell{};  // a, b, c (Å), α, β, γ (°)
  io::mat3d p{};                 // its axes in the input axes: (a' b' c') = (a b c)·P; rational
                                 // for a centred input cell, integer for a primitive one
};

// The reduced cell of the lattice of direct metric g whose cell has the centring `centring`
// (P, A, B, C, I, F or R in hexagonal axes): its primitive cell first, then the reduction,
// whose epsilon is a part in 10⁵ of the mean squared length, so that it decides alike for a
// cell of any size.
reduced_lattice reduce_lattice(const io::mat3d& g, char centring = 'P');

// A two-fold of a reduced cell, one of the 81 that a reduced cell can have.
struct two_fold {
  imat3 w{};         // the operation on coordinates, in the reduced cell
  ivec3 u{}, h{};    // its axis as a direct row and as a reciprocal row, in the reduced cell
  double delta = 0;  // the obliquity of u and h (°)
};

// The two-folds of the reduced cell whose obliquity is at most max_delta, smallest first.
std::vector<two_fold> two_folds(const reduced_lattice& r, double max_delta);

// An operation of the lattice's (pseudo-)symmetry group.
struct lattice_op {
  imat3 reduced{};   // on coordinates of the reduced cell
  io::mat3d w{};     // on coordinates of the input cell: P·W·P⁻¹
  int order = 1;     // 1, 2, 3, 4 or 6
  vec3d u{}, h{};    // the axis in the input cell as a direct and a reciprocal row, each in
                     // its smallest integers; zero for the identity
  double delta = 0;  // the obliquity of u and h (°)
};

// The proper rotations that map the lattice of metric g (centring as for reduce_lattice()) onto
// itself within max_delta: the two-folds within it closed into a group, smallest obliquity
// first, each added only when every two-fold of the larger group still lies within the limit
// (a product of two good two-folds can be a bad one), and the group kept at most 24 strong.
struct lattice_symmetry {
  reduced_lattice reduced;
  std::vector<lattice_op> ops;  // the identity first
  int left_out = 0;             // two-folds within the limit that the rule above left out
};
lattice_symmetry find_lattice_symmetry(const io::mat3d& g, char centring, double max_delta);

// The metric g averaged over the rotations of a group on coordinates of its cell: the metric
// nearest to g that every rotation keeps, that of the cell made to have the group's symmetry.
io::mat3d averaged_metric(const io::mat3d& g, const std::vector<imat3>& rotations);

// A space group of gemmi's tables, with what the law search needs of it.
struct space_group {
  std::string name;  // Hermann–Mauguin symbol, with the setting (":H", ":1") where it has one
  int number = 1;
  char centring = 'P';  // of the cell, as reduce_lattice() takes it
  std::string point_group, laue, system;
  // The proper rotations of the Laue group on coordinates of the given cell: each operation of
  // the point group as det·R, so that Friedel pairs go together.
  std::vector<imat3> proper;
  // The point group itself: the rotation part of every operation, proper and improper.
  std::vector<imat3> point_ops;
  bool centrosymmetric = false;
  // The centring translations, the zero one first.
  std::vector<vec3d> centring_vectors;
  // The proper rotations of the holohedry of the lattice system in the given cell: those of
  // the lattice of a general cell that has the symmetry of the group.
  std::vector<io::mat3d> holohedry;
};

// The space group named as in "P 1 21/n 1", "P21/n" or by its number; R groups take the
// setting of the cell's angles (rhombohedral axes when α = β = γ ≠ 90°). None for a name
// that names none.
std::optional<space_group> find_space_group(const std::string& name,
                                            const std::array<double, 6>& cell);

}  // namespace engine
