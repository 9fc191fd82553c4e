// Reflection lines.
#include "brelk_r/refl.hpp"

#include <cstring>

#include "common/read.hpp"

namespace {

// Plain fields, checked eight columns at a time: blanks, an optional minus sign and digits up
// to the end of the field, the shape in which nearly every reflection file writes them. Bytes
// are taken in column order (byte 0 is the first column of the word).
constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080,
                        low7 = 0x7f7f7f7f7f7f7f7f;

// 0x80 in every byte that is zero.
constexpr std::uint64_t zeros(std::uint64_t x) { return ~(((x & low7) + low7) | x) & high; }
// A whole byte of ones for every byte marked 0x80.
constexpr std::uint64_t widen(std::uint64_t m) { return (m >> 7) * 0xff; }

struct classes {
  std::uint64_t digit, blank, minus;  // whole-byte masks
  explicit classes(std::uint64_t u) {
    std::uint64_t t = u ^ (0x30 * ones);
    digit = widen(~((((t & low7) + 0x76 * ones) | t)) & high);
    blank = widen(zeros(u ^ (0x20 * ones)));
    minus = widen(zeros(u ^ ('-' * ones)));
  }
};

// Whether m is empty or a run of whole bytes that starts at the field's first byte `first`.
constexpr bool leading(std::uint64_t m, std::uint64_t first) { return ((m + first) & m) == 0; }

// The bytes of `field` hold blanks, at most one minus sign and then digits.
bool shaped(const classes& c, std::uint64_t field, std::uint64_t first) {
  std::uint64_t b = c.blank & field, m = c.minus & field, d = c.digit & field;
  if ((b | m | d) != field || !leading(b, first) || !leading(field ^ d, first)) return false;
  return m == 0 || m == (b + first) * 0xff;
}

// The eight bytes as a decimal number, every byte outside `digits` taken as 0.
std::uint64_t number(std::uint64_t u, std::uint64_t digits) {
  std::uint64_t v = (u & digits & 0x0f0f0f0f0f0f0f0f);
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ff;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffff;
  return (v * 10000 + (v >> 32)) & 0xffffffff;
}

std::uint64_t load8(const char* p) {
  std::uint64_t u;
  std::memcpy(&u, p, 8);
  return u;  // little-endian: column order
}

// An I4 field, placed in the last four bytes so that it counts as the low digits.
bool plain_int(const char* f, std::int32_t& v) {
  std::uint32_t w;
  std::memcpy(&w, f, 4);
  std::uint64_t u = (std::uint64_t(w) << 32) | (0x20202020u);
  classes c(u);
  constexpr std::uint64_t field = 0xffffffff00000000, first = 0x0000000100000000;
  if (!shaped(c, field, first)) return false;
  auto m = std::int32_t(number(u, c.digit & field));
  v = (c.minus & field) != 0 ? -m : m;
  return true;
}

// An F8.2 field with its point in the sixth column and two digits behind it. N/100 is
// correctly rounded in double, as the conversion of the decimal text is.
bool plain_f82(const char* f, float& v) {
  std::uint64_t u = load8(f);
  classes c(u);
  constexpr std::uint64_t whole = 0x000000ffffffffff, point = 0x0000ff0000000000,
                          cents = 0xffff000000000000;
  if ((u & point) != (std::uint64_t('.') << 40) || (c.digit & cents) != cents ||
      !shaped(c, whole, 1))
    return false;
  std::uint64_t x = number(u, c.digit);  // the point reads as a 0 digit: whole·1000 + cents
  double q = double(std::uint32_t(x / 1000 * 100 + x % 100)) / 100;
  v = float((c.minus & whole) != 0 ? -q : q);
  return true;
}

// An F8.0 field of at least one digit ending in its point.
bool plain_f80(const char* f, float& v) {
  std::uint64_t u = load8(f);
  classes c(u);
  constexpr std::uint64_t whole = 0x00ffffffffffffff;
  if ((u >> 56) != '.' || (c.digit & whole) == 0 || !shaped(c, whole, 1)) return false;
  double q = double(std::uint32_t(number(u, c.digit) / 10));
  v = float((c.minus & whole) != 0 ? -q : q);
  return true;
}

bool fields_plain(std::string_view line, reflection& r) {
  if (line.size() < 28) return false;
  const char* p = line.data();
  return plain_int(p, r.h) && plain_int(p + 4, r.k) && plain_int(p + 8, r.l) &&
         (r.lay == layout::f82 ? plain_f82(p + 12, r.i) : plain_f80(p + 12, r.i)) &&
         plain_f82(p + 20, r.s);
}

linekind decode_with(std::string_view line, reflection& r, bool fast) {
  std::size_t p = line.find('.');
  if (p == 17) {
    r.lay = layout::f82;
  } else if (p == 19) {
    r.lay = layout::f80;
  } else {
    return linekind::wrong;
  }
  if (!fast || !fields_plain(line, r))
    io::rdfmt(line, read_layout(r.lay), {&r.h, &r.k, &r.l, &r.i, &r.s});
  // The layout is told first: zero indices end the data only on a line of either layout.
  if (r.h == 0 && r.k == 0 && r.l == 0) return linekind::end;
  return linekind::reflection;
}

}  // namespace

linekind decode(std::string_view line, reflection& r) { return decode_with(line, r, true); }

linekind decode_general(std::string_view line, reflection& r) {
  return decode_with(line, r, false);
}
