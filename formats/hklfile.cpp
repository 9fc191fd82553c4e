// The readers of XDS_ASCII.HKL, MTZ and CIF reflection files, and the classic text of their
// rows. MTZ and CIF go through gemmi's readers, after checks of our own that keep a damaged
// file from reaching them (gemmi trusts the sizes an MTZ header declares) and that say in our
// words what is wrong. XDS_ASCII.HKL is read here: gemmi 0.5.7's reader insists on eight
// columns in one order and on MERGE=FALSE, and takes a garbled index for 0.
#include "formats/hklfile.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gemmi/cif.hpp>
#include <gemmi/mtz.hpp>
#include <gemmi/symmetry.hpp>
#include <map>
#include <sstream>

namespace {

[[noreturn]] void fail(std::string what, long long line = 0) {
  throw hkl_error{std::move(what), line};
}

// A value from the file as it may be quoted in a message: at most 40 characters, anything
// unprintable (a binary file's bytes) as '?'.
std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  std::string q;
  for (char c : s.substr(0, most)) q += (c >= ' ' && c < 127) ? c : '?';
  if (s.size() > most) q += "...";
  return "'" + q + "'";
}

std::string general(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A whole token as a finite number; from_chars takes no leading '+', and reads "inf" and
// "nan", which no file here means.
bool to_number(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.'))
    return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

bool to_index(std::string_view s, int& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return !s.empty() && r.ec == std::errc() && r.ptr == end;
}

// A number read as a Miller index: whole and within int.
bool whole(double v, int& out) {
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 2e9) return false;
  out = int(v);
  return true;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail("is a directory, not a file");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) fail("cannot be read");
  return s.str();
}

// The lines of a text with their numbers from 1; '\r' before '\n' is dropped.
struct line_reader {
  std::string_view rest;
  long long number = 0;
  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    return true;
  }
};

// At most `most` words of a line; one more than that tells the caller there are too many.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> w;
  std::size_t p = 0;
  while (w.size() <= most) {
    p = line.find_first_not_of(" \t", p);
    if (p == std::string_view::npos) break;
    std::size_t e = line.find_first_of(" \t", p);
    w.push_back(line.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) break;
    p = e;
  }
  return w;
}

std::string hm_of(const gemmi::SpaceGroup* sg) { return sg ? std::string(sg->hm) : ""; }

void add_row(hkl_data& d, int h, int k, int l, double i, double sigma) {
  if (h == 0 && k == 0 && l == 0) {
    ++d.origin;
    return;
  }
  d.rows.push_back({h, k, l, i, sigma});
}

// What a file given as another format is, in words for the message: " (it is an MTZ file)".
std::string what_it_is(std::string_view content) {
  std::optional<hkl_format> f = detect_hkl_format(content.substr(0, 4096));
  if (!f) return "";
  if (*f == hkl_format::mtz) return " (it is an MTZ file)";
  if (*f == hkl_format::xds_ascii) return " (it is an XDS_ASCII file)";
  return " (it is a CIF)";
}

// A text format's file must hold no NUL byte: binary data would otherwise be read as
// garbled lines, or pass as a CIF's words.
void check_text(std::string_view content) {
  std::size_t nul = content.find('\0');
  if (nul != std::string_view::npos)
    fail("binary data (a NUL byte), not a text file",
         1 + std::count(content.begin(), content.begin() + long(nul), '\n'));
}

// ---- XDS_ASCII.HKL ----

// The items of the header that the reader uses: "!KEY=" and the values after it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view key) {
  if (!starts_with(line, key)) return std::nullopt;
  return line.substr(key.size());
}

