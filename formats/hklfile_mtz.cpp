// MTZ: the intensities and sigmas of the columns named, or of the first pair of I/SIGI and
// IMEAN/SIGIMEAN, an unmerged file's indices turned back to the measured ones by M/ISYM. Read
// by gemmi after checks of our own, which keep a damaged file from reaching it (gemmi trusts
// the sizes that an MTZ header declares) and say in our words what is wrong.
#include <algorithm>
#include <charconv>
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
    stage = "the MTZ data are cut short";
    mtz.read_raw_data(stream);
  } catch (const std::exception&) {
    fail(stage);
  }
  for (int n = 0; n < 3; ++n)
    if (mtz.columns[std::size_t(n)].type != 'H' ||
        mtz.columns[std::size_t(n)].label != std::string(1, "HKL"[n]))
      fail("not a reflection file: the first three MTZ columns are not H, K, L");
}

constexpr const char* i_types = "JK";
constexpr const char* s_types = "QM";

// The intensity and sigma columns: those that `columns` names ("I,SIGI"), or by default the
// first pair of I/SIGI and IMEAN/SIGIMEAN that the file has.
void intensity_columns(const gemmi::Mtz& mtz, const std::string& columns,
                       const gemmi::Mtz::Column*& ic, const gemmi::Mtz::Column*& sc) {
  ic = sc = nullptr;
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
        // A damaged header's type may be any byte.
        fail("MTZ column " + shown(label) + " is of type " +
             std::string(1, c->type > ' ' && c->type < 127 ? c->type : '?') + ", not " + what);
      *col = c;
    }
    return;
  }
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
  if (merged) return false;
  const gemmi::Mtz::Column* m = mtz.column_with_label("M/ISYM");
  if (!(m && m->type == 'Y' && m->idx >= 3)) return false;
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
    return mtz.switch_to_original_hkl();
  } catch (const std::exception&) {
    fail("the MTZ symmetry operations do not turn the indices back to the measured ones");
  }
}

}  // namespace

hkl_data read_mtz(const std::string& bytes, const hkl_options& options) {
  if (bytes.empty()) fail("the file is empty");
  if (!starts_with(bytes, "MTZ "))
    fail("not an MTZ file: it does not begin with 'MTZ '" + what_it_is(bytes));
  check_mtz_layout(bytes);
  gemmi::Mtz mtz;
  read_by_gemmi(bytes, mtz);
  const gemmi::Mtz::Column* ic = nullptr;
  const gemmi::Mtz::Column* sc = nullptr;
  intensity_columns(mtz, options.columns, ic, sc);

  hkl_data d;
  d.merged = mtz.is_merged();
  const std::size_t width = mtz.columns.size();
  const std::size_t n_rows = std::size_t(mtz.nreflections);
  const bool moved = measured_indices(mtz, d.merged);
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
  d.kind = std::string(reflection_format_of(hkl_format::mtz).words) + " (" +
           (d.merged ? "merged" : "unmerged") + ", " + ic->label + "/" + sc->label +
           (!d.merged && !moved ? "; no M/ISYM, the indices as stored" : "") + ")";
  return d;
}

}  // namespace hkl_reading
