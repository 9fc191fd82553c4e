// CIF: an mmCIF or core CIF reflection loop (_refln, merged, before _diffrn_refln, unmerged),
// or the HKLF 4 file that _shelx_hkl_file carries, on gemmi's CIF parser.
#include <algorithm>
#include <cstring>
#include <gemmi/cif.hpp>
#include <gemmi/symmetry.hpp>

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
  std::string prefix;  // as the file spells it, e.g. "_refln." or "_refln_"
  bool merged = true;
};

int tag_index(const gemmi::cif::Loop& loop, const std::string& tag) {
  std::string want = lower(tag);
  for (std::size_t n = 0; n < loop.tags.size(); ++n)
    if (lower(loop.tags[n]) == want) return int(n);
  return -1;
}

// The block's reflection loop: _refln (merged) before _diffrn_refln (unmerged), in mmCIF's
// spelling (category.item) or core CIF's (category_item).
std::optional<cif_loop> reflection_loop(const gemmi::cif::Block& b) {
  for (const char* category : {"_refln", "_diffrn_refln"})
    for (const char* sep : {".", "_"})
      for (const gemmi::cif::Item& item : b.items) {
        if (item.type != gemmi::cif::ItemType::Loop) continue;
        std::string prefix = std::string(category) + sep;
        int h = tag_index(item.loop, prefix + "index_h");
        if (h >= 0)
          return cif_loop{&item.loop, item.line_number,
                          item.loop.tags[std::size_t(h)].substr(0, prefix.size()),
                          std::strcmp(category, "_refln") == 0};
      }
  return std::nullopt;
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

void cif_symmetry(const gemmi::cif::Block& b, hkl_data& d) {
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
      break;
    }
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

}  // namespace

hkl_data read_cif(const std::string& text, const hkl_options&) {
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
  for (const gemmi::cif::Block& b : doc.blocks) {
    const gemmi::cif::Item* shelx = b.find_pair_item("_shelx_hkl_file");
    std::optional<cif_loop> loop = reflection_loop(b);
    if (!shelx && !loop) continue;
    hkl_data d;
    cif_symmetry(b, d);
    if (shelx) {
      d.hklf4_text = hklf4_of(shelx->pair[1]);
      if (d.hklf4_text.empty())
        fail("_shelx_hkl_file of data_" + b.name + " is empty", shelx->line_number);
      d.kind = "CIF with a SHELX HKLF 4 file (_shelx_hkl_file)";
      return d;
    }
    const gemmi::cif::Loop& l = *loop->loop;
    const std::string& p = loop->prefix;
    int hkl[3];
    const char* index_tags[3] = {"index_h", "index_k", "index_l"};
    for (int n = 0; n < 3; ++n)
      if ((hkl[n] = tag_index(l, p + index_tags[n])) < 0)
        fail("the reflection loop of data_" + b.name + " has no " + p + index_tags[n], loop->line);
    const std::vector<std::pair<const char*, const char*>> pairs =
        loop->merged ? std::vector<std::pair<const char*, const char*>>{{"intensity_meas",
                                                                         "intensity_sigma"},
                                                                        {"F_squared_meas",
                                                                         "F_squared_sigma"}}
                     : std::vector<std::pair<const char*, const char*>>{
                           {"intensity_net", "intensity_sigma"}, {"intensity_net", "intensity_u"}};
    int ii = -1, si = -1;
    for (auto [it, st] : pairs) {
      ii = tag_index(l, p + it);
      si = tag_index(l, p + st);
      if (ii >= 0 && si >= 0) break;
    }
    if (ii < 0 || si < 0) {
      std::string want;
      for (auto [it, st] : pairs) {
        want += want.empty() ? "" : ", or ";
        want.append(p).append(it).append(" and ").append(p).append(st);
      }
      fail("the reflection loop of data_" + b.name + " holds no intensities with sigmas (" + want +
               ")",
           loop->line);
    }
    const std::size_t width = l.tags.size(), n_rows = l.length();
    d.merged = loop->merged;
    d.rows.reserve(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      auto where = [&](int col) {
        return value_line(text, loop->line, width, r * width + std::size_t(col));
      };
      auto value = [&](int col) -> const std::string& {
        return l.values[r * width + std::size_t(col)];
      };
      int h[3];
      for (int n = 0; n < 3; ++n) {
        const std::string& v = value(hkl[n]);
        if (!to_index(gemmi::cif::as_string(v), h[n]))
          fail("reflection " + std::to_string(r + 1) + ": " + l.tags[std::size_t(hkl[n])] + " is " +
                   shown(v) + ", not a whole number",
               where(hkl[n]));
      }
      bool ok_i = true, ok_s = true;
      std::optional<double> i = cif_number(value(ii), ok_i);
      std::optional<double> s = cif_number(value(si), ok_s);
      if (!ok_i || !ok_s) {
        int bad = ok_i ? si : ii;
        fail("reflection " + std::to_string(r + 1) + ": " + l.tags[std::size_t(bad)] + " is " +
                 shown(value(bad)) + ", not a number",
             where(bad));
      }
      if (!i || !s) {
        ++d.rejected;
        continue;
      }
      add_row(d, h[0], h[1], h[2], *i, *s);
    }
    d.kind = std::string(p.find('.') != std::string::npos ? "mmCIF" : "CIF") +
             " reflection loop (" + (d.merged ? "merged" : "unmerged") + ", " +
             l.tags[std::size_t(ii)] + " and " + l.tags[std::size_t(si)] + ")";
    return d;
  }
  fail(
      "no data block of the CIF has a reflection loop (_refln.index_h, _refln_index_h, "
      "_diffrn_refln.index_h ...) or a _shelx_hkl_file");
}

}  // namespace hkl_reading
