// twinpair find: the twin laws that the lattice of one cell allows, how much of the reflections
// each would overlap, and, with a reflection file, which law the intensities bear out.
//
// Laws of twin index 1 come from the lattice's (pseudo-)symmetry: the group of the reduced
// cell's two-folds within the obliquity limit, split into cosets of the crystal's Laue group,
// one law a coset (a law and its product with a symmetry operation of the crystal give the
// same twinned intensities). Laws of a higher twin index pair a direct row with a lattice
// plane nearly normal to it, and with --non-merohedral every short row and plane normal is
// offered whatever its obliquity. Each law is the exact two-fold of the given cell about its
// row (or plane normal): a pseudo-merohedral law is then no integer matrix, and only part of
// the reflections overlap their twins, as the distances of the two spots say.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>

#include "common/write.hpp"
#include "engine/evidence.hpp"
#include "engine/mat3.hpp"
#include "engine/overlap.hpp"
#include "engine/stats.hpp"
#include "formats/import.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/lattice.hpp"
#include "twinpair/sound.hpp"
#include "twinpair/usage.hpp"

namespace tp {

namespace {

using io::mat3d;

constexpr int in_unit = 7, law_unit = 17, o2_unit = 18;
constexpr double deg = 180.0 / 3.14159265358979323846;
constexpr mat3d unit = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// The overlap distances of the table (Å⁻¹), as stats has them by default; the tests of a law
// that overlaps only part of the reflections take the pairs within the middle one.
constexpr std::array<double, 3> distances = {0.005, 0.01, 0.02};
constexpr double pair_distance = 0.01;
// Without reflections the overlap is counted over the lattice points to this resolution (Å),
// or to a lower one where a large cell would have more than most_points.
constexpr double lattice_resolution = 0.8;
constexpr double most_points = 2e6;
// Direct rows and plane normals for the laws of a higher twin index: indices up to this.
constexpr int reticular_indices = 3;
// And for the non-merohedral laws, whose partners are sought up to reticular_indices.
constexpr int short_indices = 2;
// A law shows a twin when α is at least this and three standard errors above zero, from at
// least least_pairs pairs.
constexpr double least_alpha = 0.05;
constexpr long long least_pairs = 50;
// The shells of the tests, each of at least shell_size reflections.
constexpr int shells_wanted = 10, shell_size = 100;
// How many laws the text shows in full, and by resolution.
constexpr std::size_t shown_in_full = 10, shown_by_shell = 3;
// Matrices that differ by less than this are one law.
constexpr double same_law = 1e-5;

enum class law_kind { merohedral, pseudo, reticular, non_merohedral };

const char* kind_name(law_kind k) {
  switch (k) {
    case law_kind::merohedral:
      return "merohedral";
    case law_kind::pseudo:
      return "pseudo-merohedral";
    case law_kind::reticular:
      return "reticular";
    case law_kind::non_merohedral:
      return "non-merohedral";
  }
  return "";
}

const char* kind_short(law_kind k) {
  switch (k) {
    case law_kind::merohedral:
      return "M";
    case law_kind::pseudo:
      return "PM";
    case law_kind::reticular:
      return "R";
    case law_kind::non_merohedral:
      return "NM";
  }
  return "";
}

struct overlap_count {
  long long points = 0, perfect = 0;
  std::array<long long, distances.size()> within{};
};

// Another two-fold of a law's coset whose exact law is another one: the same twinned
// intensities where the lattices coincide, but other spots apart where they do not.
struct alternative {
  vec3d u{};
  double delta = 0;
  mat3d t{};
};

struct law {
  mat3d t{};                   // the law on indices: domain 2's to domain 1's
  std::optional<mat3d> ideal;  // the integer law of the lattice's symmetry (twin index 1)
  law_kind kind = law_kind::pseudo;
  int order = 2;
  int sense = 0;              // a rotation of higher order: +1 anticlockwise seen down the axis
  bool about_normal = false;  // the axis is the normal of a plane (h k l), not a row [u v w]
  vec3d axis{}, partner{};    // the axis, and the row or plane of the other kind nearest to it
  double delta = 0;           // the obliquity of axis and partner (°)
  int index = 1;              // the twin index of the pair
  int x = 1;                  // |u·h| of the pair in the given axes
  std::vector<alternative> also;
  mat3d written{};  // t as the twin-matrix file holds it
  law_description description;
  overlap_count overlap;
  std::optional<law_evidence> evidence;
  bool detected = false;
};

struct options {
  std::string o1, reflections, space_group, max_obliquity = "3", out, o2;
  std::vector<std::string> cell;
  int max_index = 1, pick = 0;
  bool non_merohedral = false, json = false, force = false;
};

// ---- numbers and text

std::string left(const std::string& s, std::size_t width) {
  std::size_t n = columns(s);
  return s + std::string(n < width ? width - n : 0, ' ');
}

std::string number(double v, int decimals) { return std::isfinite(v) ? fixed(v, decimals) : "-"; }

nlohmann::json value(double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; }

std::string fraction(long long n, long long of) {
  return of > 0 ? fixed(double(n) / double(of), 3) : "-";
}

std::string resolution(double s2) { return s2 > 0 ? fixed(1 / std::sqrt(s2), 3) : "inf"; }

std::string integers(const vec3d& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(std::lround(x));
  return s;
}

std::string axis_text(const law& l) {
  return l.about_normal ? "(" + integers(l.axis) + ")*" : "[" + integers(l.axis) + "]";
}

std::string law_name(const law& l) {
  return std::to_string(l.order) + "-fold" +
         (l.sense > 0   ? "⁺"
          : l.sense < 0 ? "⁻"
                        : "") +
         " " + axis_text(l);
}

// A number as the text shows it: no minus sign on a zero.
std::string shown_fixed(double v, int decimals) {
  std::string s = fixed(v, decimals);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

nlohmann::json vector_json(const vec3d& v) {
  return {std::lround(v[0]), std::lround(v[1]), std::lround(v[2])};
}

nlohmann::json matrix_json(const mat3d& m) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : m) j.push_back({r[0] + 0.0, r[1] + 0.0, r[2] + 0.0});  // no -0
  return j;
}

std::string cell_text(const std::array<double, 6>& c) {
  return fixed(c[0], 4) + " " + fixed(c[1], 4) + " " + fixed(c[2], 4) + " Å, " + fixed(c[3], 3) +
         " " + fixed(c[4], 3) + " " + fixed(c[5], 3) + "°";
}

nlohmann::json cell_json(const std::array<double, 6>& c) {
  return {{"a", c[0]}, {"b", c[1]}, {"c", c[2]}, {"alpha", c[3]}, {"beta", c[4]}, {"gamma", c[5]}};
}

// ---- the algebra of laws

mat3d to_double(const imat3& m) {
  mat3d r{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) r[i][j] = m[i][j];
  return r;
}

double largest_difference(const mat3d& a, const mat3d& b) {
  double d = 0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

double dot(const vec3d& a, const vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The two-fold of the cell of direct metric g about the direct row u: 2·(G·u)·uᵀ/(uᵀ·G·u) − I,
// the law on indices of a rotation by 180° about the row.
mat3d row_two_fold(const mat3d& g, const vec3d& u) {
  const vec3d gu = m3::apply(g, u);
  const double n = dot(u, gu);
  mat3d t{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) t[i][j] = 2 * gu[i] * u[j] / n - (i == j ? 1 : 0);
  return t;
}

// The two-fold about the normal of the plane h: 2·h·(G*·h)ᵀ/(hᵀ·G*·h) − I, G* = G⁻¹.
mat3d normal_two_fold(const mat3d& g, const vec3d& h) {
  const vec3d gh = m3::apply(m3::inverse(g), h);
  const double n = dot(h, gh);
  mat3d t{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) t[i][j] = 2 * h[i] * gh[j] / n - (i == j ? 1 : 0);
  return t;
}

// The exact rotation by 360°/order about the direct row u, in the sense of the lattice
// operation w (on coordinates), as a law on indices: B⁻¹·R·B with B the reciprocal axes.
mat3d rotation_law(const mat3d& g, const vec3d& u, int order, const mat3d& w) {
  const mat3d b = orientation_of(g), a = m3::transpose(m3::inverse(b));
  vec3d t = m3::apply(a, u);
  const double len = std::sqrt(dot(t, t));
  for (double& x : t) x /= len;
  const mat3d approx = m3::product(a, m3::product(w, m3::inverse(a)));
  mat3d best{};
  double closest = HUGE_VAL;
  for (double sense : {1.0, -1.0}) {
    const double th = sense * 2 * 3.14159265358979323846 / order, c = std::cos(th),
                 s = std::sin(th);
    mat3d r{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) r[i][j] = (1 - c) * t[i] * t[j] + (i == j ? c : 0);
    r[0][1] -= s * t[2];
    r[0][2] += s * t[1];
    r[1][0] += s * t[2];
    r[1][2] -= s * t[0];
    r[2][0] -= s * t[1];
    r[2][1] += s * t[0];
    double d = 0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) d += (r[i][j] - approx[i][j]) * (r[i][j] - approx[i][j]);
    if (d < closest) {
      closest = d;
      best = r;
    }
  }
  return m3::product(m3::inverse(b), m3::product(best, b));
}

// The sense of the rotation R = O1·T·O1⁻¹ (O2 = R·O1) about the direct row u: +1 when it turns
// anticlockwise seen from the tip of u.
int rotation_sense(const mat3d& o1, const mat3d& t, const vec3d& u) {
  const mat3d r = m3::product(o1, m3::product(t, m3::inverse(o1)));
  const vec3d spin = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
  const vec3d axis = m3::apply(m3::transpose(m3::inverse(o1)), u);
  return dot(spin, axis) > 0 ? 1 : -1;
}

// Whether a and b are one law up to a symmetry operation of the crystal: b = a·ĝ, ĝ the
// operation on indices (the laws then give the same twinned intensities and spots).
bool same_up_to(const mat3d& a, const mat3d& b, const std::vector<mat3d>& on_indices) {
  for (const mat3d& g : on_indices)
    if (largest_difference(m3::product(a, g), b) < same_law) return true;
  return false;
}

// The twin index of a row and a plane: from X = |u·h| in a primitive cell, where 1 in X (X
// odd) or 2 in X (X even) of the lattice nodes are restored by the two-fold.
int twin_index(const vec3d& u_reduced, const vec3d& h_reduced) {
  long x = std::labs(std::lround(dot(u_reduced, h_reduced)));
  return int(x % 2 == 1 ? x : x / 2);
}

ivec3 primitive(ivec3 v) {
  int g = std::gcd(std::gcd(std::abs(v[0]), std::abs(v[1])), std::abs(v[2]));
  if (g > 1)
    for (int& x : v) x /= g;
  return v;
}

// The primitive integer vectors with indices up to n, one of each opposite pair.
std::vector<vec3d> short_vectors(int n) {
  std::vector<vec3d> out;
  for (int a = -n; a <= n; ++a)
    for (int b = -n; b <= n; ++b)
      for (int c = -n; c <= n; ++c) {
        ivec3 v = {a, b, c};
        if (v == ivec3{} || primitive(v) != v) continue;
        // The first non-zero element positive.
        const int first = a != 0 ? a : b != 0 ? b : c;
        if (first < 0) continue;
        out.push_back({double(a), double(b), double(c)});
      }
  return out;
}

// A rational vector in its smallest integers.
vec3d smallest(const vec3d& v) {
  ivec3 n{};
  for (std::size_t i = 0; i < 3; ++i) n[i] = int(std::lround(v[i] * 6));
  n = primitive(n);
  const int first = n[0] != 0 ? n[0] : n[1] != 0 ? n[1] : n[2];
  if (first < 0)
    for (int& x : n) x = -x;
  return {double(n[0]), double(n[1]), double(n[2])};
}

// The order of simplicity of an axis: fewer and smaller indices first, then the one along an
// earlier axis ([1 0 0] before [0 0 1]).
bool simpler(const vec3d& a, const vec3d& b) {
  const double sa = std::fabs(a[0]) + std::fabs(a[1]) + std::fabs(a[2]),
               sb = std::fabs(b[0]) + std::fabs(b[1]) + std::fabs(b[2]);
  if (sa != sb) return sa < sb;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::fabs(a[i]) != std::fabs(b[i])) return std::fabs(a[i]) > std::fabs(b[i]);
  return false;
}

// Obliquities within this (°) are one: the same angle computed two ways.
constexpr double same_delta = 1e-6;

bool before(double da, const vec3d& a, double db, const vec3d& b) {
  if (std::fabs(da - db) > same_delta) return da < db;
  return simpler(a, b);
}

// ---- the cell, the crystal and the lattice

struct crystal {
  std::string source;  // the orientation-matrix file, or "--cell"
  mat3d o1{}, g{};     // orientation matrix (or the B matrix of the cell), metric
  std::array<double, 6> cell{};
  double volume = 0;
  space_group sg;
  std::vector<mat3d> on_indices;  // the crystal's rotations on indices, (R⁻¹)ᵀ
  lattice_symmetry lattice;
  int crystal_ops = 1;
};

space_group p1() {
  std::optional<space_group> s = find_space_group("P 1", {1, 1, 1, 90, 90, 90});
  return *s;
}

crystal read_crystal(const options& o, double max_delta) {
  crystal c;
  if (!o.cell.empty()) {
    c.source = "--cell";
    for (std::size_t k = 0; k < 6; ++k) c.cell[k] = positive_number("find", "--cell", o.cell[k]);
    for (std::size_t k = 3; k < 6; ++k)
      if (!(c.cell[k] < 180))
        throw error{"find: --cell: the angle " + o.cell[k] + " is not below 180°", 2};
    c.g = cell_metric(c.cell);
    if (!(m3::determinant(c.g) > 0))
      throw error{"find: --cell: the angles " + o.cell[3] + " " + o.cell[4] + " " + o.cell[5] +
                      " make no cell (the three axes would lie in one plane or worse)",
                  2};
    c.o1 = orientation_of(c.g);
  } else {
    c.source = o.o1;
    c.o1 = read_matrix_d(o.o1);
    check_orientation(o.o1, c.o1);
    c.g = direct_metric(c.o1);
    c.cell = metric_cell(c.g);
  }
  c.volume = std::sqrt(m3::determinant(c.g));
  if (!o.space_group.empty()) {
    std::optional<space_group> s = find_space_group(o.space_group, c.cell);
    if (!s) throw error{"find: --space-group: '" + o.space_group + "' names no space group", 2};
    c.sg = *s;
  } else {
    c.sg = p1();
  }
  for (const imat3& r : c.sg.proper)
    c.on_indices.push_back(m3::transpose(m3::inverse(to_double(r))));
  c.crystal_ops = int(c.sg.proper.size());
  c.lattice = find_lattice_symmetry(c.g, c.sg.centring, max_delta);
  return c;
}

// The laws of twin index 1: one for each coset of the crystal's group in the lattice's.
std::vector<law> merohedral_laws(const crystal& c, double max_delta) {
  const lattice_symmetry& l = c.lattice;
  const mat3d p = l.reduced.p, pi = m3::inverse(p);
  // The crystal's rotations in the reduced cell, each an operation of the lattice group.
  std::vector<std::size_t> crystal_ops;
  for (const imat3& r : c.sg.proper) {
    const mat3d w = m3::product(pi, m3::product(to_double(r), p));
    std::size_t k = 0;
    for (; k < l.ops.size(); ++k)
      if (largest_difference(to_double(l.ops[k].reduced), w) < 1e-6) break;
    if (k == l.ops.size())
      throw error{"find: the cell " + cell_text(c.cell) + " does not have the symmetry of " +
                  c.sg.name + " within the obliquity limit of " + shortest(max_delta) +
                  "° (--max-obliquity)"};
    crystal_ops.push_back(k);
  }
  std::vector<bool> taken(l.ops.size(), false);
  std::vector<law> out;
  for (std::size_t k = 0; k < l.ops.size(); ++k) {
    if (taken[k]) continue;
    // The coset W·G, in the order of the lattice's operations.
    std::vector<std::size_t> coset;
    for (std::size_t g : crystal_ops) {
      const imat3 w = m3::product(l.ops[k].reduced, l.ops[g].reduced);
      for (std::size_t m = 0; m < l.ops.size(); ++m)
        if (l.ops[m].reduced == w && !taken[m]) {
          taken[m] = true;
          coset.push_back(m);
        }
    }
    if (k == 0) continue;  // the crystal's own group
    std::sort(coset.begin(), coset.end(), [&](std::size_t a, std::size_t b) {
      const lattice_op &x = l.ops[a], &y = l.ops[b];
      if ((x.order == 2) != (y.order == 2)) return x.order == 2;
      if (x.order != y.order) return x.order < y.order;
      return before(x.delta, x.u, y.delta, y.u);
    });
    const lattice_op& rep = l.ops[coset.front()];
    law w;
    w.order = rep.order;
    w.axis = rep.u;
    w.partner = rep.h;
    w.delta = rep.delta;
    w.index = 1;
    w.x = int(std::lround(std::fabs(dot(rep.u, rep.h))));
    w.ideal = m3::transpose(m3::inverse(rep.w));
    w.t = rep.order == 2 ? row_two_fold(c.g, rep.u) : rotation_law(c.g, rep.u, rep.order, rep.w);
    if (rep.order > 2) w.sense = rotation_sense(c.o1, w.t, rep.u);
    bool in_holohedry = false;
    for (const mat3d& hw : c.sg.holohedry)
      in_holohedry = in_holohedry || largest_difference(hw, rep.w) < 1e-6;
    w.kind = in_holohedry ? law_kind::merohedral : law_kind::pseudo;
    for (std::size_t m = 1; m < coset.size(); ++m) {
      const lattice_op& o = l.ops[coset[m]];
      if (o.order != 2) continue;
      const mat3d t = row_two_fold(c.g, o.u);
      bool known = same_up_to(w.t, t, c.on_indices);
      for (const alternative& a : w.also) known = known || same_up_to(a.t, t, c.on_indices);
      if (!known) w.also.push_back({o.u, o.delta, t});
    }
    out.push_back(w);
  }
  return out;
}

bool known_law(const std::vector<law>& laws, const mat3d& t, const std::vector<mat3d>& on_indices) {
  if (same_up_to(unit, t, on_indices)) return true;  // a symmetry operation of the crystal
  for (const law& l : laws) {
    if (same_up_to(l.t, t, on_indices)) return true;
    for (const alternative& a : l.also)
      if (same_up_to(a.t, t, on_indices)) return true;
  }
  return false;
}

// A row or plane normal with the best partner found for it.
struct candidate {
  bool about_normal = false;
  vec3d axis{}, partner{};  // in the given axes
  int index = 0, x = 0;
  double delta = 0;
};

// The laws of twin index 2 to max_index: rows and plane normals of the reduced cell up to
// reticular_indices, each paired with the row or plane that gives it the lowest twin index and
// then the smallest obliquity within the limit.
std::vector<law> reticular_laws(const crystal& c, double max_delta, int max_index,
                                const std::vector<law>& before_these) {
  const reduced_lattice& r = c.lattice.reduced;
  const mat3d p = r.p, pit = m3::transpose(m3::inverse(p));
  const std::vector<vec3d> rows = short_vectors(reticular_indices);
  std::vector<candidate> best;
  auto offer = [&](bool normal, const vec3d& axis, const vec3d& partner, int n, int x,
                   double delta) {
    for (candidate& b : best)
      if (b.about_normal == normal && b.axis == axis) {
        if (n < b.index || (n == b.index && delta < b.delta))
          b = {normal, axis, partner, n, x, delta};
        return;
      }
    best.push_back({normal, axis, partner, n, x, delta});
  };
  for (const vec3d& u : rows)
    for (const vec3d& h : rows) {
      const int n = twin_index(u, h);
      if (n < 2 || n > max_index) continue;
      const double delta = obliquity(r.g, u, h);
      if (delta > max_delta) continue;
      const vec3d ui = smallest(m3::apply(p, u)), hi = smallest(m3::apply(pit, h));
      const int x = int(std::labs(std::lround(dot(ui, hi))));
      offer(false, ui, hi, n, x, delta);
      offer(true, hi, ui, n, x, delta);
    }
  std::sort(best.begin(), best.end(), [](const candidate& a, const candidate& b) {
    if (a.index != b.index) return a.index < b.index;
    if (std::fabs(a.delta - b.delta) > same_delta) return a.delta < b.delta;
    if (a.about_normal != b.about_normal) return !a.about_normal;
    return simpler(a.axis, b.axis);
  });
  std::vector<law> out, all = before_these;
  for (const candidate& b : best) {
    law w;
    w.kind = law_kind::reticular;
    w.about_normal = b.about_normal;
    w.axis = b.axis;
    w.partner = b.partner;
    w.index = b.index;
    w.x = b.x;
    w.delta = b.delta;
    w.t = b.about_normal ? normal_two_fold(c.g, b.axis) : row_two_fold(c.g, b.axis);
    if (known_law(all, w.t, c.on_indices)) continue;
    out.push_back(w);
    all.push_back(w);
  }
  return out;
}

// Every short row and plane normal of the given axes, whatever its obliquity, with its best
// partner among the rows or planes up to reticular_indices.
std::vector<law> non_merohedral_laws(const crystal& c, const std::vector<law>& before_these) {
  const reduced_lattice& r = c.lattice.reduced;
  const mat3d p = r.p, pi = m3::inverse(p), pt = m3::transpose(p);
  const std::vector<vec3d> axes = short_vectors(short_indices),
                           partners = short_vectors(reticular_indices);
  std::vector<law> out, all = before_these;
  for (bool normal : {false, true})
    for (const vec3d& a : axes) {
      law w;
      w.kind = law_kind::non_merohedral;
      w.about_normal = normal;
      w.axis = a;
      w.t = normal ? normal_two_fold(c.g, a) : row_two_fold(c.g, a);
      if (known_law(all, w.t, c.on_indices)) continue;
      // The partner of smallest obliquity; the twin index from the primitive cell.
      w.delta = HUGE_VAL;
      for (const vec3d& q : partners) {
        const vec3d& u = normal ? q : a;
        const vec3d& h = normal ? a : q;
        if (std::lround(dot(u, h)) == 0) continue;
        const double d = obliquity(c.g, u, h);
        if (d < w.delta) {
          w.delta = d;
          w.partner = q;
          w.x = int(std::labs(std::lround(dot(u, h))));
          w.index = twin_index(smallest(m3::apply(pi, u)), smallest(m3::apply(pt, h)));
        }
      }
      out.push_back(w);
      all.push_back(w);
    }
  std::stable_sort(out.begin(), out.end(),
                   [](const law& a, const law& b) { return a.delta < b.delta; });
  return out;
}

// ---- overlap

// The squares of the distances that bound them: a distance is within d exactly when its square
// is within the bound (the comparison the reflection loop's lanes make).
const std::array<double, distances.size()>& square_bounds() {
  static const std::array<double, distances.size()> b = [] {
    std::array<double, distances.size()> out{};
    for (std::size_t k = 0; k < distances.size(); ++k) out[k] = detail::root_bound(distances[k]);
    return out;
  }();
  return b;
}

// The tests of twin and stats: the twin indices, the perfect-overlap test and the distance.
// Reflection r, read n times.
void count_overlap(overlap_count& c, const mat3d& ti, const mat3d& o1, const mat3d& o2,
                   const reflection& r, long long n = 1) {
  c.points += n;
  twin_point p;
  if (!twin_indices(ti, r, p)) return;
  c.perfect += perfect_overlap(p) ? n : 0;
  const double sq = detail::criterion<detail::one>::squares(o1, o2, r.h, r.k, r.l, p.m);
  const auto& bound = square_bounds();
  for (std::size_t k = 0; k < distances.size(); ++k) c.within[k] += sq <= bound[k] ? n : 0;
}

// The same tests of every law for many reflections, two at a time in the lanes of a vector, each
// lane deciding as count_overlap does (the same operations in the same order; O1·h, the same for
// every law, formed once). The reflections come in pieces, as they are read, or counted by their
// indices, each with the number of times it was read; a piece of an odd count leaves its last
// one to count_overlap.
class overlap_counter {
 public:
  overlap_counter(std::vector<law>& laws, const mat3d& o1)
      : laws_(laws), o1_(o1), w_(laws.size()), ti_(laws.size()), o2_(laws.size()) {
    using detail::all;
    for (std::size_t n = 0; n < laws.size(); ++n) {
      ti_[n] = m3::inverse(laws[n].t);
      o2_[n] = m3::product(o1, laws[n].t);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          w_[n].t[i][j] = all(ti_[n][i][j]);
          w_[n].o2[i][j] = all(o2_[n][i][j]);
        }
    }
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) a_[i][j] = all(o1[i][j]);
    for (std::size_t d = 0; d < distances.size(); ++d) bounds_[d] = all(square_bounds()[d]);
  }

  // The reflections indices(0) to indices(size - 1), reflection j read times(j) times.
  template <class H, class N>
  void add(std::size_t size, H&& indices, N&& times) {
    using namespace detail;
    using crit = criterion<several>;
    std::size_t r = 0;
    for (; r + lanes <= size; r += lanes) {
      reals h, k, l;
      bits n;
      for (int q = 0; q < lanes; ++q) {
        const reflection x = indices(r + std::size_t(q));
        h[q] = x.h;
        k[q] = x.k;
        l[q] = x.l;
        n[q] = times(r + std::size_t(q));
        in_lanes_ += n[q];
      }
      reals point[3];
      for (int q = 0; q < 3; ++q) point[q] = several::dot(a_, q, h, k, l);
      for (lanes_of& v : w_) {
        reals x[3], m[3];
        bits fits = ~bits{};
        for (int q = 0; q < 3; ++q) {
          reals y;
          const bits ok = crit::twin_index(v.t, q, h, k, l, x[q], y);
          fits &= ok;
          m[q] =
              __builtin_convertvector(__builtin_convertvector(ok ? y : all(0), lane_ints), reals);
        }
        // A lane's comparison is all ones where it holds: it keeps the lane's count.
        v.perfect += crit::perfect(x, m) & fits & n;
        reals sq = reals{} + 0.0;
        for (int q = 0; q < 3; ++q) {
          const reals d = point[q] - several::dot(v.o2, q, m[0], m[1], m[2]);
          sq += d * d;
        }
        for (std::size_t d = 0; d < distances.size(); ++d)
          v.within[d] += bits(sq <= bounds_[d]) & fits & n;
      }
    }
    for (std::size_t n = 0; n < laws_.size(); ++n)
      for (std::size_t e = r; e < size; ++e)
        count_overlap(laws_[n].overlap, ti_[n], o1_, o2_[n], indices(e), times(e));
  }
  template <class H>
  void add(std::size_t size, H&& indices) {
    add(size, indices, [](std::size_t) { return 1LL; });
  }

  // The lanes' counts into the laws.
  void finish() {
    for (std::size_t n = 0; n < laws_.size(); ++n) {
      overlap_count& c = laws_[n].overlap;
      for (int q = 0; q < lanes; ++q) {
        c.perfect += w_[n].perfect[q];
        for (std::size_t d = 0; d < distances.size(); ++d) c.within[d] += w_[n].within[d][q];
      }
      c.points += in_lanes_;
    }
  }

 private:
  struct lanes_of {
    detail::matrix t, o2;
    detail::bits perfect{}, within[distances.size()] = {};
  };
  std::vector<law>& laws_;
  const mat3d o1_;
  std::vector<lanes_of> w_;
  std::vector<mat3d> ti_, o2_;
  detail::matrix a_;
  detail::reals bounds_[distances.size()];
  long long in_lanes_ = 0;
};

