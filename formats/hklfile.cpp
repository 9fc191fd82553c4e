// The formats of reflection files, a row each: everything that names a format or tells it by
// its content is built from this table. A new format is a value of hkl_format, a row here, and
// its reader in a file of its own, formats/hklfile_FORMAT.cpp, declared in
// formats/hklfile_readers.hpp. Here too: the reading of a file by its row, and the classic text
// of the rows that the readers give.
#include "formats/hklfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/hklfile_readers.hpp"
#include "formats/table.hpp"

using namespace hkl_reading;

const std::vector<reflection_format>& reflection_formats() {
  static const std::vector<reflection_format> rows = {
      {hkl_format::shelx, "shelx", "SHELX HKLF 4", "", "HKLF 4", true, nullptr, nullptr},
      {hkl_format::classic, "classic", "classic fixed-column", "", "classic", false, nullptr,
       nullptr},
      {hkl_format::hklf5, "hklf5", "SHELX HKLF 5", "", "HKLF 5", true, nullptr, nullptr},
      {hkl_format::xds_ascii, "xds", "XDS_ASCII.HKL", "an XDS_ASCII file", nullptr, true,
       xds_ascii_begins, read_xds_ascii},
      {hkl_format::mtz, "mtz", "MTZ", "an MTZ file", nullptr, true, mtz_begins, read_mtz},
      {hkl_format::cif, "cif", "CIF", "a CIF", nullptr, true, cif_begins, read_cif},
  };
  return rows;
}

const reflection_format& reflection_format_of(hkl_format f) {
  return *row_where(reflection_formats(), &reflection_format::format, f);
}

std::optional<hkl_format> hkl_format_named(std::string_view name) {
  return value_where(reflection_formats(), &reflection_format::name, name,
                     &reflection_format::format);
}

std::optional<hkl_format> detect_hkl_format(std::string_view head) {
  for (const reflection_format& f : reflection_formats())
    if (f.begins != nullptr && f.begins(head)) return f.format;
  return std::nullopt;
}

long long hklf5_line(std::string_view head) {
  long long number = 0;
  std::size_t at = 0;
  // The last line of the head may be cut short: only whole lines are looked at.
  for (std::size_t nl; (nl = head.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    std::string_view line = head.substr(at, nl - at);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int hkl[3];
    auto field = [&](std::size_t col, int& v) { return to_index(trimmed(line.substr(col, 4)), v); };
    if (line.size() < 32 || !field(0, hkl[0]) || !field(4, hkl[1]) || !field(8, hkl[2])) continue;
    if (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0) break;
    if (hklf5_component(line) < 0) return number;
  }
  return 0;
}

int hklf5_component(std::string_view line) {
  int m = 0;
  return line.size() > 28 && to_index(trimmed(line.substr(28, 4)), m) ? m : 0;
}

namespace {

// Binary mode keeps the bytes and their offsets as they are in the file, which the MTZ checks
// count on; '\r' is dealt with later by the text readers. An empty file comes back as an empty
// string.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::error_code ec;
  // On Linux a directory can be opened like a file, so a successful open does not settle this. The
  // overload with an error_code does not throw.
  if (std::filesystem::is_directory(path, ec)) fail("is a directory, not a file");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) fail("cannot be read");
  return s.str();
}

}  // namespace

hkl_data read_hkl(const std::string& path, hkl_format f, const hkl_options& options) {
  return read_hkl_text(read_whole(path), f, options);
}

hkl_data read_hkl_text(std::string content, hkl_format f, const hkl_options& options) {
  const reflection_format& row = reflection_format_of(f);
  if (row.read != nullptr) return row.read(content, options);
  hkl_data d;
  d.hklf4_text = std::move(content);
  d.kind = row.words;
  return d;
}

// Writes the rows in fixed columns and gives back in `scale` the factor applied, so that a value
// as written is the original times `scale`, apart from rounding. One factor serves for intensities
// and sigmas alike, which keeps their ratios.
std::string classic_text(const hkl_data& d, double& scale) {
  scale = 1;
  if (d.rows.empty() && !d.hklf4_text.empty()) return d.hklf4_text;
  // Both start at 0, which fits the columns, so data of one sign leave the other limit without
  // effect.
  double most = 0, least = 0;  // the largest value and the most negative one
  for (std::size_t n = 0; n < d.rows.size(); ++n) {
    const hkl_row& r = d.rows[n];
    auto refuse = [&](const char* why) {
      char id[80];
      std::snprintf(id, sizeof id, "reflection %zu (%d %d %d): ", n + 1, r.h, r.k, r.l);
      fail(id + std::string(why));
    };
    // The minus sign takes up one of the four columns, hence -999 and 9999. A wider number would
    // push the rest of the line out of its columns.
    for (int v : {r.h, r.k, r.l})
      if (v < -999 || v > 9999)
        refuse("an index does not fit the four columns of the classic form");
    // Needed for the scaling below to end: infinity divided by ten is still infinity and would not
    // fit however often the step is repeated.
    if (!std::isfinite(r.i) || !std::isfinite(r.sigma))
      refuse("the intensity or its sigma is not a finite number");
    most = std::max({most, r.i, r.sigma});
    least = std::min({least, r.i, r.sigma});
  }
  // The power of ten: tenfold steps until the extremes fit as they are written, rounded to two
  // decimals (99999.996 is written 100000.00).
  auto fits = [](double v) {
    char buf[64];
    return std::snprintf(buf, sizeof buf, "%8.2f", v) == 8;
  };
  // For 1234567.8 the text is 1234567.80 at p = 1 and 123456.78 at p = 10, both too long; at p =
  // 100 it is 12345.68, which has 8 characters, and `scale` becomes 0.01.
  double p = 1;
  while (!(fits(most / p) && fits(least / p))) p *= 10;
  scale = 1 / p;
  std::string out;
  // A line takes 3 * 4 + 2 * 8 characters and its newline, 29 in all; the extra one is the end
  // line.
  out.reserve((d.rows.size() + 1) * 29);
  char line[96];
  for (const hkl_row& r : d.rows) {
    std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", r.h, r.k, r.l, r.i / p, r.sigma / p);
    out += line;
  }
  // The row of zeros tells a reader that the data end here. It cannot be mistaken for a
  // reflection, as add_row keeps 0 0 0 out of the rows.
  out += "   0   0   0    0.00    0.00\n";
  return out;
}
