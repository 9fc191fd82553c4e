// The metric of a cell: its direct metric tensor from an orientation matrix or from the cell's
// parameters and back, an orientation matrix of a metric, and Le Page's obliquity of a direct
// and a reciprocal row.
#pragma once

#include <array>

#include "common/matfile.hpp"
#include "engine/mat3.hpp"

namespace engine {

using vec3d = std::array<double, 3>;
using imat3 = m3::mat<int>;
using ivec3 = m3::vec<int>;

// The direct metric tensor of the cell whose reciprocal axes are the columns of o: (OᵀO)⁻¹.
io::mat3d direct_metric(const io::mat3d& o);
// The direct metric tensor of a cell a, b, c (Å), α, β, γ (°).
io::mat3d cell_metric(const std::array<double, 6>& cell);
// a, b, c (Å), α, β, γ (°) of a direct metric tensor.
std::array<double, 6> metric_cell(const io::mat3d& g);
// An orientation matrix of a direct metric: the reciprocal axes in the frame whose x lies
// along a and whose y lies in the plane of a and b.
io::mat3d orientation_of(const io::mat3d& g);

// Le Page's obliquity (°) of the direct row u and the reciprocal row h in the cell of metric g:
// the angle between the two lines, 0 to 90°.
double obliquity(const io::mat3d& g, const vec3d& u, const vec3d& h);

}  // namespace engine
