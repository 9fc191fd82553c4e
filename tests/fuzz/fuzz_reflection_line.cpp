// Reflection lines of up to 80 characters: decoding ends in a reflection, the end of the data,
// a wrong-format line or the read-error report, and whenever the canonical-line shortcut takes
// a line, its records are the general path's.
#include <cstdint>
#include <string>

#include "engine/fast.hpp"
#include "engine/refl.hpp"
#include "fuzz_support.hpp"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));  // a line read never delivers its line end
  line = line.substr(0, 80);
  reflection r;
  linekind kind = linekind::wrong;
  bool read_error = false;
  try {
    kind = decode(line, r);
  } catch (const io::failure& f) {
    if (f.op != "fmt" || f.unit != -1) fuzz::mismatch("report " + io::report(f));
    read_error = true;
  }

  static settings s = [] {
    settings t;
    t.t = {{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};
    return t;
  }();
  char out[2 * record_size];
  bool twin = false;
  std::size_t len = fast_reflection(line, s, out, twin);
  if (len == 0) return 0;
  if (kind != linekind::reflection || read_error)
    fuzz::mismatch("shortcut took a line the general path does not: [" + std::string(line) + "]");
  std::int32_t n[3];
  const std::int32_t base[3] = {r.h, r.k, r.l};
  std::string want;
  if (overlapped(s, r, n)) record(want, r, n, -2);
  record(want, r, base, 1);
  if (want != std::string_view(out, len)) fuzz::mismatch("records of [" + std::string(line) + "]");
  return 0;
}