hkl_data read_xds(std::string_view text) {
  if (text.empty()) fail("the file is empty");
  line_reader lines{text};
  std::string_view line;
  lines.next(line);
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

  long long items = 0;
  struct column {
    long long number, line;
  };
  std::map<std::string, column, std::less<>> item;
  int sg_number = 0;
  bool header_ended = false;
  while (lines.next(line)) {
    if (line.empty() || line[0] != '!') fail("a data line before !END_OF_HEADER", lines.number);
    if (starts_with(line, "!END_OF_HEADER")) {
      header_ended = true;
      break;
    }
    if (auto v = header_value(line, "!SPACE_GROUP_NUMBER=")) {
      if (!to_index(trimmed(*v), sg_number) || !gemmi::find_spacegroup_by_number(sg_number))
        fail("SPACE_GROUP_NUMBER= " + shown(trimmed(*v)) + " is not a space group number",
             lines.number);
    } else if (auto cell = header_value(line, "!UNIT_CELL_CONSTANTS=")) {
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
      item[std::string(line.substr(6, eq - 6))] = {n, lines.number};
    }
  }
  if (!header_ended)
    fail("the file ends in its header, without !END_OF_HEADER: it is cut short", lines.number);
  if (items == 0) fail("the header has no NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=", lines.number);
  const char* needed[5] = {"H", "K", "L", "IOBS", "SIGMA(IOBS)"};
  std::array<std::size_t, 5> at{};
  for (int n = 0; n < 5; ++n) {
    auto it = item.find(needed[n]);
    if (it == item.end())
      fail(std::string("the header names no column !ITEM_") + needed[n] + "=", lines.number);
    if (it->second.number > items)
      fail("!ITEM_" + it->first + "=" + std::to_string(it->second.number) + " lies beyond the " +
               std::to_string(items) + " items of a record",
           it->second.line);
    at[std::size_t(n)] = std::size_t(it->second.number - 1);
  }
  if (sg_number > 0) d.space_group = hm_of(gemmi::find_spacegroup_by_number(sg_number));

  bool ended = false;
  while (lines.next(line)) {
    if (!line.empty() && line[0] == '!') {
      if (!starts_with(line, "!END_OF_DATA"))
        fail("a header line among the data, before !END_OF_DATA: " + shown(line), lines.number);
      ended = true;
      break;
    }
    std::vector<std::string_view> w = words(line, std::size_t(items));
    if (w.empty()) continue;
    if (w.size() != std::size_t(items))
      fail("a garbled line: " + std::string(w.size() > std::size_t(items) ? "more" : "fewer") +
               " items than the " + std::to_string(items) + " of the header",
           lines.number);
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
    if (sigma < 0) {
      ++d.rejected;
      continue;
    }
    add_row(d, hkl[0], hkl[1], hkl[2], i, sigma);
  }
  if (!ended) fail("the file ends without !END_OF_DATA: it is cut short", lines.number);
  d.kind = std::string("XDS_ASCII.HKL (") + (d.merged ? "merged" : "unmerged") +
           ", IOBS and SIGMA(IOBS))";
  return d;
}

// ---- MTZ ----

// The integers after the first word of an 80-byte header record, up to `count` of them.
std::vector<long long> record_numbers(std::string_view record, std::size_t count) {
  std::vector<long long> n;
  std::vector<std::string_view> w = words(record, count + 1);
  for (std::size_t k = 1; k < w.size() && n.size() < count; ++k) {
    long long v = 0;
    auto r = std::from_chars(w[k].data(), w[k].data() + w[k].size(), v);
    if (r.ec != std::errc() || r.ptr != w[k].data() + w[k].size()) break;
    n.push_back(v);
  }
  return n;
}

