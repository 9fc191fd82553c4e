// The refusals of unsound matrices. The cell reduction is gemmi's, reached through
// twinpair/lattice.hpp: gemmi's header may be included from one file of the program only.
#include "twinpair/sound.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/read.hpp"
#include "common/shown.hpp"
#include "common/write.hpp"
#include "engine/mat3.hpp"
#include "twinpair/face.hpp"
#include "twinpair/lattice.hpp"

namespace tp {

namespace {

using io::mat3d;
using vec3 = std::array<double, 3>;

constexpr double deg = io::degree;

// A number of any size, as the messages show it.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, std::fabs(v) < 1e4 ? "%.6f" : "%.4g", v);
  return buf;
}

std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

std::string element(int r, int c) {
  return "row " + std::to_string(r + 1) + ", column " + std::to_string(c + 1);
}

using m3::determinant;

// vᵀ·g·w
double form(const mat3d& g, const vec3& v, const vec3& w) {
  double s = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += v[i] * g[i][j] * w[j];
  return s;
}

// The Niggli-reduced form of the direct cell of O, whose metric tensor is the inverse of the
// reciprocal one, OᵀO; the epsilon of the reduction is relative, so it decides the same for a
// cell of any size.
reduced_lattice reduced(const mat3d& o) { return reduce(direct_metric(o)); }

// Whether the lattice of metric g2 has a basis whose cell is that of g1 within the
// tolerances. A reduced cell is unique only away from the borders of its conditions: near 90°
// it flips between the all-acute and the all-obtuse form (β 90.6° in one domain, 89.4° in the
// other), near-equal lengths change places, and at a border c may become c ± b. So the axes of
// the second reduced cell are tried in every unimodular combination with coefficients
// −1, 0, 1, which holds all of these.
bool same_cell(const mat3d& g1, const mat3d& g2) {
  if (std::fabs(std::sqrt(determinant(g2) / determinant(g1)) - 1) > length_tolerance) return false;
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

std::string cell_text(const std::array<double, 6>& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f Å, %.2f %.2f %.2f°", c[0], c[1], c[2], c[3], c[4],
                c[5]);
  return buf;
}

struct singular {};
void refuse_singular() { throw singular{}; }

}  // namespace

void check_orientation(const std::string& path, const mat3d& o) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(o[r][c]))
        throw error{path + ": " + element(r, c) + " is not a finite number (" +
                    std::to_string(o[r][c]) + "): not an orientation matrix"};
  for (const auto& row : o)
    if (row[0] == 0 && row[1] == 0 && row[2] == 0)
      throw error{path + ": the matrix has a row of zeros: it is singular"};
  // The columns a*, b*, c*, and the volume of the cell they span against that of a cell of the
  // same lengths with right angles.
  const char* names[3] = {"a*", "b*", "c*"};
  mat3d unit{};
  vec3 length{};
  for (int c = 0; c < 3; ++c) {
    length[c] = std::hypot(o[0][c], o[1][c], o[2][c]);
    if (length[c] == 0)
      throw error{path + ": " + names[c] + " (column " + std::to_string(c + 1) +
                  ") is zero: the matrix is singular"};
    for (int r = 0; r < 3; ++r) unit[r][c] = o[r][c] / length[c];
  }
  double flat = std::fabs(determinant(unit));
  // Below the rounding of the elements: singular, as far as the numbers tell.
  if (flat < 1e-12)
    throw error{path + ": the matrix is singular: |det O| / (|a*|·|b*|·|c*|) = " +
                short_number(flat) + ": a*, b*, c* lie in one plane"};
  if (flat < flat_limit)
    throw error{path + ": the matrix is nearly singular: |det O| / (|a*|·|b*|·|c*|) = " +
                short_number(flat) + ", below " + short_number(flat_limit) +
                ": a*, b*, c* lie nearly in one plane"};
  for (int c = 0; c < 3; ++c)
    if (length[c] < shortest_axis || length[c] > longest_axis)
      throw error{path + ": |" + names[c] + "| = " + short_number(length[c]) + " Å⁻¹, outside " +
                  short_number(shortest_axis) + " to " + short_number(longest_axis) +
                  " Å⁻¹: not an orientation matrix in Å⁻¹"};
}

