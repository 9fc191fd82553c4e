// MTZ: the intensities and sigmas of the columns named, or of the first pair of I/SIGI and
// IMEAN/SIGIMEAN, or a merged file's one set of Friedel mates as h and -h. A file with M/ISYM
// is unmerged: its indices are turned back to the measured ones, and the parts of its
// partially recorded reflections are summed into whole ones. Read
// by gemmi after checks of our own, which keep a damaged file from reaching it (gemmi trusts
// the sizes that an MTZ header declares) and say in our words what is wrong.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <gemmi/mtz.hpp>
#include <tuple>

#include "formats/hklfile_readers.hpp"

namespace hkl_reading {

bool mtz_begins(std::string_view head) { return starts_with(head, "MTZ "); }

namespace {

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

// Every header record begins with its key, a word of letters. A writer that lets a record run
// past 80 bytes (a number printed too wide) shifts all that follow, so that the END record is
// never found where a record begins: that is refused as what it is, not as headers cut short. The
// records from `from` to `to` are looked at; the first that does not begin with a key, but
// holds one a few bytes in, tells by how much the record before it ran over.
void misaligned_record(const std::string& b, std::size_t from, std::size_t to) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t p = from + 80; p + 80 <= to; p += 80) {
    std::string_view r(b.data() + p, 80);
    if (letter(r[0])) continue;
    std::size_t k = 0;
    while (k < 40 && !letter(r[k])) ++k;
    if (k == 40) return;
    // The record by its key and first word, as "COLUMN FP".
    std::vector<std::string_view> w = words(std::string_view(b.data() + p - 80, 80), 2);
    if (w.empty()) return;
    std::string name(w[0]);
    if (w.size() > 1) name += " " + std::string(w[1]);
    fail("the MTZ headers are not in records of 80 bytes: header record " +
         std::to_string((p - from) / 80) + " (" + shown(name) + ") is " + std::to_string(80 + k) +
         " bytes long, and every record after it is shifted; the "
         "file was written wrongly: write it anew from its source");
  }
}

// The number after the first word of a record as gemmi reads it: blanks, a sign and the digits
// that follow, whatever comes after them ("1-Z" is 1). The walk of the history below must count
// the records that gemmi takes for history, or it would look at others than gemmi reads.
long long count_as_gemmi_reads_it(std::string_view r) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t k = 0;
  while (k < r.size() && r[k] != '\0' && !space(r[k])) ++k;
  while (k < r.size() && space(r[k])) ++k;
  const bool negative = k < r.size() && r[k] == '-';
  if (k < r.size() && (r[k] == '-' || r[k] == '+')) ++k;
  long long n = 0;
  for (; k < r.size() && std::isdigit(static_cast<unsigned char>(r[k])) && n < 1000000000000; ++k)
    n = 10 * n + (r[k] - '0');
  return negative ? -n : n;
}

