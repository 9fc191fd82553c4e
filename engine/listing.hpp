// The listing file, written section by section as the results are computed.
#pragma once

#include <string_view>

#include "common/matfile.hpp"
#include "engine/cellpar.hpp"

namespace engine {

// T as three equations of the twin indices, in the listing and in the echo of the law.
inline constexpr std::string_view index_equations[3] = {
    "('  h(twin) =  (',F6.3,' * h)  +  (',F6.3,' * k)  +  (',F6.3,' * l)')",
    "('  k(twin) =  (',F6.3,' * h)  +  (',F6.3,' * k)  +  (',F6.3,' * l)')",
    "('  l(twin) =  (',F6.3,' * h)  +  (',F6.3,' * k)  +  (',F6.3,' * l)')"};

void list_matrices(int unit, const io::mat3f& o1, const io::mat3f& o2);
void list_tensors(int unit, const io::mat3f& g1, const io::mat3f& g2);
// Reciprocal cells of both domains, then their direct cells.
void list_cells(int unit, const cellset& r1, const cellset& r2, const cellset& d1,
                const cellset& d2);
// The twin section's heading; its rows come from wrtwin, then list_twin_equations.
void list_twin_heading(int unit);
void list_twin_equations(int unit, const io::mat3f& t);
void list_coordinates(int unit, const io::mat3f& tc);

}  // namespace engine