// The lattice points out to the resolution d (Å), those of a centred cell that its centring
// leaves.
std::vector<reflection> lattice_points(const crystal& c, double& d) {
  const double points = 4.0 / 3 * 3.14159265358979323846 * c.volume / (d * d * d);
  if (points > most_points) d *= std::cbrt(points / most_points);
  const double s = 1 / d;
  std::vector<reflection> out;
  const int most[3] = {int(std::sqrt(c.g[0][0]) * s), int(std::sqrt(c.g[1][1]) * s),
                       int(std::sqrt(c.g[2][2]) * s)};
  for (int h = -most[0]; h <= most[0]; ++h)
    for (int k = -most[1]; k <= most[1]; ++k)
      for (int l = -most[2]; l <= most[2]; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        bool allowed = true;
        for (const vec3d& t : c.sg.centring_vectors) {
          const double x = h * t[0] + k * t[1] + l * t[2];
          allowed = allowed && std::fabs(x - std::nearbyint(x)) < 1e-6;
        }
        if (!allowed) continue;
        reflection r;
        r.h = h;
        r.k = k;
        r.l = l;
        double s2 = 0;
        for (std::size_t q = 0; q < 3; ++q) {
          const double v = c.o1[q][0] * h + c.o1[q][1] * k + c.o1[q][2] * l;
          s2 += v * v;
        }
        if (s2 <= s * s) out.push_back(r);
      }
  return out;
}

