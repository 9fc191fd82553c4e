// The readers of XDS XPARM.XDS, DIALS experiment lists, CIF and Bruker .p4p, the conventions
// each format keeps for its matrix, and the check of the matrix against the declared cell.
#include "formats/import.hpp"

#include "common/shown.hpp"

#include <gemmi/cif.hpp>
#include <gemmi/math.hpp>
#include <gemmi/unitcell.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

constexpr double deg = io::degree;

[[noreturn]] void fail(std::string what, int line = 0, int column = 0) {
  throw import_error{std::move(what), line, column};
}

std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  std::string q(s.substr(0, most));
  if (s.size() > most) q += "...";
  return "'" + q + "'";
}

using io::fixed;
using io::general;

// A whole token as a finite number: from_chars takes no leading '+', and reads "inf" and
// "nan", which no file here means.
bool to_number(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

// One unit in the last digit a number is written with: 0.0001 for "16.8566", 1 for "90",
// 1e-7 for "0.527894E-1".
double last_digit(std::string_view s) {
  int exponent = 0;
  std::size_t e = s.find_first_of("eEdD");
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    if (!x.empty() && x[0] == '+') x.remove_prefix(1);
    std::from_chars(x.data(), x.data() + x.size(), exponent);
    s = s.substr(0, e);
  }
  std::size_t point = s.find('.');
  int decimals = point == std::string_view::npos ? 0 : int(s.size() - point - 1);
  return std::pow(10.0, exponent - decimals);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> t;
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(" \t\f\v", i);
    if (i == std::string_view::npos) break;
    std::size_t j = line.find_first_of(" \t\f\v", i);
    t.push_back(line.substr(i, j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return t;
}

bool all_numbers(const std::vector<std::string_view>& t) {
  double v = 0;
  return std::all_of(t.begin(), t.end(), [&](std::string_view s) { return to_number(s, v); });
}

gemmi::Mat33 to_gemmi(const io::mat3d& m) {
  return {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
}

io::mat3d from_gemmi(const gemmi::Mat33& m) {
  io::mat3d r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[std::size_t(i)][std::size_t(j)] = m[i][j];
  return r;
}

// |det m| over the product of the lengths of its rows: 1 for orthogonal rows, 0 for rows in
// one plane. A cell of any real crystal is far from 0.
double flatness(const gemmi::Mat33& m) {
  double lengths = 1;
  for (int i = 0; i < 3; ++i) lengths *= m.row_copy(i).length();
  double f = std::fabs(m.determinant()) / lengths;
  return std::isfinite(f) ? f : 0;
}

constexpr double singular_flatness = 1e-6;

// The digits after the point: 4 for "16.8566(2)", 0 for "90".
int decimals(std::string_view s) {
  std::size_t point = s.find('.');
  if (point == std::string_view::npos) return 0;
  std::size_t end = s.find_first_not_of("0123456789", point + 1);
  return int((end == std::string_view::npos ? s.size() : end) - point - 1);
}

// How far a derived parameter may lie from the declared one. Where the file writes the cell
// from the very axes it gives (XDS, .p4p), one unit in the last digit: the rounding of the cell
// and of the axes. A CIF's cell is refined under the symmetry's constraints and its UB often
// without them (a monoclinic UB whose angles are 90.04° and 90.01°), so there a parameter may
// also lie within three standard uncertainties, or within twice what the unconstrained UB of
// the samples shows (2.9e-4 relative, 0.04°); half a unit of a last decimal counts for a value
// written without its uncertainty, while a bare integer such as 90 is exact.
constexpr double unconstrained_length = 6e-4;  // relative
constexpr double unconstrained_angle = 0.08;   // degrees

declared_cell declare(const std::array<std::string, 6>& text, const cell6& value,
                      const std::optional<cell6>& su) {
  declared_cell d;
  d.text = text;
  d.value = value;
  for (std::size_t k = 0; k < 6; ++k) {
    if (!su) {
      d.tolerance[k] = last_digit(text[k]);
      continue;
    }
    double own = k < 3 ? unconstrained_length * value[k] : unconstrained_angle;
    bool decimals = text[k].find('.') != std::string::npos;
    d.tolerance[k] = std::max({3 * (*su)[k], decimals ? last_digit(text[k]) / 2 : 0.0, own});
  }
  return d;
}

constexpr const char* parameter_names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// What a refusal of the check adds: the way to take the matrix all the same.
constexpr const char* unchecked_way =
    "; to use the matrix as it is, write it to a plain matrix file with twinpair import "
    "--no-cell-check";

// A deviation as the messages give it: a length's relative one in per cent, an angle's in
// degrees. A refusal gives a digit more, lest a value just past a limit read as the limit.
std::string deviation_text(std::size_t k, double deviation, int digits = 2) {
  return k < 3 ? general(100 * std::fabs(deviation), digits) + " %"
               : general(std::fabs(deviation), digits) + "°";
}

// The derived cell to the declared decimals, and at least to those of the summary; and the
// declared one as written.
std::string both_cells(const imported& m, const char* between) {
  const declared_cell& d = *m.declared;
  std::string derived, declared;
  for (std::size_t k = 0; k < 6; ++k) {
    derived += (k > 0 ? " " : "") + fixed(m.cell[k], std::max(decimals(d.text[k]), k < 3 ? 4 : 3));
    declared += (k > 0 ? " " : "") + d.text[k];
  }
  return "derived cell " + derived + between + "the declared cell " + declared;
}

// A parameter within its tolerance agrees. A cell with any further out, but none past the
// limits, differs and is taken; one past them is refused.
void check_cell(imported& m) {
  declared_cell& d = *m.declared;
  std::string beyond;
  bool differs = false;
  for (std::size_t k = 0; k < 6; ++k) {
    double diff = m.cell[k] - d.value[k];
    d.deviation[k] = 0;
    if (std::fabs(diff) <= d.tolerance[k]) continue;
    d.deviation[k] = k < 3 ? diff / d.value[k] : diff;
    differs = true;
    double limit = k < 3 ? cell_length_limit : cell_angle_limit;
    if (std::fabs(d.deviation[k]) <= limit) continue;
    if (!beyond.empty()) beyond += ", ";
    beyond += std::string(parameter_names[k]) + " is off by " +
              deviation_text(k, d.deviation[k], 3) + ", more than the limit of " +
              deviation_text(k, limit);
  }
  d.outcome = differs ? cell_outcome::differs : cell_outcome::agrees;
  if (!beyond.empty())
    fail(both_cells(m, " does not match ") + " (" + beyond + ")" + unchecked_way);
}

// Fills in the cell, the handedness, and checks; o must be set.
void finish(imported& m, bool check) {
  gemmi::Mat33 o = to_gemmi(m.o);
  if (flatness(o.transpose()) < singular_flatness)
    fail("the matrix is singular: its reciprocal axes lie in one plane");
  m.cell = direct_cell(m.o);
  double det = o.determinant();
  m.volume = 1 / std::fabs(det);
  m.left_handed = det < 0;
  if (!m.declared) return;
  if (check)
    check_cell(m);
  else
    m.declared->outcome = cell_outcome::unchecked;
}

// O = D⁻¹ for the direct axes as the rows of D: then a·a* = 1, a·b* = 0, ...
io::mat3d from_direct(const gemmi::Mat33& d) {
  if (flatness(d) < singular_flatness) fail("the matrix is singular: its axes lie in one plane");
  return from_gemmi(d.inverse());
}

void one_crystal(int crystal) {
  if (crystal != 1)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds one crystal");
}

// XDS: XPARM.XDS and GXPARM.XDS. The old layout has 11 lines of fixed counts; the new one
// names itself on line 1 and ends with the detector segments, two lines each.
imported read_xds(std::string_view text, int crystal, bool check) {
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && tokens(lines.back()).empty()) lines.pop_back();
  bool fresh = !lines.empty() && !tokens(lines[0]).empty() && tokens(lines[0])[0] == "XPARM.XDS";
  imported m;
  m.format = source_format::xds;
  m.kind = fresh ? "XDS XPARM.XDS, new layout" : "XDS XPARM.XDS, old layout";
  std::string layout = fresh ? "the new layout of XPARM.XDS" : "the old layout of XPARM.XDS";
  std::vector<std::size_t> counts =
      fresh ? std::vector<std::size_t>{0, 6, 4, 7, 3, 3, 3, 5, 3, 3, 3, 3}
            : std::vector<std::size_t>{6, 4, 4, 3, 3, 3, 3, 7, 3, 3, 3};
  std::size_t cell_line = fresh ? 3 : 7, axes_line = fresh ? 4 : 8;
  std::vector<std::vector<double>> numbers;
  auto take = [&](std::size_t i, std::size_t count) {
    int at = int(i) + 1;
    if (i >= lines.size())
      fail("the file ends after line " + std::to_string(lines.size()) + ", but " + layout +
           " has " + (fresh ? "more" : std::to_string(counts.size())) + " lines");
    std::vector<std::string_view> t = tokens(lines[i]);
    std::vector<double> v(t.size());
    for (std::size_t k = 0; k < t.size(); ++k)
      if (!to_number(t[k], v[k])) fail(shown(t[k]) + " is not a number", at);
    if (t.size() != count)
      fail(std::to_string(t.size()) + " numbers where " + layout + " has " +
               std::to_string(count),
           at);
    numbers.push_back(std::move(v));
  };
  for (std::size_t i = fresh ? 1 : 0; i < counts.size(); ++i) take(i, counts[i]);
  if (fresh) {
    // Each segment: its number and pixel ranges, then its origin, distance and axes.
    double segments = numbers[6][0];
    if (segments < 1 || segments != std::floor(segments) || segments > 1000)
      fail(shown(tokens(lines[7])[0]) + " is not a number of detector segments", 8);
    std::size_t end = counts.size() + 2 * std::size_t(segments);
    for (std::size_t i = counts.size(); i < end; i += 2) {
      take(i, 5);
      take(i + 1, 9);
    }
    if (lines.size() > end)
      fail("a line after the last detector segment", int(end) + 1);
  } else if (lines.size() > counts.size()) {
    fail("a line after the 11 lines of " + layout, int(counts.size()) + 1);
  }
  std::size_t first = fresh ? 1 : 0;  // numbers[] starts at the first numeric line
  const std::vector<double>& cell = numbers[cell_line - first];
  const std::vector<double>* axes[3] = {&numbers[axes_line - first],
                                        &numbers[axes_line + 1 - first],
                                        &numbers[axes_line + 2 - first]};
  gemmi::Mat33 d;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d[i][j] = (*axes[i])[std::size_t(j)];
  one_crystal(crystal);
  m.o = from_direct(d);
  m.scale = "O = D⁻¹, D the a-, b-, c-axis lines in Å (no scale)";
  std::vector<std::string_view> t = tokens(lines[cell_line]);
  std::array<std::string, 6> written;
  cell6 value{};
  for (std::size_t k = 0; k < 6; ++k) {
    written[k] = std::string(t[k + 1]);
    value[k] = cell[k + 1];
  }
  m.declared = declare(written, value, std::nullopt);
  finish(m, check);
  return m;
}

// DIALS experiment lists: the direct axes of each crystal model in Å.
imported read_dials(std::string_view text, int crystal, bool check) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    std::size_t colon = what.find(": ");
    what = colon == std::string::npos ? what : what.substr(colon + 2);
    auto upto = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    int line = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(upto), '\n'));
    fail("not valid JSON: " + what, line);
  }
  if (!j.is_object() || !j.contains("crystal") || !j["crystal"].is_array())
    fail("no \"crystal\" list: not a DIALS experiment list");
  const nlohmann::json& list = j["crystal"];
  imported m;
  m.format = source_format::dials;
  m.kind = "DIALS experiment list";
  m.crystals = int(list.size());
  if (list.empty()) fail("the \"crystal\" list is empty");
  if (crystal > m.crystals)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds " +
         std::to_string(m.crystals) + (m.crystals == 1 ? " crystal" : " crystals"));
  m.crystal = crystal;
  const nlohmann::json& c = list[std::size_t(crystal - 1)];
  std::string which = "crystal " + std::to_string(crystal);
  gemmi::Mat33 d;
  const char* keys[3] = {"real_space_a", "real_space_b", "real_space_c"};
  for (int i = 0; i < 3; ++i) {
    if (!c.is_object() || !c.contains(keys[i])) fail(which + ": no \"" + keys[i] + "\"");
    const nlohmann::json& v = c[keys[i]];
    if (!v.is_array() || v.size() != 3 ||
        !std::all_of(v.begin(), v.end(), [](const nlohmann::json& x) { return x.is_number(); }))
      fail(which + ": \"" + keys[i] + "\" is not three numbers: " + v.dump());
    for (int k = 0; k < 3; ++k) d[i][k] = v[std::size_t(k)].get<double>();
  }
  m.o = from_direct(d);
  m.scale = "O = D⁻¹, D the rows real_space_a, b, c in Å (no scale)";
  finish(m, check);
  return m;
}

