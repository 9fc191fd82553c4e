// Orientation matrices from the files that data-reduction programs write: XDS XPARM.XDS,
// DIALS experiment lists, CIF and Bruker .p4p, each checked against the cell the file declares.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/matfile.hpp"

enum class source_format { xds, dials, cif, p4p };

// a, b, c in Å; alpha, beta, gamma in degrees.
using cell6 = std::array<double, 6>;

// How the cell of the matrix compares with the one the file declares.
enum class cell_outcome {
  agrees,     // within the rounding and the uncertainties of the declared values
  differs,    // further, but within the limits below: the same lattice, taken with a warning
  unchecked,  // not compared, as import_matrix was asked
};

// Beyond these the matrix is another lattice than the declared one, and refused. They lie well
// above what cells of one crystal differ by from one refinement, temperature or wavelength
// calibration to the next (tenths of a per cent, tenths of a degree), and well below what a
// different setting or a wrong axis gives (tens of per cent or of degrees).
constexpr double cell_length_limit = 0.03;  // relative
constexpr double cell_angle_limit = 3;      // degrees

struct declared_cell {
  cell6 value{};
  cell6 tolerance{};                // how far a derived parameter may lie from `value` and agree
  std::array<std::string, 6> text;  // the values as the file writes them
  cell_outcome outcome = cell_outcome::agrees;
  // Derived less declared, relative for a length and in degrees for an angle, where a parameter
  // lies beyond its tolerance; 0 where it agrees, and everywhere when not checked.
  cell6 deviation{};
};

struct imported {
  io::mat3d o{};  // columns a*, b*, c* in Å⁻¹, in the frame of the file
  source_format format = source_format::xds;
  std::string kind;   // the format in words, with its layout
  int crystal = 1;    // counted from 1
  int crystals = 1;   // how many the file holds
  std::string scale;  // what was done to the file's numbers to get O, in words
  cell6 cell{};       // the direct cell derived from O
  double volume = 0;  // Å³
  std::optional<declared_cell> declared;
  bool left_handed = false;  // det O < 0
};

// What is wrong with the file; `line` > 0 where the fault is on one line, and `column` > 0
// where it is known.
struct import_error {
  std::string what;
  int line = 0;
  int column = 0;
};

// "xds", "dials", "cif", "p4p".
std::optional<source_format> format_named(std::string_view name);
std::string_view format_label(source_format f);

// The format the text is written in, from its content; none for anything else, a plain
// orientation-matrix file among them. `text` may be only the beginning of a file.
std::optional<source_format> detect_format(std::string_view text);

// The orientation matrix of crystal `crystal` (from 1), read as `forced` says or as the content
// tells. Throws import_error when the file is damaged, a key is missing, the crystal is not
// there, the matrix is singular, or, with `check_cell`, its cell lies beyond the limits of the
// declared one or a CIF's scale fits no wavelength; declared->outcome says how it compared.
// Without `check_cell` a CIF's UB takes the scale of the nearest rule, however far.
imported import_matrix(std::string_view text, std::optional<source_format> forced, int crystal,
                       bool check_cell = true);

// The deviations of a cell that differs: the largest of a length in per cent and of an angle in
// degrees among those beyond their tolerance, "c 0.08 %, beta 0.1°"; empty for any other outcome.
std::string cell_difference(const declared_cell& d);

// "3 % and 3°": the limits of the check, in words.
std::string cell_limits();

// The warning for a matrix whose cell differs within the limits: both cells and the largest
// deviations; empty when the cell agrees, was not checked or is not declared.
std::string cell_warning(const imported& m);

// The direct cell of the lattice whose reciprocal axes are the columns of o.
cell6 direct_cell(const io::mat3d& o);

// The shortest text of each element that reads back to the same double, a row per line.
std::string matrix_text(const io::mat3d& o);
