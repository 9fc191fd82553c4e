// The twinning tests of one data set, on its reflections held in memory.
#include "engine/evidence.hpp"

#include <algorithm>
#include <cmath>

#include "common/frame.hpp"
#include "engine/fast.hpp"
#include "engine/mat3.hpp"
#include "engine/stats.hpp"

namespace {

// Indices are kept in 21 bits each, offset to be positive; the images of an index under the
// point group's rotations stay within twice its size, so indices up to 2¹⁸ are taken.
constexpr std::int64_t offset = 1 << 20;
constexpr std::int32_t largest_index = 1 << 18;

bool in_range(const index3& h) {
  return std::abs(h[0]) < largest_index && std::abs(h[1]) < largest_index &&
         std::abs(h[2]) < largest_index;
}

std::uint64_t pack(std::int64_t a, std::int64_t b, std::int64_t c) {
  return (std::uint64_t(a + offset) << 42) | (std::uint64_t(b + offset) << 21) |
         std::uint64_t(c + offset);
}

index3 unpack(std::uint64_t k) {
  constexpr std::uint64_t mask = (1u << 21) - 1;
  return {std::int32_t(std::int64_t((k >> 42) & mask) - offset),
          std::int32_t(std::int64_t((k >> 21) & mask) - offset),
          std::int32_t(std::int64_t(k & mask) - offset)};
}

// A fixed-column field of a line in canonical form: blanks, a minus sign, digits and one point.
// Its value is its digits divided by a power of ten: both exact, so the quotient is the double
// nearest to the decimal, which is what the formatted read forms before it rounds to single
// precision.
bool fixed_field(std::string_view f, float& v) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  const bool negative = i < f.size() && f[i] == '-';
  if (negative) ++i;
  std::int64_t n = 0;
  int digits = 0, decimals = -1;
  for (; i < f.size(); ++i) {
    const char c = f[i];
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      ++digits;
      if (decimals >= 0) ++decimals;
    } else if (c == '.' && decimals < 0) {
      decimals = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15 || decimals < 0) return false;
  static constexpr double tens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double x = double(n) / tens[decimals];
  v = static_cast<float>(negative ? -x : x);
  return true;
}

double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

}  // namespace

bool canonical_observation(std::string_view line, observation& o) {
  reflection r;
  if (!fast_indices(line, r) || line.size() < 28) return false;
  if (!fixed_field(line.substr(12, 8), o.i) || !fixed_field(line.substr(20, 8), o.s)) return false;
  o.h = {r.h, r.k, r.l};
  return true;
}

observations read_observations(int unit, bool hklf4, const wrong_line& wrong) {
  observations out;
  io::channel& src = io::chan(unit);
  std::string_view line;
  while (!src.eof && src.rdraw(80, line)) {
    observation o;
    if (!canonical_observation(line, o)) {
      reflection r;
      bool own_columns = false;
      const linekind kind = read_line(line, hklf4, out.read + 1, r, own_columns);
      if (kind == linekind::end) {
        out.terminated = true;
        break;
      }
      if (kind == linekind::wrong) {
        ++out.read;
        ++out.wrong;
        wrong(line, out.read);
        continue;
      }
      o.h = {r.h, r.k, r.l};
      o.i = r.i;
      o.s = r.s;
    }
    ++out.read;
    out.list.push_back(o);
  }
  return out;
}

