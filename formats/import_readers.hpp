// Inside the formats library: the reader of each orientation-matrix format and its signs
// (formats/import_FORMAT.cpp), and what they share: the reading of the text (import_text.cpp)
// and the matrix's cell and its check against the declared one (import_cell.cpp).
#pragma once

#include <gemmi/math.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/import.hpp"

namespace importing {

// ---- The readers, a file each; their signs are as matrix_format's `begins` and `anywhere`.

imported read_xds(std::string_view text, int crystal, bool check, import_heed heed);
std::string xds_begins(std::string_view text);

imported read_dials(std::string_view text, int crystal, bool check, import_heed heed);
std::string dials_begins(std::string_view text);

imported read_cif(std::string_view text, int crystal, bool check, import_heed heed);
std::string cif_begins(std::string_view text);

imported read_p4p(std::string_view text, int crystal, bool check, import_heed heed);
std::string p4p_begins(std::string_view text);
std::string p4p_anywhere(std::string_view text, import_heed heed);

// ---- The text (import_text.cpp).

[[noreturn]] void fail(std::string what, int line = 0, int column = 0);

// A piece of the file in quotes, at most 40 bytes of it, escaped.
std::string shown(std::string_view s);

// A whole token as a finite number: from_chars takes no leading '+', and reads "inf" and
// "nan", which no file here means. Empty when it is one, otherwise what is wrong, in words.
std::string number_fault(std::string_view s, double& v);
bool to_number(std::string_view s, double& v);

// One unit in the last digit a number is written with: 0.0001 for "16.8566", 1 for "90",
// 1e-7 for "0.527894E-1".
double last_digit(std::string_view s);

// The lines of a text one after the other, without their line ends (a last line without one
// is a line too); `heed` is called every few thousand lines, so that a long file hears a
// request to stop.
class line_cursor {
 public:
  line_cursor(std::string_view text, import_heed heed) : rest_(text), heed_(heed) {}
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    std::size_t nl = rest_.find('\n');
    line = rest_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if ((++number_ & 4095) == 0 && heed_ != nullptr) heed_();
    return true;
  }
  // The number of the line last given, from 1.
  int number() const { return number_; }

 private:
  std::string_view rest_;
  import_heed heed_;
  int number_ = 0;
};

// The words of a line between blanks; the first of them, empty when it holds only blanks.
std::vector<std::string_view> tokens(std::string_view line);
std::string_view first_token(std::string_view line);
bool all_numbers(const std::vector<std::string_view>& t);

// The line and column of byte `offset` of a text, from 1.
std::pair<int, int> place_of(std::string_view text, std::size_t offset);

// ---- The matrix and its cell (import_cell.cpp).

gemmi::Mat33 to_gemmi(const io::mat3d& m);
io::mat3d from_gemmi(const gemmi::Mat33& m);

// |det m| over the product of the lengths of its rows: 1 for orthogonal rows, 0 for rows in
// one plane; NaN when a length leaves the range of a double. Below singular_flatness the rows
// are taken to lie in one plane.
double flatness(const gemmi::Mat33& m);
constexpr double singular_flatness = 1e-6;

constexpr const char* out_of_range =
    "the numbers of the matrix are too large or too small for its cell to be computed";

// What a refusal of the check adds: the way to take the matrix all the same.
constexpr const char* unchecked_way =
    "; to use the matrix as it is, write it to a plain matrix file with twinpair import "
    "--no-cell-check";

// The volume of a cell in Å³, as gemmi's UnitCell has it; 0 for angles that close no cell.
double cell_volume(const cell6& c);

// Why a declared cell is none: a length that is not positive, an angle not between 0° and
// 180°, angles that close no cell, or a volume beyond the range of a double; empty for a
// cell.
std::string no_cell(const cell6& c);

// The declared cell with the tolerance of each parameter: one unit in the last digit where
// `su` is none (the file writes the cell from the very axes it gives), otherwise what a CIF's
// refined cell and its unconstrained UB allow.
declared_cell declare(const std::array<std::string, 6>& text, const cell6& value,
                      const std::optional<cell6>& su);

// Fills in the cell, the handedness, and checks; o must be set. `cell_line`: where the file
// declares the cell, 0 when on no one line.
void finish(imported& m, bool check, int cell_line = 0);

// O = D⁻¹ for the direct axes as the rows of D: then a·a* = 1, a·b* = 0, ...
io::mat3d from_direct(const gemmi::Mat33& d);

// The refusal of any crystal but the first, for a format of one crystal a file.
void one_crystal(int crystal);

}  // namespace importing
