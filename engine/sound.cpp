// The checks of unsound matrices.
#include "engine/sound.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/read.hpp"
#include "common/shown.hpp"
#include "common/write.hpp"
#include "engine/mat3.hpp"

namespace engine {

using io::mat3d;

namespace {

using vec3 = std::array<double, 3>;

constexpr double deg = io::degree;

// vᵀ·g·w
double form(const mat3d& g, const vec3& v, const vec3& w) {
  double s = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += v[i] * g[i][j] * w[j];
  return s;
}

}  // namespace

orientation_fault inspect_orientation(const mat3d& o) {
  using k = orientation_fault::kind;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(o[r][c])) return {k::not_finite, r, c, o[r][c]};
  for (int r = 0; r < 3; ++r)
    if (o[r][0] == 0 && o[r][1] == 0 && o[r][2] == 0) return {k::zero_row, r, 0, 0};
  // The columns a*, b*, c*, and the volume of the cell they span against that of a cell of the
  // same lengths with right angles.
  mat3d unit{};
  vec3 length{};
  for (int c = 0; c < 3; ++c) {
    length[c] = std::hypot(o[0][c], o[1][c], o[2][c]);
    if (length[c] == 0) return {k::zero_axis, 0, c, 0};
    for (int r = 0; r < 3; ++r) unit[r][c] = o[r][c] / length[c];
  }
  const double flat = std::fabs(m3::determinant(unit));
  if (flat < singular_limit) return {k::singular, 0, 0, flat};
  if (flat < flat_limit) return {k::nearly_singular, 0, 0, flat};
  for (int c = 0; c < 3; ++c)
    if (length[c] < shortest_axis || length[c] > longest_axis)
      return {k::axis_length, 0, c, length[c]};
  return {};
}

law_fault inspect_law(const mat3d& t) {
  using k = law_fault::kind;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(t[r][c])) return {k::not_finite, r, c, t[r][c]};
  const double det = m3::determinant(t);
  if (!(std::fabs(std::fabs(det) - 1) <= det_tolerance)) return {k::determinant, 0, 0, det};
  bool identity = true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) identity = identity && std::nearbyint(t[r][c]) == (r == c);
  if (!identity) return {};
  const double trace = t[0][0] + t[1][1] + t[2][2];
  return {k::identity, 0, 0, std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * deg};
}

// A reduced cell is unique only away from the borders of its conditions: near 90° it flips
// between the all-acute and the all-obtuse form (β 90.6° in one domain, 89.4° in the other),
// near-equal lengths change places, and at a border c may become c ± b. So the axes of the
// second reduced cell are tried in every unimodular combination with coefficients −1, 0, 1,
// which holds all of these.
bool same_cell(const mat3d& g1, const mat3d& g2) {
  if (std::fabs(std::sqrt(m3::determinant(g2) / m3::determinant(g1)) - 1) > length_tolerance)
    return false;
  vec3 len{};
  for (int i = 0; i < 3; ++i) len[i] = std::sqrt(g1[i][i]);
  auto angle = [](double cosine) { return std::acos(std::clamp(cosine, -1.0, 1.0)) * deg; };
  // The vectors that could stand for each axis by their length alone.
  std::vector<vec3> axes[3];
  for (int u = -1; u <= 1; ++u)
    for (int v = -1; v <= 1; ++v)
      for (int w = -1; w <= 1; ++w) {
        vec3 x{double(u), double(v), double(w)};
        double l = std::sqrt(form(g2, x, x));
        if (l == 0) continue;
        for (int i = 0; i < 3; ++i)
          if (std::fabs(l / len[i] - 1) <= length_tolerance) axes[i].push_back(x);
      }
  for (const vec3& a : axes[0])
    for (const vec3& b : axes[1])
      for (const vec3& c : axes[2]) {
        double d = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0]);
        if (std::fabs(d) != 1) continue;  // not a basis of the lattice
        const vec3* x[3] = {&a, &b, &c};
        bool fits = true;
        for (int i = 0; i < 3 && fits; ++i) {
          int j = (i + 1) % 3;
          double mine = angle(g1[i][j] / (len[i] * len[j]));
          double theirs = angle(form(g2, *x[i], *x[j]) /
                                std::sqrt(form(g2, *x[i], *x[i]) * form(g2, *x[j], *x[j])));
          fits = std::fabs(mine - theirs) <= angle_tolerance;
        }
        if (fits) return true;
      }
  return false;
}

written_law as_twin_file(const io::mat3f& t) {
  written_law w;
  for (int i = 0; i < 3; ++i) {
    bool finite = true;
    for (int j = 0; j < 3; ++j) {
      w.t[i][j] = double(t[i][j]);
      finite = finite && std::isfinite(t[i][j]);
    }
    if (!finite) continue;  // left as it is, for inspect_law to refuse
    std::string text;
    io::fmtrec(text, "(3F20.9)", {t[i][0], t[i][1], t[i][2]});
    if (text.find('*') != std::string::npos) {
      w.too_large = i + 1;
      return w;
    }
    bool set[3];
    io::rdlist(text, w.t[i].data(), set, 3);
  }
  return w;
}

}  // namespace engine
