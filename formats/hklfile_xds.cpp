// XDS_ASCII.HKL: IOBS and SIGMA(IOBS) by the columns that the header names, read here: gemmi
// 0.5.7's reader insists on eight columns in one order and on MERGE=FALSE, and takes a garbled
// index for 0.
#include <array>
#include <gemmi/symmetry.hpp>
#include <map>

#include "formats/hklfile_readers.hpp"

namespace hkl_reading {

// Recognises XDS_ASCII text and reads its reflections in one forward pass. read_xds_ascii checks
// the first line, then hands its line_reader to read_header, which stops just after
// !END_OF_HEADER, so the data loop goes on from there. read_header puts the cell and space group
// into the shared hkl_data and returns the record length and column positions by which each record
// is then split. Malformed input ends the reading through fail.
bool xds_ascii_begins(std::string_view head) { return starts_with(head, "!FORMAT=XDS_ASCII"); }

namespace {

// The items of the header that the reader uses: "!KEY=" and the values after it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view key) {
  if (!starts_with(line, key)) return std::nullopt;
  // The rest of the line comes back untrimmed, so callers trim it or split it into words.
  return line.substr(key.size());
}

// The items of a record, and where H, K, L, IOBS and SIGMA(IOBS) stand among them (from 0).
struct xds_columns {
  long long items = 0;
  std::array<std::size_t, 5> at{};
};

// The order is relied on: the places in `at` follow it, and read_xds_ascii takes 0 to 2 as the
// indices, 3 as the intensity and 4 as its sigma.
const char* const needed[5] = {"H", "K", "L", "IOBS", "SIGMA(IOBS)"};

// The header after the first line, to !END_OF_HEADER; its cell and space group into `d`.
xds_columns read_header(line_reader& lines, hkl_data& d) {
  std::string_view line;
  long long items = 0;
  struct column {
    // The number counts from 1, as the file writes it; the line is kept for a message given after
    // the header has been read.
    long long number, line;
  };
  std::map<std::string, column, std::less<>> item;
  int sg_number = 0;
  bool header_ended = false;
  while (lines.next(line)) {
    // An empty line is refused here too, though among the data a blank one is skipped.
    if (line.empty() || line[0] != '!') fail("a data line before !END_OF_HEADER", lines.number);
    if (starts_with(line, "!END_OF_HEADER")) {
      header_ended = true;
      break;
    }
    if (auto sg = header_value(line, "!SPACE_GROUP_NUMBER=")) {
      if (!to_index(trimmed(*sg), sg_number) || !gemmi::find_spacegroup_by_number(sg_number))
        fail("SPACE_GROUP_NUMBER= " + shown(trimmed(*sg)) + " is not a space group number",
             lines.number);
    } else if (auto cell = header_value(line, "!UNIT_CELL_CONSTANTS=")) {
      // Asking for six words returns a seventh if there is one, so a line with too many values
      // fails the size test.
      std::vector<std::string_view> w = words(*cell, 6);
      std::array<double, 6> c{};
      bool ok = w.size() == 6;
      for (std::size_t n = 0; ok && n < 6; ++n) ok = to_number(w[n], c[n]) && c[n] > 0;
      if (!ok) fail("UNIT_CELL_CONSTANTS= is not six positive numbers", lines.number);
      d.cell = c;
    } else if (auto count = header_value(line, "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=")) {
      int n = 0;
      if (!to_index(trimmed(*count), n) || n < 5 || n > 1000)
        fail("NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD= " + shown(trimmed(*count)) +
                 " is not a number of items (5 or more)",
             lines.number);
      items = n;
    } else if (starts_with(line, "!ITEM_")) {
      std::size_t eq = line.find('=');
      int n = 0;
      if (eq == std::string_view::npos || !to_index(trimmed(line.substr(eq + 1)), n) || n < 1)
        fail("an !ITEM_ line without its column number", lines.number);
      // The name stands between the six characters of "!ITEM_" and the '=': in
      // "!ITEM_SIGMA(IOBS)=5" the '=' is at 17, which leaves the 11 characters "SIGMA(IOBS)". A
      // name given again replaces the earlier entry.
      item[std::string(line.substr(6, eq - 6))] = {n, lines.number};
    }
  }
  if (!header_ended)
    fail("the file ends in its header, without !END_OF_HEADER: it is cut short", lines.number);
  // Zero can only mean that the line was absent, since a count below 5 has been refused above.
  if (items == 0) fail("the header has no NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=", lines.number);
  std::array<std::size_t, 5> at{};
  for (int n = 0; n < 5; ++n) {
    auto it = item.find(needed[n]);
    if (it == item.end())
      fail(std::string("the header names no column !ITEM_") + needed[n] + "=", lines.number);
    // Checked only after the whole header, because the !ITEM_ lines may come before the line that
    // gives the number of items.
    if (it->second.number > items)
      fail("!ITEM_" + it->first + "=" + std::to_string(it->second.number) + " lies beyond the " +
               std::to_string(items) + " items of a record",
           it->second.line);
    // From the file's count from 1 to an index from 0: column 4 becomes 3.
    at[std::size_t(n)] = std::size_t(it->second.number - 1);
  }
  if (sg_number > 0) d.space_group = hm_of(gemmi::find_spacegroup_by_number(sg_number));
  return {items, at};
}

}  // namespace

