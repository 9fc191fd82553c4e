// The misfit of a refinement weighed for a twin law (engine/misfit.hpp).
#include "engine/misfit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine/mat3.hpp"

namespace engine {

using io::mat3d;

namespace {

// Resolution shells for the chance of an overlap: this many, or fewer of at least shell_least
// reflections each.
constexpr std::size_t shells_wanted = 10, shell_least = 50;
// The largest box of indices whose Fc² are held (floats): 256 MB.
constexpr std::size_t largest_grid = std::size_t(1) << 26;

// ln P(X ≥ k) for X binomial with n trials of probability p.
double log_tail(int n, int k, double p) {
  if (k <= 0) return 0;
  if (p <= 0) return -HUGE_VAL;
  if (p >= 1) return 0;
  double most = -HUGE_VAL;
  std::vector<double> terms;
  for (int j = k; j <= n; ++j) {
    const double t = std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) +
                     j * std::log(p) + (n - j) * std::log1p(-p);
    terms.push_back(t);
    most = std::max(most, t);
  }
  double sum = 0;
  for (double t : terms) sum += std::exp(t - most);
  return std::min(0.0, most + std::log(sum));
}

// The weighted sums of one fit: w = 1/σ², A = Fc²(h), D = Fc²(mate) − A where h has a mate and
// −A where it has none, F = Fo².
struct sums {
  double aa = 0, ad = 0, dd = 0, fa = 0, fd = 0, ff = 0;
  long long n = 0;
};

twin_fit fit_of(const sums& s, double distance, long long paired, double wr2_untwinned) {
  twin_fit f;
  f.distance = distance;
  f.paired = paired;
  f.wr2_untwinned = wr2_untwinned;
  // Fo² = u·A + v·D with u = k, v = kα.
  const double det = s.aa * s.dd - s.ad * s.ad;
  double k = s.aa > 0 ? s.fa / s.aa : 0, alpha = 0;
  if (det > 1e-12 * s.aa * s.dd && s.aa > 0) {
    const double u = (s.fa * s.dd - s.fd * s.ad) / det, v = (s.aa * s.fd - s.ad * s.fa) / det;
    if (u > 0) {
      k = u;
      alpha = v / u;
    }
  }
  // On [0, ½], with k refitted at the bound.
  if (alpha < 0 || alpha > 0.5) {
    alpha = std::clamp(alpha, 0.0, 0.5);
    const double a2 = s.aa + 2 * alpha * s.ad + alpha * alpha * s.dd;
    k = a2 > 0 ? (s.fa + alpha * s.fd) / a2 : 0;
  }
  const double rest = std::max(0.0, s.ff - 2 * k * (s.fa + alpha * s.fd) +
                                        k * k * (s.aa + 2 * alpha * s.ad + alpha * alpha * s.dd));
  f.alpha = alpha;
  f.scale = k;
  f.wr2_twinned = s.ff > 0 ? std::sqrt(rest / s.ff) : 0;
  const double untwinned = wr2_untwinned * wr2_untwinned * s.ff;
  const double freedom = double(std::max<long long>(s.n - 2, 1));
  f.f_ratio = rest > 0 ? (untwinned - rest) / (rest / freedom) : HUGE_VAL;
  // The standard error of α = v/u from the covariance of (u, v), s²·N⁻¹, N the normal matrix
  // and s² the misfit left per degree of freedom.
  if (det > 0 && k > 0) {
    const double s2 = rest / freedom;
    const double cuu = s.dd / det, cuv = -s.ad / det, cvv = s.aa / det;
    const double var = (cvv - 2 * alpha * cuv + alpha * alpha * cuu) * s2 / (k * k);
    f.alpha_error = std::sqrt(std::max(0.0, var));
  } else {
    f.alpha_error = HUGE_VAL;
  }
  return f;
}

}  // namespace