// ---- the data

struct data_set {
  std::string name;
  long long read = 0, wrong = 0, reflections = 0;
  std::unique_ptr<merged_reflections> merged;
  data_evidence stats;
};

// The index steps of the L-test: twice the reciprocal axes of the primitive cell, so that both
// reflections of a pair are allowed by a centred cell's centring and lie near each other.
std::vector<index3> l_steps(const crystal& c) {
  if (c.sg.centring == 'P') return {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
  const mat3d pit = m3::transpose(m3::inverse(c.lattice.reduced.p));
  std::vector<index3> out;
  for (std::size_t j = 0; j < 3; ++j)
    out.push_back({std::int32_t(std::lround(2 * pit[0][j])),
                   std::int32_t(std::lround(2 * pit[1][j])),
                   std::int32_t(std::lround(2 * pit[2][j]))});
  return out;
}

// ---- ranking and words

bool shows_twin(const law_evidence& e) {
  const twin_stats& t = e.all;
  return t.pairs >= least_pairs && t.alpha_h >= least_alpha &&
         (!std::isfinite(t.alpha_h_error) || t.alpha_h > 3 * t.alpha_h_error);
}

int group_of(const law& l) {
  return l.index == 1 && (l.kind == law_kind::merohedral || l.kind == law_kind::pseudo) ? 0
         : l.kind == law_kind::reticular                                                ? 1
                                                                                        : 2;
}

void rank(std::vector<law>& laws) {
  std::stable_sort(laws.begin(), laws.end(), [](const law& a, const law& b) {
    const int ga = group_of(a), gb = group_of(b);
    if (ga != gb) return ga < gb;
    if (a.detected != b.detected) return a.detected;
    if (a.detected) return a.evidence->all.alpha_h > b.evidence->all.alpha_h;
    if (ga == 1 && a.index != b.index) return a.index < b.index;
    return before(a.delta, a.axis, b.delta, b.axis);
  });
}

std::string alpha_text(double a, double e) {
  return fixed(a, 2) + (std::isfinite(e) ? " ± " + fixed(std::max(e, 0.005), 2) : "");
}

// The line in words.
std::string verdict(const std::vector<law>& laws, const data_set* data, double max_delta,
                    bool centric) {
  std::size_t first = 0;
  while (first < laws.size() && group_of(laws[first]) != 0) ++first;
  const bool any = first < laws.size();
  if (data == nullptr)
    return any ? "laws ranked by their obliquity δ; give a reflection file for the evidence"
               : "no law of twin index 1 within δ ≤ " + shortest(max_delta) +
                     "°: no twinning by merohedry or pseudo-merohedry";
  std::string l_note;
  const double l = data->stats.all.mean_abs_l;
  // Halfway between the untwinned and the perfect twin's ⟨|L|⟩, or nearly.
  if (std::isfinite(l) && l < (centric ? 0.57 : 0.44))
    l_note = "; but the L-test (⟨|L|⟩ = " + fixed(l, 3) +
             ") suggests a twin that none of these laws explains";
  if (!any)
    return "no law of twin index 1 within δ ≤ " + shortest(max_delta) +
           "°: no twinning by merohedry or pseudo-merohedry" + l_note;
  const law& top = laws[first];
  if (!top.detected) return "no twinning detected" + l_note;
  const twin_stats& t = top.evidence->all;
  std::string s = "law " + std::to_string(first + 1) +
                  " explains the data: α = " + alpha_text(t.alpha_h, t.alpha_h_error);
  // A symmetry of the crystal that the space group leaves out pairs equal intensities too, as a
  // perfect twin does; only their errors keep α below ½.
  if (t.alpha_h >= 0.35) s += " (or the law is a symmetry of the crystal: check the space group)";
  return s;
}

// ---- output

std::string matrix_rows(const mat3d& m, const std::string& indent) {
  std::string s;
  for (const auto& r : m) {
    s += indent;
    for (double x : r) s += right(shown_fixed(x, 9), 15);
    s += "\n";
  }
  s.pop_back();
  return s;
}

std::string stem(const std::string& name) {
  std::size_t slash = name.rfind('/'), dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return name.substr(0, dot);
  return name;
}

// The twin command line for the law: the distance mode where the law is no integer matrix.
std::string twin_command(const options& o, const law& l, bool integral) {
  const std::string refl = o.reflections.empty() ? "REFLECTIONS" : o.reflections;
  std::string s = "twinpair twin " + refl + " -t " + (o.out.empty() ? "LAW" : o.out) + " -o " +
                  (o.reflections.empty() || is_standard(o.reflections) ? "TWINNED.hkl"
                                                                       : stem(refl) + "_tw.hkl");
  if (!integral && o.cell.empty())
    s += " --distance " + shortest(pair_distance) + " --o1 " + o.o1 + " --o2 " +
         (o.o2.empty() ? "O2" : o.o2);
  if (l.evidence && std::isfinite(l.evidence->all.alpha_h)) {
    const double a = std::clamp(l.evidence->all.alpha_h, 0.0, 0.5);
    if (fixed(a, 2) != "0.00") s += " --basf " + fixed(a, 2);
  }
  return s;
}

nlohmann::json twin_json(const twin_stats& t) {
  return {{"pairs", t.pairs},
          {"mean_abs_h", value(t.mean_abs_h)},
          {"mean_h2", value(t.mean_h2)},
          {"alpha_h", value(t.alpha_h)},
          {"alpha_h_error", value(t.alpha_h_error)},
          {"alpha_h2", value(t.alpha_h2)},
          {"alpha_h2_error", value(t.alpha_h2_error)},
          {"alpha_britton", value(t.alpha_britton)}};
}

nlohmann::json overlap_json(const overlap_count& c) {
  nlohmann::json within = nlohmann::json::array();
  for (std::size_t k = 0; k < distances.size(); ++k)
    within.push_back(
        {{"distance", distances[k]},
         {"count", c.within[k]},
         {"fraction", c.points > 0 ? value(double(c.within[k]) / double(c.points)) : nullptr}});
  return {
      {"points", c.points},
      {"perfect", c.perfect},
      {"perfect_fraction", c.points > 0 ? value(double(c.perfect) / double(c.points)) : nullptr},
      {"within", within}};
}

nlohmann::json shell_limits(const merged_reflections::shell_range& r) {
  return {{"d_from_A", r.least_s2 > 0 ? value(1 / std::sqrt(r.least_s2)) : nullptr},
          {"d_to_A", r.most_s2 > 0 ? value(1 / std::sqrt(r.most_s2)) : nullptr}};
}

void run(options o, CLI::App* app) {
  // With --cell the one positional is the reflection file.
  if (!o.cell.empty()) {
    if (!o.o1.empty() && !o.reflections.empty())
      throw error{"find: give the orientation matrix O1 or --cell, not both", 2};
    o.reflections = o.o1;
    o.o1.clear();
  } else if (o.o1.empty()) {
    throw error{"find: give the orientation matrix O1 or the cell (--cell a b c alpha beta gamma)",
                2};
  }
  if (!o.o2.empty() && !o.cell.empty())
    throw error{"find: --o2 needs the orientation matrix O1: --cell gives no orientation", 2};
  if (app->count("--pick") > 0 && o.out.empty() && o.o2.empty())
    throw error{"find: --pick chooses the law that -o and --o2 write; give one of them", 2};
  if (!o.out.empty() && !o.o2.empty() && same_output(o.out, o.o2))
    throw error{"find: " + o.out + " is named for two outputs", 2};
  const double max_delta = positive_number("find", "--max-obliquity", o.max_obliquity);
  if (!(max_delta <= 90))
    throw error{"find: --max-obliquity: " + o.max_obliquity + " is not an angle up to 90°", 2};

  std::vector<std::string> inputs;
  if (!o.o1.empty()) inputs.push_back(o.o1);
  if (!o.reflections.empty() && !is_standard(o.reflections)) inputs.push_back(o.reflections);
  std::optional<output> law_file, o2_file;
  if (!o.out.empty()) law_file.emplace(o.out, o.force, inputs);
  if (!o.o2.empty()) o2_file.emplace(o.o2, o.force, inputs);

  const crystal c = read_crystal(o, max_delta);
  // In a centrosymmetric point group every reflection is centric: the tests take the centric
  // ones, with their own expectations.
  const bool centric_data = c.sg.centrosymmetric;
  std::vector<law> laws = merohedral_laws(c, max_delta);
  if (o.max_index > 1) {
    std::vector<law> more = reticular_laws(c, max_delta, o.max_index, laws);
    laws.insert(laws.end(), more.begin(), more.end());
  }
  if (o.non_merohedral) {
    std::vector<law> more = non_merohedral_laws(c, laws);
    laws.insert(laws.end(), more.begin(), more.end());
  }

  // The reflections, once, as they are read: merged, and the overlap of every law counted, a
  // piece at a time, so that no list of them is kept.
  overlap_counter overlaps(laws, c.o1);
  std::optional<data_set> data;
  double points_d = lattice_resolution;
  std::vector<reflection> points;
  if (!o.reflections.empty()) {
    reflection_input in(o.reflections, false);
    data.emplace();
    data->name = in.shown_name();
    std::vector<int_matrix> proper(c.sg.proper.begin(), c.sg.proper.end()),
        point_group(c.sg.point_ops.begin(), c.sg.point_ops.end());
    data->merged = std::make_unique<merged_reflections>(proper, point_group);
    merged_reflections& merged = *data->merged;
    observations obs;
    // The overlaps depend on a reflection's indices alone: the reflections are counted by
    // them, and each distinct one is tested once; those beyond the counts' box as they come.
    index_counts counted;
    std::vector<reflection> beyond;
    auto as_reflection = [](const std::array<std::int32_t, 3>& h) {
      reflection r;
      r.h = h[0];
      r.k = h[1];
      r.l = h[2];
      return r;
    };
    try {
      const int unit = in.open(in_unit);
      obs = read_observations(
          unit, in.hklf4(), in.reporter(), [&](const observation* first, std::size_t count) {
            merged.add(first, count);
            beyond.clear();
            counted.add_all(
                count, [first](std::size_t j) -> const auto& { return first[j].h; },
                [&](std::size_t j) { beyond.push_back(as_reflection(first[j].h)); });
            overlaps.add(beyond.size(), [&](std::size_t j) { return beyond[j]; });
          });
      in.finish(unit, obs.read, obs.terminated);
      if (unit != io::term_in) io::close_keep(unit);
    } catch (io::failure& f) {
      in.name_failure(f);
      throw;
    }
    std::vector<std::pair<reflection, long long>> distinct;
    auto test = [&] {
      overlaps.add(
          distinct.size(), [&](std::size_t j) { return distinct[j].first; },
          [&](std::size_t j) { return distinct[j].second; });
      distinct.clear();
    };
    counted.each([&](std::int32_t h, std::int32_t k, std::int32_t l, long long n) {
      distinct.push_back({as_reflection({h, k, l}), n});
      if (distinct.size() == 4096) test();
    });
    test();
    data->read = obs.read;
    data->wrong = obs.wrong;
    data->reflections = obs.read - obs.wrong;
    // Shells of at least shell_size unique reflections: an estimate from the file's count.
    const int shells = int(std::clamp<long long>(data->reflections / shell_size, 1, shells_wanted));
    merged.finish(c.o1, shells);
    data->stats = data_statistics(merged, l_steps(c), centric_data);
  } else {
    // Without data the overlap is counted on the lattice points.
    points = lattice_points(c, points_d);
    overlaps.add(points.size(), [&](std::size_t j) { return points[j]; });
  }
  overlaps.finish();
  for (law& l : laws) {
    if (data && group_of(l) == 0) {
      l.evidence = evidence_for(*data->merged, l.t, c.o1, pair_distance, centric_data);
      l.detected = shows_twin(*l.evidence);
    }
    io::mat3f tf{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) tf[i][j] = static_cast<float>(l.t[i][j]);
    l.written = as_written("law", tf);
    l.description = describe_law(l.written, &c.o1);
  }
  rank(laws);

  std::size_t picked = 0;
  if (o.pick > 0) {
    if (std::size_t(o.pick) > laws.size())
      throw error{
          "find: --pick " + std::to_string(o.pick) + ": there " +
              (laws.size() == 1 ? "is 1 law" : "are " + std::to_string(laws.size()) + " laws"),
          2};
    picked = std::size_t(o.pick - 1);
  }
  if ((law_file || o2_file) && laws.empty())
    throw error{"find: no twin law to write: none within δ ≤ " + shortest(max_delta) + "°"};
  const bool integral = !laws.empty() && laws[picked].description.integral < law_tolerance;

  if (law_file) {
    law_file->open(law_unit);
    io::mat3f tf{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) tf[i][j] = static_cast<float>(laws[picked].t[i][j]);
    io::wrtwin(law_unit, -1, tf);
  }
  if (o2_file) {
    o2_file->open(o2_unit);
    io::chan(o2_unit).put(matrix_text(m3::product(c.o1, laws[picked].t)));
  }

  const std::string words = verdict(laws, data ? &*data : nullptr, max_delta, centric_data);
  const std::string command = laws.empty() ? "" : twin_command(o, laws[picked], integral);
  // Acentric intensities spread as centric ones do: most often a centrosymmetric crystal whose
  // space group was not given, for which every acentric expectation is wrong.
  std::string note;
  if (data && !centric_data && data->stats.all.i2_ratio > 2.6)
    note = "note: ⟨I²⟩/⟨I⟩² = " + fixed(data->stats.all.i2_ratio, 3) +
           " lies near the centric 3, not the acentric 2: is the space group centrosymmetric "
           "(--space-group)?";
  const merged_reflections* m = data ? data->merged.get() : nullptr;

  commit_all({law_file ? &*law_file : nullptr, o2_file ? &*o2_file : nullptr}, [&] {
    if (o.json) {
      nlohmann::json j;
      j["source"] = c.source;
      j["cell"] = cell_json(c.cell);
      j["cell"]["volume"] = c.volume;
      j["space_group"] = {{"name", c.sg.name},
                          {"number", c.sg.number},
                          {"point_group", c.sg.point_group},
                          {"laue_class", c.sg.laue},
                          {"crystal_system", c.sg.system},
                          {"rotations", c.crystal_ops}};
      j["reduced_cell"] = cell_json(c.lattice.reduced.cell);
      j["lattice"] = {{"rotations", c.lattice.ops.size()},
                      {"two_folds_left_out", c.lattice.left_out},
                      {"holohedry_rotations", c.sg.holohedry.size()}};
      j["max_obliquity_deg"] = max_delta;
      j["max_index"] = o.max_index;
      j["non_merohedral"] = o.non_merohedral;
      j["distances"] = distances;
      j["pair_distance"] = pair_distance;
      if (data) {
        j["overlap_over"] = {{"reflections", data->name}, {"count", data->reflections}};
      } else {
        j["overlap_over"] = {{"lattice_points", points.size()}, {"d_min_A", points_d}};
      }
      nlohmann::json list = nlohmann::json::array();
      for (std::size_t k = 0; k < laws.size(); ++k) {
        const law& l = laws[k];
        nlohmann::json a;
        a["rank"] = k + 1;
        a["name"] = law_name(l);
        a["kind"] = kind_name(l.kind);
        a["order"] = l.order;
        a["axis"] = {{l.about_normal ? "reciprocal" : "direct", vector_json(l.axis)},
                     {l.about_normal ? "direct" : "reciprocal", vector_json(l.partner)}};
        a["obliquity_deg"] = value(l.delta);
        a["twin_index"] = l.index;
        a["x"] = l.x;
        a["matrix"] = matrix_json(l.t);
        a["written_matrix"] = matrix_json(l.written);
        a["integer_matrix"] = l.ideal ? matrix_json(*l.ideal) : nullptr;
        a["description"] = to_json(l.description);
        a["overlap"] = overlap_json(l.overlap);
        nlohmann::json also = nlohmann::json::array();
        for (const alternative& x : l.also)
          also.push_back({{"direct", vector_json(x.u)},
                          {"obliquity_deg", x.delta},
                          {"matrix", matrix_json(x.t)}});
        a["also"] = also;
        if (l.evidence) {
          const law_evidence& e = *l.evidence;
          nlohmann::json ev = twin_json(e.all);
          ev["partial"] = e.partial;
          ev["centric"] = e.centric;
          ev["tried"] = e.tried;
          ev["mate_missing"] = e.missing;
          ev["own_mate"] = e.own;
          ev["apart"] = e.apart;
          ev["other_kind"] = e.other_kind;
          ev["weak"] = e.weak;
          ev["detected"] = l.detected;
          nlohmann::json shells = nlohmann::json::array();
          for (std::size_t s = 0; s < e.shells.size(); ++s) {
            nlohmann::json sh = twin_json(e.shells[s]);
            sh.update(shell_limits(m->shells()[s]));
            shells.push_back(sh);
          }
          ev["shells"] = shells;
          a["evidence"] = ev;
        } else {
          a["evidence"] = nullptr;
        }
        list.push_back(a);
      }
      j["laws"] = list;
      if (data) {
        nlohmann::json d;
        d["file"] = data->name;
        d["read"] = data->read;
        d["wrong_format"] = data->wrong;
        d["reflections"] = data->reflections;
        d["unique"] = m->size();
        d["acentric"] = m->acentric();
        d["centric_tests"] = centric_data;
        d["out_of_range"] = m->out_of_range();
        auto intensity = [](const intensity_stats& s) {
          return nlohmann::json{{"reflections", s.reflections},
                                {"i2_ratio", value(s.i2_ratio)},
                                {"l_pairs", s.l_pairs},
                                {"mean_abs_l", value(s.mean_abs_l)},
                                {"mean_l2", value(s.mean_l2)}};
        };
        d["all"] = intensity(data->stats.all);
        nlohmann::json shells = nlohmann::json::array();
        for (std::size_t s = 0; s < data->stats.shells.size(); ++s) {
          nlohmann::json sh = intensity(data->stats.shells[s]);
          sh.update(shell_limits(m->shells()[s]));
          sh["unique"] = m->shells()[s].reflections;
          shells.push_back(sh);
        }
        d["shells"] = shells;
        // What the tests give untwinned and for a perfect twin, for the kind of reflection used.
        d["expected"] =
            centric_data
                ? nlohmann::json{{"untwinned",
                                  {{"i2_ratio", 3},
                                   {"mean_abs_l", 2 / 3.14159265358979323846},
                                   {"mean_l2", 0.5}}},
                                 {"perfect_twin",
                                  {{"i2_ratio", 2}, {"mean_abs_l", 0.5}, {"mean_l2", 1.0 / 3}}}}
                : nlohmann::json{
                      {"untwinned", {{"i2_ratio", 2}, {"mean_abs_l", 0.5}, {"mean_l2", 1.0 / 3}}},
                      {"perfect_twin",
                       {{"i2_ratio", 1.5}, {"mean_abs_l", 0.375}, {"mean_l2", 0.2}}}};
        j["data"] = d;
      } else {
        j["data"] = nullptr;
      }
      j["verdict"] = words;
      j["note"] = note.empty() ? nlohmann::json(nullptr) : nlohmann::json(note);
      j["picked"] = laws.empty() ? nlohmann::json(nullptr) : nlohmann::json(picked + 1);
      j["twin_command"] = command.empty() ? nlohmann::json(nullptr) : nlohmann::json(command);
      j["files"] = {
          {"twin_matrix", o.out.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.out)},
          {"o2", o.o2.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.o2)}};
      say(j.dump(2));
      return;
    }

    say((o.cell.empty() ? c.source : std::string("cell")) + ": " + cell_text(c.cell) + ", " +
        fixed(c.volume, 2) + " Å³");
    say("space group: " + c.sg.name + " (Laue class " + c.sg.laue + ", " + c.sg.system + ", " +
        std::to_string(c.crystal_ops) + (c.crystal_ops == 1 ? " rotation)" : " rotations)"));
    say("reduced cell: " + cell_text(c.lattice.reduced.cell));
    say("lattice symmetry within δ ≤ " + shortest(max_delta) +
        "°: " + std::to_string(c.lattice.ops.size()) +
        (c.lattice.ops.size() == 1 ? " rotation" : " rotations"));
    if (c.lattice.left_out > 0)
      say("  (" + std::to_string(c.lattice.left_out) +
          (c.lattice.left_out == 1 ? " two-fold" : " two-folds") + " within δ ≤ " +
          shortest(max_delta) + "° left out: with the others they make one beyond it)");
    if (data) {
      say(data->name + ": " + std::to_string(data->read) + " reflections read" +
          (data->wrong > 0 ? " (" + std::to_string(data->wrong) + " of them wrong-format lines)"
                           : "") +
          ", " + std::to_string(m->size()) + " unique in " + c.sg.laue + " (" +
          (centric_data ? std::string("all centric: centrosymmetric)")
                        : std::to_string(m->acentric()) + " acentric)"));
    }
    if (laws.empty()) {
      say(words);
      return;
    }
    say("");
    say(data ? "the fraction that overlaps its twin, of the " + std::to_string(data->reflections) +
                   " reflections of " + data->name + ":"
             : "the fraction that overlaps its twin, of the " + std::to_string(points.size()) +
                   " lattice points to " + fixed(points_d, 2) + " Å:");
    std::string head = right("#", 3) + "  " + left("law", 20) + right("δ (°)", 7) + right("n", 4) +
                       right("kind", 6) + right("perfect", 9);
    for (double d : distances) head += right("≤ " + shortest(d), 8);
    say(head);
    for (std::size_t k = 0; k < laws.size(); ++k) {
      const law& l = laws[k];
      std::string row = right(std::to_string(k + 1), 3) + "  " + left(law_name(l), 20) +
                        right(number(l.delta, 3), 7) + right(std::to_string(l.index), 4) +
                        right(kind_short(l.kind), 6) +
                        right(fraction(l.overlap.perfect, l.overlap.points), 9);
      for (std::size_t d = 0; d < distances.size(); ++d)
        row += right(fraction(l.overlap.within[d], l.overlap.points), 8);
      say(row);
      for (const alternative& a : l.also)
        say(std::string(5, ' ') + left("or 2-fold [" + integers(a.u) + "]", 20) +
            right(fixed(a.delta, 3), 7));
    }
    say("perfect: the perfect-overlap test; ≤ D: spots within D Å⁻¹; n: twin index");
    say("kind: M merohedral, PM pseudo-merohedral, R reticular, NM non-merohedral");

    if (data) {
      say("");
      say(centric_data ? "H-test on centric pairs h, T⁻¹·h, both measured (no Britton's test):"
                       : "H-test and Britton's test on acentric pairs h, T⁻¹·h, both measured:");
      say(right("#", 3) + right("pairs", 8) + right("⟨|H|⟩", 7) + right("α(|H|)", 16) +
          right("α(H²)", 16) + right("Britton", 9));
      for (std::size_t k = 0; k < laws.size(); ++k) {
        if (!laws[k].evidence) continue;
        const law_evidence& e = *laws[k].evidence;
        const twin_stats& t = e.all;
        say(right(std::to_string(k + 1), 3) + right(std::to_string(t.pairs), 8) +
            right(number(t.mean_abs_h, 3), 7) +
            right(number(t.alpha_h, 3) + " ± " + number(t.alpha_h_error, 3), 16) +
            right(number(t.alpha_h2, 3) + " ± " + number(t.alpha_h2_error, 3), 16) +
            right(number(t.alpha_britton, 3), 9) + (laws[k].detected ? "  twin" : ""));
        if (e.partial)
          say("     only pairs within " + shortest(pair_distance) + " Å⁻¹: " +
              std::to_string(e.apart) + " of " + std::to_string(e.tried) + " lie further apart");
        if (e.own > 0)
          say("     " + std::to_string(e.own) +
              (e.own == 1 ? " reflection that is its own twin"
                          : " reflections that are their own twins") +
              " left out");
      }
      std::size_t shown = 0;
      for (std::size_t k = 0; k < laws.size() && shown < shown_by_shell; ++k) {
        if (!laws[k].evidence || laws[k].evidence->all.pairs == 0) continue;
        ++shown;
        say("law " + std::to_string(k + 1) + " by resolution:");
        say(right("d from", 9) + right("d to", 8) + right("pairs", 8) + right("α(|H|)", 16) +
            right("α(H²)", 16) + right("Britton", 9));
        const law_evidence& e = *laws[k].evidence;
        for (std::size_t s = 0; s < e.shells.size(); ++s) {
          const twin_stats& t = e.shells[s];
          say(right(resolution(m->shells()[s].least_s2), 9) +
              right(resolution(m->shells()[s].most_s2), 8) + right(std::to_string(t.pairs), 8) +
              right(number(t.alpha_h, 3) + " ± " + number(t.alpha_h_error, 3), 16) +
              right(number(t.alpha_h2, 3) + " ± " + number(t.alpha_h2_error, 3), 16) +
              right(number(t.alpha_britton, 3), 9));
        }
      }
      say("");
      const char* kind = centric_data ? "centric" : "acentric";
      say(std::string("the data set by resolution, ") + kind + " reflections:");
      say(right("d from", 9) + right("d to", 8) + right(kind, 10) + right("⟨I²⟩/⟨I⟩²", 11) +
          right("L pairs", 9) + right("⟨|L|⟩", 8) + right("⟨L²⟩", 8));
      auto row = [](const std::string& from, const std::string& to, const intensity_stats& s) {
        return right(from, 9) + right(to, 8) + right(std::to_string(s.reflections), 10) +
               right(number(s.i2_ratio, 3), 11) + right(std::to_string(s.l_pairs), 9) +
               right(number(s.mean_abs_l, 3), 8) + right(number(s.mean_l2, 3), 8);
      };
      for (std::size_t s = 0; s < data->stats.shells.size(); ++s)
        say(row(resolution(m->shells()[s].least_s2), resolution(m->shells()[s].most_s2),
                data->stats.shells[s]));
      say(row("all", "", data->stats.all));
      say(centric_data
              ? "untwinned: ⟨I²⟩/⟨I⟩² 3, ⟨|L|⟩ 0.637, ⟨L²⟩ 0.5; perfect twin: 2, 0.5, 0.333"
              : "untwinned: ⟨I²⟩/⟨I⟩² 2, ⟨|L|⟩ 0.5, ⟨L²⟩ 0.333; perfect twin: 1.5, 0.375, 0.2");
    }
    say("");
    say(words);
    if (!note.empty()) say(note);

    for (std::size_t k = 0; k < laws.size() && k < shown_in_full; ++k) {
      const law& l = laws[k];
      say("");
      std::string head_line = "law " + std::to_string(k + 1) + ": " + law_name(l) + ", " +
                              kind_name(l.kind) + ", twin index " + std::to_string(l.index);
      head_line += std::isfinite(l.delta) ? ", δ " + fixed(l.delta, 3) + "°" : "";
      say(head_line);
      say(std::string("  ") + (l.about_normal ? "plane (" : "row [") + integers(l.axis) +
          (l.about_normal ? ")" : "]") + " with " + (l.about_normal ? "row [" : "plane (") +
          integers(l.partner) + (l.about_normal ? "]" : ")") + ": |u·h| = " + std::to_string(l.x));
      say("  T, domain 2's indices to domain 1's:");
      say(matrix_rows(l.t, "  "));
      if (l.ideal) {
        say("  the lattice's integer law:");
        say(matrix_rows(*l.ideal, "  "));
      }
      for (const std::string& line : explain(l.description)) say(line);
    }
    if (laws.size() > shown_in_full)
      say("\n(laws " + std::to_string(shown_in_full + 1) + " to " + std::to_string(laws.size()) +
          " in full: --json)");
    say("");
    say("twin with law " + std::to_string(picked + 1) + ":");
    say("  " + command);
    if (law_file || o2_file) {
      std::string w = "wrote";
      if (law_file)
        w += " " + o.out + " (the twin matrix of law " + std::to_string(picked + 1) + ")";
      if (law_file && o2_file) w += " and";
      if (o2_file) w += " " + o.o2 + " (O2 = O1·T)";
      say(w);
    }
  });
}

}  // namespace

