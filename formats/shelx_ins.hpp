// SHELX instruction files (.ins, .res): the cell of the CELL line and the space group that the
// LATT and SYMM lines make, which is what twinpair find and the distance mode need of a model.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct shelx_crystal {
  std::array<double, 6> cell{};  // a b c in Å, alpha beta gamma in degrees
  double wavelength = 0;         // Å, CELL's first number
  int cell_line = 0;
  int latt = 1;  // as written (SHELX's default +1: P, centrosymmetric)
  int symm = 0;  // SYMM lines read
  // The space group of LATT and the SYMM lines as gemmi names it ("P 1 21/n 1"); empty where
  // the operations make a group that is not among the known settings.
  std::string space_group;
};

// What is wrong with the file; `line` > 0 where the fault is on one line.
struct shelx_error {
  std::string what;
  int line = 0;
};

// Whether the text begins as an instruction file: its first line that holds anything begins
// with TITL, CELL, ZERR, LATT, SYMM, SFAC, UNIT or REM (any case).
bool shelx_begins(std::string_view text);

// The crystal of the instructions up to HKLF or END. Throws shelx_error for a file without
// CELL, a CELL of other than seven numbers or of no cell, a second CELL or LATT, a LATT other
// than ±1 to ±7, and a SYMM line that is no operation x, y, z.
shelx_crystal read_shelx_ins(std::string_view text);