// The checks that make gemmi's reader safe on this file: the header where the file says, the
// data and the batch headers within the file, as many COLUMN records as NCOL says. Returns the
// offsets of the history records that begin with a blank or a tab: gemmi trims such a record
// from its first other byte to 80 bytes on, beyond the record's end.
std::vector<std::size_t> check_mtz_layout(const std::string& b) {
  std::vector<std::size_t> led_by_blanks;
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
  if (offset < 21 || offset > std::int64_t(size / 4 + 1)) {
    // A damaged position may be any 64-bit number, whose bytes would not be counted right.
    constexpr std::int64_t far = std::int64_t(1) << 40;
    fail("the MTZ file is cut short or damaged: its headers should begin at " +
         (offset > -far && offset < far ? "byte " + std::to_string(4 * (offset - 1))
                                        : std::string("no byte that a file has")) +
         ", and the file has " + std::to_string(size) + " bytes");
  }
  const std::size_t header = std::size_t(4 * (offset - 1));
  long long ncol = -1, nrefl = 0, nbatch = 0, colu = 0;
  // What gemmi reserves room for by a number of the header: symmetry operations (192 at most
  // in a space group with its centring) and datasets.
  auto bounded = [](std::string_view r, long long most) {
    const long long n = count_as_gemmi_reads_it(r);
    if (n < 0 || n > most) {
      std::string_view word = words(r, 1)[0];
      std::string key(word);  // a damaged record's bytes may be any
      for (char& c : key)
        if (static_cast<unsigned char>(c) < ' ' || c == 127) c = '?';
      fail("the MTZ headers are damaged: " + key + " is " +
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
  // gemmi reads the integers of these records into an int, digit by digit, with no check: a
  // number of more digits than an int holds is refused before it overflows.
  auto integers_fit = [&](std::string_view r) {
    for (const char* key : {"NCOL", "SORT", "SYMI", "COLU", "NDIF", "PROJ", "CRYS", "DATA", "DCEL",
                            "DWAV", "MTZH", "BH "}) {
      if (!keyed(r, key)) continue;
      for (std::size_t k = 0; k < r.size(); ++k) {
        const bool starts =
            k == 0 || r[k - 1] == ' ' || r[k - 1] == '\t' || r[k - 1] == '+' || r[k - 1] == '-';
        if (!starts || !std::isdigit(static_cast<unsigned char>(r[k]))) continue;
        while (k < r.size() && r[k] == '0') ++k;
        std::size_t digits = 0;
        while (k + digits < r.size() && std::isdigit(static_cast<unsigned char>(r[k + digits])))
          ++digits;
        if (digits > 9)
          fail("the MTZ headers are damaged: " + shown(words(r, 1)[0]) +
               " holds a number of more digits than any it may have");
        k += digits;
      }
    }
  };
  bool end = false;
  std::size_t p = header;
  for (; p + 80 <= size && !end; p += 80) {
    std::string_view r(b.data() + p, 80);
    if (!text(r.substr(0, 4))) fail("the MTZ headers are damaged: binary bytes in a header record");
    integers_fit(r);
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
  if (!end) {
    misaligned_record(b, header, p);
    fail("the MTZ headers are cut short: no END record");
  }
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
      if (r[0] == ' ' || r[0] == '\t') led_by_blanks.push_back(p);
      continue;
    }
    if (keyed(r, "MTZH")) {
      integers_fit(r);
      history = count_as_gemmi_reads_it(r);
      if (history < 0 || history > 30) break;  // gemmi reads no further
    } else if (keyed(r, "MTZB")) {
      for (long long k = 1; k <= nbatch; ++k) {
        std::string batch = "the MTZ batch headers are damaged: batch " + std::to_string(k);
        if (p + 240 + 80 > size)
          fail("the MTZ headers are cut short in batch " + std::to_string(k));
        std::string_view bh(b.data() + p + 80, 80);
        integers_fit(bh);
        std::vector<long long> n = record_numbers(bh, 4);
        if (!keyed(bh, "BH ") || !text(bh) || n.size() != 4 || n[2] <= 0 || n[3] <= 0 ||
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
  return led_by_blanks;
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

// The file as gemmi reads it, once the checks have made that safe.
void read_by_gemmi(const std::string& bytes, gemmi::Mtz& mtz) {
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
    // gemmi copies the data into a vector of their size, no place at all for none.
    if (mtz.nreflections == 0) fail("the MTZ file holds no reflections");
    stage = "the MTZ data are cut short";
    mtz.read_raw_data(stream);
  } catch (const std::exception&) {
    fail(stage);
  }
  // A damaged header's labels and types may hold any byte; messages name them.
  for (gemmi::Mtz::Column& c : mtz.columns) {
    for (char& ch : c.label)
      if (static_cast<unsigned char>(ch) < ' ' || ch == 127) ch = '?';
    if (static_cast<unsigned char>(c.type) <= ' ' || c.type == 127) c.type = '?';
  }
  for (int n = 0; n < 3; ++n)
    if (mtz.columns[std::size_t(n)].type != 'H' ||
        mtz.columns[std::size_t(n)].label != std::string(1, "HKL"[n]))
      fail("not a reflection file: the first three MTZ columns are not H, K, L");
}

constexpr const char* i_types = "JK";
constexpr const char* s_types = "QM";

using column = gemmi::Mtz::Column;

// The columns read: an intensity and its sigma; for the Friedel mates of a merged file, I(+)
// and its sigma, which give h, and I(-) and its sigma, which give -h.
struct chosen_columns {
  const column *i = nullptr, *sigma = nullptr, *i_minus = nullptr, *sigma_minus = nullptr;
};

// The columns from `idx` on whose types are `types` in turn, all of one dataset, as a writer
// puts an intensity and its sigma side by side ("JQ"), or Friedel mates ("KMKM").
bool run_of(const gemmi::Mtz& mtz, std::size_t idx, std::string_view types) {
  if (idx + types.size() > mtz.columns.size()) return false;
  for (std::size_t k = 0; k < types.size(); ++k) {
    const column& c = mtz.columns[idx + k];
    if (c.type != types[k] || c.dataset_id != mtz.columns[idx].dataset_id) return false;
  }
  return true;
}

long long columns_of_type(const gemmi::Mtz& mtz, std::string_view types) {
  return std::count_if(mtz.columns.begin(), mtz.columns.end(),
                       [&](const column& c) { return of_type(c, types); });
}

std::vector<std::size_t> runs_of(const gemmi::Mtz& mtz, std::string_view types) {
  std::vector<std::size_t> at;
  for (std::size_t idx = 3; idx < mtz.columns.size(); ++idx)
    if (run_of(mtz, idx, types)) at.push_back(idx);
  return at;
}

std::string labels_from(const gemmi::Mtz& mtz, std::size_t idx, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += (k ? "," : "") + mtz.columns[idx + k].label;
  return s;
}

// What to give where the file has no columns that are read by default: the two forms, each
// with labels of this file where it has such columns.
std::string naming_hint(const gemmi::Mtz& mtz) {
  std::vector<std::size_t> mean = runs_of(mtz, "JQ"), mates = runs_of(mtz, "KMKM");
  return "name the two columns of an intensity, as " +
         (mean.empty() ? std::string("I,SIGI") : labels_from(mtz, mean[0], 2)) +
         ", or the four of Friedel mates, as " +
         (mates.empty() ? std::string("I(+),SIGI(+),I(-),SIGI(-)") : labels_from(mtz, mates[0], 4));
}

std::vector<std::string> named_labels(const std::string& columns) {
  std::vector<std::string> labels;
  for (std::size_t from = 0;;) {
    std::size_t comma = columns.find(',', from);
    labels.emplace_back(trimmed(std::string_view(columns).substr(from, comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  bool blank_label =
      std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.empty(); });
  if ((labels.size() != 2 && labels.size() != 4) || blank_label)
    fail(
        "the MTZ columns are named as two labels, intensity and sigma, as I,SIGI, or four, of "
        "Friedel mates, as I(+),SIGI(+),I(-),SIGI(-); not " +
        shown(columns));
  return labels;
}

// The columns that `columns` names ("I,SIGI" or "I(+),SIGI(+),I(-),SIGI(-)"), or by default
// the first pair of I/SIGI and IMEAN/SIGIMEAN that the file has, or else, in a merged file
// with no mean intensity under any label, its one set of Friedel mates.
chosen_columns intensity_columns(const gemmi::Mtz& mtz, const std::string& columns, bool merged,
                                 std::vector<std::string>& notes) {
  chosen_columns chosen;
  if (!columns.empty()) {
    std::vector<std::string> labels = named_labels(columns);
    if (labels.size() == 4 && !merged)
      fail(
          "the MTZ file is unmerged: it holds an intensity for each observation, not Friedel "
          "mates; name two columns, as I,SIGI");
    const column** slot[] = {&chosen.i, &chosen.sigma, &chosen.i_minus, &chosen.sigma_minus};
    for (std::size_t n = 0; n < labels.size(); ++n) {
      const std::string& label = labels[n];
      const column* c = mtz.column_with_label(label);
      if (!c)
        fail("the MTZ file has no column " + shown(label) + "; its intensities: " +
             labels_of_type(mtz, i_types) + "; its sigmas: " + labels_of_type(mtz, s_types));
      if (!of_type(*c, n % 2 ? s_types : i_types))
        fail("MTZ column " + shown(label) + " is of type " + std::string(1, c->type) + ", not " +
             (n % 2 ? "a sigma (type Q or M)" : "an intensity (type J or K)"));
      *slot[n] = c;
    }
    return chosen;
  }
  for (auto [il, sl] : {std::pair{"I", "SIGI"}, std::pair{"IMEAN", "SIGIMEAN"}}) {
    chosen.i = intensity_column(mtz, il, i_types);
    chosen.sigma = intensity_column(mtz, sl, s_types);
    if (chosen.i && chosen.sigma) return chosen;
  }
  if (columns_of_type(mtz, i_types) == 0) {
    std::string others;
    for (std::size_t idx = 3; idx < mtz.columns.size(); ++idx)
      others += (others.empty() ? "" : ", ") + mtz.columns[idx].label + " (" +
                std::string(1, mtz.columns[idx].type) + ")";
    fail("the MTZ file holds no intensities (no column of type J or K); its columns: " +
         (others.empty() ? std::string("none") : others) + "; give a file of the intensities");
  }
  // Friedel mates by default only where nothing else could be meant: no mean intensity under
  // another label, and one pair of I(+) and I(-) columns.
  std::vector<std::size_t> mates = runs_of(mtz, "KMKM");
  if (merged && columns_of_type(mtz, "J") == 0 && mates.size() == 1 &&
      columns_of_type(mtz, "K") == 2) {
    const std::size_t at = mates[0];
    chosen = {&mtz.columns[at], &mtz.columns[at + 1], &mtz.columns[at + 2], &mtz.columns[at + 3]};
    notes.push_back("no mean intensity: the Friedel mates read, h from " + chosen.i->label +
                    " and -h from " + chosen.i_minus->label);
    return chosen;
  }
  fail("the MTZ file has neither I/SIGI nor IMEAN/SIGIMEAN; its intensities: " +
       labels_of_type(mtz, i_types) + "; its sigmas: " + labels_of_type(mtz, s_types) + " (" +
       naming_hint(mtz) + ")");
}

const column* misym_column(const gemmi::Mtz& mtz) {
  const column* m = mtz.column_with_label("M/ISYM");
  return m && m->type == 'Y' && m->idx >= 3 ? m : nullptr;
}

// gemmi's symmetry works in int: an operation of a damaged file may be anything.
void check_symops(const gemmi::Mtz& mtz) {
  for (const gemmi::Op& op : mtz.symops)
    for (const auto& row : op.rot)
      for (int e : row)
        if (std::abs(e) > 4 * gemmi::Op::DEN)
          fail("the MTZ symmetry operations are damaged: " + shown(op.triplet()));
}

// The indices checked, and an unmerged file's turned back from the asymmetric unit to the
// measured ones by M/ISYM; whether they were.
bool measured_indices(gemmi::Mtz& mtz, bool merged) {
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
  check_symops(mtz);
  if (merged) return false;
  const column* m = misym_column(mtz);
  if (!m) return false;
  for (std::size_t r = 0; r < n_rows; ++r) {
    float v = mtz.data[r * width + m->idx];
    int isym = 0;
    // 256 marks a part of a partially recorded reflection; the low byte is the operation.
    if (whole(v, isym) && isym >= 512)
      fail("reflection " + std::to_string(r + 1) + ": M/ISYM " + general(v) +
           " is neither a symmetry number (below 256) nor one with 256 added for a part");
    if (!whole(v, isym) || isym < 0 || (isym & 0xFF) < 1 ||
        std::size_t(((isym & 0xFF) - 1) / 2) >= mtz.symops.size())
      fail("reflection " + std::to_string(r + 1) + ": M/ISYM " + general(v) +
           " names none of the " + std::to_string(mtz.symops.size()) +
           " symmetry operations of the MTZ file");
  }
  try {
    return mtz.switch_to_original_hkl();
  } catch (const std::exception&) {
    fail("the MTZ symmetry operations do not turn the indices back to the measured ones");
  }
}

// The parts of partially recorded reflections (M/ISYM 256 and above), put together as scaling
// programs do: the parts of one reflection share its measured indices and lie on consecutive
// batches, and MPART numbers them, 100 times their number plus the part's own (302: the second
// of three). A reflection is summed only with all its parts; one whose other parts the file
// lacks (on images before or after those in it) is left out, for a part is no reflection.
struct partials {
  std::vector<std::vector<std::size_t>> reflections;  // the rows of the parts, in order
  // For each row: the reflection whose first part it is, or -1.
  std::vector<long long> first_of;
  long long parts = 0, left_parts = 0, left_reflections = 0;
};

partials put_parts_together(const gemmi::Mtz& mtz, const column& misym) {
  const std::size_t width = mtz.columns.size();
  const std::size_t n_rows = std::size_t(mtz.nreflections);
  auto at = [&](std::size_t r, std::size_t c) { return mtz.data[r * width + c]; };
  partials p;
  p.first_of.assign(n_rows, -1);
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < n_rows; ++r)
    if (at(r, misym.idx) >= 256) rows.push_back(r);
  p.parts = static_cast<long long>(rows.size());
  if (rows.empty()) return p;
  const column* batch = mtz.column_with_label("BATCH");
  const column* mpart = mtz.column_with_label("MPART");
  if (!batch || batch->type != 'B' || !mpart)
    fail(std::to_string(rows.size()) + " of the " + std::to_string(n_rows) +
         " records of the MTZ file are parts of partially recorded reflections (M/ISYM 256 and "
         "above), and the file has no " +
         (!mpart ? "MPART column to tell which parts make a reflection"
                 : "BATCH column to tell the images of the parts") +
         "; a part is no reflection: give the file after scaling, where the parts are summed");
  struct part {
    int h, k, l, batch, of, number;
    std::size_t row;
  };
  std::vector<part> parts;
  parts.reserve(rows.size());
  for (std::size_t r : rows) {
    part q{0, 0, 0, 0, 0, 0, r};
    whole(at(r, 0), q.h), whole(at(r, 1), q.k), whole(at(r, 2), q.l);
    int m = 0;
    if (!whole(at(r, batch->idx), q.batch))
      fail("reflection " + std::to_string(r + 1) + ": BATCH " + general(at(r, batch->idx)) +
           " is not a batch number");
    if (!whole(at(r, mpart->idx), m) || m / 100 < 2 || m % 100 < 1 || m % 100 > m / 100)
      fail("reflection " + std::to_string(r + 1) + ": a part (M/ISYM " + general(at(r, misym.idx)) +
           ") with MPART " + general(at(r, mpart->idx)) +
           ", not 100 times the number of parts plus the number of the part");
    q.of = m / 100, q.number = m % 100;
    parts.push_back(q);
  }
  std::sort(parts.begin(), parts.end(), [](const part& a, const part& b) {
    return std::tie(a.h, a.k, a.l, a.batch, a.row) < std::tie(b.h, b.k, b.l, b.batch, b.row);
  });
  std::vector<const part*> run;
  auto close = [&] {
    if (run.empty()) return;
    if (run.front()->number == 1 && int(run.size()) == run.front()->of) {
      p.first_of[run.front()->row] = static_cast<long long>(p.reflections.size());
      p.reflections.emplace_back();
      for (const part* q : run) p.reflections.back().push_back(q->row);
    } else {
      p.left_parts += static_cast<long long>(run.size());
      ++p.left_reflections;
    }
    run.clear();
  };
  for (const part& q : parts) {
    const part* last = run.empty() ? nullptr : run.back();
    if (!last || std::tie(q.h, q.k, q.l) != std::tie(last->h, last->k, last->l) ||
        q.batch != last->batch + 1 || q.of != last->of || q.number != last->number + 1)
      close();
    run.push_back(&q);
  }
  close();
  return p;
}

// Whether a reflection's intensity and sigma are there (MTZ marks a missing value by NaN, or
// by the value that VALM names); an infinite one is refused.
bool usable(double i, double sigma, double valm, std::size_t r, const column& ic,
            const column& sc) {
  if (std::isnan(i) || std::isnan(sigma) || i == valm || sigma == valm) return false;
  if (!std::isfinite(i) || !std::isfinite(sigma))
    fail("reflection " + std::to_string(r + 1) + ": " + (std::isfinite(i) ? sc : ic).label +
         " is infinite");
  return true;
}

bool centric(const gemmi::Mtz& mtz, const gemmi::Op::Miller& hkl) {
  const gemmi::Op::Miller minus{-gemmi::Op::DEN * hkl[0], -gemmi::Op::DEN * hkl[1],
                                -gemmi::Op::DEN * hkl[2]};
  return std::any_of(mtz.symops.begin(), mtz.symops.end(), [&](const gemmi::Op& op) {
    return op.apply_to_hkl_without_division(hkl) == minus;
  });
}

// A merged file's Friedel mates, as an HKLF 4 file keeps them: h with I(+), -h with I(-), each
// left out where it is missing or of sigma 0. A centric reflection is its own Friedel mate:
// where its I(-) only repeats I(+), as writers fill it, it is read once.
void read_friedel_mates(const gemmi::Mtz& mtz, const chosen_columns& c, hkl_data& d) {
  const std::size_t width = mtz.columns.size();
  const double valm = mtz.valm;
  long long once = 0;
  for (std::size_t r = 0; r < std::size_t(mtz.nreflections); ++r) {
    const float* row = mtz.data.data() + r * width;
    gemmi::Op::Miller hkl;
    for (int n = 0; n < 3; ++n) whole(row[n], hkl[std::size_t(n)]);
    const double ip = row[c.i->idx], sp = row[c.sigma->idx];
    const double im = row[c.i_minus->idx], sm = row[c.sigma_minus->idx];
    // Writers of anomalous columns mark an unmeasured mate by 0 with a sigma of 0 as often
    // as by a missing value; a sigma of 0 is no measurement either way.
    const bool plus = usable(ip, sp, valm, r, *c.i, *c.sigma) && sp != 0;
    const bool minus = usable(im, sm, valm, r, *c.i_minus, *c.sigma_minus) && sm != 0;
    const bool is_centric = centric(mtz, hkl);
    if (plus) add_row(d, hkl[0], hkl[1], hkl[2], ip, sp);
    if (is_centric && plus && minus && im == ip && sm == sp) {
      ++once;
    } else if (minus) {
      add_row(d, -hkl[0], -hkl[1], -hkl[2], im, sm);
    }
    // A centric reflection counts once; each missing mate of another is a reflection lost.
    d.rejected += is_centric ? (!plus && !minus) : (!plus) + (!minus);
  }
  if (once > 0)
    d.notes.push_back(std::to_string(once) + " centric " +
                      (once == 1 ? "reflection" : "reflections") + " read once, " +
                      c.i_minus->label + " the same as " + c.i->label);
}

}  // namespace

hkl_data read_mtz(const std::string& bytes, const hkl_options& options) {
  if (bytes.empty()) fail("the file is empty");
  if (!starts_with(bytes, "MTZ "))
    fail("not an MTZ file: it does not begin with 'MTZ '" + what_it_is(bytes));
  const std::vector<std::size_t> led_by_blanks = check_mtz_layout(bytes);
  gemmi::Mtz mtz;
  if (led_by_blanks.empty()) {
    read_by_gemmi(bytes, mtz);
  } else {
    // The history is not read here: in a copy, those records begin with a byte of their own.
    std::string copy = bytes;
    for (std::size_t p : led_by_blanks) copy[p] = '.';
    read_by_gemmi(copy, mtz);
  }

  hkl_data d;
  // M/ISYM is written for unmerged data only, batch headers or not.
  d.merged = mtz.is_merged() && !misym_column(mtz);
  const chosen_columns c = intensity_columns(mtz, options.columns, d.merged, d.notes);
  const std::size_t width = mtz.columns.size();
  const std::size_t n_rows = std::size_t(mtz.nreflections);
  const bool moved = measured_indices(mtz, d.merged);
  d.rows.reserve(n_rows);
  std::string read = c.i->label + "/" + c.sigma->label;
  if (c.i_minus) {
    read += " and " + c.i_minus->label + "/" + c.sigma_minus->label;
    read_friedel_mates(mtz, c, d);
  } else {
    const column* misym = d.merged ? nullptr : misym_column(mtz);
    const partials p = misym ? put_parts_together(mtz, *misym) : partials{};
    const double valm = mtz.valm;  // NaN unless the file names another mark of a missing value
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float* row = mtz.data.data() + r * width;
      double i = row[c.i->idx], sigma = row[c.sigma->idx];
      bool there = true;
      if (p.parts > 0 && row[misym->idx] >= 256) {
        // A reflection in parts is read at its first part, the others passed over.
        if (p.first_of[r] < 0) continue;
        i = sigma = 0;
        for (std::size_t q : p.reflections[std::size_t(p.first_of[r])]) {
          const float* part = mtz.data.data() + q * width;
          double pi = part[c.i->idx], ps = part[c.sigma->idx];
          if (!usable(pi, ps, valm, q, *c.i, *c.sigma)) there = false;
          i += pi, sigma += ps * ps;
        }
        sigma = std::sqrt(sigma);
      } else {
        there = usable(i, sigma, valm, r, *c.i, *c.sigma);
      }
      if (!there) {
        ++d.rejected;
        continue;
      }
      int hkl[3];
      for (int n = 0; n < 3; ++n) whole(row[n], hkl[n]);
      add_row(d, hkl[0], hkl[1], hkl[2], i, sigma);
    }
    if (p.parts > 0) {
      d.notes.push_back(std::to_string(p.parts - p.left_parts) + " partial parts summed into " +
                        std::to_string(p.reflections.size()) + " reflections");
      if (p.left_parts > 0)
        d.notes.push_back(std::to_string(p.left_parts) + " partial parts of " +
                          std::to_string(p.left_reflections) +
                          " reflections left out: their other parts are not in the file");
    }
  }
  const gemmi::UnitCell& cell = mtz.get_cell(c.i->dataset_id);
  if (cell.is_crystal() && cell.a > 0)
    d.cell = std::array<double, 6>{cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma};
  d.space_group =
      mtz.spacegroup ? hm_of(mtz.spacegroup) : std::string(trimmed(mtz.spacegroup_name));
  d.kind = std::string(reflection_format_of(hkl_format::mtz).words) + " (" +
           (d.merged ? "merged" : "unmerged") + ", " + read +
           (!d.merged && !moved ? "; no M/ISYM, the indices as stored" : "") + ")";
  return d;
}

}  // namespace hkl_reading
