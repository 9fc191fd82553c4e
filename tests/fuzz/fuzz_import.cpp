// The importers: any text told by its content and read as each format, for crystals 1 to 3,
// with the check of the cell and without. Every input must end in a matrix whose numbers and
// cell are finite, or in an import_error whose message shows no control byte; any other
// exception, a crash or a hang is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/import.hpp"

namespace {

[[noreturn]] void mismatch(const std::string& what) {
  std::fprintf(stderr, "mismatch: %s\n", what.c_str());
  std::abort();
}

void expect_sound(const imported& m, std::optional<source_format> forced, int crystal) {
  for (const auto& row : m.o)
    for (double x : row)
      if (!std::isfinite(x)) mismatch("a matrix element that is not finite");
  for (double x : m.cell)
    if (!std::isfinite(x)) mismatch("a cell parameter that is not finite");
  if (!(std::isfinite(m.volume) && m.volume > 0)) mismatch("a volume that is none");
  if (forced && m.format != *forced) mismatch("read as another format than the one forced");
  if (m.crystal != crystal || m.crystals < crystal) mismatch("another crystal than the one asked");
}

void expect_told(const import_error& e) {
  if (e.what.empty()) mismatch("an import error without words");
  for (char ch : e.what) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) mismatch("a control byte in the message: " + e.what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<source_format> told;
  bool both = false;
  try {
    told = detect_format(text);
  } catch (const import_error& e) {
    expect_told(e);
    if (e.formats.size() != 2)
      mismatch("a text of two formats that names " + std::to_string(e.formats.size()));
    both = true;
  }
  // As the content tells, and as each format of the table.
  static const std::vector<std::optional<source_format>> formats = [] {
    std::vector<std::optional<source_format>> all = {std::nullopt};
    for (const matrix_format& f : matrix_formats()) all.emplace_back(f.format);
    return all;
  }();
  for (int crystal = 1; crystal <= 3; ++crystal)
    for (std::optional<source_format> forced : formats)
      for (bool check : {true, false}) {
        try {
          imported m = import_matrix(text, forced, crystal, check);
          expect_sound(m, forced, crystal);
          if (!forced && both) mismatch("a text of two formats imported as one");
          if (!forced && m.format != told) mismatch("imported as another format than told");
        } catch (const import_error& e) {
          expect_told(e);
        }
      }
  return 0;
}