// The checks that make gemmi's reader safe on this file: the header where the file says, the
// data and the batch headers within the file, as many COLUMN records as NCOL says.
void check_mtz_layout(const std::string& b) {
  const std::size_t size = b.size();
  if (size < 80) fail("the MTZ file is cut short: " + std::to_string(size) + " bytes");
  // The byte order by the machine stamp, as gemmi takes it: 1 big-endian, 4 little-endian.
  const bool big = (static_cast<unsigned char>(b[9]) & 0xf0) == 0x10;
  auto int_at = [&](std::size_t p, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      auto byte = static_cast<unsigned char>(b[p + std::size_t(big ? k : bytes - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  std::int64_t offset = std::int32_t(std::uint32_t(int_at(4, 4)));
  if (offset == -1) offset = std::int64_t(int_at(12, 8));
  if (offset < 21 || offset > std::int64_t(size / 4 + 1))
    fail("the MTZ file is cut short or damaged: its headers should begin at byte " +
         std::to_string(4 * (offset - 1)) + ", and the file has " + std::to_string(size) +
         " bytes");
  const std::size_t header = std::size_t(4 * (offset - 1));
  long long ncol = -1, nrefl = 0, nbatch = 0, colu = 0;
  // What gemmi reserves room for by a number of the header: symmetry operations (192 at most
  // in a space group with its centring) and datasets.
  auto bounded = [](std::string_view r, long long most) {
    std::vector<long long> n = record_numbers(r, 1);
    if (!n.empty() && (n[0] < 0 || n[0] > most)) {
      std::string_view word = words(r, 1)[0];
      fail("the MTZ headers are damaged: " + std::string(word) + " is " +
           shown(trimmed(r.substr(std::size_t(word.data() + word.size() - r.data())))));
    }
  };
  // gemmi reads the keys in any case, and as signed chars, which a byte above 127 would make
  // negative: those are refused, in the key of a record, where no valid file has one.
  auto keyed = [](std::string_view r, std::string_view key) {
    for (std::size_t k = 0; k < key.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(r[k])) != key[k]) return false;
    return true;
  };
  auto text = [](std::string_view r) {
    return std::all_of(r.begin(), r.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  bool end = false;
  std::size_t p = header;
  for (; p + 80 <= size && !end; p += 80) {
    std::string_view r(b.data() + p, 80);
    if (!text(r.substr(0, 4))) fail("the MTZ headers are damaged: binary bytes in a header record");
    if (keyed(r, "END")) {
      end = true;
    } else if (keyed(r, "NCOL")) {
      std::vector<long long> n = record_numbers(r, 3);
      if (n.size() != 3 || n[0] < 3 || n[0] > 100000 || n[1] < 0 || n[1] > 2000000000 || n[2] < 0 ||
          n[2] > 10000000)
        fail("the MTZ headers are damaged: NCOL is " + shown(trimmed(r.substr(4))));
      ncol = n[0], nrefl = n[1], nbatch = n[2];
    } else if (keyed(r, "COLU")) {
      ++colu;
    } else if (keyed(r, "SYMI")) {
      bounded(r, 192);
    } else if (keyed(r, "NDIF")) {
      bounded(r, 100000);
    }
  }
  if (!end) fail("the MTZ headers are cut short: no END record");
  if (b.find("MTZENDOFHEADERS", p) == std::string::npos)
    fail("the MTZ headers are cut short: no MTZENDOFHEADERS record");
  if (ncol < 0) fail("the MTZ headers are damaged: no NCOL record");
  if (ncol != colu)
    fail("the MTZ headers are damaged: NCOL says " + std::to_string(ncol) + " columns, and " +
         std::to_string(colu) + " COLUMN records follow");
  const long long data = 4 * ncol * nrefl;
  if (80 + data > static_cast<long long>(header))
    fail("the MTZ file is cut short or damaged: " + std::to_string(nrefl) + " reflections of " +
         std::to_string(ncol) + " columns need " + std::to_string(data) +
         " bytes of data, and the file has " + std::to_string(static_cast<long long>(header) - 80) +
         " between its first record and its headers");
  // A batch header takes at least its BH, TITLE and BHCH records.
  if (nbatch * 240 > static_cast<long long>(size - header))
    fail("the MTZ headers are damaged: NCOL says " + std::to_string(nbatch) +
         " batches, more than the headers hold");
  // The history and the batch headers, walked as gemmi reads them: a batch header is its BH
  // and TITLE records, its numbers in binary, and its BHCH record.
  for (long long history = 0;; p += 80) {
    if (p + 80 > size) fail("the MTZ headers are cut short: no MTZENDOFHEADERS record");
    std::string_view r(b.data() + p, 80);
    // A history line too is tried for MTZENDOFHEADERS first.
    if (!text(r.substr(0, 4))) fail("the MTZ headers are damaged: binary bytes in a header record");
    if (keyed(r, "MTZE")) break;
    if (history > 0) {
      --history;
      continue;
    }
    if (keyed(r, "MTZH")) {
      std::vector<long long> n = record_numbers(r, 1);
      history = n.empty() ? 0 : n[0];
      if (history < 0 || history > 30) break;  // gemmi reads no further
    } else if (keyed(r, "MTZB")) {
      for (long long k = 1; k <= nbatch; ++k) {
        std::string batch = "the MTZ batch headers are damaged: batch " + std::to_string(k);
        if (p + 240 + 80 > size)
          fail("the MTZ headers are cut short in batch " + std::to_string(k));
        std::string_view bh(b.data() + p + 80, 80);
        std::vector<long long> n = record_numbers(bh, 4);
        if (!keyed(bh, "BH ") || !text(bh) || n.size() != 4 || n[2] < 0 || n[3] < 0 ||
            n[1] != n[2] + n[3] || n[1] > 1000)
          fail(batch + ": no BH record of its numbers");
        p += 240 + std::size_t(4 * n[1]);  // BH, TITLE, the numbers; p is at BHCH
        if (p + 80 > size) fail("the MTZ headers are cut short in batch " + std::to_string(k));
        if (!keyed(std::string_view(b.data() + p, 80), "BHCH") ||
            !text(std::string_view(b.data() + p, 80)))
          fail(batch + ": no BHCH record after its numbers");
      }
    }
  }
}

bool of_type(const gemmi::Mtz::Column& c, std::string_view types) {
  return c.type != '\0' && types.find(c.type) != std::string_view::npos;
}

const gemmi::Mtz::Column* intensity_column(const gemmi::Mtz& mtz, const std::string& label,
                                           const char* types) {
  const gemmi::Mtz::Column* c = mtz.column_with_label(label);
  return c && of_type(*c, types) ? c : nullptr;
}

std::string labels_of_type(const gemmi::Mtz& mtz, const char* types) {
  std::string s;
  for (const gemmi::Mtz::Column& c : mtz.columns)
    if (of_type(c, types)) s += (s.empty() ? "" : ", ") + c.label;
  return s.empty() ? "none" : s;
}

hkl_data read_mtz(const std::string& bytes, const std::string& columns) {
  if (bytes.empty()) fail("the file is empty");
  if (!starts_with(bytes, "MTZ "))
    fail("not an MTZ file: it does not begin with 'MTZ '" + what_it_is(bytes));
  check_mtz_layout(bytes);
  gemmi::Mtz mtz;
  gemmi::MemoryStream stream(bytes.data(), bytes.size());
  const char* stage = "the MTZ headers are damaged";
  try {
    mtz.read_first_bytes(stream);
    mtz.read_main_headers(stream);
    stage = "the MTZ history or batch headers are damaged";
    mtz.read_history_and_batch_headers(stream);
    stage = "the MTZ symmetry is damaged";
    mtz.setup_spacegroup();
    if (mtz.datasets.empty())
      mtz.datasets.push_back({0, "HKL_base", "HKL_base", "HKL_base", mtz.cell, 0.});
    stage = "the MTZ data are cut short";
    mtz.read_raw_data(stream);
  } catch (const std::exception&) {
    fail(stage);
  }
  for (int n = 0; n < 3; ++n)
    if (mtz.columns[std::size_t(n)].type != 'H' ||
        mtz.columns[std::size_t(n)].label != std::string(1, "HKL"[n]))
      fail("not a reflection file: the first three MTZ columns are not H, K, L");

  const char* i_types = "JK";
  const char* s_types = "QM";
  const gemmi::Mtz::Column* ic = nullptr;
  const gemmi::Mtz::Column* sc = nullptr;
  if (!columns.empty()) {
    std::size_t comma = columns.find(',');
    std::string il(trimmed(std::string_view(columns).substr(0, comma)));
    std::string sl = comma == std::string::npos
                         ? ""
                         : std::string(trimmed(std::string_view(columns).substr(comma + 1)));
    if (il.empty() || sl.empty() || sl.find(',') != std::string::npos)
      fail("the MTZ columns are named as two labels, intensity and sigma, as I,SIGI; not " +
           shown(columns));
    for (auto [label, types, what, col] :
         {std::tuple{il, i_types, "an intensity (type J or K)", &ic},
          std::tuple{sl, s_types, "a sigma (type Q or M)", &sc}}) {
      const gemmi::Mtz::Column* c = mtz.column_with_label(label);
      if (!c)
        fail("the MTZ file has no column " + shown(label) + "; its intensities: " +
             labels_of_type(mtz, i_types) + "; its sigmas: " + labels_of_type(mtz, s_types));
      if (!of_type(*c, types))
        fail("MTZ column " + shown(label) + " is of type " + std::string(1, c->type) + ", not " +
             what);
      *col = c;
    }
  } else {
    for (auto [il, sl] : {std::pair{"I", "SIGI"}, std::pair{"IMEAN", "SIGIMEAN"}}) {
      ic = intensity_column(mtz, il, i_types);
      sc = intensity_column(mtz, sl, s_types);
      if (ic && sc) break;
    }
    if (!ic || !sc)
      fail("the MTZ file has neither I/SIGI nor IMEAN/SIGIMEAN; its intensities: " +
           labels_of_type(mtz, i_types) + "; its sigmas: " + labels_of_type(mtz, s_types) +
           " (name the two columns, as I(+),SIGI(+))");
  }

  hkl_data d;
  d.merged = mtz.is_merged();
  const std::size_t width = mtz.columns.size();
  const std::size_t n_rows = std::size_t(mtz.nreflections);
  // The indices first: gemmi's symmetry works in int, and an index stored as a float may be
  // anything in a damaged file.
  for (std::size_t r = 0; r < n_rows; ++r)
    for (int n = 0; n < 3; ++n) {
      int h = 0;
      float v = mtz.data[r * width + std::size_t(n)];
      if (!whole(v, h) || std::abs(h) > 99999)
        fail("reflection " + std::to_string(r + 1) + ": " + std::string(1, "HKL"[n]) + " is " +
             general(v) + ", not a Miller index");
    }
  bool moved = false;
  if (!d.merged) {
    const gemmi::Mtz::Column* m = mtz.column_with_label("M/ISYM");
    if (m && m->type == 'Y' && m->idx >= 3) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        float v = mtz.data[r * width + m->idx];
        int isym = 0;
        if (!whole(v, isym) || isym < 0 || (isym & 0xFF) < 1 ||
            std::size_t(((isym & 0xFF) - 1) / 2) >= mtz.symops.size())
          fail("reflection " + std::to_string(r + 1) + ": M/ISYM " + general(v) +
               " names none of the " + std::to_string(mtz.symops.size()) +
               " symmetry operations of the MTZ file");
      }
      for (const gemmi::Op& op : mtz.symops)
        for (const auto& row : op.rot)
          for (int e : row)
            if (std::abs(e) > 4 * gemmi::Op::DEN)
              fail("the MTZ symmetry operations are damaged: " + shown(op.triplet()));
      try {
        moved = mtz.switch_to_original_hkl();
      } catch (const std::exception&) {
        fail("the MTZ symmetry operations do not turn the indices back to the measured ones");
      }
    }
  }
  const double valm = mtz.valm;  // NaN unless the file names another mark of a missing value
  d.rows.reserve(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float* row = mtz.data.data() + r * width;
    int hkl[3];
    for (int n = 0; n < 3; ++n) whole(row[n], hkl[n]);
    double i = row[ic->idx], sigma = row[sc->idx];
    if (std::isnan(i) || std::isnan(sigma) || i == valm || sigma == valm) {
      ++d.rejected;
      continue;
    }
    if (!std::isfinite(i) || !std::isfinite(sigma))
      fail("reflection " + std::to_string(r + 1) + ": " + (std::isfinite(i) ? sc : ic)->label +
           " is infinite");
    add_row(d, hkl[0], hkl[1], hkl[2], i, sigma);
  }
  const gemmi::UnitCell& cell = mtz.get_cell(ic->dataset_id);
  if (cell.is_crystal() && cell.a > 0)
    d.cell = std::array<double, 6>{cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma};
  d.space_group =
      mtz.spacegroup ? hm_of(mtz.spacegroup) : std::string(trimmed(mtz.spacegroup_name));
  d.kind = std::string("MTZ (") + (d.merged ? "merged" : "unmerged") + ", " + ic->label + "/" +
           sc->label + (!d.merged && !moved ? "; no M/ISYM, the indices as stored" : "") + ")";
  return d;
}

// ---- CIF ----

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

hkl_data read_cif(const std::string& text) {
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

}  // namespace

std::optional<hkl_format> hkl_format_named(std::string_view name) {
  if (name == "shelx") return hkl_format::shelx;
  if (name == "classic") return hkl_format::classic;
  if (name == "xds") return hkl_format::xds_ascii;
  if (name == "mtz") return hkl_format::mtz;
  if (name == "cif") return hkl_format::cif;
  return std::nullopt;
}

std::optional<hkl_format> detect_hkl_format(std::string_view head) {
  if (starts_with(head, "MTZ ")) return hkl_format::mtz;
  if (starts_with(head, "!FORMAT=XDS_ASCII")) return hkl_format::xds_ascii;
  // A CIF's first word, after blank lines and comments, is a data_ block header.
  line_reader lines{head};
  std::string_view line;
  while (lines.next(line)) {
    std::string_view t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.size() > 5 && lower(t.substr(0, 5)) == "data_") return hkl_format::cif;
    break;
  }
  return std::nullopt;
}

hkl_data read_hkl(const std::string& path, hkl_format f, const std::string& columns) {
  std::string content = read_whole(path);
  switch (f) {
    case hkl_format::xds_ascii:
      return read_xds(content);
    case hkl_format::mtz:
      return read_mtz(content, columns);
    case hkl_format::cif:
      return read_cif(content);
    case hkl_format::shelx:
    case hkl_format::classic:
      break;
  }
  hkl_data d;
  d.hklf4_text = std::move(content);
  d.kind = f == hkl_format::shelx ? "SHELX HKLF 4" : "classic fixed-column";
  return d;
}

std::string classic_text(const hkl_data& d, double& scale) {
  scale = 1;
  if (d.rows.empty() && !d.hklf4_text.empty()) return d.hklf4_text;
  double most = 0, least = 0;  // the largest value and the most negative one
  for (std::size_t n = 0; n < d.rows.size(); ++n) {
    const hkl_row& r = d.rows[n];
    auto refuse = [&](const char* why) {
      char id[80];
      std::snprintf(id, sizeof id, "reflection %zu (%d %d %d): ", n + 1, r.h, r.k, r.l);
      fail(id + std::string(why));
    };
    for (int v : {r.h, r.k, r.l})
      if (v < -999 || v > 9999)
        refuse("an index does not fit the four columns of the classic form");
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
  double p = 1;
  while (!(fits(most / p) && fits(least / p))) p *= 10;
  scale = 1 / p;
  std::string out;
  out.reserve((d.rows.size() + 1) * 29);
  char line[96];
  for (const hkl_row& r : d.rows) {
    std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", r.h, r.k, r.l, r.i / p, r.sigma / p);
    out += line;
  }
  out += "   0   0   0    0.00    0.00\n";
  return out;
}
