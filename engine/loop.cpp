// The reflection loop: the canonical-line shortcut first, the general path for the rest.
#include "engine/loop.hpp"

#include <string>

#include "common/frame.hpp"
#include "common/write.hpp"
#include "engine/fast.hpp"

using namespace io;

namespace {

enum class outcome { end, wrong, single, group };  // what one line gave

// One line by the general path: the formatted read, the test, the formatted write. Kept out
// of the loop, which it would otherwise crowd.
[[gnu::noinline]] outcome general_line(std::string_view line, long long number,
                                       const settings& s, int out, std::string& recs) {
  reflection r;
  linekind kind;
  try {
    kind = decode(line, r);
  } catch (failure& f) {
    f.line = number;
    throw;
  }
  if (kind == linekind::end) return outcome::end;
  if (kind == linekind::wrong) return outcome::wrong;
  std::int32_t twin[3];
  const std::int32_t base[3] = {r.h, r.k, r.l};
  bool both = overlapped(s, r, twin);
  // A group is built whole before it goes to the buffer, so no interrupt parts a twin record
  // from its base record.
  recs.clear();
  if (both) record(recs, r, twin, -2);
  record(recs, r, base, 1);
  emit(out, recs, write_layout(r.lay));
  return both ? outcome::group : outcome::single;
}

}  // namespace

counts reflection_loop(int in, int out, const settings& s, const wrong_line& wrong,
                       bool shortcuts) {
  counts n;
  channel& src = chan(in);
  channel& dst = chan(out);
  std::string_view line;
  std::string recs;  // kept across lines: the general path allocates once
  shortcut_batch batch;
  const lane_settings law(s);
  auto write_batch = [&] {
    if (batch.size() > 0)
      dst.commit(
          batch.write(law, dst.room(std::size_t(batch.size()) * 2 * record_size), n.additional));
  };
  // Whatever ends the reading (an interrupt, a read error), the lines read so far have their
  // records, as without the batch.
  auto written_first = [&](auto read) {
    try {
      return read();
    } catch (...) {
      write_batch();
      throw;
    }
  };
  const bool fast = shortcuts && dst.writable;
  for (;;) {
    if (fast) {
      // The canonical lines go to the batch, a full batch to the output.
      const int before = batch.size();
      const bool more = written_first([&] { return batch.fill(src, line); });
      n.read += batch.size() - before;
      n.shortcut += batch.size() - before;
      if (!more) break;
      if (batch.full()) {
        write_batch();
        continue;
      }
    } else if (!written_first([&] { return !src.eof && src.rdraw(80, line); })) {
      break;
    }
    write_batch();
    outcome o = general_line(line, n.read + 1, s, out, recs);
    if (o == outcome::end) break;
    ++n.read;
    if (o == outcome::wrong) wrong(line, n.read);
    n.additional += o == outcome::group ? 1 : 0;
  }
  write_batch();
  return n;
}
