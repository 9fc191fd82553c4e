// The cell and the space group that a crystallographer's files state: a SHELX instruction file
// (.ins, .res), a CIF or a SHELXL .fcf, a .p4p. find takes its crystal from one as from --cell;
// twin and stats measure the distances of their domains from its cell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/hklfile.hpp"
#include "formats/import.hpp"

namespace tp {

// What a file is, for its cell.
enum class cell_file_kind {
  matrix,       // an orientation-matrix file, read as O1 as before (twinpair/face.hpp)
  reflections,  // an MTZ or XDS_ASCII file: the reflection reader states its cell
  shelx,
  cif,
  p4p,
};

struct file_crystal {
  std::string file;
  cell_file_kind kind = cell_file_kind::matrix;
  std::string words;         // the kind in the source line: "SHELX CELL", "CIF _cell", ".p4p CELL"
  cell6 cell{};              // where the kind is shelx, cif or p4p
  std::string space_group;   // as the file states it; empty where it states none
  bool intensities = false;  // a CIF that holds the reflections too
};

// The kind of `path` by its content and, where it is one of the cell's, its cell and space
// group (a CIF's of the block that `how` names, as the reflection reader chooses it). With
// `matrices`, a CIF with an orientation matrix and a .p4p with ORT lines are orientation-matrix
// files; without, their cells are taken. A file
// that cannot be read, or one of these kinds that states no cell or a damaged one, is refused
// (status 1, the message beginning with `sub`: "find: model.res:3: ...").
file_crystal read_file_crystal(const std::string& sub, const std::string& path,
                               const hkl_options& how, bool matrices = true);

// The cell a b c α β γ (Å, °) given as text, as --cell gives it; numbers that make no cell are
// a usage error (status 2) whose message begins with `sub`.
cell6 cell_numbers(const std::string& sub, const std::vector<std::string>& given);

// The cell of a file for --cell FILE of twin and stats: a SHELX, CIF or .p4p file's; any other
// file is refused.
file_crystal cell_of_file(const std::string& sub, const std::string& path);

}  // namespace tp