merged_reflections::merged_reflections(const std::vector<observation>& list,
                                       const std::vector<int_matrix>& proper,
                                       const std::vector<int_matrix>& point_group,
                                       const io::mat3d& o1, int shells) {
  for (const int_matrix& r : proper) images_.push_back(m3::transpose(r));
  if (images_.empty()) images_.push_back({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  for (const int_matrix& g : point_group) centric_images_.push_back(m3::transpose(g));
  bits_ = 4;
  while ((std::size_t(1) << bits_) < 2 * list.size()) ++bits_;
  slots_.assign(std::size_t(1) << bits_, 0);
  where_.assign(slots_.size(), 0);
  std::vector<double> sum_s2;
  std::vector<std::uint32_t> count;
  for (const observation& o : list) {
    if (!in_range(o.h)) {
      ++out_of_range_;
      continue;
    }
    const std::uint64_t k = canonical(o.h);
    const std::size_t s = slot(k);
    if (slots_[s] == 0) {
      slots_[s] = k;
      where_[s] = std::uint32_t(h_.size());
      h_.push_back(unpack(k));
      centric_.push_back(is_centric(h_.back()) ? 1 : 0);
      i_.push_back(0);
      sum_s2.push_back(0);
      count.push_back(0);
    }
    const std::uint32_t j = where_[s];
    i_[j] += o.i;
    sum_s2[j] += double(o.s) * double(o.s);
    ++count[j];
  }
  sigma_.resize(h_.size());
  s2_.resize(h_.size());
  resolution_sketch sketch;
  for (std::size_t j = 0; j < h_.size(); ++j) {
    i_[j] /= count[j];
    sigma_[j] = std::sqrt(sum_s2[j]) / count[j];
    double s2 = 0;
    for (std::size_t q = 0; q < 3; ++q) {
      const double v = o1[q][0] * h_[j][0] + o1[q][1] * h_[j][1] + o1[q][2] * h_[j][2];
      s2 += v * v;
    }
    s2_[j] = s2;
    ++sketch.count[std::size_t(resolution_sketch::bin(s2))];
    acentric_ += centric_[j] ? 0 : 1;
  }
  const shell_plan plan = equal_count_shells(sketch.count, std::max(shells, 1));
  ranges_.assign(std::size_t(std::max(plan.shells, 1)), shell_range{HUGE_VAL, 0, 0, 0});
  shell_.resize(h_.size());
  for (std::size_t j = 0; j < h_.size(); ++j) {
    const std::uint16_t sh = plan.shell_of[std::size_t(resolution_sketch::bin(s2_[j]))];
    shell_[j] = sh;
    shell_range& r = ranges_[sh];
    r.least_s2 = std::min(r.least_s2, s2_[j]);
    r.most_s2 = std::max(r.most_s2, s2_[j]);
    ++r.reflections;
    r.acentric += centric_[j] ? 0 : 1;
  }
  if (h_.empty()) ranges_.clear();
}

bool merged_reflections::is_centric(const index3& h) const {
  for (const int_matrix& m : centric_images_)
    if (m[0][0] * h[0] + m[0][1] * h[1] + m[0][2] * h[2] == -h[0] &&
        m[1][0] * h[0] + m[1][1] * h[1] + m[1][2] * h[2] == -h[1] &&
        m[2][0] * h[0] + m[2][1] * h[1] + m[2][2] * h[2] == -h[2])
      return true;
  return false;
}

std::uint64_t merged_reflections::canonical(const index3& h) const {
  std::uint64_t best = 0;
  for (const int_matrix& m : images_) {
    const std::int64_t a =
        std::int64_t(m[0][0]) * h[0] + std::int64_t(m[0][1]) * h[1] + std::int64_t(m[0][2]) * h[2];
    const std::int64_t b =
        std::int64_t(m[1][0]) * h[0] + std::int64_t(m[1][1]) * h[1] + std::int64_t(m[1][2]) * h[2];
    const std::int64_t c =
        std::int64_t(m[2][0]) * h[0] + std::int64_t(m[2][1]) * h[1] + std::int64_t(m[2][2]) * h[2];
    best = std::max({best, pack(a, b, c), pack(-a, -b, -c)});
  }
  return best;
}

std::size_t merged_reflections::slot(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = std::size_t((key * 0x9e3779b97f4a7c15u) >> (64 - bits_));
  while (slots_[s] != 0 && slots_[s] != key) s = (s + 1) & mask;
  return s;
}

std::uint64_t merged_reflections::key(const index3& h) const {
  return in_range(h) ? canonical(h) : 0;
}

long merged_reflections::find(const index3& h) const {
  if (!in_range(h)) return -1;
  const std::size_t s = slot(canonical(h));
  return slots_[s] == 0 ? -1 : long(where_[s]);
}

double britton_alpha(std::vector<double> ratios) {
  const std::size_t n = ratios.size();
  if (n < 20) return no_value;
  std::sort(ratios.begin(), ratios.end());
  double sq = 0, sm = 0, sqq = 0, sqm = 0, k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double q = (double(j) + 0.5) / double(n);
    if (q < 0.2 || q > 0.8) continue;
    sq += q;
    sm += ratios[j];
    sqq += q * q;
    sqm += q * ratios[j];
    ++k;
  }
  const double slope = (k * sqm - sq * sm) / (k * sqq - sq * sq);
  return (sm - slope * sq) / k;
}

twin_stats pair_statistics(const std::vector<std::array<double, 2>>& pairs, bool centric) {
  twin_stats t;
  double s1 = 0, s2 = 0, s4 = 0;
  std::vector<double> ratios;
  ratios.reserve(pairs.size());
  for (const auto& p : pairs) {
    const double sum = p[0] + p[1];
    if (!(sum > 0)) continue;
    const double h = clamp_unit((p[0] - p[1]) / sum);
    s1 += std::fabs(h);
    s2 += h * h;
    s4 += h * h * h * h;
    if (!centric) ratios.push_back(std::min(p[0], p[1]) / sum);
    ++t.pairs;
  }
  if (t.pairs == 0) return t;
  const double n = double(t.pairs);
  t.mean_abs_h = s1 / n;
  t.mean_h2 = s2 / n;
  // ⟨|H|⟩ = (1 − 2α)·k and ⟨H²⟩ = (1 − 2α)²·q: k = ½ and q = ⅓ for acentric pairs, k = 2/π
  // and q = ½ for centric ones.
  const double k = centric ? 2 / 3.14159265358979323846 : 0.5, q = centric ? 0.5 : 1.0 / 3;
  t.alpha_h = (1 - t.mean_abs_h / k) / 2;
  t.alpha_h2 = (1 - std::sqrt(t.mean_h2 / q)) / 2;
  if (t.pairs > 1) {
    const double var1 = std::max(0.0, (s2 / n - t.mean_abs_h * t.mean_abs_h) * n / (n - 1));
    const double var2 = std::max(0.0, (s4 / n - t.mean_h2 * t.mean_h2) * n / (n - 1));
    t.alpha_h_error = std::sqrt(var1 / n) / (2 * k);
    // The derivative of (1 − √(m/q))/2 is −1/(4√(m·q)).
    if (t.mean_h2 > 0) t.alpha_h2_error = std::sqrt(var2 / n) / (4 * std::sqrt(t.mean_h2 * q));
  }
  if (!centric) t.alpha_britton = britton_alpha(std::move(ratios));
  return t;
}

law_evidence evidence_for(const merged_reflections& m, const io::mat3d& t, const io::mat3d& o1,
                          double distance, bool centric) {
  law_evidence e;
  e.centric = centric;
  const io::mat3d ti = m3::inverse(t), o1t = m3::product(o1, t), tt = m3::product(t, t);
  double integral = 0, involution = 0;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      integral = std::max(integral, std::fabs(t[r][c] - std::nearbyint(t[r][c])));
      involution = std::max(involution, std::fabs(tt[r][c] - (r == c ? 1 : 0)));
    }
  e.partial = integral > 1e-6;
  const bool own_inverse = involution < 1e-6;
  enum class fate { paired, missing, own, apart, other_kind };
  // The mate of merged reflection j, in k.
  auto mate = [&](std::size_t j, long& k) {
    const index3& h = m.h(j);
    index3 n{};
    for (std::size_t q = 0; q < 3; ++q) {
      const double x = ti[q][0] * h[0] + ti[q][1] * h[1] + ti[q][2] * h[2];
      if (!(std::fabs(x) < largest_index)) return fate::missing;
      n[q] = std::int32_t(std::lround(x));
    }
    if (e.partial) {
      double d2 = 0;
      for (std::size_t q = 0; q < 3; ++q) {
        const double d = o1[q][0] * h[0] + o1[q][1] * h[1] + o1[q][2] * h[2] -
                         (o1t[q][0] * n[0] + o1t[q][1] * n[1] + o1t[q][2] * n[2]);
        d2 += d * d;
      }
      if (!(std::sqrt(d2) <= distance)) return fate::apart;
    }
    k = m.find(n);
    if (k < 0) return fate::missing;
    if (std::size_t(k) == j) return fate::own;
    if (m.centric(std::size_t(k)) != centric) return fate::other_kind;
    return fate::paired;
  };
  const std::size_t shells = m.shells().size();
  std::vector<std::vector<std::array<double, 2>>> by_shell(shells);
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (m.centric(j) != centric) continue;
    ++e.tried;
    long k = -1;
    switch (mate(j, k)) {
      case fate::missing:
        ++e.missing;
        continue;
      case fate::own:
        ++e.own;
        continue;
      case fate::apart:
        ++e.apart;
        continue;
      case fate::other_kind:
        ++e.other_kind;
        continue;
      case fate::paired:
        break;
    }
    // A law that is its own inverse pairs h with n and n with h: the pair is taken once, from
    // the first of the two, unless the second's mate is another reflection.
    if (own_inverse && std::size_t(k) < j) {
      long back = -1;
      if (mate(std::size_t(k), back) == fate::paired && std::size_t(back) == j) continue;
    }
    by_shell[std::size_t(m.shell(j))].push_back({m.i(j), m.i(std::size_t(k))});
  }
  std::vector<std::array<double, 2>> all;
  for (const auto& s : by_shell) {
    e.shells.push_back(pair_statistics(s, centric));
    all.insert(all.end(), s.begin(), s.end());
  }
  e.all = pair_statistics(all, centric);
  e.weak = (long long)all.size() - e.all.pairs;
  return e;
}

