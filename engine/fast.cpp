// The canonical-line shortcut: column masks derived at compile time from the two layouts.
// The four-lane tests pass vectors of 32 bytes between inline functions that are compiled,
// inlined, into the one function built for AVX2: no call passes them, so no ABI is involved.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/fast.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/layout.hpp"
#include "engine/fields.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace engine {

namespace {

// One bit per column, bit 0 for column 1.
constexpr std::uint32_t cols(int first, int n) { return ((1u << n) - 1) << first; }
constexpr std::uint32_t bit(int c) { return 1u << c; }

// The fields a record copies from its line: h, k, l, the intensity and sigma; the component
// number that follows is the record's own.
constexpr int copied_fields = 5;

// The numeric parts of a layout: the three indices and the whole and decimal parts of the two
// reals, as column masks.
struct shape {
  std::uint32_t parts = 0;     // every column of a part: all columns but the points
  std::uint32_t last = 0;      // the last column of each part
  std::uint32_t decimals = 0;  // the columns behind a point
  std::uint32_t units = 0;     // the last whole column of a real with decimals, where -0 may stand
  int real_decimals = 0;       // the decimals of those reals, which agree; -1 if they do not
  int points[2] = {-1, -1};    // the columns of the points, the first one telling the layout
  int copied = 0;              // the columns a record copies
};

constexpr shape make_shape(std::string_view l) {
  shape s;
  int points = 0;
  for (int n = 0; n < copied_fields; ++n) {
    io::field_place f = io::field_at(l, n);
    std::uint32_t all = cols(f.column, f.width);
    s.copied = f.column + f.width;
    if (f.kind == io::item::integer) {
      s.parts |= all;
      s.last |= bit(f.column + f.width - 1);
      continue;
    }
    int point = io::point_column(f);
    s.points[points++] = point;
    s.parts |= all & ~bit(point);
    s.last |= bit(point - 1);
    if (f.decimals > 0) {
      s.last |= bit(f.column + f.width - 1);
      s.decimals |= cols(point + 1, f.decimals);
      s.units |= bit(point - 1);
      s.real_decimals = s.real_decimals == 0 || s.real_decimals == f.decimals ? f.decimals : -1;
    }
  }
  return s;
}

// Whether the float nearest to any value of the F field lies within half a unit of its last
// decimal: the spacing of floats below the field's largest magnitude is at most 10^-d.
constexpr bool float_keeps(const io::field_place& f) {
  long long bound = 1;  // 10^(whole digits)
  for (int k = 0; k < f.width - 1 - f.decimals; ++k) bound *= 10;
  long long binade = 1;  // the power of two at or above it
  while (binade < bound) binade *= 2;
  long long scale = 1;
  for (int k = 0; k < f.decimals; ++k) scale *= 10;
  return binade * scale <= (1LL << 24);
}

constexpr bool fits(layout lay) {
  std::string_view l = read_layout(lay);
  io::field_place comp = io::field_at(l, copied_fields);
  bool ok = io::check_layout(l) == io::layout_error::none && write_layout(lay) == l;
  // Indices decoded from the first twelve columns, four to a field.
  for (int n = 0; n < 3; ++n) {
    io::field_place f = io::field_at(l, n);
    ok = ok && f.kind == io::item::integer && f.column == 4 * n && f.width == 4;
  }
  for (int n = 3; n < copied_fields; ++n) {
    io::field_place f = io::field_at(l, n);
    ok = ok && f.kind == io::item::real && float_keeps(f);
  }
  // The component number as the last field, an I4, and the record one line.
  return ok && comp.kind == io::item::integer && comp.width == 4 &&
         comp.column + comp.width == io::layout_columns(l) &&
         std::size_t(io::layout_columns(l)) + 1 == record_size &&
         io::field_at(l, copied_fields + 1).column < 0;
}

constexpr shape f82 = make_shape(read_layout(layout::f82));
constexpr shape f80 = make_shape(read_layout(layout::f80));

static_assert(fits(layout::f82) && fits(layout::f80));
// Two 16-byte loads, of columns 1-16 and 13-28, see every copied column.
static_assert(f82.copied == 28 && f80.copied == 28);
static_assert(f82.real_decimals > 0 && f80.real_decimals > 0);
// The first point tells the layout, and it stands in a column of the other layout's parts.
static_assert(f82.points[0] == first_point(layout::f82) &&
              f80.points[0] == first_point(layout::f80) && f82.points[0] != f80.points[0]);
static_assert((f80.parts & bit(f82.points[0])) != 0 && (f82.parts & bit(f80.points[0])) != 0);

// The I4 field of a record's component number as the four bytes of one store (little-endian).
constexpr std::uint32_t component(int c) {
  const auto& t = detail::i4[std::size_t(c - detail::i4_low)];
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | std::uint8_t(t[std::size_t(k)]);
  return v;
}
constexpr std::uint32_t base_component = component(1);
// The twin records' component numbers, -2 for the second domain, -3 for the third, …
constexpr std::array<std::uint32_t, shortcut_batch::max_laws> twin_component_table() {
  std::array<std::uint32_t, shortcut_batch::max_laws> c{};
  for (std::size_t d = 0; d < c.size(); ++d) c[d] = component(-2 - int(d));
  return c;
}
constexpr auto twin_components = twin_component_table();

static_assert(std::endian::native == std::endian::little);

// The steps of eight lines' records of one law, a byte a line, by the bits of the lines whose
// record is written: a record's length where it is, 0 where the next record goes over it.
constexpr std::array<std::uint64_t, 256> twin_step_table() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < t.size(); ++b)
    for (unsigned k = 0; k < 8; ++k)
      if ((b >> k & 1u) != 0) t[b] |= std::uint64_t(record_size) << (8 * k);
  return t;
}
constexpr auto twin_steps = twin_step_table();

