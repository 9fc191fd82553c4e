// The generator driver and its reflection loop.
#pragma once

#include "brelk_r/overlap.hpp"

struct counts {
  long long read = 0;        // reflections and wrong-format lines
  long long additional = 0;  // twin records written
};

// Reads reflection lines from `in_unit` until the terminating record or the end of the file
// and writes the twinned records to `out_unit`. Without `shortcuts` every line takes the
// general path, the formatted read and the formatted write, which the canonical-line shortcut
// must match.
counts reflection_loop(int in_unit, int out_unit, const settings& s, bool shortcuts = true);

void brelk();
