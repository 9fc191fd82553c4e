// The twin laws of one cell: the algebra of the laws, the search for them in the lattice's
// (pseudo-)symmetry and among the rows and planes of a higher twin index, and their ranking by
// the evidence.
#include "engine/laws.hpp"

#include <algorithm>
#include <cmath>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"

namespace engine {

using io::mat3d;

namespace {

constexpr mat3d unit = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// Matrices that differ by less than this are one law.
constexpr double same_law = 1e-5;

// ---- the algebra of laws

double largest_difference(const mat3d& a, const mat3d& b) {
  double d = 0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

// The two-fold of the cell of direct metric g about the direct row u: 2·(G·u)·uᵀ/(uᵀ·G·u) − I,
// the law on indices of a rotation by 180° about the row.
mat3d row_two_fold(const mat3d& g, const vec3d& u) {
  const vec3d gu = m3::apply(g, u);
  const double n = m3::dot(u, gu);
  mat3d t{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) t[i][j] = 2 * gu[i] * u[j] / n - (i == j ? 1 : 0);
  return t;
}

// The two-fold about the normal of the plane h: 2·h·(G*·h)ᵀ/(hᵀ·G*·h) − I, G* = G⁻¹.
mat3d normal_two_fold(const mat3d& g, const vec3d& h) {
  const vec3d gh = m3::apply(m3::inverse(g), h);
  const double n = m3::dot(h, gh);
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
  const double len = std::sqrt(m3::dot(t, t));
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
  return m3::dot(spin, axis) > 0 ? 1 : -1;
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
  long x = std::labs(std::lround(m3::dot(u_reduced, h_reduced)));
  return int(x % 2 == 1 ? x : x / 2);
}

// The primitive integer vectors with indices up to n, one of each opposite pair.
std::vector<vec3d> short_vectors(int n) {
  std::vector<vec3d> out;
  for (int a = -n; a <= n; ++a)
    for (int b = -n; b <= n; ++b)
      for (int c = -n; c <= n; ++c) {
        ivec3 v = {a, b, c};
        if (v == ivec3{} || m3::primitive(v) != v) continue;
        // The first non-zero element positive.
        const int first = a != 0 ? a : b != 0 ? b : c;
        if (first < 0) continue;
        out.push_back({double(a), double(b), double(c)});
      }
  return out;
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

// Whether the rotation w (on coordinates) keeps the metric g within exact_metric: each element
// of wᵀ·g·w − g relative to the lengths of its two axes, the change of a cosine of an angle or
// twice the relative change of a length.
bool keeps_metric(const mat3d& g, const mat3d& w) {
  const mat3d moved = m3::product(m3::transpose(w), m3::product(g, w));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (std::fabs(moved[i][j] - g[i][j]) > exact_metric * std::sqrt(g[i][i] * g[j][j]))
        return false;
  return true;
}

// Obliquities within this (°) are one: the same angle computed two ways.
constexpr double same_delta = 1e-6;

bool before(double da, const vec3d& a, double db, const vec3d& b) {
  if (std::fabs(da - db) > same_delta) return da < db;
  return simpler(a, b);
}

// ---- the laws

// The laws of twin index 1: one for each coset of the crystal's group in the lattice's.
std::vector<candidate_law> merohedral_laws(const crystal& c) {
  const lattice_symmetry& l = c.lattice;
  std::vector<bool> taken(l.ops.size(), false);
  std::vector<candidate_law> out;
  for (std::size_t k = 0; k < l.ops.size(); ++k) {
    if (taken[k]) continue;
    // The coset W·G, in the order of the lattice's operations.
    std::vector<std::size_t> coset;
    for (std::size_t g : c.in_lattice) {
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
    candidate_law w;
    w.order = rep.order;
    w.axis = rep.u;
    w.partner = rep.h;
    w.delta = rep.delta;
    w.index = 1;
    w.x = int(std::lround(std::fabs(m3::dot(rep.u, rep.h))));
    w.ideal = m3::transpose(m3::inverse(rep.w));
    w.t = rep.order == 2 ? row_two_fold(c.g, rep.u) : rotation_law(c.g, rep.u, rep.order, rep.w);
    if (rep.order > 2) w.sense = rotation_sense(c.o1, w.t, rep.u);
    bool in_holohedry = false;
    for (const mat3d& hw : c.sg.holohedry)
      in_holohedry = in_holohedry || largest_difference(hw, rep.w) < 1e-6;
    w.kind = in_holohedry || keeps_metric(c.g, rep.w) ? law_kind::merohedral : law_kind::pseudo;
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

bool known_law(const std::vector<candidate_law>& laws, const mat3d& t,
               const std::vector<mat3d>& on_indices) {
  if (same_up_to(unit, t, on_indices)) return true;  // a symmetry operation of the crystal
  for (const candidate_law& l : laws) {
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
std::vector<candidate_law> reticular_laws(const crystal& c, double max_delta, int max_index,
                                          const std::vector<candidate_law>& before_these) {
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
      const vec3d ui = smallest_integers(m3::apply(p, u)),
                  hi = smallest_integers(m3::apply(pit, h));
      const int x = int(std::labs(std::lround(m3::dot(ui, hi))));
      offer(false, ui, hi, n, x, delta);
      offer(true, hi, ui, n, x, delta);
    }
  std::sort(best.begin(), best.end(), [](const candidate& a, const candidate& b) {
    if (a.index != b.index) return a.index < b.index;
    if (std::fabs(a.delta - b.delta) > same_delta) return a.delta < b.delta;
    if (a.about_normal != b.about_normal) return !a.about_normal;
    return simpler(a.axis, b.axis);
  });
  std::vector<candidate_law> out, all = before_these;
  for (const candidate& b : best) {
    candidate_law w;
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
std::vector<candidate_law> non_merohedral_laws(const crystal& c,
                                               const std::vector<candidate_law>& before_these,
                                               int indices) {
  const reduced_lattice& r = c.lattice.reduced;
  const mat3d p = r.p, pi = m3::inverse(p), pt = m3::transpose(p);
  const std::vector<vec3d> axes = short_vectors(indices),
                           partners = short_vectors(reticular_indices);
  std::vector<candidate_law> out, all = before_these;
  for (bool normal : {false, true})
    for (const vec3d& a : axes) {
      candidate_law w;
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
        if (std::lround(m3::dot(u, h)) == 0) continue;
        const double d = obliquity(c.g, u, h);
        if (d < w.delta) {
          w.delta = d;
          w.partner = q;
          w.x = int(std::labs(std::lround(m3::dot(u, h))));
          w.index =
              twin_index(smallest_integers(m3::apply(pi, u)), smallest_integers(m3::apply(pt, h)));
        }
      }
      out.push_back(w);
      all.push_back(w);
    }
  std::stable_sort(out.begin(), out.end(), [](const candidate_law& a, const candidate_law& b) {
    return a.delta < b.delta;
  });
  return out;
}

bool shows_twin(const law_evidence& e) {
  const twin_stats& t = e.all;
  return t.pairs >= least_pairs && t.alpha_h >= least_alpha &&
         (!std::isfinite(t.alpha_h_error) || t.alpha_h > 3 * t.alpha_h_error);
}

}  // namespace

crystal crystal_of(const mat3d& o1, const mat3d& g, const std::array<double, 6>& cell,
                   space_group sg, double max_delta) {
  crystal c;
  c.o1 = o1;
  c.g = g;
  c.cell = cell;
  c.volume = std::sqrt(m3::determinant(g));
  c.sg = std::move(sg);
  for (const imat3& r : c.sg.proper)
    c.on_indices.push_back(m3::transpose(m3::inverse(m3::cast<double>(r))));
  c.crystal_ops = int(c.sg.proper.size());
  c.lattice = find_lattice_symmetry(c.g, c.sg.centring, max_delta);
  // The crystal's rotations in the reduced cell, each an operation of the lattice group.
  const lattice_symmetry& l = c.lattice;
  const mat3d p = l.reduced.p, pi = m3::inverse(p);
  c.symmetric = true;
  for (const imat3& r : c.sg.proper) {
    const mat3d w = m3::product(pi, m3::product(m3::cast<double>(r), p));
    std::size_t k = 0;
    for (; k < l.ops.size(); ++k)
      if (largest_difference(m3::cast<double>(l.ops[k].reduced), w) < 1e-6) break;
    if (k == l.ops.size()) {
      c.symmetric = false;
      break;
    }
    c.in_lattice.push_back(k);
  }
  return c;
}

std::vector<candidate_law> find_laws(const crystal& c, double max_delta, int max_index,
                                     bool non_merohedral, bool inversion, int nm_indices) {
  std::vector<candidate_law> laws = merohedral_laws(c);
  if (max_index > 1) {
    std::vector<candidate_law> more = reticular_laws(c, max_delta, max_index, laws);
    laws.insert(laws.end(), more.begin(), more.end());
  }
  if (non_merohedral) {
    std::vector<candidate_law> more = non_merohedral_laws(c, laws, nm_indices);
    laws.insert(laws.end(), more.begin(), more.end());
  }
  if (inversion && !c.sg.centrosymmetric) {
    candidate_law w;
    w.kind = law_kind::inversion;
    w.order = 1;
    w.x = 0;
    w.delta = std::nan("");  // no axis, no obliquity
    w.t = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    w.ideal = w.t;
    laws.push_back(w);
  }
  return laws;
}

int group_of(const candidate_law& l) {
  if (l.kind == law_kind::inversion) return 3;
  return l.index == 1 && (l.kind == law_kind::merohedral || l.kind == law_kind::pseudo) ? 0
         : l.kind == law_kind::reticular                                                ? 1
                                                                                        : 2;
}

namespace {

// Whether a overlaps more of the reflections than b: within the largest distance first, where
// a law that is no integer matrix brings the most spots together, then within the smaller ones
// and perfectly.
std::optional<bool> overlaps_more(const overlap_count& a, const overlap_count& b) {
  for (std::size_t d = law_distances.size(); d-- > 0;)
    if (a.within[d] != b.within[d]) return a.within[d] > b.within[d];
  if (a.perfect != b.perfect) return a.perfect > b.perfect;
  return std::nullopt;
}

}  // namespace

void rank(std::vector<candidate_law>& laws, bool by_overlap) {
  std::stable_sort(laws.begin(), laws.end(), [&](const candidate_law& a, const candidate_law& b) {
    const int ga = group_of(a), gb = group_of(b);
    if (ga != gb) return ga < gb;
    if (a.detected != b.detected) return a.detected;
    if (a.detected) return a.evidence->all.alpha_h > b.evidence->all.alpha_h;
    if (ga == 1 && a.index != b.index) return a.index < b.index;
    if (ga == 2 && by_overlap)
      if (std::optional<bool> more = overlaps_more(a.overlap, b.overlap)) return *more;
    return before(a.delta, a.axis, b.delta, b.axis);
  });
}

void weigh_evidence(std::vector<candidate_law>& laws, const merged_reflections& m, const mat3d& o1,
                    bool centric) {
  for (candidate_law& l : laws)
    if (group_of(l) == 0) {
      l.evidence = evidence_for(m, l.t, o1, pair_distance, centric);
      l.detected = shows_twin(*l.evidence);
    }
}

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

}  // namespace engine