// The twin record takes the line's columns from the intensity on.
constexpr int first_real = io::field_at(read_layout(layout::f82), 3).column;
static_assert(first_real == io::field_at(read_layout(layout::f80), 3).column);

#if defined(__SSE2__)

// The columns 1-28 of a line by what they hold.
struct masks {
  std::uint32_t digit, blank, minus, zero;
  __m128i lo, hi;     // columns 1-16, and the columns from 1 + hi_at on: what the records copy
  __m128i values_lo;  // columns 1-16 as digit values where they hold digits, else 0
  __m128i minus_lo;   // where columns 1-16 hold minus signs
};

// The two halves of a comparison as one mask; they overlap in columns 13-16.
std::uint32_t join(__m128i lo, __m128i hi) {
  return std::uint32_t(_mm_movemask_epi8(lo)) | (std::uint32_t(_mm_movemask_epi8(hi)) << 12);
}

// The columns read 16 at a time, by SSE2: columns 1-16 and 13-28, the 28 that a record copies.
struct narrow_columns {
  static constexpr int hi_at = 12;
  static constexpr std::size_t reads = 28;  // the bytes read at a line's start

  [[gnu::always_inline]] static masks classify(const char* p) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + hi_at));
    auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    // A byte less '0' is a digit's value when, taken as unsigned, it is at most 9.
    const __m128i vlo = _mm_sub_epi8(lo, _mm_set1_epi8('0')),
                  vhi = _mm_sub_epi8(hi, _mm_set1_epi8('0'));
    auto digits = [](__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v); };
    const __m128i dlo = digits(vlo), mlo = is(lo, '-'), zero = _mm_setzero_si128();
    return {join(dlo, digits(vhi)),
            join(is(lo, ' '), is(hi, ' ')),
            join(mlo, is(hi, '-')),
            join(_mm_cmpeq_epi8(vlo, zero), _mm_cmpeq_epi8(vhi, zero)),
            lo,
            hi,
            _mm_and_si128(dlo, vlo),
            mlo};
  }
};

// The columns read 32 at a time, by AVX2 where the processor has it: the same masks from one
// comparison each. Columns 29-32 are read too, and left out of the masks.
struct wide_columns {
  static constexpr int hi_at = 16;
  static constexpr std::size_t reads = 32;

