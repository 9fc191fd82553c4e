// The readers of XDS XPARM.XDS, DIALS experiment lists, CIF and Bruker .p4p, the conventions
// each format keeps for its matrix, and the check of the matrix against the declared cell.
#include "formats/import.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <gemmi/cif.hpp>
#include <gemmi/math.hpp>
#include <gemmi/unitcell.hpp>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/shown.hpp"

namespace {

constexpr double deg = io::degree;

[[noreturn]] void fail(std::string what, int line = 0, int column = 0) {
  throw import_error{std::move(what), line, column};
}

// Text of the file as the messages show it: bytes outside printable ASCII, and the backslash,
// as \xHH, so that no byte of a damaged file reaches the terminal as a control.
std::string escaped(std::string_view s) {
  std::string q;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      q += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    }
  }
  return q;
}

// A piece of the file in quotes, at most 40 bytes of it.
std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  return "'" + escaped(s.substr(0, most)) + (s.size() > most ? "..." : "") + "'";
}

using io::fixed;
using io::general;

// A whole token as a finite number: from_chars takes no leading '+', and reads "inf" and
// "nan", which no file here means. Empty when it is one, otherwise what is wrong, in words.
std::string number_fault(std::string_view s, double& v) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto r = std::from_chars(digits.data(), end, v);
  if (!digits.empty() && r.ptr == end) {
    if (r.ec == std::errc::result_out_of_range)
      return shown(s) + " lies outside the range of numbers (1e-308 to 1e308 in size)";
    if (r.ec == std::errc() && std::isfinite(v)) return "";
    if (r.ec == std::errc()) return shown(s) + " is not a finite number";
  }
  return shown(s) + " is not a number";
}