command add_find(CLI::App& top) {
  auto o = std::make_shared<options>();
  CLI::App* app = top.add_subcommand("find", "Twin laws of one cell, and the evidence for them");
  app->add_option("O1", o->o1, "orientation-matrix file of the crystal");
  app->add_option("REFLECTIONS", o->reflections, "its reflection file (-: standard input)");
  app->add_option("--cell", o->cell, "the cell a b c α β γ (Å, °) instead of O1")
      ->expected(6)
      ->allow_extra_args(false)
      ->type_name("NUM");
  app->add_option("--space-group", o->space_group, "the crystal's space group (default P 1)")
      ->type_name("SG");
  app->add_option("--max-obliquity", o->max_obliquity, "largest obliquity δ of a law (°)")
      ->capture_default_str()
      ->type_name("DEG");
  app->add_option("--max-index", o->max_index, "largest twin index of a law")
      ->capture_default_str()
      ->check(from_to(1, 12));
  app->add_flag("--non-merohedral", o->non_merohedral,
                "also two-folds about every short row and plane normal");
  app->add_option("-o,--output", o->out, "twin-matrix file of the first law")->type_name("FILE");
  app->add_option("--pick", o->pick, "write law N instead of the first")
      ->check(positive())
      ->type_name("N");
  app->add_option("--o2", o->o2, "write O2 = O1·T, domain 2's orientation matrix")
      ->type_name("FILE");
  app->add_flag("--json", o->json, "print the results as one JSON object");
  app->add_flag("--force", o->force, "replace existing output files");
  app->footer(
      "The laws of twin index 1 are the cosets of the crystal's rotations in the\n"
      "lattice's (pseudo-)symmetry, found from the two-folds of the reduced cell by\n"
      "Le Page's obliquity δ; --max-index adds pairs of a row [u v w] and a plane\n"
      "(h k l) of a higher twin index. Each law T is the exact two-fold of the cell\n"
      "about its row or plane normal; T = O1⁻¹·O2 maps domain 2's indices onto domain\n"
      "1's, as law writes it. With REFLECTIONS: the fraction that overlaps, and for\n"
      "each law of index 1 the H-test and Britton's test on acentric pairs (equivalents\n"
      "averaged first; centric pairs where the point group is centrosymmetric), with\n"
      "the L-test and ⟨I²⟩/⟨I⟩² of the data set.");
  return {app, [o, app] { run(*o, app); }};
}

}  // namespace tp