  [[gnu::target("avx2")]] static std::uint32_t mask(__m256i x) {
    return std::uint32_t(_mm256_movemask_epi8(x)) & cols(0, f82.copied);
  }
  [[gnu::target("avx2")]] static masks classify(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    const __m256i minus = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'));
    return {mask(digit),
            mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' '))),
            mask(minus),
            mask(_mm256_cmpeq_epi8(d, _mm256_setzero_si256())),
            _mm256_castsi256_si128(v),
            _mm256_extracti128_si256(v, 1),
            _mm256_castsi256_si128(_mm256_and_si256(digit, d)),
            _mm256_castsi256_si128(minus)};
  }
};

// Every rule of the canonical form, one line each: the columns that break it (or, for the
// second point, one bit when it is missing). The shortcut only asks whether any column breaks
// a rule (any_broken); a test asks which rule.
struct broken {
  std::uint32_t layout, character, digit_gap, sign_gap, part_end, decimals, leading_zero,
      minus_zero;

  unsigned rules() const {
    auto rule_if = [](std::uint32_t cols, shortcut_rule r) { return cols != 0 ? unsigned(r) : 0u; };
    return rule_if(layout, rule_layout) | rule_if(character, rule_character) |
           rule_if(digit_gap, rule_digit_gap) | rule_if(sign_gap, rule_sign_gap) |
           rule_if(part_end, rule_part_end) | rule_if(decimals, rule_decimals) |
           rule_if(leading_zero, rule_leading_zero) | rule_if(minus_zero, rule_minus_zero);
  }
};

template <const shape& f>
[[gnu::always_inline]] inline broken check(const char* p, const masks& m) {
  const std::uint32_t inner = f.parts & ~f.last;  // columns followed by one of the same part
  const std::uint32_t after_digit = (m.digit & inner) << 1;
  const std::uint32_t after_minus = (m.minus & inner) << 1;
  const std::uint32_t first_digit = m.digit & ~after_digit;
  const std::uint32_t minus_zero = after_minus & m.zero & f.last;
  broken b{};
  b.layout = p[f.points[1]] != '.';  // the first point chose the shape
  b.character = f.parts & ~(m.digit | m.blank | m.minus);
  b.digit_gap = after_digit & (m.blank | m.minus);
  b.sign_gap = after_minus & (m.blank | m.minus);
  b.part_end = f.last & ~m.digit;
  b.decimals = f.decimals & ~m.digit;
  b.leading_zero = first_digit & m.zero & ~f.last & ~f.decimals;
  // -0 is written with its sign only before non-zero decimals.
  // A real's decimals begin two columns after its last whole column, behind the point.
  std::uint32_t zero_value = minus_zero & f.units;
  for (int k = 0; k < f.real_decimals; ++k) zero_value &= m.zero >> (2 + k);
  b.minus_zero = (minus_zero & ~f.units) | zero_value;
  return b;
}

// Whether any rule of `check` is broken, by one mask: their union, folded. Behind a digit or a
// minus sign of the same part only a digit may stand (the gap rules; a character of no kind
// there breaks the character rule too), and so in a part's last column and behind a point;
// every other column of a part holds a digit, blank or minus sign; a 0 that begins a part
// before its last column is a leading zero (every 0 is a digit); a -0 keeps its sign only
// before non-zero decimals (a real's last whole column is a last column).
template <const shape& f>
[[gnu::always_inline]] inline bool any_broken(const char* p, const masks& m) {
  constexpr std::uint32_t inner = f.parts & ~f.last;
  const std::uint32_t after_digit = (m.digit & inner) << 1;
  const std::uint32_t after_minus = (m.minus & inner) << 1;
  std::uint32_t zero_decimals = f.units;
  for (int k = 0; k < f.real_decimals; ++k) zero_decimals &= m.zero >> (2 + k);
  const std::uint32_t digits =
      (f.parts & ~(m.blank | m.minus)) | f.last | f.decimals | after_digit | after_minus;
  const std::uint32_t broken = (digits & ~m.digit) |
                               (m.zero & ~(f.last | f.decimals) & ~after_digit) |
                               (after_minus & m.zero & ((f.last & ~f.units) | zero_decimals));
  return (broken != 0) | (p[f.points[1]] != '.');
}

