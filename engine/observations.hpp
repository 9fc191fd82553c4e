// The reflections of a file as twinpair find reads them: as the reflection loop reads them,
// kept in a list or handed on in pieces as they are read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/loop.hpp"

namespace engine {

// A reflection as the file gives it.
struct observation {
  std::array<std::int32_t, 3> h{};
  float i = 0, s = 0;
};

struct observations {
  std::vector<observation> list;
  long long read = 0, wrong = 0;  // as the reflection loop counts them
  bool terminated = false;        // the terminating record ended the data
};

// Reads `unit` to the end of its data as the reflection loop does (read_line, the wrong-format
// lines told to `wrong`), keeping every reflection. A line in canonical form takes a shortcut
// that gives the very numbers read_line gives. `expected`: room made for so many at the start.
observations read_observations(int unit, bool hklf4, const wrong_line& wrong,
                               std::size_t expected = 0);

// The same reading without keeping the reflections: they are handed to `take` in the order of
// the file, in pieces of observation_piece (an even number, as the lanes of the overlap tests
// take them) but the last, each piece valid during the call. Returns the counts, `list` empty.
// Without `shortcuts` every line takes read_line, which the shortcut must match.
constexpr std::size_t observation_piece = 1024;
using observation_sink = std::function<void(const observation* first, std::size_t count)>;
observations read_observations(int unit, bool hklf4, const wrong_line& wrong,
                               const observation_sink& take, bool shortcuts = true);

// The shortcut's reading of a line in canonical form: false for a line it does not take.
bool canonical_observation(std::string_view line, observation& o);

}  // namespace engine
