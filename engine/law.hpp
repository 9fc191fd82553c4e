// The twin law of two domains: every quantity of the listing, each formed in single precision
// as the step-by-step rules say, and the listing and the twin-matrix file written as it goes.
#pragma once

#include "common/matfile.hpp"
#include "engine/cellpar.hpp"
#include "engine/matrix.hpp"

namespace engine {

struct twin_law {
  io::mat3f o1{}, o2{};
  io::mat3f g1{}, g2{};            // the reciprocal metric tensors OᵀO
  cellset d1{}, r1{}, d2{}, r2{};  // the direct and the reciprocal cell of each domain
  io::mat3f t{};                   // the twin matrix O1⁻¹·O2
  io::mat3f tc{};                  // the coordinate twin matrix (T⁻¹)ᵀ
};

// The channels the law is written to; -1: not written.
struct law_files {
  int listing = -1;
  int twin = -1;
};

// Each section of the listing is written right after its quantities are formed, so a run
// that stops inside an inversion (see singular_hook) leaves the sections before it.
twin_law evaluate_law(const io::mat3f& o1, const io::mat3f& o2, const law_files& files,
                      singular_hook on_zero_row);

}  // namespace engine