data_evidence data_statistics(const merged_reflections& m, const std::vector<index3>& steps,
                              bool centric) {
  const std::size_t shells = m.shells().size();
  data_evidence d;
  d.shells.assign(shells, {});
  std::vector<double> sum(shells, 0), sum2(shells, 0), l1(shells, 0), l2(shells, 0);
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (m.centric(j) != centric) continue;
    const std::size_t sh = std::size_t(m.shell(j));
    const double i = m.i(j);
    ++d.shells[sh].reflections;
    sum[sh] += i;
    sum2[sh] += i * i;
    const index3& h = m.h(j);
    for (const index3& s : steps) {
      const long k = m.find({h[0] + s[0], h[1] + s[1], h[2] + s[2]});
      if (k < 0 || std::size_t(k) == j || m.centric(std::size_t(k)) != centric) continue;
      const double other = m.i(std::size_t(k));
      if (!(i + other > 0)) continue;
      const double l = clamp_unit((i - other) / (i + other));
      l1[sh] += std::fabs(l);
      l2[sh] += l * l;
      ++d.shells[sh].l_pairs;
    }
  }
  double z2 = 0, all_l1 = 0, all_l2 = 0;
  bool scaled = true;
  for (std::size_t sh = 0; sh < shells; ++sh) {
    intensity_stats& s = d.shells[sh];
    const double n = double(s.reflections);
    if (s.reflections > 0 && sum[sh] > 0) {
      const double mean = sum[sh] / n;
      s.i2_ratio = sum2[sh] / n / (mean * mean);
      z2 += sum2[sh] / (mean * mean);
    } else if (s.reflections > 0) {
      scaled = false;  // a shell without a positive mean cannot be scaled
    }
    if (s.l_pairs > 0) {
      s.mean_abs_l = l1[sh] / double(s.l_pairs);
      s.mean_l2 = l2[sh] / double(s.l_pairs);
    }
    d.all.reflections += s.reflections;
    d.all.l_pairs += s.l_pairs;
    all_l1 += l1[sh];
    all_l2 += l2[sh];
  }
  if (d.all.reflections > 0 && scaled) d.all.i2_ratio = z2 / double(d.all.reflections);
  if (d.all.l_pairs > 0) {
    d.all.mean_abs_l = all_l1 / double(d.all.l_pairs);
    d.all.mean_l2 = all_l2 / double(d.all.l_pairs);
  }
  return d;
}