// A CIF value that must be a number, with its standard uncertainty in parentheses if any.
struct cif_number {
  double v = 0, su = 0;
  std::string text;
};

std::optional<cif_number> cif_value(const std::string& raw) {
  if (gemmi::cif::is_null(raw)) return std::nullopt;
  cif_number n;
  n.text = gemmi::cif::as_string(raw);
  std::string_view s = n.text;
  std::size_t open = s.find('(');
  if (open != std::string_view::npos) {
    std::string_view digits = s.substr(open + 1);
    if (digits.size() < 2 || digits.back() != ')') return cif_number{NAN, 0, n.text};
    digits.remove_suffix(1);
    double su = 0;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
        !to_number(digits, su))
      return cif_number{NAN, 0, n.text};
    s = s.substr(0, open);
    n.su = su * last_digit(s);
  }
  if (!to_number(s, n.v)) n.v = NAN;
  return n;
}

// The value of the first of a tag's spellings that the block holds, at `row` when the tag is
// looped; `raw` is null when the block holds none, or the loop has no such row. "?" and "."
// are values here.
struct cif_found {
  std::string name;
  const std::string* raw = nullptr;
  int line = 0;
};

cif_found find_tag(gemmi::cif::Block& b, const std::vector<std::string>& names,
                   std::size_t row) {
  for (const std::string& n : names) {
    if (const gemmi::cif::Item* item = b.find_pair_item(n))
      return {n, row == 0 ? &item->pair[1] : nullptr, item->line_number};
    gemmi::cif::Column col = b.find_loop(n);
    if (col.item() != nullptr)
      return {n, row < std::size_t(col.length()) ? &col[int(row)] : nullptr,
              col.item()->line_number};
  }
  return {};
}

