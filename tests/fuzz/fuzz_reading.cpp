// The reading of the statistics and of the law search on arbitrary bytes as the reflection
// file, in the HKLF 4 and the classic reading: the shortcut shows everything the plain path
// shows (every reflection's indices and values, the counts, every report, the status), and
// both count and tell the lines that the reflection loop counts and tells.
#include <cstdint>
#include <functional>
#include <string>

#include "differential.hpp"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_terminal();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool hklf4 = std::hash<std::string_view>()(bytes) % 2 == 0;
  const std::string d = differential::reading_difference(bytes, hklf4);
  if (!d.empty()) fuzz::mismatch(d);
  return 0;
}
