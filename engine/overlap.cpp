// The twinned records by the formatted write.
#include "engine/overlap.hpp"

#include "common/write.hpp"

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  io::fmtrec(out, write_layout(r.lay), {hkl[0], hkl[1], hkl[2], r.i, r.s, comp});
}