// The rules that the line at p breaks, all of them when `which`, otherwise 1 for any; when
// none, `lay` holds its layout, `m` its columns and `hkl` its indices h, k and l in lanes 0
// to 2. The C::reads bytes at p must be readable; those of the line's first 28 columns that
// are not the line's (a shorter line: its line end and what follows) break a rule.
template <class C = narrow_columns>
[[gnu::always_inline]] inline unsigned judge_at(const char* p, layout& lay, bool which, masks& m,
                                                __m128i& hkl) {
  m = C::classify(p);
  unsigned rules;
  if (p[f82.points[0]] == '.') {
    lay = layout::f82;
    rules = which ? check<f82>(p, m).rules() : unsigned(any_broken<f82>(p, m));
  } else if (p[f80.points[0]] == '.') {
    lay = layout::f80;
    rules = which ? check<f80>(p, m).rules() : unsigned(any_broken<f80>(p, m));
  } else {
    return rule_layout;
  }
  if (rules != 0) return rules;
  // The indices from columns 1-12, a field a 32-bit lane: the digits weighted 1000, 100, 10
  // and 1 and summed, negated (by arithmetic: the signs are random) where a minus sign stands.
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = m.values_lo;
  const __m128i w = _mm_set_epi16(1, 10, 100, 1000, 1, 10, 100, 1000);
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), w));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(d, zero), w));
  const __m128i v = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                  _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i sign = _mm_cmpeq_epi32(_mm_cmpeq_epi32(m.minus_lo, zero), zero);
  hkl = _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
  const bool end = (_mm_movemask_epi8(_mm_cmpeq_epi32(hkl, zero)) & 0xfff) == 0xfff;
  return end ? rule_end : 0u;
}

[[gnu::always_inline]] inline unsigned judge(std::string_view line, layout& lay, bool which,
                                             masks& m, __m128i& hkl) {
  if (line.size() < std::size_t(f82.copied)) return rule_length;
  return judge_at(line.data(), lay, which, m, hkl);
}

// The length of the line at p when its line end stands in one of the eight columns behind
// the 28 that the shortcut reads (a line of 28 to 35 characters), otherwise 0: those columns
// looked at as one word, in which the first byte that equals the line feed is the lowest
// whose difference from it borrows.
inline std::size_t short_line_length(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p + f82.copied, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const std::uint64_t x = w ^ ('\n' * ones);
  const std::uint64_t z = (x - ones) & ~x & highs;
  return z == 0 ? 0 : std::size_t(f82.copied) + std::size_t(std::countr_zero(z) / 8);
}

#endif

// Whether the shortcut runs its AVX2 code: where the processor has AVX2.
bool avx2_here() {
#if defined(__SSE2__) && defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
bool avx2 = avx2_here();

}  // namespace

namespace {

// The first bytes of a line that is not in a channel's buffer, zeros behind: what either
// reading of the columns may read at its start.
struct padded {
  explicit padded(std::string_view line) {
    std::memcpy(text, line.data(), std::min(line.size(), sizeof text));
  }
  char text[64] = {};
};

}  // namespace

unsigned shortcut_violations(std::string_view line, layout& lay) {
#if defined(__SSE2__)
  // By the reading that fill() uses, which the tests compare with the rules.
  if (line.size() < std::size_t(f82.copied)) return rule_length;
  const padded p(line);
  masks m;
  __m128i hkl;
  return avx2 ? judge_at<wide_columns>(p.text, lay, true, m, hkl)
              : judge_at<narrow_columns>(p.text, lay, true, m, hkl);
#else
  (void)line;
  (void)lay;
  return rule_unsupported;
#endif
}

bool shortcut_batch::uses_avx2() { return avx2; }

