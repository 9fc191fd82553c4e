// The overlap test and the twinned records.
#include "brelk_r/overlap.hpp"

#include <cmath>
#include <cstring>

#include "common/fields.hpp"

namespace {

// One record of indices `hkl`, r's intensity and sigma, and component `comp` at `rec`.
[[gnu::always_inline]] inline void fill(char* rec, const reflection& r, const std::int32_t hkl[3],
                                        int comp) {
  io::put_i4(rec, hkl[0]);
  io::put_i4(rec + 4, hkl[1]);
  io::put_i4(rec + 8, hkl[2]);
  if (r.lay == layout::f82)
    io::put_f82(rec + 12, r.i);
  else
    io::put_f80(rec + 12, r.i);
  io::put_f82(rec + 20, r.s);
  io::put_i4(rec + 28, comp);
  rec[32] = '\n';
}

// The twin record differs from the base record only in its indices and component number.
[[gnu::always_inline]] inline void refill(char* rec, const std::int32_t hkl[3], int comp) {
  io::put_i4(rec, hkl[0]);
  io::put_i4(rec + 4, hkl[1]);
  io::put_i4(rec + 8, hkl[2]);
  io::put_i4(rec + 28, comp);
}

}  // namespace

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  char rec[record_size];
  fill(rec, r, hkl, comp);
  out.append(rec, sizeof rec);
}

std::size_t group(char* out, const reflection& r, const std::int32_t* twin) {
  const std::int32_t base[3] = {r.h, r.k, r.l};
  if (twin == nullptr) {
    fill(out, r, base, 1);
    return record_size;
  }
  fill(out + record_size, r, base, 1);
  std::memcpy(out, out + record_size, record_size);
  refill(out, twin, -2);
  return 2 * record_size;
}