hkl_data read_xds_ascii(const std::string& content, const hkl_options&) {
  std::string_view text = content;
  if (text.empty()) fail("the file is empty");
  line_reader lines{text};
  std::string_view line;
  lines.next(line);
  // This comes before the NUL check, so that a binary file of another format is refused for its
  // first line, with its format named if it is detected.
  if (!starts_with(line, "!FORMAT=XDS_ASCII"))
    fail("not an XDS_ASCII file: the first line does not begin with !FORMAT=XDS_ASCII" +
             what_it_is(text),
         1);
  check_text(text);
  hkl_data d;
  std::vector<std::string_view> first = words(line, 20);
  bool said = false;
  for (std::string_view w : first) {
    if (w == "MERGE=TRUE") d.merged = said = true;
    if (w == "MERGE=FALSE") said = true;
  }
  if (!said) fail("the first line says neither MERGE=TRUE nor MERGE=FALSE", 1);

  const xds_columns columns = read_header(lines, d);
  const long long items = columns.items;
  const std::array<std::size_t, 5>& at = columns.at;

  bool ended = false;
  while (lines.next(line)) {
    if (!line.empty() && line[0] == '!') {
      if (!starts_with(line, "!END_OF_DATA"))
        fail("a header line among the data, before !END_OF_DATA: " + shown(line), lines.number);
      ended = true;
      break;
    }
    // One word beyond the expected number is enough to tell "more" from "fewer"; the rest of an
    // overlong line is not split.
    std::vector<std::string_view> w = words(line, std::size_t(items));
    if (w.empty()) continue;
    if (w.size() != std::size_t(items))
      fail("a garbled line: " + std::string(w.size() > std::size_t(items) ? "more" : "fewer") +
               " items than the " + std::to_string(items) + " of the header",
           lines.number);
    // Every item must be a number, even in columns that are not used, so damage anywhere in a
    // record is noticed. It also means that the two to_number calls below cannot fail.
    for (std::size_t n = 0; n < w.size(); ++n) {
      double v = 0;
      if (!to_number(w[n], v))
        fail("a garbled line: item " + std::to_string(n + 1) + ", " + shown(w[n]) +
                 ", is not a number",
             lines.number);
    }
    int hkl[3];
    for (int n = 0; n < 3; ++n)
      if (!to_index(w[at[std::size_t(n)]], hkl[n]))
        fail(std::string("a garbled line: ") + needed[n] + " " + shown(w[at[std::size_t(n)]]) +
                 " is not a whole number",
             lines.number);
    double i = 0, sigma = 0;
    to_number(w[at[3]], i);
    to_number(w[at[4]], sigma);
    // A negative sigma marks a record that is counted as rejected and left out; a sigma of zero is
    // kept. The test follows the index check, so a garbled index stops the reading even in such a
    // record.
    if (sigma < 0) {
      ++d.rejected;
      continue;
    }
    add_row(d, hkl[0], hkl[1], hkl[2], i, sigma);
  }
  // Without the end mark, a file cut exactly between two records would look complete.
  if (!ended) fail("the file ends without !END_OF_DATA: it is cut short", lines.number);
  d.kind = std::string(reflection_format_of(hkl_format::xds_ascii).words) + " (" +
           (d.merged ? "merged" : "unmerged") + ", IOBS and SIGMA(IOBS))";
  return d;
}

}  // namespace hkl_reading