bool shortcut_batch::use_avx2(bool on) {
  avx2 = on && avx2_here();
  return avx2;
}

// Takes the line at p into place `at` of the batch when it is a reflection in canonical form.
// Inline: `fill` takes every line by it.
template <class C>
[[gnu::always_inline]] inline bool shortcut_batch::take_at(const char* p, int at) {
#if defined(__SSE2__)
  layout lay;
  masks m;
  __m128i hkl;
  if (judge_at<C>(p, lay, false, m, hkl) != 0) return false;
  char* c = cols_[at];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c), m.lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c + C::hi_at), m.hi);
  _mm_store_si128(reinterpret_cast<__m128i*>(hkl_[at]), hkl);
  return true;
#else
  (void)p;
  (void)at;
  return false;
#endif
}

bool shortcut_batch::fill(io::channel& src, std::string_view& line) {
#if defined(__SSE2__)
  return avx2 ? fill_wide(src, line) : fill_lines<narrow_columns>(src, line);
#else
  return fill_lines<void>(src, line);
#endif
}

#if defined(__SSE2__)
// Everything that the wide reading takes is compiled for AVX2 in this one function.
[[gnu::target("avx2"), gnu::flatten]] bool shortcut_batch::fill_wide(io::channel& src,
                                                                     std::string_view& line) {
  return fill_lines<wide_columns>(src, line);
}
#endif

template <class C>
bool shortcut_batch::fill_lines(io::channel& src, std::string_view& line) {
  // The lines are judged where they stand in the input buffer. Each is expected to be as long
  // as the one before, as the lines of a file usually are, and checked to end there (by its
  // first line end behind the columns that the shortcut reads): so the place of a line does
  // not wait for the end of the one before to be found, and the lines' tests overlap. A line
  // near the end of the buffer, a longer or shorter one (then the one line), and one that
  // the shortcut declines, are read whole by the channel. A line end within the columns read
  // is no digit, blank, minus sign or point, and so declined by the shortcut's rules.
  constexpr std::size_t seen = 64;  // the bytes that the look at a line may read
  static_assert(std::size_t(f82.copied) + 8 <= seen);
  int n = count_;
  while (n < capacity) {
    const std::string_view rest = src.pending();
    const char* p = rest.data();
    std::size_t at = 0, length = length_;
#if defined(__SSE2__)
    static_assert(C::reads <= seen);
    while (n < capacity && at + seen <= rest.size()) {
      // `length` is never 0: a line whose end lies beyond the columns looked at (found 0) is
      // always read whole by the channel, never taken as a line of the length before.
      const std::size_t found = short_line_length(p + at);
      if (found != length) {
        if (found == 0) break;
        length = found;
      }
      if (!take_at<C>(p + at, n)) break;
      ++n;
      at += length + 1;
    }
#else
    (void)p;
#endif
    length_ = length;
    src.skip(at);
    if (n == capacity) break;
    count_ = n;
    if (src.eof || !src.rdraw(80, line)) return false;
    if (!take(line)) return true;
    n = count_;
  }
  count_ = n;
  return true;
}

std::size_t shortcut_batch::write(const lane_settings& s, char* out, long long& twins) {
#if defined(__SSE2__)
  if (avx2) return write_wide(s, out, twins);
  return write_with<detail::several>(s, out, twins);
#else
  (void)s;
  (void)out;
  (void)twins;
  count_ = 0;
  return 0;
#endif
}

#if defined(__SSE2__)
// Everything that the tests in four lanes take is compiled for AVX2 in this one function.
[[gnu::target("avx2"), gnu::flatten]] std::size_t shortcut_batch::write_wide(const lane_settings& s,
                                                                             char* out,
                                                                             long long& twins) {
  return write_with<detail::several4>(s, out, twins);
}