void check_law(const std::string& what, const mat3d& t) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(t[r][c]))
        throw error{what + ": T holds a number that is not finite (" + element(r, c) + ": " +
                    std::to_string(t[r][c]) + "): not a twin law"};
  double det = determinant(t);
  if (!(std::fabs(std::fabs(det) - 1) <= det_tolerance))
    throw error{what + ": det T = " + number(det) +
                ": a twin law keeps the volume of the cell, so |det T| must lie within " +
                short_number(det_tolerance) + " of 1"};
  bool identity = true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) identity = identity && std::nearbyint(t[r][c]) == (r == c);
  if (identity) {
    double trace = t[0][0] + t[1][1] + t[2][2];
    double angle = std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * deg;
    throw error{what + ": one lattice, " + fixed(angle, 2) +
                "° apart: no twin (T rounds to the identity: every reflection would be its "
                "own twin)"};
  }
}

std::array<double, 6> reduced_cell(const mat3d& o) { return reduced(o).cell; }

void check_one_lattice(const std::string& p1, const mat3d& o1, const std::string& p2,
                       const mat3d& o2) {
  const reduced_lattice r1 = reduced(o1), r2 = reduced(o2);
  if (same_cell(r1.g, r2.g)) return;
  throw error{p1 + ", " + p2 + ": not one lattice: the reduced cells " + cell_text(r1.cell) + " (" +
              p1 + ") and " + cell_text(r2.cell) + " (" + p2 + ") differ by more than " +
              fixed(length_tolerance * 100, 0) + " % in a length or the volume or " +
              fixed(angle_tolerance, 0) +
              "° in an angle, whatever the choice of axes; --no-lattice-check takes them as "
              "one crystal"};
}

mat3d as_written(const std::string& what, const io::mat3f& t) {
  mat3d r{};
  for (int i = 0; i < 3; ++i) {
    bool finite = true;
    for (int j = 0; j < 3; ++j) {
      r[i][j] = double(t[i][j]);
      finite = finite && std::isfinite(t[i][j]);
    }
    if (!finite) continue;  // left as it is, for check_law to refuse
    std::string text;
    io::fmtrec(text, "(3F20.9)", {t[i][0], t[i][1], t[i][2]});
    if (text.find('*') != std::string::npos)
      throw error{what + ": T holds a number too large for the twin-matrix file (row " +
                  std::to_string(i + 1) + "): not a twin law"};
    bool set[3];
    io::rdlist(text, r[i].data(), set, 3);
  }
  return r;
}

pair_law read_pair(const std::string& p1, const std::string& p2, bool lattice_check) {
  pair_law p;
  p.o1 = read_matrix_d(p1);
  p.o2 = read_matrix_d(p2);
  check_orientation(p1, p.o1);
  check_orientation(p2, p.o2);
  if (lattice_check) check_one_lattice(p1, p.o1, p2, p.o2);
  // The matrices as dorvane reads them: its reader forms the same doubles and rounds them.
  io::mat3f f1{}, f2{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      f1[i][j] = static_cast<float>(p.o1[i][j]);
      f2[i][j] = static_cast<float>(p.o2[i][j]);
    }
  std::string what = p1 + ", " + p2;
  try {
    p.law = evaluate_law(f1, f2, {}, refuse_singular);
  } catch (const singular&) {
    throw error{what +
                ": an inversion met a row of zeros in single precision: the matrices "
                "are too nearly singular for the law"};
  }
  p.t = as_written(what, p.law.t);
  check_law(what, p.t);
  return p;
}

}  // namespace tp
