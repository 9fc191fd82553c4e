// The canonical-line shortcut of the reflection loop.
#include "engine/fast.hpp"

#include <cstdint>
#include <cstring>

#include "engine/fields.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)

// One bit per column for columns 1 to 28 (bit 0: column 1).
constexpr std::uint32_t cols(int first, int n) { return ((1u << n) - 1) << first; }
constexpr std::uint32_t bit(int c) { return 1u << c; }

// The numeric parts of a line, in a layout: the three indices and the whole and decimal
// parts of the intensity and of sigma. `last` marks the last column of each part, `decimals`
// the columns behind a point, `signed_zero` the last column of a whole part that may read
// -0 (before non-zero decimals).
struct shape {
  std::uint32_t parts, last, decimals, signed_zero;
};

// 3I4,2F8.2: points in columns 18 and 26.
constexpr shape f82 = {cols(0, 28) & ~bit(17) & ~bit(25),
                       bit(3) | bit(7) | bit(11) | bit(16) | bit(19) | bit(24) | bit(27),
                       cols(18, 2) | cols(26, 2), bit(16) | bit(24)};
// 3I4,F8.0,F8.2: points in columns 20 and 26.
constexpr shape f80 = {cols(0, 28) & ~bit(19) & ~bit(25),
                       bit(3) | bit(7) | bit(11) | bit(18) | bit(24) | bit(27), cols(26, 2),
                       bit(24)};

// The two halves of a comparison as one mask; they overlap in columns 13-16.
std::uint32_t mask(__m128i lo, __m128i hi) {
  return std::uint32_t(_mm_movemask_epi8(lo)) | (std::uint32_t(_mm_movemask_epi8(hi)) << 12);
}

// Whether every part is canonical: blanks, at most one minus sign right before the digits,
// at least one digit and digits up to the part's last column, no leading zero, no -0 where
// the writer would drop the sign.
[[gnu::always_inline]] inline bool canonical(const shape& f, std::uint32_t digit,
                                             std::uint32_t blank, std::uint32_t minus,
                                             std::uint32_t zero) {
  if (((digit | blank | minus) & f.parts) != f.parts) return false;
  std::uint32_t inner = f.parts & ~f.last;  // columns followed by one of the same part
  std::uint32_t after_digit = (digit & inner) << 1, after_minus = (minus & inner) << 1;
  if ((after_digit & (blank | minus)) != 0 || (after_minus & (blank | minus)) != 0) return false;
  if ((digit & f.last) != f.last || (digit & f.decimals) != f.decimals) return false;
  std::uint32_t first = digit & ~after_digit;  // the first digit of each part
  if ((first & zero & ~f.last & ~f.decimals) != 0) return false;
  // -0 before a point is written only with a non-zero decimal part.
  std::uint32_t minus_zero = after_minus & zero & f.last;
  if ((minus_zero & ~f.signed_zero) != 0) return false;
  if ((minus_zero & bit(16)) != 0 && (zero & cols(18, 2)) == cols(18, 2)) return false;
  if ((minus_zero & bit(24)) != 0 && (zero & cols(26, 2)) == cols(26, 2)) return false;
  return true;
}

// Eight digit bytes (other bytes 0), the first the most significant, as a number.
std::uint64_t number(std::uint64_t v) {
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ff;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffff;
  return (v * 10000 + (v >> 32)) & 0xffffffff;
}

#endif

}  // namespace

std::size_t fast_reflection(std::string_view line, const settings& s, char* out, bool& twin) {
#if defined(__SSE2__)
  if (line.size() < 28) return 0;
  const char* p = line.data();
  // Columns 1-16 and 13-28: two loads that stay within the 28 columns.
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
  auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  auto digits = [](__m128i x) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                         _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
  };
  __m128i dlo = digits(lo);
  std::uint32_t digit = mask(dlo, digits(hi)), blank = mask(is(lo, ' '), is(hi, ' '));
  std::uint32_t minus = mask(is(lo, '-'), is(hi, '-')), zero = mask(is(lo, '0'), is(hi, '0'));
  // The first point decides the layout; canonical() sees that no other stands before it.
  layout lay;
  if (p[17] == '.' && p[25] == '.' && canonical(f82, digit, blank, minus, zero))
    lay = layout::f82;
  else if (p[19] == '.' && p[25] == '.' && canonical(f80, digit, blank, minus, zero))
    lay = layout::f80;
  else
    return 0;
  // The digit values of columns 1-12, other bytes 0.
  __m128i v = _mm_and_si128(dlo, _mm_sub_epi8(lo, _mm_set1_epi8('0')));
  auto hk = number(std::uint64_t(_mm_cvtsi128_si64(v)));
  auto l = std::int32_t(
      number(std::uint64_t(std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)))) << 32));
  reflection r;
  r.h = std::int32_t(hk / 10000);
  r.k = std::int32_t(hk % 10000);
  r.l = l;
  if ((minus & cols(0, 4)) != 0) r.h = -r.h;
  if ((minus & cols(4, 4)) != 0) r.k = -r.k;
  if ((minus & cols(8, 4)) != 0) r.l = -r.l;
  if (r.h == 0 && r.k == 0 && r.l == 0) return 0;  // the end of the data: the general path
  r.lay = lay;
  std::int32_t n[3] = {0, 0, 0};
  twin = overlapped(s, r, n);
  // The twin record is always built and the base record goes behind it or over it: the
  // outcome of the test, which is hard to predict, decides no branch.
  io::put_i4(out, n[0]);
  io::put_i4(out + 4, n[1]);
  io::put_i4(out + 8, n[2]);
  std::memcpy(out + 12, p + 12, 16);
  std::memcpy(out + 28, "  -2\n", 5);
  char* base = out + (twin ? record_size : 0);
  std::memcpy(base, p, 28);
  std::memcpy(base + 28, "   1\n", 5);
  return twin ? 2 * record_size : record_size;
#else
  (void)line;
  (void)s;
  (void)out;
  (void)twin;
  return 0;
#endif
}