double cif_number_of(gemmi::cif::Block& b, const std::vector<std::string>& names,
                     std::size_t row, cif_number& out, bool required) {
  cif_found f = find_tag(b, names, row);
  if (f.raw == nullptr) {
    if (required) fail("no " + names[0] + " in data_" + b.name);
    return NAN;
  }
  std::optional<cif_number> n = cif_value(*f.raw);
  if (!n) {
    if (required) fail(f.name + " is not given ('" + *f.raw + "')", f.line);
    return NAN;
  }
  if (std::isnan(n->v)) fail(f.name + ": " + shown(n->text) + " is not a number", f.line);
  out = *n;
  return n->v;
}

std::vector<std::string> ub_names(int i, int j) {
  std::string ij = std::to_string(i) + std::to_string(j);
  std::string br = "[" + std::to_string(i) + "][" + std::to_string(j) + "]";
  return {"_diffrn_orient_matrix_UB_" + ij, "_diffrn_orient_matrix.UB" + br,
          "_diffrn_orient_matrix.UB_" + ij};
}

// The laboratory X-ray anodes, with their weighted Kα and their Kα1 wavelengths in Å.
struct anode {
  const char* name;
  double mean, alpha1;
};
constexpr anode anodes[] = {{"Mo", 0.71073, 0.70930}, {"Cu", 1.54184, 1.54056},
                            {"Ag", 0.56087, 0.55941}};

