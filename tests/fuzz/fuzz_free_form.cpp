// The free-form reader: matrix files (three reads of three numbers from a file) and the
// distance answer (one number from an 80-character text). Every input must end in values or
// in a run-time report, never in a crash.
#include <cstddef>
#include <cstdint>

#include "common/read.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  double v[3] = {0, 0, 0};
  bool set[3];
  if (data[0] & 1) {
    std::string answer(bytes.substr(0, 80));
    answer.resize(80, ' ');
    try {
      io::rdlist(answer, v, set, 1);
    } catch (const io::failure& f) {
      if (f.unit != -1 || !f.layout.empty())
        fuzz::mismatch("report of a text read: " + io::report(f));
    }
    return 0;
  }
  constexpr int unit = 9;
  io::chan(unit).attach(unit, fuzz::memfile(bytes), "m.dat", false);
  try {
    for (int r = 0; r < 3; ++r) io::rdlist(unit, v, set, 3);
  } catch (const io::failure& f) {
    if (f.unit != unit || f.layout != "list io")
      fuzz::mismatch("report of a file read: " + io::report(f));
  }
  io::chan(unit).drop();
  return 0;
}
