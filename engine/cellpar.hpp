// Cell parameters from a metric tensor, in single precision.
#pragma once

#include "common/matfile.hpp"

namespace engine {

// The seven parameters: three lengths, alpha, beta, gamma in degrees, the volume.
using cellset = float[7];

// `recip` receives the cell of the lattice reciprocal to the one whose metric tensor is g,
// `own` that lattice's own cell. Only the diagonal and the upper triangle of g are read.
void cellpar(const io::mat3f& g, cellset& recip, cellset& own);

}  // namespace engine