// The anode named by the radiation type ("MoK\a", "Cu K\a"), or else the one whose Kα or Kα1
// the declared wavelength is.
const anode* find_anode(const std::string& type, double wavelength) {
  for (const anode& a : anodes) {
    std::string_view n = a.name;
    if (type.size() >= 2 && std::tolower(type[0]) == std::tolower(n[0]) &&
        std::tolower(type[1]) == std::tolower(n[1]) &&
        (type.size() == 2 || !std::isalpha(static_cast<unsigned char>(type[2])) ||
         type[2] == 'K'))
      return &a;
  }
  for (const anode& a : anodes)
    if (std::fabs(wavelength - a.mean) <= 5e-4 || std::fabs(wavelength - a.alpha1) <= 5e-4)
      return &a;
  return nullptr;
}

// A scale is taken when the cube root of V·|det UB| lies this close to it, relative: under half
// the distance of Cu Kα1 from Cu Kα (0.083 %), so that never both explain one matrix; the
// samples lie within 2e-5 of theirs.
constexpr double scale_tolerance = 4e-4;

// A declared cell that differs from the matrix's moves the scale found from its volume: by a
// third of a length's deviation, 0.11 % for the 0.32 % seen in files of a synchrotron. The
// nearest rule is still taken up to what one length at the limit of the cell check moves it,
// provided no rule of another lattice lies as close. Rules less than 0.3 % apart, as the Kα1
// and the Kα mean of one anode, are one lattice to the cell check, which then tells how far it
// lies; rules further apart, as O and λ·O at a wavelength near 1 Å, must not both fit.
constexpr double scale_limit = cell_length_limit / 3;
constexpr double same_lattice = 3e-3;

