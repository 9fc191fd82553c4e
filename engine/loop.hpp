// The reflection loop: reflection lines in, twinned records out, on open channels, with no
// dialogue. A failed read or write is thrown as io::failure, with the line it happened on.
#pragma once

#include <functional>
#include <string_view>

#include "engine/overlap.hpp"

namespace engine {

struct counts {
  long long read = 0;        // reflections and wrong-format lines
  long long additional = 0;  // twin records written
  long long shortcut = 0;    // lines the canonical-line shortcut handled
  bool terminated = false;   // the terminating record ended the data, not the end of the file
};

// Told of every line that is a reflection of neither layout (counted as read, nothing
// written): the line, cut at 80 characters, and its number from 1.
using wrong_line = std::function<void(std::string_view line, long long number)>;

// Reads reflection lines from `in_unit` until the terminating record or the end of the file
// and writes the twinned records to `out_unit`; the lines after a terminating record are left
// unread. Without `shortcuts` every line takes the general path, the formatted read and the
// formatted write, which the canonical-line shortcut must match.
counts reflection_loop(int in_unit, int out_unit, const settings& s, const wrong_line& wrong,
                       bool shortcuts = true);

// Told, with the law's guard_overflow, of every twin record left out because its indices do not
// fit four columns: the line's number, the reflection's indices, the twin's, and its domain.
using overflow_line = std::function<void(long long number, const std::int32_t hkl[3],
                                         const std::int32_t twin[3], int domain)>;
counts reflection_loop(int in_unit, int out_unit, const settings& s, const wrong_line& wrong,
                       const overflow_line& overflow, bool shortcuts = true);

}  // namespace engine