bool to_number(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return !s.empty() && r.ec == std::errc() && r.ptr == end && std::isfinite(v);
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
// one plane. A cell of any real crystal is far from 0. Each row is scaled to length 1 first,
// lest the product of three large or small lengths leave the range of a double; NaN when a
// length itself does.
double flatness(const gemmi::Mat33& m) {
  gemmi::Mat33 u;
  for (int i = 0; i < 3; ++i) {
    double l = std::hypot(m[i][0], m[i][1], m[i][2]);
    if (!std::isfinite(l)) return NAN;
    if (!(l > 0)) return 0;
    for (int j = 0; j < 3; ++j) u[i][j] = m[i][j] / l;
  }
  return std::fabs(u.determinant());
}

bool all_finite(const io::mat3d& m) {
  return std::all_of(m.begin(), m.end(), [](const auto& r) {
    return std::all_of(r.begin(), r.end(), [](double x) { return std::isfinite(x); });
  });
}

constexpr const char* out_of_range =
    "the numbers of the matrix are too large or too small for its cell to be computed";

// The volume of a cell in Å³, as gemmi's UnitCell has it (an angle of 90° has the cosine 0);
// 0 for angles that close no cell.
double cell_volume(const cell6& c) {
  double cs[3];
  for (std::size_t k = 0; k < 3; ++k) cs[k] = c[3 + k] == 90. ? 0. : std::cos(gemmi::rad(c[3 + k]));
  double r = 1 - cs[0] * cs[0] - cs[1] * cs[1] - cs[2] * cs[2] + 2 * cs[0] * cs[1] * cs[2];
  return r > 0 ? c[0] * c[1] * c[2] * std::sqrt(r) : 0;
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

// Why a declared cell is none: a length that is not positive, an angle not between 0° and
// 180°, angles that close no cell, or a volume beyond the range of a double; empty for a
// cell.
std::string no_cell(const cell6& c) {
  for (std::size_t k = 0; k < 6; ++k) {
    if (k < 3 && !(c[k] > 0)) return std::string(parameter_names[k]) + " is not positive";
    if (k >= 3 && !(c[k] > 0 && c[k] < 180))
      return std::string(parameter_names[k]) + " is not between 0° and 180°";
  }
  double v = cell_volume(c);
  if (!(v > 0)) return "its angles close no cell";
  if (!std::isfinite(v)) return "its volume is too large";
  return "";
}

std::string written_cell(const declared_cell& d) {
  std::string s;
  for (const std::string& t : d.text) s += (s.empty() ? "" : " ") + t;
  return s;
}

// A parameter within its tolerance agrees. A cell with any further out, but none past the
// limits, differs and is taken; one past them is refused, and so is a declared cell that is
// none. `line`: where the file declares it, 0 when on no one line.
void check_cell(imported& m, int line) {
  declared_cell& d = *m.declared;
  if (std::string why = no_cell(d.value); !why.empty())
    fail("the declared cell " + written_cell(d) + " is no cell: " + why + unchecked_way, line);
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

// Fills in the cell, the handedness, and checks; o must be set. `cell_line` as for check_cell.
void finish(imported& m, bool check, int cell_line = 0) {
  gemmi::Mat33 o = to_gemmi(m.o);
  double flat = flatness(o.transpose());
  if (std::isnan(flat)) fail(out_of_range);
  if (flat < singular_flatness)
    fail("the matrix is singular: its reciprocal axes lie in one plane");
  m.cell = direct_cell(m.o);
  double det = o.determinant();
  m.volume = 1 / std::fabs(det);
  if (!std::isfinite(m.volume) ||
      !std::all_of(m.cell.begin(), m.cell.end(), [](double x) { return std::isfinite(x); }))
    fail(out_of_range);
  m.left_handed = det < 0;
  if (!m.declared) return;
  if (check)
    check_cell(m, cell_line);
  else
    m.declared->outcome = cell_outcome::unchecked;
}

// O = D⁻¹ for the direct axes as the rows of D: then a·a* = 1, a·b* = 0, ...
io::mat3d from_direct(const gemmi::Mat33& d) {
  double flat = flatness(d);
  if (std::isnan(flat)) fail(out_of_range);
  if (flat < singular_flatness) fail("the matrix is singular: its axes lie in one plane");
  io::mat3d o = from_gemmi(d.inverse());
  if (!all_finite(o)) fail(out_of_range);
  return o;
}

void one_crystal(int crystal) {
  if (crystal != 1)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds one crystal");
}

// XDS: XPARM.XDS and GXPARM.XDS. The old layout has 11 lines of fixed counts; the new one
// names itself on line 1 and ends with the detector segments, two lines each. Blank lines at
// the end are no lines of the layout.
imported read_xds(std::string_view text, int crystal, bool check, import_heed heed) {
  line_cursor cursor(text, heed);
  std::vector<std::string_view> lines;  // those of the layout, as far as they are read
  auto have = [&](std::size_t n) {
    std::string_view l;
    while (lines.size() < n && cursor.next(l)) lines.push_back(l);
    return lines.size() >= n;
  };
  // The first line after those read that holds anything, 0 when none does.
  auto next_filled = [](line_cursor c) {
    std::string_view l;
    while (c.next(l))
      if (!tokens(l).empty()) return c.number();
    return 0;
  };
  bool fresh = have(1) && !tokens(lines[0]).empty() && tokens(lines[0])[0] == "XPARM.XDS";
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
    bool there = have(i + 1);
    std::vector<std::string_view> t = there ? tokens(lines[i]) : std::vector<std::string_view>{};
    if (!there || (t.empty() && next_filled(cursor) == 0)) {
      std::size_t filled = lines.size();
      while (filled > 0 && tokens(lines[filled - 1]).empty()) --filled;
      fail("the file ends after line " + std::to_string(filled) + ", but " + layout + " has " +
           (fresh ? "more" : std::to_string(counts.size())) + " lines");
    }
    std::vector<double> v(t.size());
    for (std::size_t k = 0; k < t.size(); ++k)
      if (std::string f = number_fault(t[k], v[k]); !f.empty()) fail(f, at);
    if (t.size() != count)
      fail(std::to_string(t.size()) + " numbers where " + layout + " has " + std::to_string(count),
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
    if (int after = next_filled(cursor); after > 0)
      fail("a line after the last detector segment", after);
  } else if (int after = next_filled(cursor); after > 0) {
    fail("a line after the 11 lines of " + layout, after);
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
  finish(m, check, int(cell_line) + 1);
  return m;
}

// The line and column of byte `offset` of a text, from 1.
std::pair<int, int> place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t nl = before.rfind('\n');
  int line = 1 + int(std::count(before.begin(), before.end(), '\n'));
  return {line, int(offset - (nl == std::string_view::npos ? 0 : nl + 1)) + 1};
}

// The text as nlohmann's parser reads it: byte by byte through this iterator, which records
// how far the parser has read, for the lines of the messages, and calls `heed` every 64 KiB.
struct json_reach {
  const char* begin;
  const char* at;  // one past the last byte read
  import_heed heed;
};

class json_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  json_iterator(const char* p, json_reach* r) : p_(p), r_(r) {}
  reference operator*() const { return *p_; }
  json_iterator& operator++() {
    r_->at = ++p_;
    if (((p_ - r_->begin) & 0xffff) == 0 && r_->heed != nullptr) r_->heed();
    return *this;
  }
  json_iterator operator++(int) {
    json_iterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const json_iterator& o) const { return p_ == o.p_; }
  bool operator!=(const json_iterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  json_reach* r_;
};

// What a DIALS reader takes from the events of the parser: the "crystal" list of the top
// object, its length, and the three axes of the crystal asked for. The document is never
// built, so that its memory does not grow with the file; the first fault of its content is
// kept and told once the whole text has proved to be JSON.
class dials_events : public nlohmann::json::json_sax_t {
 public:
  dials_events(std::string_view text, const json_reach& reach, int wanted)
      : text_(text), reach_(reach), wanted_(wanted) {}

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("true or false"); }
  bool number_integer(number_integer_t v) override { return number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return value("a string"); }
  bool binary(binary_t&) override { return value("binary data"); }
  bool start_object(std::size_t) override {
    value("an object");
    if (depth_ == 2 && in_list_ && crystals_ == wanted_) in_wanted_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2) in_wanted_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    value("a list");
    if (depth_ == 3 && in_wanted_ && axis_ >= 0 && !axis_open_) axis_open_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_list_ = false;
    if (depth_ == 3 && axis_open_) close_axis();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && k == "crystal") {
      if (list_line_ > 0)
        fault("a second \"crystal\" list; the first is line " + std::to_string(list_line_));
      else
        list_line_ = line();
      expect_list_ = true;
    } else if (depth_ == 3 && in_wanted_) {
      for (int i = 0; i < 3; ++i)
        if (k == keys[i]) {
          if (axis_line_[i] > 0)
            fault(which() + ": a second \"" + keys[i] + "\"; the first is line " +
                  std::to_string(axis_line_[i]));
          else
            axis_line_[i] = line();
          axis_ = i;
          axis_values_ = 0;
          axis_kind_.clear();
        }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    // `position` counts the bytes read, the one that does not fit last; a number's overflow
    // is told where the number begins.
    std::size_t at = position > 0 ? position - 1 : 0;
    if (e.id == 406) at = position > token.size() ? position - token.size() : 0;
    auto [l, c] = place_of(text_, at);
    if (e.id == 406)  // a number beyond the range of a double
      fail(shown(token) + " lies outside the range of numbers (1e-308 to 1e308 in size)", l, c);
    if (position > text_.size())
      fail("not valid JSON: the file ends before the JSON text does", l, c);
    // The token as far as the parser read it, which ends at the byte that does not fit.
    std::string_view t = token;
    if (t.size() > 40) t = t.substr(t.size() - 40);
    fail("not valid JSON: " + shown(t) + " does not belong there", l, c);
  }

  // After the parse: the axes of the crystal asked for, or what is wrong.
  gemmi::Mat33 axes(imported& m) const {
    if (first_fault_) throw *first_fault_;
    if (list_line_ == 0 || !list_seen_) fail("no \"crystal\" list: not a DIALS experiment list");
    m.crystals = crystals_;
    if (crystals_ == 0) fail("the \"crystal\" list is empty", list_line_);
    if (wanted_ > crystals_)
      fail("there is no crystal " + std::to_string(wanted_) + ": the file holds " +
           std::to_string(crystals_) + (crystals_ == 1 ? " crystal" : " crystals"));
    for (int i = 0; i < 3; ++i)
      if (axis_line_[i] == 0) fail(which() + ": no \"" + keys[i] + "\"", wanted_line_);
    return d_;
  }

 private:
  static constexpr const char* keys[3] = {"real_space_a", "real_space_b", "real_space_c"};

  int line() const { return place_of(text_, std::size_t(reach_.at - reach_.begin)).first; }
  std::string which() const { return "crystal " + std::to_string(wanted_); }
  void fault(std::string what, int at = 0) {
    if (!first_fault_) first_fault_ = import_error{std::move(what), at > 0 ? at : line()};
  }

  // The start of every value, at the depth of the container that holds it.
  bool value(const char* kind) {
    if (depth_ == 1 && expect_list_) {
      // The crystals are the values of this list, one level further in.
      list_seen_ = in_list_ = std::string_view(kind) == "a list";
      expect_list_ = false;
    } else if (depth_ == 2 && in_list_) {
      if (++crystals_ == wanted_) wanted_line_ = line();
    } else if (depth_ == 3 && in_wanted_ && axis_ >= 0 && !axis_open_) {
      if (std::string_view(kind) != "a list") {
        axis_kind_ = std::string("it is ") + kind;
        close_axis();
      }
    } else if (depth_ == 4 && axis_open_) {
      ++axis_values_;
      if (std::string_view(kind) != "a number" && axis_kind_.empty())
        axis_kind_ = "its value " + std::to_string(axis_values_) + " is " + kind;
    }
    return true;
  }
  bool number(double v) {
    if (depth_ == 4 && axis_open_ && axis_values_ < 3) d_[axis_][axis_values_] = v;
    return value("a number");
  }
  void close_axis() {
    if (axis_kind_.empty() && axis_values_ != 3)
      axis_kind_ = "it holds " + std::to_string(axis_values_) + " values";
    if (!axis_kind_.empty())
      fault(which() + ": \"" + keys[axis_] + "\" is not three numbers: " + axis_kind_,
            axis_line_[axis_]);
    axis_ = -1;
    axis_open_ = false;
  }

  std::string_view text_;
  const json_reach& reach_;
  int wanted_;
  int depth_ = 0;
  bool expect_list_ = false, list_seen_ = false, in_list_ = false, in_wanted_ = false;
  int list_line_ = 0, wanted_line_ = 0, crystals_ = 0;
  int axis_ = -1, axis_values_ = 0;
  bool axis_open_ = false;
  std::string axis_kind_;
  int axis_line_[3] = {0, 0, 0};
  gemmi::Mat33 d_;
  std::optional<import_error> first_fault_;
};

// DIALS experiment lists: the direct axes of each crystal model in Å.
imported read_dials(std::string_view text, int crystal, bool check, import_heed heed) {
  json_reach reach{text.data(), text.data(), heed};
  dials_events events(text, reach, crystal);
  nlohmann::json::sax_parse(json_iterator(text.data(), &reach),
                            json_iterator(text.data() + text.size(), &reach), &events);
  imported m;
  m.format = source_format::dials;
  m.kind = "DIALS experiment list";
  gemmi::Mat33 d = events.axes(m);
  m.crystal = crystal;
  m.o = from_direct(d);
  m.scale = "O = D⁻¹, D the rows real_space_a, b, c in Å (no scale)";
  finish(m, check);
  return m;
}

// A CIF value that must be a number, with its standard uncertainty in parentheses if any.
struct cif_number {
  double v = 0, su = 0;
  std::string text;
  std::string fault{};  // what is wrong with it as a number; empty when it is one
};

std::optional<cif_number> cif_value(const std::string& raw) {
  if (gemmi::cif::is_null(raw)) return std::nullopt;
  cif_number n;
  n.text = gemmi::cif::as_string(raw);
  std::string_view s = n.text;
  std::size_t open = s.find('(');
  if (open != std::string_view::npos) {
    std::string_view digits = s.substr(open + 1);
    std::string bad = shown(n.text) + " is not a number";
    if (digits.size() < 2 || digits.back() != ')') return cif_number{NAN, 0, n.text, bad};
    digits.remove_suffix(1);
    double su = 0;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || !to_number(digits, su))
      return cif_number{NAN, 0, n.text, bad};
    s = s.substr(0, open);
    n.su = su * last_digit(s);
  }
  n.fault = number_fault(s, n.v);
  if (!n.fault.empty()) n.v = NAN;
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

cif_found find_tag(gemmi::cif::Block& b, const std::vector<std::string>& names, std::size_t row) {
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

double cif_number_of(gemmi::cif::Block& b, const std::vector<std::string>& names, std::size_t row,
                     cif_number& out, bool required) {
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
  if (!n->fault.empty()) fail(f.name + ": " + n->fault, f.line);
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
constexpr anode anodes[] = {
    {"Mo", 0.71073, 0.70930}, {"Cu", 1.54184, 1.54056}, {"Ag", 0.56087, 0.55941}};

// The anode named by the radiation type ("MoK\a", "Cu K\a"), or else the one whose Kα or Kα1
// the declared wavelength is.
const anode* find_anode(const std::string& type, double wavelength) {
  for (const anode& a : anodes) {
    std::string_view n = a.name;
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    if (type.size() >= 2 && lower(type[0]) == lower(n[0]) && lower(type[1]) == lower(n[1]) &&
        (type.size() == 2 || !std::isalpha(static_cast<unsigned char>(type[2])) || type[2] == 'K'))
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
  double found = std::cbrt(cell_volume(cell) * std::fabs(ub.determinant()));
  if (!(std::isfinite(found) && found > 0)) fail(out_of_range);
  std::vector<scale_rule> rules = {{1.0, "UB as written, in Å⁻¹ (scale 1)"}};
  std::string wl = std::isnan(wavelength) ? "" : fixed(wavelength, 5);
  const anode* a = find_anode(radiation, wavelength);
  if (a != nullptr && !(std::fabs(wavelength - a->alpha1) < 1e-5)) {
    std::string mean;
    if (std::fabs(wavelength - a->mean) <= 5e-4)
      mean = " (the declared " + wl + " Å is the Kα mean)";
    else if (!wl.empty())
      mean = " (the declared wavelength is " + wl + " Å)";
    rules.push_back({a->alpha1, "UB/" + fixed(a->alpha1, 5) + ": UB is λ·O with λ the " + a->name +
                                    " Kα1 wavelength " + fixed(a->alpha1, 5) + " Å" + mean});
  }
  if (!std::isnan(wavelength))
    rules.push_back(
        {wavelength, "UB/" + wl + ": UB is λ·O with the declared wavelength " + wl + " Å"});
  auto off = [&](double s) { return std::fabs(found / s - 1); };
  const scale_rule* best = nullptr;
  for (const scale_rule& r : rules)
    if (best == nullptr || std::fabs(std::log(found / r.s)) < std::fabs(std::log(found / best->s)))
      best = &r;
  if (off(best->s) <= scale_tolerance) return *best;
  std::string said = type.empty() ? "" : " (_diffrn_orient_matrix_type '" + escaped(type) + "')";
  std::string times = "the UB matrix is " + fixed(found, 5) +
                      " times the reciprocal axes of the declared cell (from its volume)";
  std::string gives = "; the declared cell's volume gives " + fixed(found, 5) + ", " +
                      general(100 * off(best->s), 2) + " % from it";
  if (!check) return {best->s, best->words + gives + ", not checked"};
  if (off(best->s) <= scale_limit) {
    auto other = std::find_if(rules.begin(), rules.end(), [&](const scale_rule& r) {
      return off(r.s) <= scale_limit && std::fabs(std::log(r.s / best->s)) > same_lattice;
    });
    if (other != rules.end())
      fail(times + ", within " + general(100 * scale_limit, 2) + " % of both " +
           scale_text(std::min(other->s, best->s)) + " and " +
           scale_text(std::max(other->s, best->s)) + said +
           ": the file does not tell which scale it has" + unchecked_way);
    return {best->s, best->words + gives};
  }
  std::string known = "1";
  for (std::size_t k = 1; k < rules.size(); ++k) known += ", " + scale_text(rules[k].s);
  fail(times + ", and no rule explains that scale" + said + ": known scales are " + known +
       " (Å⁻¹, or λ·O for the wavelengths of the file) and it lies more than " +
       general(100 * scale_limit, 2) + " % from each: the cell or the matrix is wrong" +
       unchecked_way);
}

// A CIF in memory as gemmi's parser reads it, calling `heed` every 64K steps. gemmi's grammar
// takes any input of the parsing library and moves through it by these three calls, which
// this one hides. Many rules of the library may not throw, so a request that `heed` throws is
// kept, and the text ends where it came: the parser stops at once, and request() has it.
class heeded_cif : public tao::pegtl::memory_input<> {
 public:
  heeded_cif(std::string_view text, import_heed heed)
      : memory_input(text.data(), text.size(), ""), heed_(heed) {}
  void bump(std::size_t n = 1) noexcept {
    memory_input::bump(n);
    tick();
  }
  void bump_in_this_line(std::size_t n = 1) noexcept {
    memory_input::bump_in_this_line(n);
    tick();
  }
  void bump_to_next_line(std::size_t n = 1) noexcept {
    memory_input::bump_to_next_line(n);
    tick();
  }
  std::exception_ptr request() const { return request_; }

 private:
  void tick() noexcept {
    if (heed_ == nullptr || --countdown_ != 0) return;
    countdown_ = 1 << 16;
    try {
      heed_();
    } catch (...) {
      request_ = std::current_exception();
      private_set_end(current());
    }
  }
  import_heed heed_;
  unsigned countdown_ = 1 << 16;
  std::exception_ptr request_;
};

// What gemmi's grammar refuses, in the words of this program; "parse error" is its word for
// any other rule that had to match and did not.
std::string cif_syntax(std::string_view said, std::string_view text, std::size_t byte) {
  if (said == "unterminated 'string'" || said == "unterminated \"string\"")
    return std::string("a value in ") + (said[13] == '\'' ? "single" : "double") +
           " quotes without its closing quote on the same line";
  if (said == "unterminated text field")
    return "a text field (from a line that begins with ';') that no such line closes";
  if (said == "unnamed save_ frame") return "a save_ frame without a name";
  if (said == "expected block header (data_)") return "a data block header (data_NAME) expected";
  if (byte >= text.size()) return "the file ends where more of an item is expected";
  std::size_t end = text.find_first_of(" \t\r\n", byte);
  return shown(text.substr(byte, end == std::string_view::npos ? end : end - byte)) +
         " does not belong there";
}

// The faults that gemmi's reader finds after parsing, told here with their lines: an item
// without a value, and a block name, frame name or tag given twice (of which the first would
// be taken, and the second ignored).
void check_cif_items(const gemmi::cif::Block& b, const std::string& where) {
  std::map<std::string, int> tags, frames;
  auto once = [&](std::map<std::string, int>& seen, const std::string& name, int line,
                  const std::string& what) {
    auto [at, fresh] = seen.emplace(gemmi::to_lower(name), line);
    if (!fresh)
      fail(
          "a second " + what + " in " + where + "; the first is line " + std::to_string(at->second),
          line);
  };
  for (const gemmi::cif::Item& item : b.items) {
    if (item.type == gemmi::cif::ItemType::Pair) {
      if (item.pair[1].empty()) fail(item.pair[0] + " has no value", item.line_number);
      once(tags, item.pair[0], item.line_number, item.pair[0]);
    } else if (item.type == gemmi::cif::ItemType::Loop) {
      for (const std::string& t : item.loop.tags) once(tags, t, item.line_number, t);
    } else if (item.type == gemmi::cif::ItemType::Frame) {
      once(frames, item.frame.name, item.line_number, "save_" + item.frame.name + " frame");
      check_cif_items(item.frame, "save_" + item.frame.name);
    }
  }
}

// A parse error of gemmi's grammar in this program's words, with its place.
import_error cif_fault(const tao::pegtl::parse_error& e, const gemmi::cif::Document& doc,
                       std::string_view text) {
  int line = 0, column = 0;
  std::size_t byte = text.size();
  if (!e.positions().empty()) {
    line = int(e.positions().front().line);
    column = int(e.positions().front().column);
    byte = e.positions().front().byte;
  }
  std::string_view said = e.message();
  // A loop whose values fill no whole number of rows: gemmi says so at the loop's end.
  if (said == "Wrong number of values in the loop" && doc.items_ != nullptr &&
      !doc.items_->empty() && doc.items_->back().type == gemmi::cif::ItemType::Loop) {
    const gemmi::cif::Item& loop = doc.items_->back();
    return {"not a valid CIF: the loop has " + std::to_string(loop.loop.values.size()) +
                " values for its " + std::to_string(loop.loop.tags.size()) +
                " tags, not a whole number of rows",
            loop.line_number};
  }
  return {"not a valid CIF: " + cif_syntax(said, text, byte), line, column};
}

imported read_cif(std::string_view text, int crystal, bool check, import_heed heed) {
  auto owner = std::make_unique<gemmi::cif::Document>();
  gemmi::cif::Document& doc = *owner;
  heeded_cif in(text, heed);
  std::optional<import_error> fault;
  try {
    gemmi::cif::parse_input(doc, in);
  } catch (const tao::pegtl::parse_error& e) {
    fault = cif_fault(e, doc, text);
  }
  try {
    if (in.request()) std::rethrow_exception(in.request());
    if (heed != nullptr) heed();
  } catch (...) {
    // A request to stop, which ends the run: freeing a document of millions of values one by
    // one would only hold it up (for a quarter of a second at the size limit), and the system
    // takes the memory back at once. Kept where a leak check sees it held, and never freed,
    // not even by the destructors at the exit.
    static auto* abandoned = new std::vector<std::unique_ptr<gemmi::cif::Document>>;
    abandoned->push_back(std::move(owner));
    throw;
  }
  if (fault) throw *fault;
  std::map<std::string, int> block_names;
  for (const gemmi::cif::Block& b : doc.blocks) {
    if (!b.name.empty() && !block_names.emplace(gemmi::to_lower(b.name), 0).second)
      fail("a second data_" + b.name + " block");
    check_cif_items(b, "data_" + b.name);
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
  double flat = flatness(ub.transpose());
  if (std::isnan(flat)) fail(out_of_range);
  if (flat < singular_flatness)
    fail("the matrix is singular: its reciprocal axes lie in one plane");

  const char* cell_names[6][2] = {
      {"_cell_length_a", "_cell.length_a"},     {"_cell_length_b", "_cell.length_b"},
      {"_cell_length_c", "_cell.length_c"},     {"_cell_angle_alpha", "_cell.angle_alpha"},
      {"_cell_angle_beta", "_cell.angle_beta"}, {"_cell_angle_gamma", "_cell.angle_gamma"}};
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
  double wavelength =
      cif_number_of(b,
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
  // Its volume tells the scale, with the check or without.
  std::string cell_text;
  for (const std::string& t : written) cell_text += (cell_text.empty() ? "" : " ") + t;
  if (std::string why = no_cell(value); !why.empty())
    fail("the declared cell " + cell_text + " is no cell: " + why +
         "; the scale of the UB matrix cannot be told");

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
// The first token of a line; empty when it holds only blanks.
std::string_view first_token(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\f\v");
  if (i == std::string_view::npos) return {};
  std::size_t j = line.find_first_of(" \t\f\v", i);
  return line.substr(i, j == std::string_view::npos ? j : j - i);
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
  finish(m, check, cell->line);
  return m;
}

}  // namespace

std::optional<source_format> format_named(std::string_view name) {
  for (source_format f :
       {source_format::xds, source_format::dials, source_format::cif, source_format::p4p})
    if (name == format_label(f)) return f;
  return std::nullopt;
}

std::string_view format_label(source_format f) {
  switch (f) {
    case source_format::xds:
      return "xds";
    case source_format::dials:
      return "dials";
    case source_format::cif:
      return "cif";
    case source_format::p4p:
      return "p4p";
  }
  return "";
}

std::string_view format_words(source_format f) {
  switch (f) {
    case source_format::xds:
      return "XDS XPARM.XDS";
    case source_format::dials:
      return "DIALS experiment list";
    case source_format::cif:
      return "CIF";
    case source_format::p4p:
      return "Bruker .p4p";
  }
  return "";
}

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

// The beginning of a format: which one, and the sign in words.
struct format_mark {
  source_format format;
  std::string sign;
};

std::optional<format_mark> start_mark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  auto on_line = [&](std::size_t at) { return std::to_string(place_of(text, at).first); };
  if (text[first] == '{')
    return format_mark{source_format::dials,
                       "a DIALS experiment list ('{' on line " + on_line(first) + ")"};
  line_cursor lines(text, nullptr);
  std::string_view l0, l1;
  lines.next(l0);
  std::vector<std::string_view> t0 = tokens(l0);
  if (!t0.empty() && t0[0] == "XPARM.XDS")
    return format_mark{source_format::xds, "an XDS XPARM.XDS file (XPARM.XDS on line 1)"};
  // The old layout's signature: the rotation line of six numbers, then the beam line of four.
  if (t0.size() == 6 && all_numbers(t0) && lines.next(l1) && tokens(l1).size() == 4 &&
      all_numbers(tokens(l1)))
    return format_mark{source_format::xds,
                       "an XDS XPARM.XDS file (lines 1 and 2 of six and four numbers)"};
  if (!t0.empty() && t0[0] == "FILEID")
    return format_mark{source_format::p4p, "a Bruker .p4p file (FILEID on line 1)"};
  line_cursor again(text, nullptr);
  for (std::string_view line; again.next(line);) {
    std::string_view t = first_token(line);
    if (t.empty()) continue;
    std::string at = std::to_string(again.number());
    if (t[0] == '#') {
      if (t.substr(0, 6) == "#\\#CIF")
        return format_mark{source_format::cif, "a CIF (#\\#CIF on line " + at + ")"};
      continue;
    }
    std::string head(t.substr(0, 5));
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head == "data_") return format_mark{source_format::cif, "a CIF (data_ on line " + at + ")"};
    break;
  }
  return std::nullopt;
}

// The first line that begins with ORT1 and a blank, 0 when none does. Looked for piece by
// piece, so that a long text hears a request to stop.
int ort1_line(std::string_view text, import_heed heed) {
  auto ort1 = [&](std::size_t at) {
    return text.substr(at, 4) == "ORT1" && at + 4 < text.size() &&
           (text[at + 4] == ' ' || text[at + 4] == '\t');
  };
  if (ort1(0)) return 1;
  constexpr std::size_t piece = std::size_t(1) << 22;
  for (std::size_t from = 0; from < text.size(); from += piece) {
    if (heed != nullptr) heed();
    std::string_view window = text.substr(0, std::min(text.size(), from + piece + 4));
    for (std::size_t at = window.find("\nORT1", from);
         at != std::string_view::npos && at < from + piece; at = window.find("\nORT1", at + 1))
      if (ort1(at + 1)) return place_of(text, at + 1).first;
  }
  return 0;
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
  std::optional<format_mark> start = start_mark(text);
  if (start && start->format == source_format::p4p) return source_format::p4p;
  int ort = ort1_line(text, heed);
  if (ort == 0) return start ? std::optional<source_format>(start->format) : std::nullopt;
  if (!start) return source_format::p4p;
  import_error e{"both " + start->sign + " and a Bruker .p4p file (ORT1 on line " +
                 std::to_string(ort) + ")"};
  e.formats = {start->format, source_format::p4p};
  throw e;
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
    fail(
        "not a file of a known format: XDS XPARM.XDS, DIALS experiment list (JSON), CIF with "
        "_diffrn_orient_matrix_UB_ij, or Bruker .p4p");
  if (crystal < 1) fail("crystals are counted from 1");
  imported m;
  try {
    switch (*f) {
      case source_format::xds:
        m = read_xds(text, crystal, check_cell, heed);
        break;
      case source_format::dials:
        m = read_dials(text, crystal, check_cell, heed);
        break;
      case source_format::cif:
        m = read_cif(text, crystal, check_cell, heed);
        break;
      case source_format::p4p:
        m = read_p4p(text, crystal, check_cell, heed);
        break;
    }
  } catch (const import_error&) {
    // What the reader built is gone by now, which for a large file takes a while: a request
    // that came meanwhile is heard before the fault.
    if (heed != nullptr) heed();
    throw;
  }
  if (heed != nullptr) heed();
  return m;
}

cell6 direct_cell(const io::mat3d& o) {
  gemmi::Mat33 d = to_gemmi(o).inverse();  // rows a, b, c
  gemmi::Vec3 v[3] = {d.row_copy(0), d.row_copy(1), d.row_copy(2)};
  auto angle = [](const gemmi::Vec3& x, const gemmi::Vec3& y) {
    return std::acos(std::clamp(x.dot(y) / (x.length() * y.length()), -1.0, 1.0)) * deg;
  };
  return {v[0].length(),     v[1].length(),     v[2].length(),
          angle(v[1], v[2]), angle(v[0], v[2]), angle(v[0], v[1])};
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