// 1 for the Å⁻¹ of the file, a wavelength to five decimals.
std::string scale_text(double s) { return s == 1 ? "1" : fixed(s, 5); }

struct scale_rule {
  double s;
  std::string words;
};

// Which scale the CIF's UB has: writers give O itself in Å⁻¹ or the dimensionless λ·O, and
// nothing in the dictionary says which. The declared cell's volume V fixes it: det O = 1/V,
// so (V·|det UB|)^(1/3) is the scale. It must be one that a rule explains; without the check,
// the nearest rule is taken however far it lies.
scale_rule cif_scale(const gemmi::Mat33& ub, const cell6& cell, double wavelength,
                     const std::string& radiation, const std::string& type, bool check) {
  gemmi::UnitCell uc(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]);
  double found = std::cbrt(uc.volume * std::fabs(ub.determinant()));
  if (!(std::isfinite(found) && found > 0))
    fail("the declared cell has no volume: the scale of the UB matrix cannot be told");
  std::vector<scale_rule> rules = {{1.0, "UB as written, in Å⁻¹ (scale 1)"}};
  std::string wl = std::isnan(wavelength) ? "" : fixed(wavelength, 5);
  const anode* a = find_anode(radiation, wavelength);
  if (a != nullptr && !(std::fabs(wavelength - a->alpha1) < 1e-5)) {
    std::string mean;
    if (std::fabs(wavelength - a->mean) <= 5e-4)
      mean = " (the declared " + wl + " Å is the Kα mean)";
    else if (!wl.empty())
      mean = " (the declared wavelength is " + wl + " Å)";
    rules.push_back({a->alpha1, "UB/" + fixed(a->alpha1, 5) + ": UB is λ·O with λ the " +
                                    a->name + " Kα1 wavelength " + fixed(a->alpha1, 5) + " Å" +
                                    mean});
  }
  if (!std::isnan(wavelength))
    rules.push_back({wavelength, "UB/" + wl + ": UB is λ·O with the declared wavelength " + wl + " Å"});
  auto off = [&](double s) { return std::fabs(found / s - 1); };
  const scale_rule* best = nullptr;
  for (const scale_rule& r : rules)
    if (best == nullptr || std::fabs(std::log(found / r.s)) < std::fabs(std::log(found / best->s)))
      best = &r;
  if (off(best->s) <= scale_tolerance) return *best;
  std::string said = type.empty() ? "" : " (_diffrn_orient_matrix_type '" + type + "')";
  std::string times = "the UB matrix is " + fixed(found, 5) +
                      " times the reciprocal axes of the declared cell (from its volume)";
  std::string gives = "; the declared cell's volume gives " + fixed(found, 5) + ", " +
                      general(100 * off(best->s), 2) + " % from it";
  if (!check) return {best->s, best->words + gives + ", not checked"};
  if (off(best->s) <= scale_limit) {
    for (const scale_rule& r : rules)
      if (off(r.s) <= scale_limit && std::fabs(std::log(r.s / best->s)) > same_lattice)
        fail(times + ", within " + general(100 * scale_limit, 2) + " % of both " +
             scale_text(std::min(r.s, best->s)) + " and " + scale_text(std::max(r.s, best->s)) +
             said + ": the file does not tell which scale it has" + unchecked_way);
    return {best->s, best->words + gives};
  }
  std::string known = "1";
  for (std::size_t k = 1; k < rules.size(); ++k) known += ", " + scale_text(rules[k].s);
  fail(times + ", and no rule explains that scale" + said + ": known scales are " + known +
       " (Å⁻¹, or λ·O for the wavelengths of the file) and it lies more than " +
       general(100 * scale_limit, 2) + " % from each: the cell or the matrix is wrong" +
       unchecked_way);
}