misfit::misfit(const std::vector<sf_reflection>& rows, const mat3d& b,
               const std::vector<mat3d>& on_indices, const std::vector<vec3d>& centring,
               std::size_t worst)
    : b_(b), centring_(centring) {
  for (const sf_reflection& r : rows)
    if (r.sigma > 0 && r.fc2 >= 0 && std::isfinite(r.fo2))
      rows_.push_back(r);
    else
      ++left_out_;
  const std::size_t n = rows_.size();
  for (const sf_reflection& r : rows_)
    for (std::size_t i = 0; i < 3; ++i) lim_[i] = std::max(lim_[i], std::abs(r.h[i]));
  const std::size_t cells =
      std::size_t(2 * lim_[0] + 1) * std::size_t(2 * lim_[1] + 1) * std::size_t(2 * lim_[2] + 1);
  if (cells > largest_grid)
    throw std::length_error("indices up to " + std::to_string(lim_[0]) + ", " +
                            std::to_string(lim_[1]) + ", " + std::to_string(lim_[2]) +
                            ": too many for the table of Fc²");
  grid_.assign(cells, -1.0F);
  // Every equivalent of every reflection in the Laue group (its rotations and the inversion);
  // the first in the list where one is given twice.
  for (const sf_reflection& r : rows_) {
    const vec3d h = {double(r.h[0]), double(r.h[1]), double(r.h[2])};
    for (const mat3d& g : on_indices) {
      const vec3d e = m3::apply(g, h);
      for (double sign : {1.0, -1.0}) {
        std::array<int, 3> q{};
        bool inside = true;
        for (std::size_t i = 0; i < 3; ++i) {
          q[i] = int(std::lround(sign * e[i]));
          inside = inside && std::abs(q[i]) <= lim_[i];
        }
        if (!inside) continue;
        const std::size_t at = (std::size_t(q[0] + lim_[0]) * std::size_t(2 * lim_[1] + 1) +
                                std::size_t(q[1] + lim_[1])) *
                                   std::size_t(2 * lim_[2] + 1) +
                               std::size_t(q[2] + lim_[2]);
        if (grid_[at] < 0) grid_[at] = float(r.fc2);
      }
    }
  }
  // Cartesian indices and resolution shells of equal counts.
  cart_.resize(n);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const vec3d h = {double(rows_[i].h[0]), double(rows_[i].h[1]), double(rows_[i].h[2])};
    cart_[i] = m3::apply(b_, h);
    s[i] = m3::dot(cart_[i], cart_[i]);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return s[x] < s[y]; });
  const std::size_t shells = std::clamp<std::size_t>(n / shell_least, 1, shells_wanted);
  shell_.resize(n);
  in_shell_.assign(shells, 0);
  for (std::size_t k = 0; k < n; ++k) {
    shell_[order[k]] = k * shells / std::max<std::size_t>(n, 1);
    ++in_shell_[shell_[order[k]]];
  }
  // The untwinned fit: its scale, wR2 and the worst reflections by it.
  for (const sf_reflection& r : rows_) {
    const double w = 1 / (r.sigma * r.sigma);
    saa_ += w * r.fc2 * r.fc2;
    sfa_ += w * r.fo2 * r.fc2;
    sff_ += w * r.fo2 * r.fo2;
  }
  scale_ = saa_ > 0 ? sfa_ / saa_ : 1;
  wr2_ = sff_ > 0 ? std::sqrt(std::max(0.0, sff_ - scale_ * sfa_) / sff_) : 0;
  std::vector<std::size_t> by_z(n);
  std::iota(by_z.begin(), by_z.end(), 0);
  const std::size_t m = std::min(worst, n);
  std::partial_sort(by_z.begin(), by_z.begin() + long(m), by_z.end(),
                    [&](std::size_t x, std::size_t y) { return z(x) > z(y); });
  worst_.assign(by_z.begin(), by_z.begin() + long(m));
}

double misfit::z(std::size_t i) const {
  const sf_reflection& r = rows_[i];
  return (r.fo2 - scale_ * r.fc2) / r.sigma;
}

double misfit::fc2_of(const std::array<int, 3>& h) const {
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(h[i]) > lim_[i]) return -1;
  const std::size_t at =
      (std::size_t(h[0] + lim_[0]) * std::size_t(2 * lim_[1] + 1) + std::size_t(h[1] + lim_[1])) *
          std::size_t(2 * lim_[2] + 1) +
      std::size_t(h[2] + lim_[2]);
  return grid_[at];
}

bool misfit::allowed(const std::array<long, 3>& n) const {
  for (const vec3d& t : centring_) {
    const double p = double(n[0]) * t[0] + double(n[1]) * t[1] + double(n[2]) * t[2];
    if (std::fabs(p - std::round(p)) > 1e-6) return false;
  }
  return true;
}

