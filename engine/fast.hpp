// The shortcut of the reflection loop for lines in canonical form, the form in which
// reflection files are written: every field right-justified, no leading zeros, no sign on a
// zero. Such a line is tested and written without converting its intensity and sigma: writing
// the values read gives back the very same characters, so they are copied.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/overlap.hpp"

// Handles one line when it is a reflection in canonical form: writes its records to `out`
// (room for two) and returns their length, setting `twin` when a twin record was written.
// Returns 0 for any other line, which then takes the general path.
std::size_t fast_reflection(std::string_view line, const settings& s, char* out, bool& twin);
