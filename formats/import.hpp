// Orientation matrices from the files that data-reduction programs write: XDS XPARM.XDS,
// DIALS experiment lists, CIF and Bruker .p4p, each checked against the cell the file declares.
#pragma once

#include <array>
#include <cstddef>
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
// where it is known. A text that bears the marks of two formats names them in `formats`, so
// that the caller can say how to choose one.
struct import_error {
  std::string what;
  int line = 0;
  int column = 0;
  std::vector<source_format> formats{};
};

// The most of a file that is read for its orientation matrix: the files of each format are
// kilobytes, a DIALS list of a few thousand crystals some megabytes. A larger file is none of
// them, and reading it would cost only time and memory.
constexpr std::size_t import_size_limit = std::size_t(64) << 20;
constexpr const char* import_size_words = "64 MiB";

// Called between pieces of the reading of a large text; it may throw to end the import, as
// io::poll() does on a request to stop.
using import_heed = void (*)();

// The formats of orientation-matrix files, a row each, in the order in which --format lists
// them (formats/import.cpp): everything that names or tells a format is built from its row.
struct matrix_format {
  source_format format;
  const char* name;   // on the command line, --format NAME: "xds"
  const char* words;  // in words: "XDS XPARM.XDS"
  const char* known;  // in the list of the known formats: "DIALS experiment list (JSON)"
  const char* one;    // a file of it, in a sentence: "an XDS XPARM.XDS file"
  const char* brief;  // in import's summary line, "an XDS, DIALS, CIF or .p4p file": "XDS"
  const char* file;   // the file, in import's help: "XPARM.XDS", ".expt"
  // How the content tells it: by its beginning (the text without a UTF-8 byte-order mark), or
  // by a line anywhere; the sign in words ("XPARM.XDS on line 1", "ORT1 on line 12"), empty
  // when the text bears none. `anywhere` is null for a format told by its beginning alone.
  std::string (*begins)(std::string_view text);
  std::string (*anywhere)(std::string_view text, import_heed heed);
  // The reader: the orientation matrix of crystal `crystal` (from 1), as import_matrix says.
  imported (*read)(std::string_view text, int crystal, bool check_cell, import_heed heed);
};
const std::vector<matrix_format>& matrix_formats();

// The row of a format, and of a name ("xds", "dials", "cif", "p4p"): none for another name.
const matrix_format& matrix_format_of(source_format f);
std::optional<source_format> format_named(std::string_view name);
// Its name and words: "xds", "XDS XPARM.XDS".
std::string_view format_label(source_format f);
std::string_view format_words(source_format f);

// Whether the text is a plain orientation-matrix file as the classic programs read it: each of
// its first three lines that hold anything but blanks begins with three numbers (an optional
// sign, digits with an optional point, an optional exponent of e, E, d or D; separated by
// blanks, tabs or commas), and the field after the third, if any, is not a number. The
// classic programs read those nine numbers and nothing after them; a line of more numbers
// belongs to another layout, as the first two of XDS's old one (six and four numbers).
bool plain_matrix(std::string_view text);

// The format the text is written in, from its content; none for anything else, a plain
// orientation-matrix file among them, whatever follows its nine numbers. Each format is told
// by its beginning: '{' (DIALS); XPARM.XDS, or a line of six numbers and one of four (XDS); a
// data_ block header or a #\#CIF line before anything but comments (CIF); FILEID (.p4p). A
// line that begins with ORT1 anywhere else is a .p4p's too: a text that begins as another
// format and holds one throws import_error naming both. `text` may be only the beginning of a
// file.
std::optional<source_format> detect_format(std::string_view text, import_heed heed = nullptr);

// The orientation matrix of crystal `crystal` (from 1), read as `forced` says or as the content
// tells. Throws import_error when the file is damaged, a key is missing, the crystal is not
// there, the matrix is singular or its numbers out of range, the content bears the marks of
// two formats, or, with `check_cell`, its cell lies beyond the limits of the declared one or a
// CIF's scale fits no wavelength; declared->outcome says how it compared. Without
// `check_cell` a CIF's UB takes the scale of the nearest rule, however far. `heed` is called
// before, during (every few thousand lines or 64 KiB) and after the reading.
imported import_matrix(std::string_view text, std::optional<source_format> forced, int crystal,
                       bool check_cell = true, import_heed heed = nullptr);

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

// The cell of a .p4p's CELL line, whether or not the file holds a matrix. Throws import_error
// for a file without one, or a CELL line of other numbers than a cell.
cell6 p4p_cell(std::string_view text);
