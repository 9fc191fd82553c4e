// The reflections of a file, read as the reflection loop reads them, with the shortcut's
// reading of the intensity and sigma of a line in canonical form.
#include "engine/observations.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "common/frame.hpp"
#include "engine/fast.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace engine {

namespace {

// A field's value from N, its digits as one number, and its sign. q is +0 or more: the sign
// bit set is its opposite, without a branch that the signs of the intensities would make hard
// to foresee.
[[gnu::always_inline]] inline float field_value(std::uint64_t n, bool decimals, bool negative) {
  const double q = double(std::int64_t(n)) / (decimals ? 100.0 : 1.0);
  return static_cast<float>(
      std::bit_cast<double>(std::bit_cast<std::uint64_t>(q) | std::uint64_t(negative) << 63));
}

// A field of a line in canonical form, which the shortcut's rules have checked: blanks, then a
// minus sign if any, then digits with the point where the layout has it. Its value is its
// digits divided by a power of ten: both exact, so the quotient is the double nearest to the
// decimal, which is what the formatted read forms before it rounds to single precision. The
// eight columns are taken at once, as the bytes of one word: every line passes here twice.
[[gnu::always_inline]] inline float canonical_field(const char* f, bool decimals) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  std::uint64_t x;
  std::memcpy(&x, f, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // The first column in the lowest byte. A byte is a digit when it is '0' or above and below
  // ':' (no byte has its high bit set: the rules took only blanks, signs, digits and points).
  const std::uint64_t digit = (x + (0x80 - '0') * ones) & ~(x + (0x80 - ':') * ones) & highs;
  std::uint64_t v = (x & 0x0f * ones) & ((digit >> 7) * 0xff);
  // With two decimals the point stands in the sixth column, with none in the eighth: the
  // columns before it move up one, over it, so that the digits make N, the field's value
  // times 10^decimals, with no division.
  const std::uint64_t before = decimals ? 0x000000ffffffffffu : 0x00ffffffffffffffu;
  v = ((v & before) << 8) | (v & ~before);
  // The eight columns as a number of eight digits, the first the highest, a column without a
  // digit a 0: pairs, fours, eight.
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffu;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffu;
  const std::uint64_t n = (v * 10000 + (v >> 32)) & 0xffffffffu;
  const std::uint64_t minus = x ^ ('-' * ones);  // a zero byte where a minus sign is
  return field_value(n, decimals, ((minus - ones) & ~minus & highs) != 0);
}

// The intensity and sigma fields (columns 13 to 28, sigma with two decimals) as
// canonical_field() reads each, both at once in the lanes of one vector: every line passes here.
[[gnu::always_inline]] inline void canonical_fields(const char* f, bool decimals, float& i,
                                                    float& s) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
  __m128i v = _mm_and_si128(_mm_sub_epi8(x, _mm_set1_epi8('0')), digit);
  // The columns before each point move up one, over it (the intensity's 64-bit lane first).
  const __m128i before =
      _mm_set_epi64x(0x000000ffffffffff, decimals ? 0x000000ffffffffff : 0x00ffffffffffffff);
  v = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(v, before), 8), _mm_andnot_si128(before, v));
  // Each field's eight digits as one number, the first the highest: pairs, fours, eight.
  const __m128i zero = _mm_setzero_si128(), ten = _mm_set1_epi32(1 << 16 | 10);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), ten),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), ten));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(1 << 16 | 100));
  const __m128i n =
      _mm_add_epi64(_mm_mul_epu32(fours, _mm_set1_epi32(10000)), _mm_srli_epi64(fours, 32));
  // As field_value() makes each, in the two lanes at once (N < 10⁸, exact as a 32-bit integer
  // and as a double): one division, whose latency every line waits for.
  const __m128d q = _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(n, _MM_SHUFFLE(2, 0, 2, 0))),
                               _mm_set_pd(100.0, decimals ? 100.0 : 1.0));
  // A field has one minus sign at most: its lane's count of them, moved to the sign bit.
  const __m128i minus =
      _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_set1_epi8(1)), zero);
  const __m128 v2 = _mm_cvtpd_ps(_mm_or_pd(q, _mm_castsi128_pd(_mm_slli_epi64(minus, 63))));
  i = _mm_cvtss_f32(v2);
  s = _mm_cvtss_f32(_mm_shuffle_ps(v2, v2, 1));
#else
  i = canonical_field(f, decimals);
  s = canonical_field(f + 8, true);
#endif
}

}  // namespace

bool canonical_observation(std::string_view line, observation& o) {
  reflection r;
  if (!fast_indices(line, r) || line.size() < 28) return false;
  canonical_fields(line.data() + 12, r.lay == layout::f82, o.i, o.s);
  o.h = {r.h, r.k, r.l};
  return true;
}

observations read_observations(int unit, bool hklf4, const wrong_line& wrong,
                               const observation_sink& take, bool shortcuts) {
  observations out;
  std::vector<observation> piece(observation_piece);
  std::size_t held = 0;
  auto held_one = [&] {
    if (++held == piece.size()) {
      take(piece.data(), held);
      held = 0;
    }
  };
  // The reflections in canonical form take their fields from the columns the shortcut keeps.
  // (A constant: a call in the expression would walk the layout's text on every line.)
  constexpr int f82_point = first_point(layout::f82);
  out.terminated = each_line(
      io::chan(unit), hklf4, out.read,
      [&](const shortcut_batch& batch, int i) {
        observation& o = piece[held];
        const char* c = batch.columns(i);
        const std::int32_t* hkl = batch.indices(i);
        canonical_fields(c + 12, c[f82_point] == '.', o.i, o.s);
        o.h = {hkl[0], hkl[1], hkl[2]};
        held_one();
      },
      [&](const reflection& r) {
        observation& o = piece[held];
        o.h = {r.h, r.k, r.l};
        o.i = r.i;
        o.s = r.s;
        held_one();
      },
      [&](std::string_view line, long long number) {
        ++out.wrong;
        wrong(line, number);
      },
      shortcuts);
  if (held > 0) take(piece.data(), held);
  return out;
}

observations read_observations(int unit, bool hklf4, const wrong_line& wrong,
                               std::size_t expected) {
  std::vector<observation> list;
  list.reserve(expected);
  observations out =
      read_observations(unit, hklf4, wrong, [&](const observation* first, std::size_t count) {
        list.insert(list.end(), first, first + count);
      });
  out.list = std::move(list);
  return out;
}

}  // namespace engine