template <class L>
std::size_t shortcut_batch::write_with(const lane_settings& s, char* out, long long& twins) {
  // The usual numbers of laws, and the guard, are known when compiled: loops unroll.
  auto laws = [&](auto guard) {
    switch (s.laws.size()) {
      case 1:
        return write_laws<L, 1, guard()>(s, out, twins);
      case 2:
        return write_laws<L, 2, guard()>(s, out, twins);
      case 3:
        return write_laws<L, 3, guard()>(s, out, twins);
      default:
        return write_laws<L, 0, guard()>(s, out, twins);
    }
  };
  return s.guard_overflow ? laws(std::true_type()) : laws(std::false_type());
}

namespace {

// The indices of L::count lines from their rows (h, k, l and a fourth), h, k and l a lane each.
template <class L>
[[gnu::always_inline]] inline void lane_indices(const std::int32_t (*rows)[4],
                                                typename L::real (&hkl)[3]) {
  const auto row = [&](int j) { return _mm_load_si128(reinterpret_cast<const __m128i*>(rows[j])); };
  const __m128i hk = _mm_unpacklo_epi32(row(0), row(1)), l = _mm_unpackhi_epi32(row(0), row(1));
  if constexpr (L::count == 2) {
    hkl[0] = _mm_cvtepi32_pd(hk);
    hkl[1] = _mm_cvtepi32_pd(_mm_unpackhi_epi64(hk, hk));
    hkl[2] = _mm_cvtepi32_pd(l);
  } else {
    static_assert(L::count == 4);
    const __m128i hk2 = _mm_unpacklo_epi32(row(2), row(3)), l2 = _mm_unpackhi_epi32(row(2), row(3));
    using ints = typename L::ints;
    hkl[0] = L::widen(ints(_mm_unpacklo_epi64(hk, hk2)));
    hkl[1] = L::widen(ints(_mm_unpackhi_epi64(hk, hk2)));
    hkl[2] = L::widen(ints(_mm_unpacklo_epi64(l, l2)));
  }
}

}  // namespace

template <class L, int known_laws, bool guard>
std::size_t shortcut_batch::write_laws(const lane_settings& s, char* out, long long& twins) {
  // Every lane is tested, those of no line too: their indices are left from earlier lines.
  constexpr int lanes_ = L::count, tests = capacity / lanes_;
  const int laws = known_laws > 0 ? known_laws : int(s.laws.size());
  using ints = typename L::ints;
  ints n[max_laws][tests][3];
  // The twin indices' places in the table of I4 texts, a line's at its place in the batch:
  // clamped here, a vector at a time, so that writing them takes no test.
  alignas(16) std::uint32_t places[max_laws][3][capacity];
  unsigned both[max_laws], wide[max_laws] = {};
  // The indices as doubles, once for all the laws.
  typename L::real hkl[tests][3];
#pragma GCC unroll 8
  for (int t = 0; t < tests; ++t) lane_indices<L>(hkl_ + std::ptrdiff_t(t) * lanes_, hkl[t]);
  for (int d = 0; d < laws; ++d) {
    const lane_law& law = s.laws[std::size_t(d)];
    both[d] = 0;
    auto tests_of = [&](auto bounded) __attribute__((always_inline)) {
      // Unrolled at any optimisation level: the tests of a batch then overlap.
#pragma GCC unroll 8
      for (int t = 0; t < tests; ++t) {
        const typename L::real(&h)[3] = hkl[t];
        const lane_outcome o = overlapped<L, guard, bounded()>(s, law, h[0], h[1], h[2], n[d][t]);
        both[d] |= o.overlap << (t * lanes_);
        wide[d] |= o.wide << (t * lanes_);
        for (int q = 0; q < 3; ++q) {
          ints v = n[d][t][q];
          v = v < i4_clamp_low ? ints{} + i4_clamp_low : v;
          v = v > i4_clamp_high ? ints{} + i4_clamp_high : v;
          v -= i4_clamp_low;
          std::memcpy(&places[d][q][std::ptrdiff_t(t) * lanes_], &v, sizeof v);
        }
      }
    };
    // A line here has the indices of I4 fields: a bounded law's twin indices are then 32-bit
    // integers, and its tests leave that check out.
    if (law.bounded)
      tests_of(std::true_type());
    else
      tests_of(std::false_type());
  }
  overflowed_.clear();
  // Rare: the twin records that would be written and whose indices do not fit, in the order
  // of the lines and, for a line, of the domains.
  unsigned over = 0;
  for (int d = 0; d < laws; ++d) over |= both[d] & wide[d];
  for (over &= (1u << count_) - 1; over != 0; over &= over - 1) {
    const int line = std::countr_zero(over), t = line / lanes_, j = line % lanes_;
    for (int d = 0; d < laws; ++d) {
      if (((both[d] & wide[d]) >> line & 1u) == 0) continue;
      both[d] &= ~(1u << line);
      const typename L::ints(&m)[3] = n[d][t];
      overflowed_.push_back({line,
                             2 + d,
                             {hkl_[line][0], hkl_[line][1], hkl_[line][2]},
                             {m[0][j], m[1][j], m[2][j]}});
    }
  }
  constexpr std::size_t c = std::size_t(f82.copied), r0 = std::size_t(first_real);
  char* at = out;
  std::size_t added = 0;
  const unsigned taken = (1u << count_) - 1;
  // The step from a line's twin record of a law to the next record, eight lines a load.
  static_assert(capacity % 8 == 0);
  alignas(8) std::uint8_t steps[max_laws][capacity];
  for (int d = 0; d < laws; ++d) {
    added += std::size_t(std::popcount(both[d] & taken));
    for (int k = 0; k < capacity; k += 8)
      std::memcpy(&steps[d][k], &twin_steps[(both[d] >> k) & 0xffu], 8);
  }
  // A twin record is always built, and the next record goes behind it or over it, placed by
  // arithmetic: the outcome of the test, which is hard to predict, decides no branch.
  // The columns copied from the intensity on, held in a register: the records' stores might
  // otherwise be taken to change them.
  static_assert(c - r0 == sizeof(__m128i));
  const int lines = count_;
  for (int line = 0; line < lines; ++line) {
    const __m128i reals = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols_[line] + r0));
