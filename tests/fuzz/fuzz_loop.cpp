// The whole reflection loop of brelk_r on arbitrary bytes as the reflection file, with a fixed
// twin matrix: every output record has the exact columns of one of the two record forms, a
// twin record is always followed by its base record, and the shortcuts write what the general
// path writes.
#include <cstdint>
#include <string>

#include "engine/loop.hpp"
#include "fuzz_support.hpp"

namespace {

bool is_int_field(std::string_view f) {
  if (f.find_first_not_of('*') == std::string_view::npos) return true;
  std::size_t p = f.find_first_not_of(' ');
  if (p == std::string_view::npos) return false;
  if (f[p] == '-') ++p;
  if (p == f.size()) return false;
  return f.find_first_not_of("0123456789", p) == std::string_view::npos;
}

// An F8.d field: asterisks, Infinity/Inf/NaN forms, or blanks, a sign, digits, the point and
// d digits.
bool is_real_field(std::string_view f, int d) {
  if (f.find_first_not_of('*') == std::string_view::npos) return true;
  for (std::string_view s : {"Infinity", "     Inf", "    -Inf", "     NaN"})
    if (f == s) return true;
  if (f[std::size_t(7 - d)] != '.') return false;
  std::string_view whole = f.substr(0, std::size_t(7 - d)), dec = f.substr(std::size_t(8 - d));
  if (dec.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::size_t p = whole.find_first_not_of(' ');
  if (p == std::string_view::npos) return d > 0;  // ".50" one column too wide lost its 0
  if (whole[p] == '-') ++p;
  return whole.find_first_not_of("0123456789", p) == std::string_view::npos;
}

void check_records(const std::string& out) {
  if (out.size() % 33 != 0) fuzz::mismatch("output is not whole records");
  for (std::size_t at = 0; at < out.size(); at += 33) {
    std::string_view r(out.data() + at, 33);
    bool f80 = r[19] == '.' && r[17] != '.';
    bool ok = r[32] == '\n' && is_int_field(r.substr(0, 4)) && is_int_field(r.substr(4, 4)) &&
              is_int_field(r.substr(8, 4)) && is_real_field(r.substr(12, 8), f80 ? 0 : 2) &&
              is_real_field(r.substr(20, 8), 2) &&
              (r.substr(28, 4) == "  -2" || r.substr(28, 4) == "   1");
    if (!ok) fuzz::mismatch("record [" + std::string(r.substr(0, 32)) + "]");
    if (r.substr(28, 4) == "  -2" &&
        (at + 33 >= out.size() || std::string_view(out.data() + at + 33 + 28, 4) != "   1"))
      fuzz::mismatch("a twin record without its base record");
  }
}

std::string run(std::string_view bytes, bool shortcuts, std::string& report) {
  settings s;
  s.t = {{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};
  io::chan(7).attach(7, fuzz::memfile(bytes), "in.hkl", false);
  int out = fuzz::memfile("");
  io::chan(8).attach(8, out, "out.hkl", true);
  try {
    reflection_loop(
        7, 8, s, [](std::string_view, long long) {}, shortcuts);
    io::chan(8).flush();
  } catch (const io::failure& f) {
    report = io::report(f);
    io::chan(8).flush();
  }
  std::string written = fuzz::contents(out);
  io::chan(7).drop();
  io::chan(8).drop();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_terminal();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string fast_report, general_report;
  std::string fast = run(bytes, true, fast_report);
  std::string general = run(bytes, false, general_report);
  check_records(fast);
  if (fast != general || fast_report != general_report)
    fuzz::mismatch("the shortcuts and the general path differ");
  return 0;
}
