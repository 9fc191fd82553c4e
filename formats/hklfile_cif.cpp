// CIF: an mmCIF or core CIF reflection loop (_refln before _diffrn_refln), or the HKLF 4 file
// that _shelx_hkl_file carries, on gemmi's CIF parser. Of a file of several data blocks, as the
// PDB keeps structure factors (amplitudes first, intensities later), the first block with
// intensities is read, or the one that --block names.
#include <algorithm>
#include <gemmi/cif.hpp>
#include <gemmi/symmetry.hpp>
#include <map>

#include "formats/hklfile_readers.hpp"

namespace hkl_reading {

// A CIF's first word, after blank lines and comments, is a data_ block header.
bool cif_begins(std::string_view head) {
  line_reader lines{head};
  std::string_view line;
  while (lines.next(line)) {
    std::string_view t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    return t.size() > 5 && lower(t.substr(0, 5)) == "data_";
  }
  return false;
}

namespace {

// The line on which value `index` (from 0) of the loop that begins on line `loop_line` stands:
// the loop is walked again by CIF's rules for words, quotes, text fields and comments. Only
// for messages; 0 where the walk loses its way.
long long value_line(std::string_view text, long long loop_line, std::size_t tags,
                     std::size_t index) {
  line_reader skip{text};
  std::string_view line;
  for (long long n = 1; n <= loop_line; ++n)
    if (!skip.next(line)) return 0;
  std::size_t p = lower(line).find("loop_");
  if (p == std::string::npos) return 0;
  p += std::size_t(line.data() - text.data()) + 5;
  long long at = loop_line;
  std::size_t seen = 0;  // words after loop_: the tags, then the values
  auto bol = [&](std::size_t q) { return q == 0 || text[q - 1] == '\n'; };
  while (p < text.size()) {
    char c = text[p];
    if (c == '\n') {
      ++at, ++p;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p;
      continue;
    }
    if (c == '#') {
      while (p < text.size() && text[p] != '\n') ++p;
      continue;
    }
    long long word_line = at;
    if (c == ';' && bol(p)) {
      std::size_t e = text.find("\n;", p);
      if (e == std::string_view::npos) return 0;
      at += std::count(text.begin() + long(p), text.begin() + long(e) + 1, '\n');
      p = e + 2;
    } else if (c == '\'' || c == '"') {
      std::size_t q = p + 1;
      while (q < text.size() && !(text[q] == c && (q + 1 == text.size() || blank(text[q + 1]))))
        ++q;
      p = q + 1;
    } else {
      while (p < text.size() && !blank(text[p])) ++p;
    }
    if (seen == tags + index) return word_line;
    ++seen;
  }
  return 0;
}

struct cif_loop {
  const gemmi::cif::Loop* loop = nullptr;
  long long line = 0;
  std::string prefix;   // as the file spells it, e.g. "_refln." or "_refln_"
  bool diffrn = false;  // _diffrn_refln: the observations one by one, never merged
};

int tag_index(const gemmi::cif::Loop& loop, const std::string& tag) {
  std::string want = lower(tag);
  for (std::size_t n = 0; n < loop.tags.size(); ++n)
    if (lower(loop.tags[n]) == want) return int(n);
  return -1;
}

// The block's loop of `category` ("_refln"), in mmCIF's spelling (category.item) or core CIF's
// (category_item), told by its index_h.
std::optional<cif_loop> loop_of(const gemmi::cif::Block& b, const std::string& category) {
  for (const char* sep : {".", "_"})
    for (const gemmi::cif::Item& item : b.items) {
      if (item.type != gemmi::cif::ItemType::Loop) continue;
      std::string prefix = category + sep;
      int h = tag_index(item.loop, prefix + "index_h");
      if (h >= 0)
        return cif_loop{&item.loop, item.line_number,
                        item.loop.tags[std::size_t(h)].substr(0, prefix.size()),
                        category == "_diffrn_refln"};
    }
  return std::nullopt;
}

// The block's reflection loop: _refln before _diffrn_refln.
std::optional<cif_loop> reflection_loop(const gemmi::cif::Block& b) {
  for (const char* category : {"_refln", "_diffrn_refln"})
    if (std::optional<cif_loop> l = loop_of(b, category)) return l;
  return std::nullopt;
}

// The items of a loop that hold intensities, in the order they are taken: a mean intensity and
// its sigma, or an anomalous pair, I(+) and I(-) each with its sigma.
struct intensity_items {
  const char *i, *sigma;
  const char *minus = nullptr, *minus_sigma = nullptr;
  bool mmcif_only = false;  // PDB's own items, which core CIF lacks
};

const std::vector<intensity_items>& intensity_items_of(const cif_loop& l) {
  static const std::vector<intensity_items> merged = {
      {"intensity_meas", "intensity_sigma"},
      {"F_squared_meas", "F_squared_sigma"},
      {"pdbx_I_plus", "pdbx_I_plus_sigma", "pdbx_I_minus", "pdbx_I_minus_sigma", true}};
  static const std::vector<intensity_items> observed = {{"intensity_net", "intensity_sigma"},
                                                        {"intensity_net", "intensity_u"}};
  return l.diffrn ? observed : merged;
}

bool mmcif(const cif_loop& l) { return l.prefix.find('.') != std::string::npos; }

// The columns of the loop's intensities; `minus` and `minus_sigma` -1 for a mean intensity.
struct intensity_columns {
  int i = -1, sigma = -1, minus = -1, minus_sigma = -1;
};

std::optional<intensity_columns> intensities_of(const cif_loop& l) {
  for (const intensity_items& t : intensity_items_of(l)) {
    if (t.mmcif_only && !mmcif(l)) continue;
    intensity_columns c{tag_index(*l.loop, l.prefix + t.i), tag_index(*l.loop, l.prefix + t.sigma)};
    if (t.minus) {
      c.minus = tag_index(*l.loop, l.prefix + t.minus);
      c.minus_sigma = tag_index(*l.loop, l.prefix + t.minus_sigma);
      if (c.minus < 0 || c.minus_sigma < 0) continue;
    }
    if (c.i >= 0 && c.sigma >= 0) return c;
  }
  return std::nullopt;
}

// The intensity items that the loop's category offers, in words for a refusal.
std::string wanted(const cif_loop& l) {
  std::string out;
  for (const intensity_items& t : intensity_items_of(l)) {
    if (t.mmcif_only && !mmcif(l)) continue;
    out += out.empty() ? "" : ", or ";
    if (t.minus)
      out += l.prefix + t.i + " and " + l.prefix + t.minus + " with their sigmas";
    else
      out += l.prefix + t.i + " and " + l.prefix + t.sigma;
  }
  return out;
}

// What a reflection loop without intensities holds instead, in words: "amplitudes
// (_refln.F_meas_au) and phases (_refln.phase_calc)"; empty where it is none of these.
std::string contents_of(const cif_loop& l) {
  const std::pair<const char*, std::vector<const char*>> kinds[] = {
      {"amplitudes", {"F_meas_au", "F_meas", "pdbx_F_plus", "pdbx_F_minus"}},
      {"calculated values", {"F_calc", "F_calc_au", "F_squared_calc", "intensity_calc"}},
      {"phases", {"phase_meas", "phase_calc", "pdbx_HL_A_iso", "fom", "pdbx_FWT", "pdbx_DELFWT"}}};
  std::vector<std::string> found;
  for (const auto& [what, items] : kinds)
    for (const char* item : items)
      if (int n = tag_index(*l.loop, l.prefix + item); n >= 0) {
        found.push_back(std::string(what) + " (" + l.loop->tags[std::size_t(n)] + ")");
        break;
      }
  std::string out;
  for (std::size_t n = 0; n < found.size(); ++n)
    out += (n == 0 ? "" : n + 1 == found.size() ? " and " : ", ") + found[n];
  return out;
}

// A CIF number, with its standard uncertainty in parentheses if any; none for '?' and '.'.
std::optional<double> cif_number(const std::string& raw, bool& ok) {
  ok = true;
  if (gemmi::cif::is_null(raw)) return std::nullopt;
  std::string s = gemmi::cif::as_string(raw);
  std::string_view v = s;
  std::size_t open = v.find('(');
  if (open != std::string_view::npos && v.back() == ')' && open + 2 < v.size() &&
      std::all_of(v.begin() + long(open) + 1, v.end() - 1,
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    v = v.substr(0, open);
  double x = 0;
  ok = to_number(v, x);
  return x;
}

std::optional<double> cif_pair_number(const gemmi::cif::Block& b,
                                      std::initializer_list<const char*> tags) {
  for (const char* t : tags)
    if (const gemmi::cif::Item* item = b.find_pair_item(t)) {
      bool ok = false;
      std::optional<double> v = cif_number(item->pair[1], ok);
      return ok ? v : std::nullopt;
    }
  return std::nullopt;
}

// The block's cell and space group into `d`; the space group, null where the block names none
// that is known.
const gemmi::SpaceGroup* cif_symmetry(const gemmi::cif::Block& b, hkl_data& d) {
  const char* lengths[3][2] = {{"_cell.length_a", "_cell_length_a"},
                               {"_cell.length_b", "_cell_length_b"},
                               {"_cell.length_c", "_cell_length_c"}};
  const char* angles[3][2] = {{"_cell.angle_alpha", "_cell_angle_alpha"},
                              {"_cell.angle_beta", "_cell_angle_beta"},
                              {"_cell.angle_gamma", "_cell_angle_gamma"}};
  std::array<double, 6> c{};
  bool all = true;
  for (int n = 0; n < 6; ++n) {
    const char* const* t = n < 3 ? lengths[n] : angles[n - 3];
    std::optional<double> v = cif_pair_number(b, {t[0], t[1]});
    all = all && v && *v > 0;
    if (v) c[std::size_t(n)] = *v;
  }
  if (all) d.cell = c;
  for (const char* t : {"_space_group.name_H-M_alt", "_space_group_name_H-M_alt",
                        "_symmetry.space_group_name_H-M", "_symmetry_space_group_name_H-M"})
    if (const gemmi::cif::Item* item = b.find_pair_item(t)) {
      std::string name(trimmed(gemmi::cif::as_string(item->pair[1])));
      if (name.empty()) continue;
      const gemmi::SpaceGroup* sg = nullptr;
      try {
        sg = gemmi::find_spacegroup_by_name(name, d.cell ? c[3] : 90, d.cell ? c[5] : 90);
      } catch (const std::exception&) {
      }
      d.space_group = sg ? hm_of(sg) : name;
      return sg;
    }
  // Without a name, by the operations, as SHELXL's files give them, or by the Hall symbol:
  // either tells the setting too, which a number alone does not.
  const gemmi::SpaceGroup* sg = nullptr;
  try {
    for (const char* t : {"_space_group_symop_operation_xyz", "_space_group_symop.operation_xyz",
                          "_symmetry_equiv_pos_as_xyz", "_symmetry_equiv.pos_as_xyz"}) {
      std::vector<gemmi::Op> ops;
      if (const gemmi::cif::Item* item = b.find_loop_item(t)) {
        const gemmi::cif::Loop& loop = item->loop;
        const std::size_t col = std::size_t(loop.find_tag(t));
        for (std::size_t r = 0; r < loop.length(); ++r)
          ops.push_back(gemmi::parse_triplet(gemmi::cif::as_string(loop.val(r, col))));
      } else if (const gemmi::cif::Item* pair = b.find_pair_item(t)) {
        ops.push_back(gemmi::parse_triplet(gemmi::cif::as_string(pair->pair[1])));
      }
      if (ops.empty()) continue;
      sg = gemmi::find_spacegroup_by_ops(gemmi::split_centering_vectors(ops));
      break;
    }
    for (const char* t : {"_space_group.name_Hall", "_space_group_name_Hall",
                          "_symmetry.space_group_name_Hall", "_symmetry_space_group_name_Hall"}) {
      if (sg) break;
      if (const gemmi::cif::Item* item = b.find_pair_item(t)) {
        const std::string hall(trimmed(gemmi::cif::as_string(item->pair[1])));
        if (!hall.empty())
          sg = gemmi::find_spacegroup_by_ops(gemmi::symops_from_hall(hall.c_str()));
      }
    }
  } catch (const std::exception&) {
    sg = nullptr;  // operations that make no group: none stated
  }
  if (sg) d.space_group = hm_of(sg);
  return sg;
}

// The text of a _shelx_hkl_file field as an HKLF 4 file: the field's lines, each ended by '\n'.
std::string hklf4_of(const std::string& raw) {
  std::string s = gemmi::cif::as_string(raw);
  if (!s.empty() && s[0] == '\n')
    s.erase(0, 1);
  else if (s.size() > 1 && s[0] == '\r' && s[1] == '\n')
    s.erase(0, 2);
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s)
    if (c != '\r') out += c;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The line on which the value of the pair item `tag` on line `tag_line` begins; 0 where the
// walk loses its way. Only for messages.
long long pair_value_line(std::string_view text, long long tag_line, const std::string& tag) {
  line_reader skip{text};
  std::string_view line;
  for (long long n = 1; n <= tag_line; ++n)
    if (!skip.next(line)) return 0;
  std::size_t p = lower(line).find(lower(tag));
  if (p == std::string::npos) return 0;
  p += std::size_t(line.data() - text.data()) + tag.size();
  long long at = tag_line;
  while (p < text.size()) {
    char c = text[p];
    if (c == '\n')
      ++at;
    else if (c == '#')
      while (p + 1 < text.size() && text[p + 1] != '\n') ++p;
    else if (!blank(c))
      return at;
    ++p;
  }
  return 0;
}

// Whether the rows hold a reflection twice: one index again, or one that a rotation of the
// space group (where it is known) takes to another's. Such a loop is of the observations, not
// merged. A Friedel mate is no second measurement, even where a rotation relates the two (a
// centric reflection): merged data may keep I(+) and I(-) apart.
bool measured_twice(const std::vector<hkl_row>& rows, const gemmi::SpaceGroup* sg) {
  using miller = gemmi::Op::Miller;
  std::vector<gemmi::Op> rotations{gemmi::Op::identity()};
  if (sg) rotations = sg->operations().sym_ops;
  std::map<miller, miller> first;  // by the least of an index's images, the first of them seen
  for (const hkl_row& r : rows) {
    const miller h{r.h, r.k, r.l};
    miller key = h;
    for (const gemmi::Op& op : rotations) key = std::min(key, op.apply_to_hkl(h));
    auto [at, fresh] = first.emplace(key, h);
    if (!fresh && at->second != miller{-h[0], -h[1], -h[2]}) return true;
  }
  return false;
}

// What a block holds for the reader: the HKLF 4 file it carries, its reflection loop and the
// columns of its intensities; a twinned data set's loop.
struct block_contents {
  const gemmi::cif::Block* block = nullptr;
  const gemmi::cif::Item* shelx = nullptr;
  std::optional<cif_loop> loop;
  std::optional<intensity_columns> columns;
  std::optional<cif_loop> twin;
  bool intensities() const { return shelx || columns; }
};

block_contents block_contents_of(const gemmi::cif::Block& b) {
  block_contents c;
  c.block = &b;
  c.shelx = b.find_pair_item("_shelx_hkl_file");
  c.loop = reflection_loop(b);
  if (c.loop) c.columns = intensities_of(*c.loop);
  c.twin = loop_of(b, "_twin_refln");
  return c;
}

// What a block without intensities has, in words: "amplitudes (_refln.F_meas_au)".
std::string held(const block_contents& c) {
  if (c.loop) {
    std::string what = contents_of(*c.loop);
    return what.empty() ? "a reflection loop without intensities" : what;
  }
  if (c.twin) return "only a " + c.twin->prefix.substr(0, c.twin->prefix.size() - 1) + " loop";
  return "no reflection loop";
}

// The refusal of a block without intensities, where it is the only one that was to be read.
[[noreturn]] void refuse_block(const block_contents& c, const std::string& after) {
  const std::string name = "data_" + c.block->name;
  if (c.loop) {
    std::string what = contents_of(*c.loop);
    fail("the reflection loop of " + name + " holds no intensities with sigmas (" +
             wanted(*c.loop) + ")" + (what.empty() ? "" : "; it has " + what) + after,
         c.loop->line);
  }
  if (c.twin)
    fail(name + " has only a " + c.twin->prefix.substr(0, c.twin->prefix.size() - 1) +
             " loop: the reflections of a twinned data set, each with its domain, not those of "
             "one domain; give the measured intensities (a _refln loop, or the HKLF 4 file)" +
             after,
         c.twin->line);
  fail(name +
       " has no reflection loop (_refln.index_h, _refln_index_h, _diffrn_refln.index_h "
       "...) and no _shelx_hkl_file" +
       after);
}

std::string names_of(const std::vector<const block_contents*>& blocks) {
  std::string out;
  for (const block_contents* c : blocks) out += (out.empty() ? "" : ", ") + c->block->name;
  return out;
}

constexpr int most_index = 1000000;

// The reflections of the block's loop into `d`.
void read_loop(std::string_view text, const block_contents& c, const gemmi::SpaceGroup* sg,
               hkl_data& d) {
  const cif_loop& lp = *c.loop;
  const gemmi::cif::Loop& l = *lp.loop;
  const std::string& p = lp.prefix;
  const std::string name = "data_" + c.block->name;
  int hkl[3];
  const char* index_tags[3] = {"index_h", "index_k", "index_l"};
  for (int n = 0; n < 3; ++n)
    if ((hkl[n] = tag_index(l, p + index_tags[n])) < 0)
      fail("the reflection loop of " + name + " has no " + (p + index_tags[n]), lp.line);
  const intensity_columns& col = *c.columns;
  const bool pairs = col.minus >= 0;
  const std::size_t width = l.tags.size(), n_rows = l.length();
  d.rows.reserve(pairs ? 2 * n_rows : n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto where = [&](int column) {
      return value_line(text, lp.line, width, r * width + std::size_t(column));
    };
    auto value = [&](int column) -> const std::string& {
      return l.values[r * width + std::size_t(column)];
    };
    int h[3];
    for (int n = 0; n < 3; ++n) {
      const std::string& v = value(hkl[n]);
      if (!to_index(gemmi::cif::as_string(v), h[n]))
        fail("reflection " + std::to_string(r + 1) + ": " + l.tags[std::size_t(hkl[n])] + " is " +
                 shown(v) + ", not a whole number",
             where(hkl[n]));
      // Far beyond any real index, and any field of the classic form; below it, the Friedel
      // mate and the rotations of the merging test stay within int.
      if (h[n] > most_index || h[n] < -most_index)
        fail("reflection " + std::to_string(r + 1) + ": " + l.tags[std::size_t(hkl[n])] + " is " +
                 shown(v) + ", beyond any Miller index",
             where(hkl[n]));
    }
    // An anomalous pair gives the reflection and its Friedel mate, each where it was measured.
    auto add = [&](int i_column, int sigma_column, int sign) {
      bool ok_i = true, ok_s = true;
      std::optional<double> i = cif_number(value(i_column), ok_i);
      std::optional<double> s = cif_number(value(sigma_column), ok_s);
      if (!ok_i || !ok_s) {
        int bad = ok_i ? sigma_column : i_column;
        fail("reflection " + std::to_string(r + 1) + ": " + l.tags[std::size_t(bad)] + " is " +
                 shown(value(bad)) + ", not a number",
             where(bad));
      }
      if (!i || !s)
        ++d.rejected;
      else
        add_row(d, sign * h[0], sign * h[1], sign * h[2], *i, *s);
    };
    add(col.i, col.sigma, 1);
    if (pairs) add(col.minus, col.minus_sigma, -1);
  }
  d.merged = !lp.diffrn && (pairs || !measured_twice(d.rows, sg));
  std::string items = l.tags[std::size_t(col.i)] + " and " + l.tags[std::size_t(col.sigma)];
  if (pairs)
    items += ", " + l.tags[std::size_t(col.minus)] + " and " + l.tags[std::size_t(col.minus_sigma)];
  d.kind = std::string(mmcif(lp) ? "mmCIF" : "CIF") + " reflection loop (" +
           (d.merged ? "merged" : "unmerged") + ", " + items + ")";
  if (pairs) d.notes.emplace_back("I(+) read as h k l, I(-) as -h -k -l");
}

// The document of a CIF's text, its faults in words of our own.
gemmi::cif::Document parsed(const std::string& text) {
  if (text.empty()) fail("the file is empty");
  std::optional<hkl_format> f = detect_hkl_format(std::string_view(text).substr(0, 4096));
  if (f && *f != hkl_format::cif) fail("not a CIF" + what_it_is(text));
  check_text(text);
  gemmi::cif::Document doc;
  try {
    tao::pegtl::memory_input<> in(text.data(), text.size(), "");
    gemmi::cif::parse_input(doc, in);
  } catch (const tao::pegtl::parse_error& e) {
    const std::string_view m = e.message();
    std::string why = "a syntax error";
    if (m == "expected block header (data_)")
      why = "no data_ block header where one should be";
    else if (m == "unterminated text field")
      why = "a text field (;) is not closed: the file is cut short";
    else if (starts_with(m, "unterminated"))
      why = "a quoted value is not closed";
    else if (m == "Wrong number of values in the loop")
      why = "a loop's values do not fill its last row: the file is cut short or a value is lost";
    long long line = e.positions().empty() ? 0 : (long long)e.positions().front().line;
    fail("not a valid CIF: " + why, line);
  } catch (const std::exception&) {
    fail("not a valid CIF");
  }
  return doc;
}

}  // namespace

hkl_data read_cif(const std::string& text, const hkl_options& options) {
  const gemmi::cif::Document doc = parsed(text);
  std::vector<block_contents> blocks;
  for (const gemmi::cif::Block& b : doc.blocks) blocks.push_back(block_contents_of(b));
  std::vector<const block_contents*> with;  // the blocks that hold intensities
  for (const block_contents& c : blocks)
    if (c.intensities()) with.push_back(&c);

  const block_contents* chosen = nullptr;
  if (!options.block.empty()) {
    for (const block_contents& c : blocks)
      if (lower(c.block->name) == lower(options.block) ||
          lower("data_" + c.block->name) == lower(options.block))
        chosen = &c;
    if (!chosen) {
      std::string all;
      for (const block_contents& c : blocks) all += (all.empty() ? "" : ", ") + c.block->name;
      fail("the CIF has no data block '" + options.block + "'; its blocks: " + all);
    }
    if (!chosen->intensities())
      refuse_block(*chosen, with.empty() ? "; no block of the file holds intensities"
                                         : "; the blocks with intensities: " + names_of(with));
  } else if (!with.empty()) {
    chosen = with.front();
  } else {
    std::vector<const block_contents*> looked;  // the blocks with a loop of reflections
    for (const block_contents& c : blocks)
      if (c.loop || c.twin) looked.push_back(&c);
    if (looked.empty())
      fail(
          "no data block of the CIF has a reflection loop (_refln.index_h, _refln_index_h, "
          "_diffrn_refln.index_h ...) or a _shelx_hkl_file");
    if (looked.size() == 1) refuse_block(*looked.front(), "");
    std::string each;
    for (const block_contents* c : looked)
      each += (each.empty() ? "" : "; ") + ("data_" + c->block->name) + ": " + held(*c);
    fail("none of the " + std::to_string(looked.size()) +
         " data blocks with reflections holds intensities with sigmas (" + each +
         "); give a file of measured intensities (_refln.intensity_meas, _refln.F_squared_meas, "
         "_refln.pdbx_I_plus, _diffrn_refln.intensity_net, each with its sigma, or a "
         "_shelx_hkl_file)");
  }

  const gemmi::cif::Block& b = *chosen->block;
  hkl_data d;
  const gemmi::SpaceGroup* sg = cif_symmetry(b, d);
  // Only to tell repeated reflections: PDB files state the symmetry in their first block alone,
  // and the other blocks are of the same entry.
  for (const gemmi::cif::Block& other : doc.blocks) {
    if (sg) break;
    hkl_data scratch;
    sg = cif_symmetry(other, scratch);
  }
  if (doc.blocks.size() > 1) {
    std::string note = "block " + b.name + " read";
    if (options.block.empty())
      note += with.size() == 1
                  ? ", the only one with intensities"
                  : ", the first of " + std::to_string(with.size()) +
                        " with intensities (--block chooses another: " +
                        names_of(std::vector<const block_contents*>(with.begin() + 1, with.end())) +
                        ")";
    d.notes.push_back(note);
  }
  if (chosen->shelx) {
    d.hklf4_text = hklf4_of(chosen->shelx->pair[1]);
    if (d.hklf4_text.empty())
      fail("_shelx_hkl_file of data_" + b.name + " is empty", chosen->shelx->line_number);
    // The text's first line: the one after the opening ';' unless the field begins on it.
    const std::string& raw = chosen->shelx->pair[1];
    if (long long at = pair_value_line(text, chosen->shelx->line_number, "_shelx_hkl_file"))
      d.text_line = at + (starts_with(raw, ";\n") || starts_with(raw, ";\r\n") ? 1 : 0);
    d.kind = "CIF with a SHELX HKLF 4 file (_shelx_hkl_file)";
    return d;
  }
  read_loop(text, *chosen, sg, d);
  return d;
}

cif_crystal cif_crystal_of(const std::string& text, const hkl_options& options) {
  const gemmi::cif::Document doc = parsed(text);
  const gemmi::cif::Block* chosen = nullptr;
  for (const gemmi::cif::Block& b : doc.blocks)
    if (!options.block.empty() ? lower(b.name) == lower(options.block) ||
                                     lower("data_" + b.name) == lower(options.block)
                               : chosen == nullptr && block_contents_of(b).intensities())
      chosen = &b;
  if (!options.block.empty() && chosen == nullptr)
    fail("the CIF has no data block '" + options.block + "'");
  // Without intensities, the first block that states a cell: a model's.
  for (const gemmi::cif::Block& b : doc.blocks) {
    if (chosen != nullptr) break;
    hkl_data scratch;
    cif_symmetry(b, scratch);
    if (scratch.cell) chosen = &b;
  }
  cif_crystal c;
  if (chosen == nullptr) return c;
  hkl_data d;
  cif_symmetry(*chosen, d);
  c.cell = d.cell;
  c.space_group = d.space_group;
  c.block = chosen->name;
  c.intensities = block_contents_of(*chosen).intensities();
  return c;
}

// ---- structure-factor lists

namespace {

// The columns of a structure-factor list's loop: Fo², σ and either Fc² or Fc, which is
// squared (LIST 6).
struct fcf_columns {
  int h = -1, k = -1, l = -1, fo2 = -1, sigma = -1, fc2 = -1, fc = -1;
};

fcf_columns fcf_columns_of(const cif_loop& l) {
  auto at = [&](const char* item) { return tag_index(*l.loop, l.prefix + item); };
  return {at("index_h"),         at("index_k"),        at("index_l"), at("F_squared_meas"),
          at("F_squared_sigma"), at("F_squared_calc"), at("F_calc")};
}

bool holds_list(const fcf_columns& c) {
  return c.fo2 >= 0 && c.sigma >= 0 && (c.fc2 >= 0 || c.fc >= 0);
}

std::optional<fcf_list> fcf_of(const std::string& text, bool embedded) {
  const gemmi::cif::Document doc = parsed(text);
  for (const gemmi::cif::Block& b : doc.blocks) {
    if (const gemmi::cif::Item* inner = b.find_pair_item("_shelx_fcf_file")) {
      std::optional<fcf_list> f = fcf_of(gemmi::cif::as_string(inner->pair[1]), true);
      if (!f) fail("_shelx_fcf_file of data_" + b.name + " holds no structure-factor list");
      return f;
    }
    const gemmi::cif::Item* code = b.find_pair_item("_shelx_refln_list_code");
    const std::optional<cif_loop> loop = loop_of(b, "_refln");
    const fcf_columns c = loop ? fcf_columns_of(*loop) : fcf_columns{};
    if (!code && !holds_list(c)) continue;
    fcf_list f;
    f.block = b.name;
    f.embedded = embedded;
    if (code) {
      bool ok = false;
      const std::optional<double> n = cif_number(code->pair[1], ok);
      if (!ok || !n || *n != std::floor(*n))
        fail("_shelx_refln_list_code of data_" + b.name + " is no number", code->line_number);
      f.list_code = int(*n);
    }
    if (f.list_code != 0 && f.list_code != 4 && f.list_code != 6 && f.list_code != 8)
      fail("data_" + b.name + " is a structure-factor list of LIST " + std::to_string(f.list_code) +
               ", which holds no Fc² beside Fo²: write the list with LIST 4 (or 6, 8)",
           code->line_number);
    if (!holds_list(c))
      fail("the structure-factor list of data_" + b.name +
               " lacks its loop of _refln_F_squared_meas, _refln_F_squared_sigma and "
               "_refln_F_squared_calc (or _refln_F_calc)",
           loop ? loop->line : code->line_number);
    hkl_data d;
    cif_symmetry(b, d);
    f.cell = d.cell;
    f.space_group = d.space_group;
    const gemmi::cif::Loop& lp = *loop->loop;
    const std::size_t width = lp.tags.size();
    // The line of a value, for messages; none inside _shelx_fcf_file, whose lines are its own.
    auto where = [&](std::size_t value) {
      return embedded ? 0 : value_line(text, loop->line, width, value);
    };
    for (std::size_t r = 0; r < lp.length(); ++r) {
      auto number = [&](int col, const char* what) -> std::optional<double> {
        bool ok = false;
        std::optional<double> v = cif_number(lp.values[r * width + std::size_t(col)], ok);
        if (!ok || (v && !std::isfinite(*v)))
          fail("reflection " + std::to_string(r + 1) + " of data_" + b.name + ": " + what + " " +
                   shown(lp.values[r * width + std::size_t(col)]) + " is no number",
               where(r * width + std::size_t(col)));
        return v;
      };
      fcf_row row;
      bool known = true;
      const int hkl[3] = {c.h, c.k, c.l};
      for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<double> v = number(hkl[i], "an index");
        if (v && (*v != std::floor(*v) || std::fabs(*v) > 9999))
          fail("reflection " + std::to_string(r + 1) + " of data_" + b.name +
                   ": an index is no integer",
               where(r * width + std::size_t(hkl[i])));
        known = known && v;
        row.h[i] = v ? int(*v) : 0;
      }
      const std::optional<double> fo2 = number(c.fo2, "Fo²"), sigma = number(c.sigma, "σ(Fo²)");
      const std::optional<double> fc = c.fc2 >= 0 ? number(c.fc2, "Fc²") : number(c.fc, "Fc");
      // A reflection without a value ('?' or '.') has nothing to compare.
      if (!known || !fo2 || !sigma || !fc) continue;
      if (row.h == std::array<int, 3>{}) continue;
      row.fo2 = *fo2;
      row.sigma = *sigma;
      row.fc2 = c.fc2 >= 0 ? *fc : *fc * *fc;
      f.rows.push_back(row);
    }
    if (f.rows.empty())
      fail("the structure-factor list of data_" + b.name + " has no reflection with Fo², σ and Fc",
           loop->line);
    return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fcf_list> fcf_list_of(const std::string& text) {
  if (!cif_begins(text)) return std::nullopt;
  return fcf_of(text, false);
}

}  // namespace hkl_reading

cif_crystal read_cif_crystal(const std::string& content, const hkl_options& options) {
  return hkl_reading::cif_crystal_of(content, options);
}

std::optional<fcf_list> read_fcf(const std::string& content) {
  return hkl_reading::fcf_list_of(content);
}
