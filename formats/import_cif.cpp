// CIF: the orientation matrix of a data block's _diffrn_orient_matrix_UB_ij (a block, or a row
// of a looped matrix, a crystal), in the scale that the declared cell's volume tells, on
// gemmi's CIF parser with messages of this program's own.
#include <algorithm>
#include <cmath>
#include <gemmi/cif.hpp>
#include <map>
#include <memory>
#include <optional>

#include "common/shown.hpp"
#include "formats/import_readers.hpp"

namespace importing {

// A data_ block header, or a #\#CIF line, before anything but comments and blank lines.
std::string cif_begins(std::string_view text) {
  line_cursor lines(text, nullptr);
  for (std::string_view line; lines.next(line);) {
    std::string_view t = first_token(line);
    if (t.empty()) continue;
    std::string at = std::to_string(lines.number());
    if (t[0] == '#') {
      if (t.substr(0, 6) == "#\\#CIF") return "#\\#CIF on line " + at;
      continue;
    }
    std::string head(t.substr(0, 5));
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head == "data_") return "data_ on line " + at;
    break;
  }
  return "";
}

namespace {

using io::fixed;
using io::general;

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
  std::string said =
      type.empty() ? "" : " (_diffrn_orient_matrix_type '" + io::escaped(type) + "')";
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

// The document of the text, parsed and checked; a request to stop that comes meanwhile is
// heard before a fault of the text.
std::unique_ptr<gemmi::cif::Document> parsed(std::string_view text, import_heed heed) {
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
  std::map<std::string, int> names;
  for (const gemmi::cif::Block& b : doc.blocks) {
    if (!b.name.empty() && !names.emplace(gemmi::to_lower(b.name), 0).second)
      fail("a second data_" + b.name + " block");
    check_cif_items(b, "data_" + b.name);
  }
  return owner;
}

// Each data block with a UB matrix, each row of a looped one, is a crystal.
struct place {
  gemmi::cif::Block* block;
  std::size_t row;
};

std::vector<place> crystals_of(gemmi::cif::Document& doc) {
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
  return places;
}

}  // namespace

imported read_cif(std::string_view text, int crystal, bool check, import_heed heed) {
  std::unique_ptr<gemmi::cif::Document> doc = parsed(text, heed);
  std::vector<place> places = crystals_of(*doc);
  imported m;
  m.format = source_format::cif;
  m.crystals = int(places.size());
  if (crystal > m.crystals)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds " +
         std::to_string(m.crystals) + " orientation matri" + (m.crystals == 1 ? "x" : "ces"));
  m.crystal = crystal;
  gemmi::cif::Block& b = *places[std::size_t(crystal - 1)].block;
  std::size_t row = places[std::size_t(crystal - 1)].row;
  m.kind = std::string(format_words(m.format)) + ", data_" + b.name;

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

}  // namespace importing