imported read_cif(std::string_view text, int crystal, bool check) {
  gemmi::cif::Document doc;
  try {
    doc = gemmi::cif::read_memory(text.data(), text.size(), "");
  } catch (const std::exception& e) {
    // gemmi's messages start with "NAME:LINE:COLUMN:"; the name is ours and empty.
    std::string what = e.what();
    int at[2] = {0, 0};
    const char* p = what.c_str();
    for (int& n : at)
      if (*p == ':') p = std::from_chars(p + 1, what.c_str() + what.size(), n).ptr;
    while (*p == ':' || *p == ' ') ++p;
    fail("not a valid CIF: " + std::string(p), at[0], at[1]);
  }
  // Each data block with a UB matrix, each row of a looped one, is a crystal.
  struct place {
    gemmi::cif::Block* block;
    std::size_t row;
  };
  std::vector<place> places;
  for (gemmi::cif::Block& b : doc.blocks) {
    std::size_t rows = 0;
    bool any = false;
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        std::vector<std::string> names = ub_names(i, j);
        for (const std::string& n : names) {
          if (b.find_pair_item(n) != nullptr) {
            any = true;
            rows = std::max<std::size_t>(rows, 1);
          } else if (b.find_loop(n).item() != nullptr) {
            any = true;
            rows = std::max<std::size_t>(rows, std::size_t(b.find_loop(n).length()));
          }
        }
      }
    if (any)
      for (std::size_t r = 0; r < rows; ++r) places.push_back({&b, r});
  }
  if (places.empty())
    fail("no orientation matrix: no _diffrn_orient_matrix_UB_11 ... _UB_33 in any data block");
  imported m;
  m.format = source_format::cif;
  m.kind = "CIF";
  m.crystals = int(places.size());
  if (crystal > m.crystals)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds " +
         std::to_string(m.crystals) + " orientation matri" + (m.crystals == 1 ? "x" : "ces"));
  m.crystal = crystal;
  gemmi::cif::Block& b = *places[std::size_t(crystal - 1)].block;
  std::size_t row = places[std::size_t(crystal - 1)].row;
  m.kind = "CIF, data_" + b.name;

  // UB_ij is row i, column j; its columns are a*, b*, c* (as UBᵀ·UB is the reciprocal metric).
  gemmi::Mat33 ub;
  cif_number n;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) ub[i - 1][j - 1] = cif_number_of(b, ub_names(i, j), row, n, true);
  if (flatness(ub.transpose()) < singular_flatness)
    fail("the matrix is singular: its reciprocal axes lie in one plane");

  const char* cell_names[6][2] = {{"_cell_length_a", "_cell.length_a"},
                                  {"_cell_length_b", "_cell.length_b"},
                                  {"_cell_length_c", "_cell.length_c"},
                                  {"_cell_angle_alpha", "_cell.angle_alpha"},
                                  {"_cell_angle_beta", "_cell.angle_beta"},
                                  {"_cell_angle_gamma", "_cell.angle_gamma"}};
  std::array<std::string, 6> written;
  cell6 value{}, su{};
  for (std::size_t k = 0; k < 6; ++k) {
    cif_found f = find_tag(b, {cell_names[k][0], cell_names[k][1]}, 0);
    if (f.raw == nullptr || gemmi::cif::is_null(*f.raw))
      fail(std::string("no ") + cell_names[k][0] +
           ": the declared cell is needed to check the matrix and to tell its scale");
    value[k] = cif_number_of(b, {cell_names[k][0], cell_names[k][1]}, 0, n, true);
    written[k] = n.text;
    su[k] = n.su;
  }
  double wavelength = cif_number_of(
      b,
      {"_diffrn_radiation_wavelength", "_diffrn_radiation_wavelength.wavelength",
       "_diffrn_radiation_wavelength.value"},
      0, n, false);
  auto text_of = [&](const std::vector<std::string>& names) {
    cif_found f = find_tag(b, names, 0);
    return f.raw == nullptr || gemmi::cif::is_null(*f.raw) ? std::string()
                                                            : gemmi::cif::as_string(*f.raw);
  };
  std::string radiation = text_of({"_diffrn_radiation_type", "_diffrn_radiation.type"});
  std::string type = text_of({"_diffrn_orient_matrix_type", "_diffrn_orient_matrix.type"});

  scale_rule s = cif_scale(ub, value, wavelength, radiation, type, check);
  m.scale = s.words;
  io::mat3d o = from_gemmi(ub);
  for (auto& r : o)
    for (double& x : r) x /= s.s;
  m.o = o;
  m.declared = declare(written, value, su);
  finish(m, check);
  return m;
}

