// The fixed-field writer against an independent reference: glibc's printf of the exact value,
// with the field rules applied to its text, for floats and doubles of any bit pattern; the I4
// table against the integer rule.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../fw_reference.hpp"
#include "common/write.hpp"
#include "engine/fields.hpp"
#include "fuzz_support.hpp"

using namespace engine;

namespace {

void check(const std::string& got, const std::string& want, const char* what, double v, int w,
           int d) {
  if (got != want) {
    char b[128];
    std::snprintf(b, sizeof b, "%s of %a in %d.%d: [", what, v, w, d);
    fuzz::mismatch(b + got + "] instead of [" + want + "]");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return 0;
  double dv;
  float fv;
  std::int32_t iv;
  std::memcpy(&dv, data, 8);
  std::memcpy(&fv, data + 8, 4);
  std::memcpy(&iv, data + 8, 4);
  int w = 1 + data[12] % 40, d = data[13] % 10;
  if (d >= w) d = w - 1;
  check(io::fw(dv, w, d), fw_reference(dv, w, d), "Fw.d of a double", dv, w, d);
  check(io::fw(double(fv), w, d), fw_reference(double(fv), w, d), "Fw.d of a float", double(fv), w,
        d);
  char i4[4];
  engine::put_i4(i4, iv);
  std::string want = std::to_string(iv);
  want = want.size() > 4 ? "****" : std::string(4 - want.size(), ' ') + want;
  check(std::string(i4, 4), want, "I4 shortcut", iv, 4, 0);
  std::string digits = std::to_string(iv);
  check(io::iw(iv, w),
        digits.size() > std::size_t(w) ? std::string(std::size_t(w), '*')
                                       : std::string(std::size_t(w) - digits.size(), ' ') + digits,
        "Iw", iv, w, 0);
  return 0;
}
