// The crystal of one cell as twinpair find reads it from its options and tells it: the cell
// from an orientation-matrix file or given as numbers, the space group, and the symmetry of
// the lattice, which the engine computes (engine/lattice.hpp, engine/laws.hpp).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/laws.hpp"

namespace tp {

using namespace engine;

// The crystal of the orientation matrix in file o1, or of the cell a b c α β γ (Å, °) given as
// text in `cell` instead, in the space group named `space_group` (P 1 where empty), with its
// lattice symmetry within max_delta (°). Its refusals are tp::error whose message begins with
// "find: ": numbers that make no cell (status 2), a name that names no space group (2), a
// cell without the symmetry of its space group (1).
crystal read_crystal(const std::string& o1, const std::vector<std::string>& cell,
                     const std::string& space_group, double max_delta);

// The crystal's lines of the text, its cell named `source`: the cell, the space group, the
// reduced cell and the symmetry of the lattice within max_delta.
void say_crystal(const std::string& source, const crystal& c, double max_delta);
// The same figures in the JSON object j, and the source as it is given.
void crystal_json(nlohmann::json& j, const std::string& source, const crystal& c, double max_delta);

}  // namespace tp
