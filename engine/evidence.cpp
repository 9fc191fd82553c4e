// The twinning tests of one data set, on its reflections held in memory.
#include "engine/evidence.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/mat3.hpp"
#include "engine/stats.hpp"

namespace engine {

namespace {

// Indices are kept in 21 bits each, offset to be positive; the images of an index under the
// point group's rotations stay within twice its size, so indices up to 2¹⁸ are taken.
constexpr std::int64_t offset = 1 << 20;
constexpr std::int32_t largest_index = 1 << 18;

// |x| <= bound for each index of h, as one unsigned comparison each and no branch.
bool within(const index3& h, std::int32_t bound) {
  auto one = [bound](std::int32_t x) {
    return std::uint32_t(x) + std::uint32_t(bound) <= std::uint32_t(2 * bound);
  };
  return one(h[0]) & one(h[1]) & one(h[2]);
}

bool in_range(const index3& h) { return within(h, largest_index - 1); }

// The key of 0 0 0: each index is kept in 21 bits, offset to be positive, the first the
// highest; so a key orders indices as their first, second and third index do.
constexpr std::uint64_t key_base =
    (std::uint64_t(offset) << 42) | (std::uint64_t(offset) << 21) | std::uint64_t(offset);

// The cell of the box that a key of indices within -128..127 has while the reflections are
// added, or no_cell.
constexpr std::size_t box_cells = std::size_t(1) << 24;
constexpr std::uint32_t no_cell = ~std::uint32_t(0);
std::uint32_t box_cell(std::uint64_t k) {
  constexpr std::uint64_t mask = (1u << 21) - 1;
  const std::uint32_t a = std::uint32_t((k >> 42 & mask) - offset + 128),
                      b = std::uint32_t((k >> 21 & mask) - offset + 128),
                      c = std::uint32_t((k & mask) - offset + 128);
  return (a | b | c) < 256 ? a << 16 | b << 8 | c : no_cell;
}

// The cell of 0 0 0, and the key of a cell.
constexpr std::uint32_t cell_base = 128u << 16 | 128u << 8 | 128u;
std::uint64_t cell_key(std::uint32_t c) {
  const std::int64_t a = std::int64_t(c >> 16) - 128, b = std::int64_t(c >> 8 & 0xff) - 128,
                     d = std::int64_t(c & 0xff) - 128;
  return key_base + std::uint64_t(a * (std::int64_t(1) << 42) + b * (std::int64_t(1) << 21) + d);
}

index3 unpack(std::uint64_t k) {
  constexpr std::uint64_t mask = (1u << 21) - 1;
  return {std::int32_t(std::int64_t((k >> 42) & mask) - offset),
          std::int32_t(std::int64_t((k >> 21) & mask) - offset),
          std::int32_t(std::int64_t(k & mask) - offset)};
}

double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

}  // namespace

merged_reflections::merged_reflections(const std::vector<int_matrix>& proper,
                                       const std::vector<int_matrix>& point_group) {
  for (const int_matrix& r : proper) images_.push_back(m3::transpose(r));
  if (images_.empty()) images_.push_back({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  for (const int_matrix& m : images_) {
    std::array<std::int64_t, 3> w{};
    for (std::size_t q = 0; q < 3; ++q)
      w[q] = (std::int64_t(m[0][q]) << 42) + (std::int64_t(m[1][q]) << 21) + m[2][q];
    weights_.push_back(w);
    cell_weights_.push_back({});
    int spread = 1;
    for (std::size_t q = 0; q < 3; ++q) {
      cell_weights_.back()[q] = m[0][q] * 65536 + m[1][q] * 256 + m[2][q];
      spread = std::max(spread, std::abs(m[q][0]) + std::abs(m[q][1]) + std::abs(m[q][2]));
    }
    small_ = std::min(small_, 127 / spread);
  }
  for (const int_matrix& g : point_group) centric_images_.push_back(m3::transpose(g));
  adding_bits_ = 12;
  adding_.assign(std::size_t(1) << adding_bits_, sums{});
  // Where the address space is too tight for the box, every key takes the table.
  void* p = mmap(nullptr, box_cells * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) box_.reset(static_cast<std::uint32_t*>(p));
}

void merged_reflections::unmap::operator()(std::uint32_t* p) const {
  munmap(p, box_cells * sizeof(std::uint32_t));
}

merged_reflections::merged_reflections(const std::vector<observation>& list,
                                       const std::vector<int_matrix>& proper,
                                       const std::vector<int_matrix>& point_group,
                                       const io::mat3d& o1, int shells)
    : merged_reflections(proper, point_group) {
  add(list.data(), list.size());
  finish(o1, shells);
}

[[gnu::always_inline]] inline bool merged_reflections::is_centric(const index3& h) const {
  for (const int_matrix& m : centric_images_)
    if (m[0][0] * h[0] + m[0][1] * h[1] + m[0][2] * h[2] == -h[0] &&
        m[1][0] * h[0] + m[1][1] * h[1] + m[1][2] * h[2] == -h[1] &&
        m[2][0] * h[0] + m[2][1] * h[1] + m[2][2] * h[2] == -h[2])
      return true;
  return false;
}

[[gnu::always_inline]] inline std::uint64_t merged_reflections::canonical(const index3& h) const {
  // The largest of the keys of the images and their opposites. A key is linear in its index,
  // its fields never carrying into each other (pack(a, b, c) = a·2⁴² + b·2²¹ + c + base), so
  // that an image's key is base plus one product v of h with its row of weights, and its
  // opposite's base less v: the largest is base plus the largest |v|.
  std::int64_t most = 0;
  for (const std::array<std::int64_t, 3>& w : weights_)
    most = std::max(most, std::abs(w[0] * h[0] + w[1] * h[1] + w[2] * h[2]));
  return key_base + std::uint64_t(most);
}

namespace {

// The keys, as canonical() makes them (0 out of range), and the cells of `count` reflections,
// for `images` images whose weights stay in registers, the images' loop unrolled. A reflection
// whose images all lie within -128..127 (its indices within ±small) has its cell made directly
// in 32 bits, by the weights `narrow` of the cells' own packing (the first index the highest,
// so that a cell orders its indices as a key does), and no key: the cell gives it when needed.
template <std::size_t images>
void keys_for(const std::array<std::int64_t, 3>* wide, const std::array<std::int32_t, 3>* narrow,
              std::int32_t small, const observation* o, std::size_t count, std::uint64_t* keys,
              std::uint32_t* cells) {
  std::int64_t w[images][3];
  std::int32_t n[images][3];
  for (std::size_t j = 0; j < images; ++j)
    for (std::size_t q = 0; q < 3; ++q) {
      w[j][q] = wide[j][q];
      n[j][q] = narrow[j][q];
    }
  for (std::size_t r = 0; r < count; ++r) {
    const index3& h = o[r].h;
    if (within(h, small)) {
      std::int32_t most = 0;
#pragma GCC unroll 24
      for (std::size_t j = 0; j < images; ++j)
        most = std::max(most, std::abs(n[j][0] * h[0] + n[j][1] * h[1] + n[j][2] * h[2]));
      keys[r] = 0;
      cells[r] = cell_base + std::uint32_t(most);
      continue;
    }
    std::int64_t most = 0;
#pragma GCC unroll 24
    for (std::size_t j = 0; j < images; ++j)
      most = std::max(most, std::abs(w[j][0] * h[0] + w[j][1] * h[1] + w[j][2] * h[2]));
    keys[r] = in_range(h) ? key_base + std::uint64_t(most) : 0;
    cells[r] = box_cell(keys[r]);
  }
}

}  // namespace

void merged_reflections::keys_of(const observation* o, std::size_t count, std::uint64_t* keys,
                                 std::uint32_t* cells) const {
  const std::array<std::int64_t, 3>* w = weights_.data();
  const std::array<std::int32_t, 3>* n = cell_weights_.data();
  // The numbers of proper rotations of the point groups, each with its loop unrolled.
  using keys_fn = decltype(&keys_for<1>);
  static constexpr std::pair<std::size_t, keys_fn> unrolled[] = {
      {1, keys_for<1>}, {2, keys_for<2>}, {3, keys_for<3>},   {4, keys_for<4>},
      {6, keys_for<6>}, {8, keys_for<8>}, {12, keys_for<12>}, {24, keys_for<24>}};
  if (box_)
    for (const auto& [images, keys_with] : unrolled)
      if (images == weights_.size()) return keys_with(w, n, small_, o, count, keys, cells);
  // Any other number of rotations, or no box: one image at a time.
  for (std::size_t r = 0; r < count; ++r) {
    keys[r] = in_range(o[r].h) ? canonical(o[r].h) : 0;
    cells[r] = box_ ? box_cell(keys[r]) : no_cell;
  }
}

[[gnu::always_inline]] inline std::size_t merged_reflections::place(std::uint64_t key) const {
  if (!cells_.empty()) {
    const index3 c = unpack(key);
    std::size_t p = 0;
    for (std::size_t q = 0; q < 3; ++q) {
      const std::int32_t x = c[q] - low_[q];
      if (x < 0 || x >= count_[q]) return cells_.size();  // outside the box: nothing there
      p = p * std::size_t(count_[q]) + std::size_t(x);
    }
    return p;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = std::size_t((key * 0x9e3779b97f4a7c15u) >> (64 - bits_));
  while (slots_[s] != 0 && slots_[s] != key) s = (s + 1) & mask;
  return s;
}

[[gnu::always_inline]] inline long merged_reflections::held(std::size_t p) const {
  if (!cells_.empty()) return p < cells_.size() ? cells_[p] : -1;
  return slots_[p] == 0 ? -1 : long(where_[p]);
}

std::uint64_t merged_reflections::key(const index3& h) const {
  return in_range(h) ? canonical(h) : 0;
}

long merged_reflections::find(const index3& h) const { return lookup(h); }

[[gnu::always_inline]] inline long merged_reflections::lookup(const index3& h) const {
  if (!in_range(h) || h_.empty()) return -1;
  return held(place(canonical(h)));
}

[[gnu::always_inline]] inline std::size_t merged_reflections::slot(std::uint64_t key) const {
  return std::size_t((key * 0x9e3779b97f4a7c15u) >> (64 - adding_bits_));
}

// The extent of the keys taken, for the box of finish().
void merged_reflections::taken(std::uint64_t k) {
  const index3 c = unpack(k);
  if (taken_++ == 0) low_ = high_ = c;
  for (std::size_t q = 0; q < 3; ++q) {
    low_[q] = std::min(low_[q], c[q]);
    high_[q] = std::max(high_[q], c[q]);
  }
}

// The sums of a key, new ones for a key met first; c its cell, or no_cell.
[[gnu::always_inline]] inline merged_reflections::tally& merged_reflections::sums_of(
    std::uint64_t k, std::uint32_t c) {
  if (c == no_cell) return adding_[find_slot(k)];
  std::uint32_t& at = box_[c];
  if (at == 0) {
    k = cell_key(c);
    boxed_.emplace_back();
    boxed_keys_.push_back(k);
    at = std::uint32_t(boxed_.size());
    taken(k);
  }
  return boxed_[at - 1];
}

// The slot of a key, taken for it if it had none; the table three quarters full at most.
[[gnu::always_inline]] inline std::size_t merged_reflections::find_slot(std::uint64_t k) {
  for (;;) {
    const std::size_t mask = adding_.size() - 1;
    std::size_t s = slot(k);
    while (adding_[s].key != k && adding_[s].key != 0) s = (s + 1) & mask;
    if (adding_[s].key == k) return s;
    if (4 * (taken_ + 1) > 3 * adding_.size()) {
      grow();
      continue;
    }
    adding_[s].key = k;
    taken(k);
    return s;
  }
}

void merged_reflections::grow() {
  std::vector<sums> old(std::size_t(1) << ++adding_bits_);
  old.swap(adding_);
  const std::size_t mask = adding_.size() - 1;
  for (const sums& a : old) {
    if (a.key == 0) continue;
    std::size_t s = slot(a.key);
    while (adding_[s].key != 0) s = (s + 1) & mask;
    adding_[s] = a;
  }
}

void merged_reflections::add(const observation* first, std::size_t count) {
  // The keys and cells of a run of reflections first, so that the cells of those further on,
  // and then their sums, are fetched into the caches while the sums of these are made: the
  // box and the sums are larger than the caches, and the reflections come in no order. Line j
  // has its cell fetched at step j, its sums at step j + ahead / 2, and is added at j + ahead.
  constexpr std::size_t run = 1024, ahead = 64;
  std::uint64_t keys[run];
  std::uint32_t cells[run];
  added_ += count;
  for (std::size_t at = 0; at < count; at += run) {
    const std::size_t m = std::min(run, count - at);
    keys_of(first + at, m, keys, cells);
    for (std::size_t step = 0; step < m + ahead; ++step) {
      if (step < m) {
        if (cells[step] != no_cell) {
          __builtin_prefetch(&box_[cells[step]]);
        } else {
          const sums* p = &adding_[slot(keys[step])];
          __builtin_prefetch(p);
          __builtin_prefetch(&p->n);
        }
      }
      if (const std::size_t f = step - ahead / 2; step >= ahead / 2 && f < m && cells[f] != no_cell)
        if (const std::uint32_t p = box_[cells[f]]; p > 0) __builtin_prefetch(&boxed_[p - 1]);
      if (step < ahead) continue;
      const std::size_t j = step - ahead;
      if (cells[j] == no_cell && keys[j] == 0) {
        ++out_of_range_;
        continue;
      }
      tally& a = sums_of(keys[j], cells[j]);
      const observation& o = first[at + j];
      a.i += double(o.i);
      a.s2 += o.s * o.s;
      ++a.n;
    }
  }
}

void merged_reflections::finish(const io::mat3d& o1, int shells) {
  // Every key's sums in one list (the table's empty slots are passed over below).
  std::vector<sums> all;
  all.reserve(taken_);
  for (std::size_t j = 0; j < boxed_.size(); ++j) all.push_back({boxed_[j], boxed_keys_[j]});
  for (const sums& a : adding_)
    if (a.key != 0) all.push_back(a);
  adding_.swap(all);
  std::vector<tally>().swap(boxed_);
  std::vector<std::uint64_t>().swap(boxed_keys_);
  box_.reset();
  std::uint64_t box = 1;
  for (std::size_t q = 0; q < 3; ++q) {
    count_[q] = high_[q] - low_[q] + 1;
    box *= std::uint64_t(count_[q]);
  }
  // The reflections in the order of their keys (that of their indices), by their slots: where
  // the indices fill a box well enough, the box holds each one's number, found by running
  // through it in order; otherwise the keys are sorted and a table made for them.
  std::vector<std::uint32_t> order;
  order.reserve(taken_);
  if (box <= std::max<std::uint64_t>(8 * added_, 1u << 22)) {
    cells_.assign(box, -1);
    for (std::size_t s = 0; s < adding_.size(); ++s)
      if (adding_[s].key != 0) cells_[place(adding_[s].key)] = std::int32_t(s);
    for (std::int32_t& c : cells_)
      if (c >= 0) {
        order.push_back(std::uint32_t(c));
        c = std::int32_t(order.size() - 1);
      }
  } else {
    for (std::size_t s = 0; s < adding_.size(); ++s)
      if (adding_[s].key != 0) order.push_back(std::uint32_t(s));
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return adding_[a].key < adding_[b].key; });
    bits_ = 4;
    while ((std::size_t(1) << bits_) < 2 * order.size()) ++bits_;
    slots_.assign(std::size_t(1) << bits_, 0);
    where_.assign(slots_.size(), 0);
    for (std::uint32_t r = 0; r < order.size(); ++r) {
      const std::size_t p = place(adding_[order[r]].key);
      slots_[p] = adding_[order[r]].key;
      where_[p] = r;
    }
  }
  const std::size_t unique = order.size();
  h_.resize(unique);
  i_.resize(unique);
  sigma_.resize(unique);
  s2_.resize(unique);
  centric_.resize(unique);
  resolution_sketch sketch;
  for (std::size_t j = 0; j < unique; ++j) {
    // The table taken in the order of the keys, which is none of its own: fetched ahead.
    if (j + 16 < unique) __builtin_prefetch(&adding_[order[j + 16]]);
    const sums& a = adding_[order[j]];
    h_[j] = unpack(a.key);
    centric_[j] = is_centric(h_[j]) ? 1 : 0;
    i_[j] = a.i / a.n;
    sigma_[j] = std::sqrt(a.s2) / a.n;
    double s2 = 0;
    for (std::size_t q = 0; q < 3; ++q) {
      const double v = o1[q][0] * h_[j][0] + o1[q][1] * h_[j][1] + o1[q][2] * h_[j][2];
      s2 += v * v;
    }
    s2_[j] = s2;
    ++sketch.count[std::size_t(resolution_sketch::bin(s2))];
    acentric_ += centric_[j] ? 0 : 1;
  }
  std::vector<sums>().swap(adding_);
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

namespace {

// Britton's α from sorted ratios.
double britton_sorted(const std::vector<double>& ratios) {
  const std::size_t n = ratios.size();
  if (n < 20) return no_value;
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

// The sums of the H-test over pairs, and the ratios of Britton's test. A pair whose sum is not
// significant, J1 + J2 < significant_sum·σ(J1 + J2), is left out as weak: its H is mostly the
// noise of the measurement, whose ⟨|H|⟩ lies near ½ whatever α, so that weak outer shells
// would pull α down. For a twin the sum of a pair and its H are independent (J1 + J2 is the sum
// of the two domains' intensities, H their contrast), so that the cut leaves the estimate as it
// is where the errors are small.
struct pair_sums {
  long long n = 0, weak = 0;
  double s1 = 0, s2 = 0, s4 = 0;
  std::vector<double> ratios;

  void add(double a, double sa, double b, double sb, bool centric) {
    const double sum = a + b;
    if (!(sum > 0) || sum * sum < significant_sum * significant_sum * (sa * sa + sb * sb)) {
      ++weak;
      return;
    }
    const double h = std::clamp((a - b) / sum, -1.0, 1.0);
    s1 += std::fabs(h);
    s2 += h * h;
    s4 += h * h * h * h;
    if (!centric) ratios.push_back(std::min(a, b) / sum);
    ++n;
  }
  void add(const pair_sums& o) {
    n += o.n;
    weak += o.weak;
    s1 += o.s1;
    s2 += o.s2;
    s4 += o.s4;
  }
};

// The estimates of sums whose ratios are sorted.
twin_stats estimates(const pair_sums& p, bool centric) {
  twin_stats t;
  t.pairs = p.n;
  t.weak = p.weak;
  if (t.pairs == 0) return t;
  const double n = double(t.pairs);
  t.mean_abs_h = p.s1 / n;
  t.mean_h2 = p.s2 / n;
  // ⟨|H|⟩ = (1 − 2α)·k and ⟨H²⟩ = (1 − 2α)²·q: k = ½ and q = ⅓ for acentric pairs, k = 2/π
  // and q = ½ for centric ones.
  const double k = centric ? 2 / 3.14159265358979323846 : 0.5, q = centric ? 0.5 : 1.0 / 3;
  t.alpha_h = (1 - t.mean_abs_h / k) / 2;
  t.alpha_h2 = (1 - std::sqrt(t.mean_h2 / q)) / 2;
  if (t.pairs > 1) {
    const double var1 = std::max(0.0, (p.s2 / n - t.mean_abs_h * t.mean_abs_h) * n / (n - 1));
    const double var2 = std::max(0.0, (p.s4 / n - t.mean_h2 * t.mean_h2) * n / (n - 1));
    t.alpha_h_error = std::sqrt(var1 / n) / (2 * k);
    // The derivative of (1 − √(m/q))/2 is −1/(4√(m·q)).
    if (t.mean_h2 > 0) t.alpha_h2_error = std::sqrt(var2 / n) / (4 * std::sqrt(t.mean_h2 * q));
  }
  if (!centric) t.alpha_britton = britton_sorted(p.ratios);
  return t;
}

}  // namespace

double britton_alpha(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  return britton_sorted(ratios);
}

twin_stats pair_statistics(const std::vector<std::array<double, 2>>& pairs, bool centric) {
  pair_sums p;
  for (const auto& x : pairs) p.add(x[0], 0, x[1], 0, centric);
  std::sort(p.ratios.begin(), p.ratios.end());
  return estimates(p, centric);
}

namespace {

// Whether T carries the group onto itself: T⁻¹·R·T is one of the rotations R on indices
// (`images`) for every one of them. Then the mates of a reflection's equivalents are
// equivalents of one another, as far apart from their spots, and the representative's mate
// stands for all.
bool normalises(const io::mat3d& t, const io::mat3d& ti, const std::vector<int_matrix>& images) {
  for (const int_matrix& r : images) {
    const io::mat3d c = m3::product(ti, m3::product(m3::cast<double>(r), t));
    bool found = false;
    for (const int_matrix& q : images) {
      double off = 0;
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) off = std::max(off, std::fabs(c[i][j] - q[i][j]));
      if (off < 1e-6) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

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
  // Within the distance exactly when the square is within this.
  const double bound = detail::root_bound(distance);
  const bool own_inverse = involution < 1e-6;
  // The equivalents whose mates are tried. Where T does not carry the group onto itself, the
  // equivalents of a reflection have mates that are not equivalent, at other distances from
  // their spots; which equivalent stands for a merged reflection is chance (its key), so each
  // is tried and the nearest mate taken. Then a law and its conjugate by a rotation of the
  // crystal, g·T·g⁻¹, which is the same twin, pair the same reflections.
  std::vector<int_matrix> equivalents = {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
  if (!normalises(t, ti, m.images_)) equivalents = m.images_;
  // Why a reflection has no mate, in the order in which one equally near reason wins over
  // another.
  enum reason { own, other_kind, missing, apart };
  long long* tally[] = {&e.own, &e.other_kind, &e.missing, &e.apart};
  // The mate of merged reflection j, or -1 with the reason tallied in e: of each equivalent x
  // of j, its mate's indices by the rule of detail::mate_index(), not by the criterion's first
  // step (see there why), and its spot within the distance by the criterion's; of those mates
  // measured, of the kind and not j itself, the nearest (the first merged one on a tie). With
  // none, the reason of the nearest equivalent is tallied.
  auto mate = [&](std::size_t j) {
    const index3& h = m.h(j);
    double best = HUGE_VAL, nearest = HUGE_VAL;
    long found = -1;
    int why = missing;
    for (const int_matrix& g : equivalents) {
      index3 x{}, n{};
      for (std::size_t q = 0; q < 3; ++q) x[q] = g[q][0] * h[0] + g[q][1] * h[1] + g[q][2] * h[2];
      double nm[3];
      bool in_range = true;
      for (std::size_t q = 0; q < 3 && in_range; ++q) {
        in_range = detail::mate_index(ti, int(q), x[0], x[1], x[2], largest_index, n[q]);
        nm[q] = n[q];
      }
      if (!in_range) continue;  // missing, as far as can be
      const double d2 =
          e.partial ? detail::criterion<detail::one>::squares(o1, o1t, x[0], x[1], x[2], nm) : 0;
      int r = -1;
      long k = -1;
      if (!(d2 <= bound)) {
        r = apart;
      } else if (k = m.lookup(n); k < 0) {
        r = missing;
      } else if (std::size_t(k) == j) {
        r = own;
      } else if (m.centric(std::size_t(k)) != centric) {
        r = other_kind;
      }
      if (r < 0) {
        if (d2 < best || (d2 == best && k < found)) {
          best = d2;
          found = k;
        }
      } else if (d2 < nearest || (d2 == nearest && r < why)) {
        nearest = d2;
        why = r;
      }
    }
    if (found < 0) ++*tally[why];
    return found;
  };
  const std::size_t shells = m.shells().size();
  std::vector<pair_sums> by_shell(shells);
  // Each reflection's mate first (-1: none to pair with), so that a law that is its own
  // inverse, which pairs h with n and n with h, takes each pair once: from the first of the
  // two, unless the second's mate is another reflection.
  std::vector<std::int32_t> mates(m.size(), -1);
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (m.centric(j) != centric) continue;
    ++e.tried;
    mates[j] = std::int32_t(mate(j));
  }
  for (std::size_t j = 0; j < m.size(); ++j) {
    const std::int32_t k = mates[j];
    if (k < 0) continue;
    if (own_inverse && std::size_t(k) < j && mates[std::size_t(k)] == std::int32_t(j)) continue;
    by_shell[std::size_t(m.shell(j))].add(m.i(j), m.sigma(j), m.i(std::size_t(k)),
                                          m.sigma(std::size_t(k)), centric);
  }
  // The shells' ratios sorted, and merged for all of them.
  pair_sums all;
  std::vector<double> merged;
  for (pair_sums& s : by_shell) {
    std::sort(s.ratios.begin(), s.ratios.end());
    e.shells.push_back(estimates(s, centric));
    all.add(s);
    merged.resize(all.ratios.size() + s.ratios.size());
    std::merge(all.ratios.begin(), all.ratios.end(), s.ratios.begin(), s.ratios.end(),
               merged.begin());
    all.ratios.swap(merged);
  }
  e.all = estimates(all, centric);
  e.weak = e.all.weak;
  return e;
}

double implied_alpha(double alpha, bool centric) {
  // ⟨|H|⟩ of J1 = (1 − α)·A + α·B and J2 = (1 − α)·C + α·D, A to D independent Wilson
  // intensities (exponential, or the squares of normal deviates), by a quasi-random sequence
  // (Halton's, of the first eight primes), the same on every call; then α as the H-test takes
  // it. Good to about 10⁻³.
  constexpr int n = 1 << 15;
  constexpr int primes[8] = {2, 3, 5, 7, 11, 13, 17, 19};
  auto radical = [](int i, int base) {
    double f = 1, r = 0;
    for (; i > 0; i /= base) {
      f /= base;
      r += f * (i % base);
    }
    return r;
  };
  const double a = std::clamp(alpha, 0.0, 0.5), b = 1 - a;
  constexpr double two_pi = 2 * 3.14159265358979323846;
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    double x[4];
    for (std::size_t q = 0; q < 4; ++q) {
      if (centric) {
        const double r = std::sqrt(-2 * std::log(radical(i, primes[2 * q])));
        const double z = r * std::cos(two_pi * radical(i, primes[2 * q + 1]));
        x[q] = z * z;
      } else {
        x[q] = -std::log(radical(i, primes[q]));
      }
    }
    const double j1 = b * x[0] + a * x[1], j2 = b * x[2] + a * x[3];
    if (j1 + j2 > 0) sum += std::fabs(j1 - j2) / (j1 + j2);
  }
  const double k = centric ? 2 / 3.14159265358979323846 : 0.5;
  return (1 - sum / n / k) / 2;
}

std::vector<bool> own_twins(const std::vector<const law_evidence*>& evidence,
                            const std::vector<bool>& shown, bool centric) {
  // The twin that the others are weighed against is the law whose α is surely largest, the
  // largest α three standard errors down, whether or not it has pairs enough to show a twin
  // itself: a twin seen on a few strong pairs still twins the intensities of the others.
  auto surely = [&](std::size_t k) {
    const twin_stats& t = evidence[k]->all;
    return std::isfinite(t.alpha_h) && std::isfinite(t.alpha_h_error)
               ? t.alpha_h - 3 * t.alpha_h_error
               : -HUGE_VAL;
  };
  std::vector<bool> own(shown.size(), false);
  long first = -1;
  for (std::size_t k = 0; k < evidence.size(); ++k)
    if (evidence[k] && (first < 0 || surely(k) > surely(std::size_t(first)))) first = long(k);
  if (first < 0) return own;
  // A law that relates no domains pairs intensities that are independent, each twinned by the
  // first law; its pairs are no closer than that unless it twins the crystal too.
  const double floor = implied_alpha(std::max(surely(std::size_t(first)), 0.0), centric);
  for (std::size_t k = 0; k < evidence.size(); ++k)
    if (shown[k] && evidence[k]) own[k] = long(k) == first || surely(k) > floor;
  return own;
}

data_evidence data_statistics(const merged_reflections& m, const std::vector<index3>& steps,
                              bool centric) {
  const std::size_t shells = m.shells().size();
  data_evidence d;
  d.shells.assign(shells, {});
  // The L-test compares each intensity with its thin shell's mean: the two of a pair lie at
  // different resolutions, and where the intensities fall off steeply the fall-off alone would
  // part them, reading as less twinned. Thin shells of about thin_shell reflections of the
  // kind, by the resolution sketch's bins.
  constexpr long long thin_shell = 200;
  resolution_sketch sketch;
  long long kind = 0;
  for (std::size_t j = 0; j < m.size(); ++j)
    if (m.centric(j) == centric) {
      ++sketch.count[std::size_t(resolution_sketch::bin(m.s2(j)))];
      ++kind;
    }
  const shell_plan thin =
      equal_count_shells(sketch.count, int(std::clamp<long long>(kind / thin_shell, 1, 65535)));
  std::vector<double> thin_sum(std::size_t(std::max(thin.shells, 1)), 0);
  for (std::size_t j = 0; j < m.size(); ++j)
    if (m.centric(j) == centric)
      thin_sum[thin.shell_of[std::size_t(resolution_sketch::bin(m.s2(j)))]] += m.i(j);
  std::vector<long long> thin_count(thin_sum.size(), 0);
  for (std::size_t b = 0; b < sketch.count.size(); ++b)
    thin_count[thin.shell_of[b]] += sketch.count[b];
  // The scale of each reflection's intensity: 1 over its thin shell's mean (0 where the mean is
  // not positive, which leaves its pairs out).
  auto scale = [&](std::size_t j) {
    const std::size_t t = thin.shell_of[std::size_t(resolution_sketch::bin(m.s2(j)))];
    return thin_sum[t] > 0 ? double(thin_count[t]) / thin_sum[t] : 0.0;
  };
  std::vector<double> sum(shells, 0), sum2(shells, 0), l1(shells, 0), l2(shells, 0);
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (m.centric(j) != centric) continue;
    const std::size_t sh = std::size_t(m.shell(j));
    const double i = m.i(j), e = i * scale(j);
    ++d.shells[sh].reflections;
    sum[sh] += i;
    sum2[sh] += i * i;
    const index3& h = m.h(j);
    for (const index3& s : steps) {
      const long k = m.lookup({h[0] + s[0], h[1] + s[1], h[2] + s[2]});
      if (k < 0 || std::size_t(k) == j || m.centric(std::size_t(k)) != centric) continue;
      const double other = m.i(std::size_t(k)), so = m.sigma(std::size_t(k)), sj = m.sigma(j);
      // As the H-test, only pairs whose sum is significant: noise alone reads as untwinned.
      if (!(i + other > 0) ||
          (i + other) * (i + other) < significant_sum * significant_sum * (sj * sj + so * so))
        continue;
      const double f = other * scale(std::size_t(k));
      if (!(e + f > 0)) continue;
      const double l = clamp_unit((e - f) / (e + f));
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

}  // namespace engine