// Bruker .p4p: a keyword in columns 1-6, numbers after it. ORTr is row r of O in Å⁻¹.
imported read_p4p(std::string_view text, int crystal, bool check) {
  std::vector<std::string_view> lines = split_lines(text);
  struct entry {
    std::vector<double> v;
    std::vector<std::string_view> t;
    int line = 0;
  };
  std::optional<entry> cell, ort[3];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string_view> t = tokens(lines[i]);
    if (t.empty()) continue;
    int at = int(i) + 1;
    std::optional<entry>* slot = nullptr;
    std::size_t least = 3, most = 3;  // CELL: a b c alpha beta gamma, and the volume
    if (t[0] == "CELL") {
      slot = &cell;
      least = 6;
      most = 7;
    } else if (t[0] == "ORT1" || t[0] == "ORT2" || t[0] == "ORT3") {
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
      if (!to_number(t[k], v))
        fail(std::string(t[0]) + ": " + shown(t[k]) + " is not a number", at);
      e.v.push_back(v);
      e.t.push_back(t[k]);
    }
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
  m.kind = "Bruker .p4p";
  one_crystal(crystal);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) m.o[r][c] = ort[r]->v[c];
  m.scale = "ORT1-ORT3 as written, in Å⁻¹ (scale 1)";
  std::array<std::string, 6> written;
  cell6 value{};
  for (std::size_t k = 0; k < 6; ++k) {
    written[k] = std::string(cell->t[k]);
    value[k] = cell->v[k];
  }
  m.declared = declare(written, value, std::nullopt);
  finish(m, check);
  return m;
}

}  // namespace

std::optional<source_format> format_named(std::string_view name) {
  for (source_format f : {source_format::xds, source_format::dials, source_format::cif,
                          source_format::p4p})
    if (name == format_label(f)) return f;
  return std::nullopt;
}

