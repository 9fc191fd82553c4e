// The twinned records by the formatted write.
#include "engine/overlap.hpp"

#include <algorithm>
#include <cstring>

#include "common/write.hpp"
#include "engine/fields.hpp"

namespace engine {

void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp) {
  io::fmtrec(out, write_layout(r.lay), {hkl[0], hkl[1], hkl[2], r.i, r.s, comp});
}

void record(std::string& out, std::string_view columns, const std::int32_t hkl[3], int comp) {
  char rec[record_size];
  for (std::size_t q = 0; q < 3; ++q) put_i4(rec + 4 * q, hkl[q]);
  // Blanks go in first because `columns` may be shorter than 16 characters: with 14, bytes 26 and
  // 27 stay blank and the component still starts at byte 28.
  std::memset(rec + 12, ' ', 16);
  std::memcpy(rec + 12, columns.data(), std::min<std::size_t>(columns.size(), 16));
  put_i4(rec + 28, comp);
  rec[32] = '\n';
  // The length is passed because rec has no terminating zero: 12 + 16 + 4 columns and the line end
  // make 33.
  out.append(rec, record_size);
}

}  // namespace engine
