// XDS: the orientation matrix of XPARM.XDS and GXPARM.XDS, O = D⁻¹ of the axis lines, and the
// signs of the file's two layouts.
#include <cmath>

#include "formats/import_readers.hpp"

namespace importing {

std::string xds_begins(std::string_view text) {
  line_cursor lines(text, nullptr);
  std::string_view l0, l1;
  lines.next(l0);
  std::vector<std::string_view> t0 = tokens(l0);
  if (!t0.empty() && t0[0] == "XPARM.XDS") return "XPARM.XDS on line 1";
  // The old layout's signature: the rotation line of six numbers, then the beam line of four.
  if (t0.size() == 6 && all_numbers(t0) && lines.next(l1) && tokens(l1).size() == 4 &&
      all_numbers(tokens(l1)))
    return "lines 1 and 2 of six and four numbers";
  return "";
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
  m.kind = std::string(format_words(m.format)) + (fresh ? ", new layout" : ", old layout");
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

}  // namespace importing
