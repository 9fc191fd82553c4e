// The description of a twin law. T = O1⁻¹·R·O1 for the Cartesian operation R that takes the
// first domain onto the second, so T has R's trace and determinant, and the vectors it leaves
// unchanged are R's axis written in the first domain's reciprocal basis.
#include "engine/describe.hpp"

#include <algorithm>
#include <cmath>

#include "common/shown.hpp"
#include "engine/mat3.hpp"

namespace engine {

using io::mat3d;

namespace {

constexpr double deg = io::degree;

using m3::apply;
using m3::cross;
using m3::determinant;
using m3::dot;
using m3::inverse;
using m3::product;
using m3::transpose;

double max_deviation(const mat3d& a, const mat3d& b) {
  double m = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(a[i][j] - b[i][j]));
  return m;
}

constexpr mat3d unit = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The vector that m (of rank 2) sends to zero: the cross product of the two rows that span
// the most, which is the best conditioned choice when m is only nearly singular.
vec3d null_vector(const mat3d& m) {
  vec3d best{};
  double size = -1;
  for (int i = 0; i < 3; ++i) {
    vec3d c = cross(m[i], m[(i + 1) % 3]);
    double n = std::hypot(c[0], c[1], c[2]);
    if (n > size) {
      size = n;
      best = c;
    }
  }
  double big = 0;
  for (double x : best)
    if (std::fabs(x) > std::fabs(big)) big = x;
  for (double& x : best) x /= big;  // the largest component becomes +1
  return best;
}

double angle(const mat3d& to_cartesian, const vec3d& a, const vec3d& b) {
  vec3d p = apply(to_cartesian, a), q = apply(to_cartesian, b);
  double c = dot(p, q) / (std::hypot(p[0], p[1], p[2]) * std::hypot(q[0], q[1], q[2]));
  return std::acos(std::clamp(c, -1.0, 1.0)) * deg;
}

lattice_vector lattice(const vec3d& v, const mat3d& to_cartesian) {
  lattice_vector l;
  l.v = v;
  for (int s = 1; s <= 12; ++s) {
    std::array<int, 3> n{};
    vec3d nd{};
    for (int i = 0; i < 3; ++i) {
      n[i] = int(std::lround(v[i] * s));
      nd[i] = n[i];
    }
    double dev = angle(to_cartesian, v, nd);
    if (dev < close_angle) {
      l.small = n;
      l.deviation = dev;
      break;
    }
  }
  return l;
}

}  // namespace

mat3d twin_matrix(const mat3d& o1, const mat3d& o2) { return product(inverse(o1), o2); }

law_description describe_law(const mat3d& t, const mat3d* o1) {
  law_description d;
  d.det = determinant(t);
  d.proper = d.det > 0;
  mat3d nearest{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) nearest[i][j] = std::nearbyint(t[i][j]);
  d.integral = max_deviation(t, nearest);
  d.involution = max_deviation(product(t, t), unit);
  d.own_inverse = d.involution < law_tolerance;

  mat3d p = t;  // the proper part
  if (!d.proper)
    for (auto& row : p)
      for (double& x : row) x = -x;
  double trace = p[0][0] + p[1][1] + p[2][2];
  d.angle = std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * deg;
  for (int n : {1, 2, 3, 4, 6})
    if (std::fabs(d.angle - (n == 1 ? 0.0 : 360.0 / n)) < order_tolerance) d.order = n;
  // The axis of a rotation by next to nothing is the noise of the matrices.
  d.has_axis = d.order != 1;
  if (!d.has_axis) return d;

  // Direct coordinates change by (T⁻¹)ᵀ; the direct basis in Cartesian terms is O1⁻ᵀ.
  d.metric = o1 != nullptr;
  mat3d recip = d.metric ? *o1 : unit;
  mat3d direct = d.metric ? transpose(inverse(*o1)) : unit;
  mat3d m = p, c = transpose(inverse(p));
  for (int i = 0; i < 3; ++i) {
    m[i][i] -= 1;
    c[i][i] -= 1;
  }
  d.normal = lattice(null_vector(m), recip);
  d.direction = lattice(null_vector(c), direct);
  return d;
}

}  // namespace engine
