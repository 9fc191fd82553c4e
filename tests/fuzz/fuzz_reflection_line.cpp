// Reflection lines of up to 80 characters: the decoding with its shortcuts must agree with the
// formatted read alone, in outcome, values and report, and the canonical-line records with the
// general writer's.
#include <cstdint>
#include <cstring>

#include "brelk_r/fast.hpp"
#include "brelk_r/refl.hpp"
#include "fuzz_support.hpp"

namespace {

struct outcome {
  linekind kind = linekind::wrong;
  reflection r;
  std::string report;
};

template <class F>
outcome run(F decoder, std::string_view line) {
  outcome o;
  try {
    o.kind = decoder(line, o.r);
  } catch (const io::failure& f) {
    o.report = io::report(f);
  }
  return o;
}

bool same(const outcome& a, const outcome& b) {
  if (a.kind != b.kind || a.report != b.report) return false;
  if (a.kind == linekind::wrong || !a.report.empty()) return true;
  return a.r.h == b.r.h && a.r.k == b.r.k && a.r.l == b.r.l && a.r.lay == b.r.lay &&
         std::memcmp(&a.r.i, &b.r.i, 4) == 0 && std::memcmp(&a.r.s, &b.r.s, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));  // a line read never delivers its line end
  line = line.substr(0, 80);
  outcome fast = run(decode, line), general = run(decode_general, line);
  if (!same(fast, general)) fuzz::mismatch("decoding of [" + std::string(line) + "]");

  static settings s = [] {
    settings t;
    t.t = {{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};
    return t;
  }();
  char out[2 * record_size];
  bool twin = false;
  std::size_t len = fast_reflection(line, s, out, twin);
  if (len == 0) return 0;
  if (general.kind != linekind::reflection || !general.report.empty())
    fuzz::mismatch("shortcut took a line the general path does not: [" + std::string(line) + "]");
  std::int32_t n[3];
  char want[2 * record_size];
  bool both = overlapped(s, general.r, n);
  std::size_t wlen = group(want, general.r, both ? n : nullptr);
  if (wlen != len || std::memcmp(want, out, len) != 0)
    fuzz::mismatch("records of [" + std::string(line) + "]");
  return 0;
}
