// The reflection loop: the canonical-line shortcut first, the general path for the rest.
#include "engine/loop.hpp"

#include <string>

#include "common/frame.hpp"
#include "common/write.hpp"
#include "engine/fast.hpp"

namespace engine {

using namespace io;

namespace {

// What one line gave: the end of the data, a wrong-format line, or a reflection written with
// this many twin records.
constexpr int end_of_data = -1, wrong_format = -2;

// One line by the general path: the formatted read, the tests, the formatted write. Kept out
// of the loop, which it would otherwise crowd.
[[gnu::noinline]] int general_line(std::string_view line, long long number, const settings& s,
                                   int out, std::string& recs, const overflow_line& overflow) {
  reflection r;
  bool own_columns = false;  // an HKLF 4 line that only its own reading takes
  const linekind kind = read_line(line, s.hklf4, number, r, own_columns);
  const std::string_view text = s.hklf4 ? without_return(line) : line;
  if (kind == linekind::end) return end_of_data;
  if (kind == linekind::wrong) return wrong_format;
  std::int32_t twin[3];
  const std::int32_t base[3] = {r.h, r.k, r.l};
  const std::string_view columns = text.size() > 12 ? text.substr(12, 16) : std::string_view();
  // A twin record whose indices do not fit is left out, when the law says so, and told.
  auto fits = [&](const std::int32_t hkl[3], int domain) {
    if (!s.guard_overflow || (fits_i4(hkl[0]) && fits_i4(hkl[1]) && fits_i4(hkl[2]))) return true;
    if (overflow) overflow(number, base, hkl, domain);
    return false;
  };
  auto add = [&](const std::int32_t hkl[3], int comp) {
    if (own_columns)
      record(recs, columns, hkl, comp);
    else
      record(recs, r, hkl, comp);
  };
  // A group is built whole before it goes to the buffer, so no interrupt parts a twin record
  // from its base record. Every record of a group but the last has a negative component.
  recs.clear();
  int twins = 0;
  if (overlapped(s, r, twin) && fits(twin, 2)) {
    add(twin, -2);
    ++twins;
  }
  int comp = -3;
  for (const further_domain& d : s.more) {
    if (overlapped(s, d.t, d.o, r, twin) && fits(twin, -comp)) {
      add(twin, comp);
      ++twins;
    }
    --comp;
  }
  add(base, 1);
  emit(out, recs, write_layout(r.lay));
  return twins;
}

}  // namespace

counts reflection_loop(int in, int out, const settings& s, const wrong_line& wrong,
                       bool shortcuts) {
  return reflection_loop(in, out, s, wrong, overflow_line(), shortcuts);
}

counts reflection_loop(int in, int out, const settings& s, const wrong_line& wrong,
                       const overflow_line& overflow, bool shortcuts) {
  counts n;
  channel& src = chan(in);
  channel& dst = chan(out);
  std::string_view line;
  std::string recs;  // kept across lines: the general path allocates once
  shortcut_batch batch;
  const lane_settings law(s);
  // `tell`: the twin records left out are told, but not while a failure unwinds the run.
  auto write_batch = [&](bool tell = true) {
    if (batch.size() == 0) return;
    const long long first = n.read - batch.size() + 1;
    const std::size_t room = std::size_t(batch.size()) * (1 + law.laws.size()) * record_size;
    dst.commit(batch.write(law, dst.room(room), n.additional));
    if (tell && overflow)
      for (const shortcut_batch::overflow& w : batch.overflowed())
        overflow(first + w.line, w.hkl, w.twin, w.domain);
  };
  // Whatever ends the reading (an interrupt, a read error), the lines read so far have their
  // records, as without the batch.
  auto written_first = [&](auto read) {
    try {
      return read();
    } catch (...) {
      write_batch(false);
      throw;
    }
  };
  blank_lines blanks(s.hklf4);
  const bool fast = shortcuts && dst.writable && law.laws.size() <= shortcut_batch::max_laws;
  for (;;) {
    if (fast) {
      // The canonical lines go to the batch, a full batch to the output.
      const int before = batch.size();
      const bool more = written_first([&] { return batch.fill(src, line); });
      // A blank line took the general path, which found the batch empty: the lines held come
      // before every line of it.
      if (batch.size() > before) blanks.release(n.read, wrong);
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
    if (blanks.hold(line)) continue;
    blanks.release(n.read, wrong);
    const int o = general_line(line, n.read + 1, s, out, recs, overflow);
    if (o == end_of_data) {
      n.terminated = true;
      break;
    }
    ++n.read;
    if (o == wrong_format)
      wrong(line, n.read);
    else
      n.additional += o;
  }
  write_batch();
  return n;
}

}  // namespace engine
