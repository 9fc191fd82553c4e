// SHELX instruction files: a keyword of four letters, then its numbers; a line ending with '='
// goes on in the next, '!' begins a comment, and HKLF or END ends the instructions.
#include "formats/shelx_ins.hpp"

#include <cctype>
#include <cmath>
#include <gemmi/symmetry.hpp>
#include <optional>
#include <vector>

#include "formats/hklfile_readers.hpp"

using hkl_reading::line_reader;
using hkl_reading::trimmed;

namespace {

[[noreturn]] void fail(std::string what, int line = 0) { throw shelx_error{std::move(what), line}; }

std::string keyword(std::string_view line) {
  std::string k;
  for (char c : line.substr(0, 4)) k += char(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// The line without its comment and the '=' that continues it; `more` tells whether it does.
std::string_view body(std::string_view line, bool& more) {
  if (std::size_t bang = line.find('!'); bang != std::string_view::npos)
    line = line.substr(0, bang);
  line = trimmed(line);
  more = !line.empty() && line.back() == '=';
  if (more) line.remove_suffix(1);
  return line;
}

// SHELX writes translations as decimals ("0.5-X"), which gemmi's reader takes only as
// fractions: each number with a point is written as the nearest twelfth, or refused.
std::optional<std::string> with_fractions(std::string_view op) {
  std::string out;
  for (std::size_t i = 0; i < op.size();) {
    const char c = op[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < op.size() && (std::isdigit(static_cast<unsigned char>(op[j])) || op[j] == '.')) ++j;
    const std::string number(op.substr(i, j - i));
    if (number.find('.') == std::string::npos || (j < op.size() && op[j] == '/')) {
      out += number;
    } else {
      double v = 0;
      if (!hkl_reading::to_number(number, v)) return std::nullopt;
      const double twelfths = std::round(12 * v);
      if (std::fabs(12 * v - twelfths) > 0.01) return std::nullopt;
      out += std::to_string(long(twelfths)) + "/12";
    }
    i = j;
  }
  return out;
}

// The space group of the centring of LATT and the operations (identity first), with the
// inversion where LATT is positive; empty where it is no known setting.
std::string group_of(int latt, std::vector<gemmi::Op> ops) {
  static const char centring[] = "PIRFABC";
  gemmi::GroupOps g;
  g.sym_ops = std::move(ops);
  g.cen_ops = gemmi::centring_vectors(centring[std::abs(latt) - 1]);
  if (latt > 0 && !g.add_inversion()) return "";
  for (gemmi::Op& op : g.sym_ops) op.wrap();
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_ops(g);
  return hkl_reading::hm_of(sg);
}

}  // namespace

bool shelx_begins(std::string_view text) {
  line_reader lines{text};
  for (std::string_view line; lines.next(line);) {
    std::string_view t = trimmed(line);
    if (t.empty()) continue;
    const std::string k = keyword(t);
    const bool word_ends = t.size() == 4 || t[4] == ' ' || t[4] == '\t';
    for (const char* known : {"TITL", "CELL", "ZERR", "LATT", "SYMM", "SFAC", "UNIT", "REM"})
      if (k.rfind(known, 0) == 0 && (word_ends || std::string(known) == "REM")) return true;
    return false;
  }
  return false;
}

shelx_crystal read_shelx_ins(std::string_view text) {
  shelx_crystal c;
  std::optional<int> latt_line;
  std::vector<gemmi::Op> ops = {gemmi::Op::identity()};
  line_reader lines{text};
  for (std::string_view raw; lines.next(raw);) {
    const int at = int(lines.number);
    bool more = false;
    std::string line(body(raw, more));
    // A continued instruction: its lines as one.
    while (more && lines.next(raw)) line += " " + std::string(body(raw, more));
    const std::string k = keyword(line);
    if (k == "HKLF" || k == "END") break;
    if (k != "CELL" && k != "LATT" && k != "SYMM") continue;
    std::string_view rest = trimmed(std::string_view(line).substr(4));
    if (k == "SYMM") {
      std::optional<std::string> op = with_fractions(rest);
      try {
        if (!op) throw std::runtime_error("");
        ops.push_back(gemmi::parse_triplet(*op));
      } catch (const std::exception&) {
        fail("SYMM " + hkl_reading::shown(rest) + " is no operation x, y, z", at);
      }
      ++c.symm;
      continue;
    }
    const std::vector<std::string_view> w = hkl_reading::words(rest, 8);
    std::vector<double> v;
    for (std::string_view s : w) {
      double x = 0;
      if (!hkl_reading::to_number(s, x))
        fail(k + ": " + hkl_reading::shown(s) + " is no number", at);
      v.push_back(x);
    }
    if (k == "LATT") {
      if (latt_line)
        fail("a second LATT line; the first is line " + std::to_string(*latt_line), at);
      int n = 0;
      if (v.size() != 1 || !hkl_reading::whole(v[0], n) || n == 0 || std::abs(n) > 7)
        fail("LATT takes one number from -7 to 7 but 0", at);
      c.latt = n;
      latt_line = at;
      continue;
    }
    if (c.cell_line > 0)
      fail("a second CELL line; the first is line " + std::to_string(c.cell_line), at);
    if (v.size() != 7) fail("CELL takes seven numbers: the wavelength, a b c alpha beta gamma", at);
    c.wavelength = v[0];
    for (std::size_t j = 0; j < 6; ++j) c.cell[j] = v[j + 1];
    for (std::size_t j = 0; j < 6; ++j)
      if (!(c.cell[j] > 0) || (j >= 3 && !(c.cell[j] < 180)))
        fail("CELL: " + hkl_reading::general(c.cell[j]) + " is no cell " +
                 (j < 3 ? "length" : "angle"),
             at);
    c.cell_line = at;
  }
  if (c.cell_line == 0) fail("no CELL line: the instructions state no cell");
  c.space_group = group_of(c.latt, std::move(ops));
  return c;
}
