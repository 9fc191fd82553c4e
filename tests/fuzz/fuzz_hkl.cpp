// The readers of reflection files: any bytes read as each format of the table (the MTZ header
// walk, XDS_ASCII, CIF loops and embedded HKLF 4 files, plain text), with default options and
// with columns and a block named, then written in the classic form; and the look for an HKLF 5
// file's twin records. Every input must end in reflections whose values are finite and whose
// classic text is well formed, or in an hkl_error whose message shows no control byte; any other
// exception, a crash or a hang is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/hklfile.hpp"

namespace {

[[noreturn]] void mismatch(const std::string& what) {
  std::fprintf(stderr, "mismatch: %s\n", what.c_str());
  std::abort();
}

void expect_told(const hkl_error& e) {
  if (e.what.empty()) mismatch("a reading error without words");
  if (e.line < 0) mismatch("a negative line number");
  for (char ch : e.what) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) mismatch("a control byte in the message: " + e.what);
  }
}

void expect_sound(const hkl_data& d) {
  if (d.kind.empty()) mismatch("reflections read without the kind of file");
  if (d.rejected < 0 || d.origin < 0) mismatch("a negative count");
  for (const hkl_row& r : d.rows) {
    if (!std::isfinite(r.i) || !std::isfinite(r.sigma)) mismatch("a value that is not finite");
    if (r.h == 0 && r.k == 0 && r.l == 0) mismatch("a reflection of index 0 0 0 kept");
  }
  if (d.cell)
    for (double x : *d.cell)
      if (!std::isfinite(x)) mismatch("a cell parameter that is not finite");
}

// The classic text: whole lines of 28 columns ending with the terminating record, one line per
// reflection, at a scale that is a power of ten no larger than 1.
void expect_classic(const hkl_data& d) {
  double scale = 0;
  std::string text;
  try {
    text = classic_text(d, scale);
  } catch (const hkl_error& e) {
    expect_told(e);
    return;
  }
  if (!d.rows.empty() || d.hklf4_text.empty()) {
    if (text.size() != (d.rows.size() + 1) * 29) mismatch("classic lines of another width");
    if (text.compare(text.size() - 29, 29, "   0   0   0    0.00    0.00\n") != 0)
      mismatch("classic text without its terminating record");
    for (std::size_t at = 28; at < text.size(); at += 29)
      if (text[at] != '\n') mismatch("a classic line that is not 28 columns");
  }
  if (!(scale > 0 && scale <= 1)) mismatch("a scale outside (0, 1]");
  const double tens = std::log10(scale);
  if (std::fabs(tens - std::round(tens)) > 1e-9) mismatch("a scale that is no power of ten");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::optional<hkl_format> told = detect_hkl_format(content);
  if (told && reflection_format_of(*told).begins == nullptr)
    mismatch("told as a format that no content tells");
  const long long twin_line = hklf5_line(content);
  if (twin_line < 0 || twin_line > 1 + static_cast<long long>(size))
    mismatch("an HKLF 5 record on a line the text does not have");
  for (const reflection_format& f : reflection_formats())
    for (const hkl_options& how :
         {hkl_options{}, hkl_options{"I,SIGI", "x"}, hkl_options{"IMEAN , SIGIMEAN", "r1"}}) {
      try {
        const hkl_data d = read_hkl_text(content, f.format, how);
        expect_sound(d);
        expect_classic(d);
      } catch (const hkl_error& e) {
        expect_told(e);
      }
    }
  return 0;
}
