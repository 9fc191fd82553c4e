// The twinned records by the formatted write.
#include "brelk_r/overlap.hpp"

#include "common/write.hpp"

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  static std::string rec;  // kept, so that a record costs no allocation
  io::fmtrec(rec, write_layout(r.lay), {hkl[0], hkl[1], hkl[2], r.i, r.s, comp});
  out += rec;
}
