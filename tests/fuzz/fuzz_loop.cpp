// The whole reflection loop on arbitrary bytes as the reflection file, by a law that the bytes
// choose, in the classic and the HKLF 4 reading: every output record has the exact columns of
// one of the two record forms, a twin record is always followed by its base record, and the
// shortcut shows everything the plain path shows (records, counts, every report, the status).
#include <cstdint>
#include <functional>
#include <string>

#include "differential.hpp"

using namespace engine;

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

// The component of a record: 1 for a base record, -k for a twin record of domain k; 0 for
// anything else.
int component(std::string_view r) {
  const std::string_view c = r.substr(28, 4);
  if (c == "   1") return 1;
  if (!is_int_field(c) || c.find('-') == std::string_view::npos) return 0;
  const int k = std::stoi(std::string(c));
  return k <= -2 ? k : 0;
}

// The records of the classic reading (in the HKLF 4 one a record may keep the text of its
// line's intensity and sigma columns): whole, of the record forms, each group twin records in
// the order of their domains and then its base record.
void check_records(const std::string& out) {
  if (out.size() % 33 != 0) fuzz::mismatch("output is not whole records");
  int last = 1;
  for (std::size_t at = 0; at < out.size(); at += 33) {
    std::string_view r(out.data() + at, 33);
    bool f80 = r[19] == '.' && r[17] != '.';
    const int comp = component(r);
    bool ok = r[32] == '\n' && is_int_field(r.substr(0, 4)) && is_int_field(r.substr(4, 4)) &&
              is_int_field(r.substr(8, 4)) && is_real_field(r.substr(12, 8), f80 ? 0 : 2) &&
              is_real_field(r.substr(20, 8), 2) && comp != 0;
    if (!ok) fuzz::mismatch("record [" + std::string(r.substr(0, 32)) + "]");
    if (comp < 0 && last < 0 && comp >= last) fuzz::mismatch("twin records out of order");
    last = comp;
  }
  if (last < 0) fuzz::mismatch("a twin record without its base record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_terminal();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The law and the reading from the bytes as a whole, so that a seed keeps its columns.
  const std::size_t pick = std::hash<std::string_view>()(bytes);
  const int law = int(pick % differential::laws);
  const bool hklf4 = (pick / differential::laws) % 2 == 1;
  const std::string d = differential::loop_difference(bytes, law, hklf4);
  if (!d.empty()) fuzz::mismatch("the shortcut and the plain path differ: " + d);
  if (!hklf4)
    check_records(
        differential::run_loop(bytes, differential::law(law, false), differential::path::sse2)
            .records);
  return 0;
}