misfit_evidence misfit::weigh(const mat3d& t) const {
  const std::size_t n = rows_.size(), nd = misfit_distances.size();
  const mat3d ti = m3::inverse(t), bt = m3::product(b_, t);
  const double dmax = misfit_distances.back();
  // For each reflection the distance of its image from the node (infinite where the node is
  // not allowed), and the paired sums of each distance.
  std::vector<double> dist(n);
  std::vector<std::vector<long long>> near_in_shell(nd, std::vector<long long>(in_shell_.size()));
  std::vector<double> ab(nd), bb(nd), fb(nd);
  std::vector<long long> paired(nd);
  for (std::size_t i = 0; i < n; ++i) {
    const sf_reflection& r = rows_[i];
    std::array<long, 3> node{};
    vec3d nd3{};
    for (std::size_t a = 0; a < 3; ++a) {
      const double x = ti[a][0] * r.h[0] + ti[a][1] * r.h[1] + ti[a][2] * r.h[2];
      node[a] = std::lround(x);
      nd3[a] = double(node[a]);
    }
    const vec3d spot = m3::apply(bt, nd3);
    const double dx = cart_[i][0] - spot[0], dy = cart_[i][1] - spot[1], dz = cart_[i][2] - spot[2];
    double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d <= dmax && !allowed(node)) d = HUGE_VAL;
    dist[i] = d;
    if (d > dmax) continue;
    const double mate = fc2_of({int(node[0]), int(node[1]), int(node[2])});
    const double w = 1 / (r.sigma * r.sigma);
    for (std::size_t k = 0; k < nd; ++k) {
      if (d > misfit_distances[k]) continue;
      ++near_in_shell[k][shell_[i]];
      if (mate < 0) continue;
      ++paired[k];
      ab[k] += w * r.fc2 * mate;
      bb[k] += w * mate * mate;
      fb[k] += w * r.fo2 * mate;
    }
  }
  misfit_evidence e;
  // The geometry of the worst reflections against chance at their resolutions.
  const int m = int(worst_.size());
  for (std::size_t k = 0; k < nd; ++k) {
    worst_near w;
    w.distance = misfit_distances[k];
    double p = 0;
    for (std::size_t i : worst_) {
      if (dist[i] <= w.distance) ++w.near;
      // The shell's fraction, kept off 0 and 1 by half a reflection.
      const std::size_t s = shell_[i];
      p += (double(near_in_shell[k][s]) + 0.5) / (double(in_shell_[s]) + 1);
    }
    w.expected = p;
    w.probability = m > 0 ? std::exp(log_tail(m, w.near, p / m)) : 1;
    e.probability = std::min(e.probability, w.probability);
    e.near.push_back(w);
  }
  e.probability = std::min(1.0, e.probability * double(nd));
  // The classic figure: the mean distance of the images from their nearest integer triple.
  double mean = 0;
  for (std::size_t i : worst_) {
    const sf_reflection& r = rows_[i];
    vec3d f{};
    for (std::size_t a = 0; a < 3; ++a) {
      const double x = ti[a][0] * r.h[0] + ti[a][1] * r.h[1] + ti[a][2] * r.h[2];
      f[a] = x - std::round(x);
    }
    const vec3d c = m3::apply(b_, f);
    mean += std::sqrt(m3::dot(c, c));
  }
  e.merit = m > 0 ? 1000 * mean / m : 0;
  // The fits: the unpaired sums (D = −A) with the paired ones' corrections.
  for (std::size_t k = 0; k < nd; ++k) {
    sums s;
    s.n = static_cast<long long>(n);
    s.aa = saa_;
    s.ff = sff_;
    s.fa = sfa_;
    s.ad = -saa_ + ab[k];
    s.dd = saa_ + bb[k] - 2 * ab[k];
    s.fd = -sfa_ + fb[k];
    e.fits.push_back(fit_of(s, misfit_distances[k], paired[k], wr2_));
  }
  for (std::size_t k = 1; k < nd; ++k)
    if (e.fits[k].wr2_twinned < e.fits[e.best].wr2_twinned) e.best = k;
  return e;
}

}  // namespace engine
