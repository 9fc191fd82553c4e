// The formats of orientation-matrix files, a row each: everything that names a format or tells
// it by its content is built from this table. A new format is a value of source_format, a row
// here, and its reader in a file of its own, formats/import_FORMAT.cpp, declared in
// formats/import_readers.hpp. Here too: what a plain matrix file is, which no format is, and
// the import itself.
#include "formats/import.hpp"

#include <charconv>

#include "formats/import_readers.hpp"
#include "formats/table.hpp"

using namespace importing;

const std::vector<matrix_format>& matrix_formats() {
  static const std::vector<matrix_format> rows = {
      {source_format::xds, "xds", "XDS XPARM.XDS", "XDS XPARM.XDS", "an XDS XPARM.XDS file", "XDS",
       "XPARM.XDS", xds_begins, nullptr, read_xds},
      {source_format::dials, "dials", "DIALS experiment list", "DIALS experiment list (JSON)",
       "a DIALS experiment list", "DIALS", ".expt", dials_begins, nullptr, read_dials},
      {source_format::cif, "cif", "CIF", "CIF with _diffrn_orient_matrix_UB_ij", "a CIF", "CIF",
       "CIF", cif_begins, nullptr, read_cif},
      {source_format::p4p, "p4p", "Bruker .p4p", "Bruker .p4p", "a Bruker .p4p file", ".p4p",
       ".p4p", p4p_begins, p4p_anywhere, read_p4p},
  };
  return rows;
}

const matrix_format& matrix_format_of(source_format f) {
  return *row_where(matrix_formats(), &matrix_format::format, f);
}

std::optional<source_format> format_named(std::string_view name) {
  return value_where(matrix_formats(), &matrix_format::name, name, &matrix_format::format);
}

std::string_view format_label(source_format f) { return matrix_format_of(f).name; }

std::string_view format_words(source_format f) { return matrix_format_of(f).words; }

namespace {

// A number as plain_matrix takes it.
bool plain_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; digit(); ++i) ++digits;
  if (i < s.size() && s[i] == '.')
    for (++i; digit(); ++i) ++digits;
  if (digits == 0) return false;
  if (i < s.size() && std::string_view("eEdD").find(s[i]) != std::string_view::npos) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  return i == s.size();
}

// The format whose beginning the text has, and its sign in words.
struct format_mark {
  const matrix_format* format = nullptr;
  std::string sign;
};

format_mark start_mark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  for (const matrix_format& f : matrix_formats())
    if (std::string sign = f.begins(text); !sign.empty()) return {&f, sign};
  return {};
}

}  // namespace

bool plain_matrix(std::string_view text) {
  line_cursor lines(text, nullptr);
  int rows = 0;
  for (std::string_view line; rows < 3 && lines.next(line);) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // The first four fields, between blanks, tabs and commas.
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (f.size() < 4) {
      i = line.find_first_not_of(" \t,", i);
      if (i == std::string_view::npos) break;
      std::size_t j = line.find_first_of(" \t,", i);
      f.push_back(line.substr(i, j == std::string_view::npos ? j : j - i));
      if (j == std::string_view::npos) break;
      i = j;
    }
    if (f.size() < 3 || !plain_number(f[0]) || !plain_number(f[1]) || !plain_number(f[2]) ||
        (f.size() == 4 && plain_number(f[3])))
      return false;
    ++rows;
  }
  return rows == 3;
}

std::optional<source_format> detect_format(std::string_view text, import_heed heed) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The classic programs read the nine numbers of a plain file and never what follows them.
  if (plain_matrix(text)) return std::nullopt;
  format_mark start = start_mark(text);
  // A format told by a line anywhere is that format too where it begins as one.
  if (start.format != nullptr && start.format->anywhere != nullptr) return start.format->format;
  for (const matrix_format& f : matrix_formats()) {
    if (f.anywhere == nullptr) continue;
    std::string sign = f.anywhere(text, heed);
    if (sign.empty()) continue;
    if (start.format == nullptr) return f.format;
    import_error e{"both " + std::string(start.format->one) + " (" + start.sign + ") and " + f.one +
                   " (" + sign + ")"};
    e.formats = {start.format->format, f.format};
    throw e;
  }
  if (start.format == nullptr) return std::nullopt;
  return start.format->format;
}

imported import_matrix(std::string_view text, std::optional<source_format> forced, int crystal,
                       bool check_cell, import_heed heed) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) fail("the file is empty");
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    fail("binary data (a NUL byte at byte " + std::to_string(nul + 1) + "), not a text file");
  if (heed != nullptr) heed();
  std::optional<source_format> f = forced ? forced : detect_format(text, heed);
  if (!f && plain_matrix(text))
    fail(
        "a plain orientation-matrix file (three lines that begin with three numbers), which "
        "law, check and twin read as it is; --format F reads it as format F");
  if (!f)
    fail("not a file of a known format: " +
         listed(column_of(matrix_formats(), &matrix_format::known), ", or "));
  if (crystal < 1) fail("crystals are counted from 1");
  imported m;
  try {
    m = matrix_format_of(*f).read(text, crystal, check_cell, heed);
  } catch (const import_error&) {
    // What the reader built is gone by now, which for a large file takes a while: a request
    // that came meanwhile is heard before the fault.
    if (heed != nullptr) heed();
    throw;
  }
  if (heed != nullptr) heed();
  return m;
}

std::string matrix_text(const io::mat3d& o) {
  std::string s;
  for (const auto& row : o) {
    for (std::size_t c = 0; c < 3; ++c) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, row[c]);
      if (c > 0) s += ' ';
      s.append(buf, r.ptr);
    }
    s += '\n';
  }
  return s;
}
