// What twinpair refuses to compute with: an orientation matrix that is not finite or is
// nearly singular, two domains that are not one lattice, a twin matrix that cannot be a twin
// law. Each refusal is a tp::error (status 1) that says what was found and the limit it broke,
// before anything is written. The checks and their limits are the engine's (engine/sound.hpp);
// these are their words.
#pragma once

#include <array>
#include <string>

#include "common/matfile.hpp"
#include "engine/law.hpp"
#include "engine/sound.hpp"

namespace tp {

using namespace engine;

// An orientation matrix: every element finite, not singular or nearly so, its axes within the
// lengths of engine/sound.hpp. Throws tp::error (status 1) whose message begins with `path`.
void check_orientation(const std::string& path, const io::mat3d& o);

// A twin matrix: finite, |det T| within det_tolerance of 1, and not the identity within the
// overlap tolerance: T whose nearest integer matrix is I gives every reflection itself as its
// twin ("one lattice, 1.36° apart: no twin", the angle from the trace of T). `what` names its
// source in the message (a file name, or "O1.dat, O2.dat").
void check_law(const std::string& what, const io::mat3d& t);

// Two orientation matrices of one lattice: their Niggli-reduced cells agree within the
// tolerances of engine/sound.hpp; otherwise tp::error naming both files, both reduced cells,
// and the option --no-lattice-check.
void check_one_lattice(const std::string& p1, const io::mat3d& o1, const std::string& p2,
                       const io::mat3d& o2);

// The Niggli-reduced direct cell of an orientation matrix: a, b, c in Å, α, β, γ in degrees.
std::array<double, 6> reduced_cell(const io::mat3d& o);

// T as the twin-matrix file holds it: the rows written as that file writes them (3F20.9) and
// read back as a twin-matrix file is read. A T too large for the file is an error whose
// message begins with `what`; a row that is not finite is left as it is, for check_law.
io::mat3d as_written(const std::string& what, const io::mat3f& t);

// The law of two orientation-matrix files as twinpair law computes it, after every refusal
// above (the lattice check unless `lattice_check` is false), in that order.
struct pair_law {
  io::mat3d o1{}, o2{};  // the matrices in double, for the metric
  twin_law law;          // dorvane's single-precision chain, written nowhere
  io::mat3d t{};         // T as the twin-matrix file holds it
};
pair_law read_pair(const std::string& p1, const std::string& p2, bool lattice_check);

}  // namespace tp
