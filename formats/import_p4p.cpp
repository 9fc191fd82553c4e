// Bruker .p4p: a keyword in columns 1-6, numbers after it. ORTr is row r of O in Å⁻¹; the CELL
// line is the declared cell.
#include <algorithm>
#include <optional>

#include "formats/import_readers.hpp"

namespace importing {

// Recognises a text whose lines open with keywords, and reads from it the orientation matrix and
// the declared cell. p4p_begins and p4p_anywhere give the sign they found, or an empty string for
// none. read_p4p gathers the CELL and ORT lines in whatever order they come, and only then fills
// the result and hands it to finish for the check. p4p_cell takes the cell alone and stops at the
// first CELL line, where read_p4p refuses a second.
std::string p4p_begins(std::string_view text) {
  line_cursor lines(text, nullptr);
  std::string_view l0;
  lines.next(l0);
  std::vector<std::string_view> t0 = tokens(l0);
  return !t0.empty() && t0[0] == "FILEID" ? "FILEID on line 1" : "";
}

// The first line that begins with ORT1 and a blank. Looked for piece by piece, so that a long
// text hears a request to stop.
std::string p4p_anywhere(std::string_view text, import_heed heed) {
  auto ort1 = [&](std::size_t at) {
    return text.substr(at, 4) == "ORT1" && at + 4 < text.size() &&
           (text[at + 4] == ' ' || text[at + 4] == '\t');
  };
  auto sign = [](int line) { return "ORT1 on line " + std::to_string(line); };
  // The search below looks for a line end before the keyword, which the first line lacks, so it
  // has its own test.
  if (ort1(0)) return sign(1);
  constexpr std::size_t piece = std::size_t(1) << 22;
  for (std::size_t from = 0; from < text.size(); from += piece) {
    if (heed != nullptr) heed();
    // "\nORT1" is five bytes, so four beyond the piece let a match begin on its last byte. One
    // that begins at the next piece does not fit in the window and is found in the next round.
    std::string_view window = text.substr(0, std::min(text.size(), from + piece + 4));
    for (std::size_t at = window.find("\nORT1", from);
         at != std::string_view::npos && at < from + piece; at = window.find("\nORT1", at + 1))
      if (ort1(at + 1)) return sign(place_of(text, at + 1).first);
  }
  return "";
}

imported read_p4p(std::string_view text, int crystal, bool check, import_heed heed) {
  struct entry {
    std::vector<double> v;
    std::vector<std::string_view> t;
    int line = 0;
  };
  std::optional<entry> cell, ort[3];
  line_cursor lines(text, heed);
  for (std::string_view line; lines.next(line);) {
    std::string_view key = first_token(line);
    // Other lines are dropped on their first word, before tokens builds a vector for them.
    if (key != "CELL" && key != "ORT1" && key != "ORT2" && key != "ORT3") continue;
    std::vector<std::string_view> t = tokens(line);
    int at = lines.number();
    std::optional<entry>* slot = nullptr;
    std::size_t least = 3, most = 3;  // CELL: a b c alpha beta gamma, and the volume
    if (t[0] == "CELL") {
      slot = &cell;
      least = 6;
      most = 7;
    } else if (t[0] == "ORT1" || t[0] == "ORT2" || t[0] == "ORT3") {
      // The digit picks the row: "ORT3" gives '3' - '1' = 2.
      slot = &ort[t[0][3] - '1'];
    }
    if (slot == nullptr) continue;
    if (slot->has_value())
      fail("a second " + std::string(t[0]) + " line; the first is line " +
               std::to_string((*slot)->line),
           at);
    entry e;
    e.line = at;
    for (std::size_t k = 1; k < t.size(); ++k) {
      double v = 0;
      if (std::string f = number_fault(t[k], v); !f.empty()) fail(std::string(t[0]) + ": " + f, at);
      e.v.push_back(v);
      e.t.push_back(t[k]);
    }
    // Past this test an ORT entry holds exactly three numbers and CELL at least six, which the
    // copies after the loop rely on, as they index without a bounds check.
    if (e.v.size() < least || e.v.size() > most)
      fail(std::string(t[0]) + ": " + std::to_string(e.v.size()) + " numbers, " +
               std::to_string(least) + (most > least ? " or " + std::to_string(most) : "") +
               " expected",
           at);
    *slot = std::move(e);
  }
  for (int r = 0; r < 3; ++r)
    if (!ort[r]) fail("no ORT" + std::to_string(r + 1) + " line: no orientation matrix");
  if (!cell) fail("no CELL line: the declared cell is needed to check the matrix");
  imported m;
  m.format = source_format::p4p;
  m.kind = format_words(m.format);
  one_crystal(crystal);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) m.o[r][c] = ort[r]->v[c];
  m.scale = "ORT1-ORT3 as written, in Å⁻¹ (scale 1)";
  std::array<std::string, 6> written;
  cell6 value{};
  // The words go along with the values because the tolerance of each parameter comes from its last
  // written digit. A seventh number, the volume, is not passed on.
  for (std::size_t k = 0; k < 6; ++k) {
    written[k] = std::string(cell->t[k]);
    value[k] = cell->v[k];
  }
  m.declared = declare(written, value, std::nullopt);
  finish(m, check, cell->line);
  return m;
}

}  // namespace importing

cell6 p4p_cell(std::string_view text) {
  using namespace importing;
  line_cursor lines(text, nullptr);
  for (std::string_view line; lines.next(line);) {
    if (first_token(line) != "CELL") continue;
    const std::vector<std::string_view> t = tokens(line);
    cell6 c{};
    // The keyword counts as a word here, so 7 or 8 words mean 6 or 7 numbers.
    if (t.size() < 7 || t.size() > 8)
      fail("CELL: " + std::to_string(t.size() - 1) + " numbers, 6 or 7 expected", lines.number());
    for (std::size_t k = 0; k < 6; ++k)
      if (std::string f = number_fault(t[k + 1], c[k]); !f.empty())
        fail("CELL: " + f, lines.number());
    if (std::string f = no_cell(c); !f.empty()) fail("CELL: " + f, lines.number());
    return c;
  }
  fail("no CELL line: the file states no cell");
}
