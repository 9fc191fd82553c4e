// The misfit of an untwinned refinement weighed for each candidate twin law: whether the worst
// reflections (Fo² far above Fc²) fall where the law brings a reflection of a second domain,
// more often than chance gives at their resolution, and how far a twin fraction α fitted over
// all reflections lowers wR2.
//
// A reflection h of domain 1 is overlapped by domain 2's reflection at the nearest lattice node
// n of T⁻¹h, T mapping domain 2's indices to domain 1's, when the two spots lie within a
// distance d: |B(h − T·n)| ≤ d, B the reciprocal axes. The node must be a reflection that the
// centring allows. The twinned model is Fo² = k[(1 − α)Fc²(h) + α·Fc²(n)] where n is such a
// mate and is in the list (by a symmetry equivalent in the Laue group), k(1 − α)Fc²(h) where h
// has none: linear in k and kα, so the fit is exact and needs no start values.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/matfile.hpp"
#include "engine/metric.hpp"

namespace engine {

// The overlap distances tried (Å⁻¹).
constexpr std::array<double, 3> misfit_distances = {0.005, 0.01, 0.02};

struct sf_reflection {
  std::array<int, 3> h{};
  double fc2 = 0, fo2 = 0, sigma = 0;
};

// The fit of the twin fraction at one overlap distance.
struct twin_fit {
  double distance = 0;
  long long paired = 0;  // reflections with a mate in the list
  double alpha = 0, alpha_error = 0, scale = 1;
  double wr2_untwinned = 0, wr2_twinned = 0;
  // (S₀ − S₁)/(S₁/(n − 2)): the drop of the weighted sum of squares against the misfit that is
  // left, an F statistic of one parameter.
  double f_ratio = 0;
};

// How many of the worst reflections have an image within `distance` of a node, against the
// number that chance gives at their resolutions, and the binomial probability of at least that
// many by chance.
struct worst_near {
  double distance = 0;
  int near = 0;
  double expected = 0;
  double probability = 1;
};

struct misfit_evidence {
  std::vector<worst_near> near;  // one for each of misfit_distances
  double probability = 1;        // the smallest of near's, times their number (at most 1)
  double merit = 0;              // 1000 × the mean distance of the worst's images (Å⁻¹)
  std::vector<twin_fit> fits;    // one for each of misfit_distances
  std::size_t best = 0;          // the fit of the lowest wR2
  const twin_fit& fit() const { return fits[best]; }
};

class misfit {
 public:
  // The reflections of a list (none with σ ≤ 0 or Fc² < 0, which are left out), the reciprocal
  // axes b, the crystal's Laue rotations on indices and its centring vectors; `worst` the
  // number of worst reflections weighed.
  misfit(const std::vector<sf_reflection>& rows, const io::mat3d& b,
         const std::vector<io::mat3d>& on_indices, const std::vector<vec3d>& centring,
         std::size_t worst);

  misfit_evidence weigh(const io::mat3d& t) const;

  std::size_t size() const { return rows_.size(); }
  std::size_t left_out() const { return left_out_; }
  // The worst reflections, worst first, and z = (Fo² − kFc²)/σ of each.
  const std::vector<std::size_t>& worst() const { return worst_; }
  double z(std::size_t i) const;
  const sf_reflection& row(std::size_t i) const { return rows_[i]; }
  double scale() const { return scale_; }
  double wr2() const { return wr2_; }

 private:
  // Fc² of the reflection with indices h or a symmetry equivalent; negative where the list has
  // none.
  double fc2_of(const std::array<int, 3>& h) const;
  bool allowed(const std::array<long, 3>& n) const;

  std::vector<sf_reflection> rows_;
  std::size_t left_out_ = 0;
  io::mat3d b_{};
  std::vector<vec3d> centring_;
  std::vector<vec3d> cart_;          // B·h of each reflection
  std::vector<std::size_t> shell_;   // the resolution shell of each
  std::vector<long long> in_shell_;  // reflections in each shell
  std::vector<std::size_t> worst_;
  // Fc² on a box of indices -lim..lim, negative where none.
  std::array<int, 3> lim_{};
  std::vector<float> grid_;
  // The sums of the untwinned fit, w = 1/σ².
  double saa_ = 0, sfa_ = 0, sff_ = 0, scale_ = 1, wr2_ = 0;
};

}  // namespace engine
