// The cell that a reflection file states against the cell of the orientation matrix O1 (or of
// find's --cell), and a cell against the lattice system of a space group: a file of another
// crystal, indices in another setting, a matrix written with rows for columns or a space group
// that the cell cannot have would otherwise give plausible numbers of the wrong crystal.
#pragma once

#include <array>
#include <string>

#include "common/matfile.hpp"
#include "engine/lattice.hpp"
#include "formats/import.hpp"

namespace tp {

class reflection_input;

// a b c in Å, α β γ in °, with a length to four decimals and an angle to three.
std::string cell_words(const cell6& c);

// Refuses (status 1) a cell that lies beyond the limits of import's check (3 % in a length,
// 3° in an angle) from the cell that the open reflection file states; nothing where it states
// none. `source` names the cell in the message ("O1 (domain1.dat)", "--cell"); `o1` is its
// matrix, where there is one. The refusal says where the two are one lattice in other axes
// (their reduced cells agree) and where the matrix fits when read as its transpose.
void check_stated_cell(const std::string& sub, const reflection_input& in,
                       const std::string& source, const cell6& cell, const io::mat3d* o1);

// How far a cell may lie from its symmetrised cell in a space group's lattice system: what a
// cell refined under the symmetry's constraints and an unconstrained one of the same crystal
// differ by, far below the pseudo-symmetry that the obliquity limit admits. Two lengths that
// must be equal may so differ by twice the length limit, 0.3 %.
constexpr double system_angle_limit = 0.1;      // degrees
constexpr double system_length_limit = 0.0015;  // relative

// Why the cell does not have the lattice system of sg: the parameters that lie beyond the limits
// from its symmetrised cell (its metric averaged over sg's rotations), with that cell; empty
// where it has it.
std::string lattice_system_fault(const cell6& cell, const engine::space_group& sg);

}  // namespace tp
