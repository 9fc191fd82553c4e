// Everything a user sees of a reading of reflection lines, taken by the canonical-line shortcut
// (with its AVX2 code or its SSE2 code) and by the plain path, so that the two can be compared:
// the records, the counts, every wrong-line and overflow report with its line number and text,
// and how the run ended. The fuzz targets and the differential run of the suite share it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/evidence.hpp"
#include "engine/fast.hpp"
#include "engine/loop.hpp"
#include "engine/stats.hpp"
#include "fuzz_support.hpp"

namespace differential {

using namespace engine;

// The ways through the reading: the plain path, and the shortcut by each of its codes.
enum class path { plain, sse2, avx2 };
constexpr path paths[] = {path::plain, path::sse2, path::avx2};
inline const char* name(path p) {
  return p == path::plain ? "plain path" : p == path::sse2 ? "shortcut (SSE2)" : "shortcut (AVX2)";
}

// Chooses the shortcut's code for one run; false where the processor has no AVX2 for it.
inline bool choose(path p) {
  const bool avx2 = shortcut_batch::use_avx2(p == path::avx2);
  return p != path::avx2 || avx2;
}

// Laws of every kind the loop takes: two domains with part of the reflections overlapping, a
// law that overlaps every reflection, a law whose twin indices outgrow the four columns of a
// record (told with guard_overflow), three domains, nine (the most the shortcut's batch takes)
// and ten (beyond it: the plain path alone).
inline settings law(int which, bool hklf4) {
  settings s;
  s.hklf4 = hklf4;
  const io::mat3d half{{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};
  const io::mat3d mirror{{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  const io::mat3d stretch{{{1, 0, 0}, {0, -1, 0}, {0, 0, -40}}};
  switch (which) {
    case 0:
      s.t = half;
      break;
    case 1:
      s.t = mirror;
      break;
    case 2:
      s.t = stretch;
      s.guard_overflow = true;
      break;
    default: {
      s.t = mirror;
      s.guard_overflow = true;
      const int further = which == 3 ? 1 : which == 4 ? 7 : 8;
      for (int d = 0; d < further; ++d) s.more.push_back({d % 2 == 0 ? half : stretch, {}});
    }
  }
  return s;
}
constexpr int laws = 6;

struct loop_seen {
  std::string records;
  long long read = 0, additional = 0;
  bool terminated = false;
  std::vector<std::string> told;  // the wrong-format lines and the overflows, in their order
  std::string failure;            // the report of a run that failed
  bool operator==(const loop_seen&) const = default;
};

// The reflection loop on `bytes` as the reflection file.
inline loop_seen run_loop(std::string_view bytes, const settings& s, path p) {
  loop_seen seen;
  io::chan(7).attach(7, fuzz::memfile(bytes), "in.hkl", false);
  const int out = fuzz::memfile("");
  io::chan(8).attach(8, out, "out.hkl", true);
  auto wrong = [&](std::string_view line, long long number) {
    seen.told.push_back("wrong " + std::to_string(number) + " [" + std::string(line) + "]");
  };
  auto overflow = [&](long long number, const std::int32_t hkl[3], const std::int32_t twin[3],
                      int domain) {
    char t[128];
    std::snprintf(t, sizeof t, "overflow %lld (%d %d %d) (%d %d %d) domain %d", number, hkl[0],
                  hkl[1], hkl[2], twin[0], twin[1], twin[2], domain);
    seen.told.emplace_back(t);
  };
  try {
    const counts n = reflection_loop(7, 8, s, wrong, overflow, p != path::plain);
    seen.read = n.read;
    seen.additional = n.additional;
    seen.terminated = n.terminated;
    io::chan(8).flush();
  } catch (const io::failure& f) {
    seen.failure = io::report(f);
    io::chan(8).flush();
  }
  seen.records = fuzz::contents(out);
  io::chan(7).drop();
  io::chan(8).drop();
  return seen;
}

struct reading_seen {
  std::vector<std::string> reflections;  // h, k, l and the bits of the intensity and sigma
  long long read = 0, wrong = 0;
  bool terminated = false;
  std::vector<std::string> told;
  std::string failure;
  bool operator==(const reading_seen&) const = default;
};

// What read(wrong, seen) shows of `bytes` as the reflection file: the counts it returns, what
// it told, how it failed, and what it puts into `seen` itself.
template <class Read>
reading_seen reading_of(std::string_view bytes, Read&& read) {
  reading_seen seen;
  io::chan(7).attach(7, fuzz::memfile(bytes), "in.hkl", false);
  const wrong_line wrong = [&](std::string_view line, long long number) {
    seen.told.push_back("wrong " + std::to_string(number) + " [" + std::string(line) + "]");
  };
  try {
    const auto n = read(wrong, seen);
    seen.read = n.read;
    seen.wrong = n.wrong;
    seen.terminated = n.terminated;
  } catch (const io::failure& f) {
    seen.failure = io::report(f);
  }
  io::chan(7).drop();
  return seen;
}

// The reading of the statistics and of the law search (read_observations) on `bytes`.
inline reading_seen run_reading(std::string_view bytes, bool hklf4, path p) {
  return reading_of(bytes, [&](const wrong_line& wrong, reading_seen& seen) {
    auto take = [&](const observation* first, std::size_t count) {
      for (std::size_t j = 0; j < count; ++j) {
        const observation& o = first[j];
        char t[96];
        std::snprintf(t, sizeof t, "%d %d %d %08x %08x", o.h[0], o.h[1], o.h[2],
                      std::bit_cast<std::uint32_t>(o.i), std::bit_cast<std::uint32_t>(o.s));
        seen.reflections.emplace_back(t);
      }
    };
    return read_observations(7, hklf4, wrong, take, p != path::plain);
  });
}

// The counts of the statistics' first pass, which reads by the shortcut.
inline reading_seen run_sketch(std::string_view bytes, bool hklf4) {
  return reading_of(bytes, [&](const wrong_line& wrong, reading_seen&) {
    const io::mat3d o1{{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}}};
    return sketch_resolution(7, o1, hklf4, wrong);
  });
}

// A readable account of what one run showed, for the report of a difference.
inline std::string shown(const loop_seen& s) {
  std::string t = "read " + std::to_string(s.read) + ", additional " +
                  std::to_string(s.additional) + (s.terminated ? ", terminated" : "") + "\n";
  for (const std::string& r : s.told) t += "  " + r + "\n";
  if (!s.failure.empty()) t += "  failed: " + s.failure + "\n";
  t += s.records;
  return t;
}
inline std::string shown(const reading_seen& s) {
  std::string t = "read " + std::to_string(s.read) + ", wrong " + std::to_string(s.wrong) +
                  (s.terminated ? ", terminated" : "") + "\n";
  for (const std::string& r : s.told) t += "  " + r + "\n";
  if (!s.failure.empty()) t += "  failed: " + s.failure + "\n";
  for (const std::string& r : s.reflections) t += "  " + r + "\n";
  return t;
}

// The first difference between what run(p) shows by the shortcut's codes and by the plain
// path, `what` naming the reading, or an empty text.
template <class Run>
std::string paths_difference(const char* what, Run&& run) {
  const auto plain = run(path::plain);
  std::string d;
  for (path p : {path::sse2, path::avx2}) {
    if (!choose(p)) continue;
    const auto fast = run(p);
    if (!(fast == plain)) {
      d = std::string(what) + ", " + name(p) + ":\n" + shown(fast) + "plain path:\n" + shown(plain);
      break;
    }
  }
  shortcut_batch::use_avx2(true);
  return d;
}

// The first difference between what the loop's paths show for `bytes` by law `which` (of
// laws), or an empty text.
inline std::string loop_difference(std::string_view bytes, int which, bool hklf4) {
  const settings s = law(which, hklf4);
  return paths_difference("the loop", [&](path p) { return run_loop(bytes, s, p); });
}

// The first difference between what the statistics' and the law search's reading shows by its
// paths for `bytes`, or between what it counts and tells and what the loop counts and tells
// (the overflows aside), or an empty text.
inline std::string reading_difference(std::string_view bytes, bool hklf4) {
  const std::string d =
      paths_difference("the reading", [&](path p) { return run_reading(bytes, hklf4, p); });
  const reading_seen plain = run_reading(bytes, hklf4, path::plain);
  if (!d.empty()) return d;
  const loop_seen loop = run_loop(bytes, law(0, hklf4), path::plain);
  reading_seen counted;
  counted.read = loop.read;
  counted.terminated = loop.terminated;
  counted.failure = loop.failure;
  for (const std::string& t : loop.told)
    if (t.rfind("wrong ", 0) == 0) counted.told.push_back(t);
  // A run that fails returns no counts, only what it told.
  if (loop.failure.empty()) counted.wrong = static_cast<long long>(counted.told.size());
  reading_seen counts = plain;
  counts.reflections.clear();
  if (!(counts == counted))
    return "the reading counts other lines than the loop:\n" + shown(plain) + "loop:\n" +
           shown(loop);
  const reading_seen sketch = run_sketch(bytes, hklf4);
  if (!(sketch == counted))
    return "the statistics' first pass counts other lines than the loop:\n" + shown(sketch) +
           "loop:\n" + shown(loop);
  return {};
}

}  // namespace differential