std::string_view format_label(source_format f) {
  switch (f) {
    case source_format::xds: return "xds";
    case source_format::dials: return "dials";
    case source_format::cif: return "cif";
    case source_format::p4p: return "p4p";
  }
  return "";
}

std::optional<source_format> detect_format(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  if (text[first] == '{') return source_format::dials;
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> t0 = tokens(lines[0]);
  if (!t0.empty() && t0[0] == "XPARM.XDS") return source_format::xds;
  // The old layout's signature: the rotation line of six numbers, then the beam line of four.
  if (lines.size() >= 2 && t0.size() == 6 && all_numbers(t0) && tokens(lines[1]).size() == 4 &&
      all_numbers(tokens(lines[1])))
    return source_format::xds;
  if (t0.size() > 0 && t0[0] == "FILEID") return source_format::p4p;
  for (std::string_view line : lines) {
    std::vector<std::string_view> t = tokens(line);
    if (t.empty()) continue;
    if (t[0][0] == '#') {
      if (t[0].substr(0, 6) == "#\\#CIF") return source_format::cif;
      continue;
    }
    std::string head(t[0].substr(0, 5));
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head == "data_") return source_format::cif;
    break;
  }
  for (std::string_view line : lines)
    if (line.substr(0, 5) == "ORT1 ") return source_format::p4p;
  return std::nullopt;
}

imported import_matrix(std::string_view text, std::optional<source_format> forced, int crystal,
                       bool check_cell) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) fail("the file is empty");
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    fail("binary data (a NUL byte at byte " + std::to_string(nul + 1) + "), not a text file");
  std::optional<source_format> f = forced ? forced : detect_format(text);
  if (!f)
    fail("not a file of a known format: XDS XPARM.XDS, DIALS experiment list (JSON), CIF with "
         "_diffrn_orient_matrix_UB_ij, or Bruker .p4p");
  if (crystal < 1) fail("crystals are counted from 1");
  switch (*f) {
    case source_format::xds: return read_xds(text, crystal, check_cell);
    case source_format::dials: return read_dials(text, crystal, check_cell);
    case source_format::cif: return read_cif(text, crystal, check_cell);
    case source_format::p4p: return read_p4p(text, crystal, check_cell);
  }
  fail("unknown format");
}

cell6 direct_cell(const io::mat3d& o) {
  gemmi::Mat33 d = to_gemmi(o).inverse();  // rows a, b, c
  gemmi::Vec3 v[3] = {d.row_copy(0), d.row_copy(1), d.row_copy(2)};
  auto angle = [](const gemmi::Vec3& x, const gemmi::Vec3& y) {
    return std::acos(std::clamp(x.dot(y) / (x.length() * y.length()), -1.0, 1.0)) * deg;
  };
  return {v[0].length(), v[1].length(), v[2].length(), angle(v[1], v[2]), angle(v[0], v[2]),
          angle(v[0], v[1])};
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

std::string cell_difference(const declared_cell& d) {
  if (d.outcome != cell_outcome::differs) return "";
  std::string s;
  for (std::size_t first : {0, 3}) {
    std::size_t worst = 6;
    for (std::size_t k = first; k < first + 3; ++k)
      if (d.deviation[k] != 0 &&
          (worst == 6 || std::fabs(d.deviation[k]) > std::fabs(d.deviation[worst])))
        worst = k;
    if (worst == 6) continue;
    if (!s.empty()) s += ", ";
    s += std::string(parameter_names[worst]) + " " + deviation_text(worst, d.deviation[worst]);
  }
  return s;
}

std::string cell_limits() {
  return deviation_text(0, cell_length_limit) + " and " + deviation_text(3, cell_angle_limit);
}

std::string cell_warning(const imported& m) {
  if (!m.declared || m.declared->outcome != cell_outcome::differs) return "";
  std::string worst = cell_difference(*m.declared);
  bool both = worst.find(", ") != std::string::npos;
  return both_cells(m, " differs from ") + " (largest deviation" + (both ? "s: " : ": ") + worst +
         "; the limits are " + cell_limits() + "); the matrix is used as it is";
}