#pragma GCC unroll 8
    for (int d = 0; d < laws; ++d) {
      put_i4_at(at, places[d][0][line]);
      put_i4_at(at + 4, places[d][1][line]);
      put_i4_at(at + 8, places[d][2][line]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + r0), reals);
      std::memcpy(at + c, &twin_components[std::size_t(d)], 4);
      at[c + 4] = '\n';
      at += steps[d][line];
    }
    // Columns 1-16, then the reals over columns 13-16.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols_[line])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + r0), reals);
    std::memcpy(at + c, &base_component, 4);
    at[c + 4] = '\n';
    at += record_size;
  }
  twins += static_cast<long long>(added);
  count_ = 0;
  return std::size_t(at - out);
}
#endif

bool shortcut_batch::take(std::string_view line) {
#if defined(__SSE2__)
  if (line.size() < std::size_t(f82.copied)) return false;
  // By the reading that fill() uses for the lines in the buffer, which may read more of the
  // line's start than it has: a copy of it.
  const bool taken = avx2 ? take_at<wide_columns>(padded(line).text, count_)
                          : take_at<narrow_columns>(line.data(), count_);
  count_ += taken;
  return taken;
#else
  (void)line;
  return false;
#endif
}

std::size_t fast_reflection(std::string_view line, const settings& s, char* out, bool& twin) {
  shortcut_batch one;
  if (!one.take(line)) return 0;
  long long twins = 0;
  std::size_t len = one.write(lane_settings(s), out, twins);
  twin = twins > 0;
  return len;
}

bool fast_indices(std::string_view line, reflection& r) {
#if defined(__SSE2__)
  masks m;
  __m128i hkl;
  if (judge(line, r.lay, false, m, hkl) != 0) return false;
  alignas(16) std::int32_t v[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), hkl);
  r.h = v[0];
  r.k = v[1];
  r.l = v[2];
  return true;
#else
  (void)line;
  (void)r;
  return false;
#endif
}

}  // namespace engine
