// The crystal of one cell as twinpair find reads it from its options and tells it: the cell
// from an orientation-matrix file or given as numbers, the space group, and the symmetry of
// the lattice, which the engine computes (engine/lattice.hpp, engine/laws.hpp).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/laws.hpp"

namespace tp {

using namespace engine;

class reflection_input;

struct file_crystal;

// The cell of find's options: of the orientation matrix in file o1, or a b c α β γ (Å, °) given
// as text in `cell` instead. Numbers that make no cell are a usage error (status 2) whose
// message begins with "find: ".
struct given_cell {
  io::mat3d o1{}, g{};  // the matrix (for a cell alone one orientation of it), the metric
  std::array<double, 6> cell{};
  bool oriented = true;  // o1 is a crystal's orientation matrix, not made from its cell
  // Where the cell comes from: the file or "--cell", and in the words of the text's line
  // ("domain1.dat", "cell", "model.res (SHELX CELL)") and of the JSON ("orientation matrix").
  std::string source, line, kind;
  // The space group that the cell's file states, and the file; empty where none.
  std::string group, group_file;
};
given_cell read_cell(const std::string& o1, const std::vector<std::string>& cell);
// The cell that a file states (twinpair/cellfile.hpp), or that reflection file `stated` does.
given_cell cell_of(const file_crystal& f);
given_cell stated_cell_of(const reflection_input& in);

// Where the crystal's space group comes from: --space-group, the file of the cell or the
// reflection file (CIF, MTZ and XDS_ASCII state one), or neither, when P 1 is assumed.
enum class group_source { option, file, assumed };
struct space_group_choice {
  space_group sg;
  group_source source = group_source::assumed;
  std::string file;  // the file that states it; assumed: the files that state none
};

// The space group that --space-group names, for the cell; a usage error (status 2) for a name
// that names none.
space_group given_space_group(const std::string& name, const std::array<double, 6>& cell);
// The crystal's space group: `given` where there is one, else the one that the file of the
// cell states, else the one that the open reflection file `in` (none: null) does, else P 1. A
// stated name that names no space group is refused (status 1); one that is used and differs
// from another stated is used with a warning naming both.
space_group_choice choose_space_group(const std::optional<space_group>& given,
                                      const given_cell& cell, const reflection_input* in);

// The crystal of the cell in the chosen space group, with its lattice symmetry within max_delta
// (°). A cell without the lattice system of its space group within the limits of a refined
// cell (twinpair/cellcheck.hpp) is refused unless `force`, and one without its symmetry within
// the obliquity limit always (status 1, the message beginning with "find: ").
crystal read_crystal(const given_cell& cell, const space_group_choice& sg, double max_delta,
                     bool force);

// The crystal's lines of the text, its cell named `source`: the cell, the space group, the
// reduced cell and the symmetry of the lattice within max_delta.
void say_crystal(const std::string& source, const crystal& c, const space_group_choice& sg,
                 double max_delta);
// The same figures in the JSON object j, and the cell's source as it is given, with its kind.
void crystal_json(nlohmann::json& j, const given_cell& source, const crystal& c,
                  const space_group_choice& sg, double max_delta);

}  // namespace tp
