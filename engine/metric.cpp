// The metric of a cell.
#include "engine/metric.hpp"

#include <algorithm>
#include <cmath>

#include "common/shown.hpp"

namespace engine {

using io::mat3d;

namespace {

constexpr double deg = io::degree;

// The upper-triangular R with RᵀR = g: its columns are the axes in a frame whose x lies along
// a and whose y lies in the plane of a and b.
mat3d axes_of(const mat3d& g) {
  mat3d r{};
  r[0][0] = std::sqrt(g[0][0]);
  r[0][1] = g[0][1] / r[0][0];
  r[0][2] = g[0][2] / r[0][0];
  r[1][1] = std::sqrt(g[1][1] - r[0][1] * r[0][1]);
  r[1][2] = (g[1][2] - r[0][1] * r[0][2]) / r[1][1];
  r[2][2] = std::sqrt(g[2][2] - r[0][2] * r[0][2] - r[1][2] * r[1][2]);
  return r;
}

}  // namespace

mat3d direct_metric(const mat3d& o) {
  // The same sums, in the same order, as the soundness checks have always formed them.
  mat3d gs{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) gs[i][j] += o[k][i] * o[k][j];
  return m3::inverse(gs);
}

mat3d cell_metric(const std::array<double, 6>& c) {
  // A right angle as an exact zero: the metric symmetry of such a cell is then exact too.
  auto cosine = [](double a) { return a == 90 ? 0.0 : std::cos(a / deg); };
  const double ca = cosine(c[3]), cb = cosine(c[4]), cg = cosine(c[5]);
  return {{{c[0] * c[0], c[0] * c[1] * cg, c[0] * c[2] * cb},
           {c[0] * c[1] * cg, c[1] * c[1], c[1] * c[2] * ca},
           {c[0] * c[2] * cb, c[1] * c[2] * ca, c[2] * c[2]}}};
}

std::array<double, 6> metric_cell(const mat3d& g) {
  const double a = std::sqrt(g[0][0]), b = std::sqrt(g[1][1]), c = std::sqrt(g[2][2]);
  auto angle = [](double cosine) { return std::acos(std::clamp(cosine, -1.0, 1.0)) * deg; };
  return {a, b, c, angle(g[1][2] / (b * c)), angle(g[0][2] / (a * c)), angle(g[0][1] / (a * b))};
}

mat3d orientation_of(const mat3d& g) { return m3::transpose(m3::inverse(axes_of(g))); }

double obliquity(const mat3d& g, const vec3d& u, const vec3d& h) {
  const mat3d a = axes_of(g);
  const vec3d t = m3::apply(a, u), tau = m3::apply(m3::transpose(m3::inverse(a)), h);
  const vec3d c = m3::cross(t, tau);
  return std::atan2(std::sqrt(m3::dot(c, c)), std::fabs(m3::dot(t, tau))) * deg;
}

}  // namespace engine
