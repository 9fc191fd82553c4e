// The hot fields of reflection records, I4, F8.2 and F8.0, by table lookup. Each gives the same
// characters as the general field rules of write.hpp, to which it hands over outside the
// common range.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/write.hpp"

namespace io {

namespace detail {

constexpr int i4_low = -1000, i4_high = 9999;

// The I4 text of every value from -1000 to 9999.
constexpr auto make_i4() {
  std::array<std::array<char, 4>, i4_high - i4_low + 1> t{};
  for (int v = i4_low; v <= i4_high; ++v) {
    // cppcheck-suppress containerOutOfBounds ; v - i4_low runs from 0 to the array's size - 1
    auto& f = t[std::size_t(v - i4_low)];
    f = {' ', ' ', ' ', ' '};
    int m = v < 0 ? -v : v, p = 4;
    do {
      f[std::size_t(--p)] = char('0' + m % 10);
      m /= 10;
    } while (m > 0);
    if (v < 0) {
      if (p == 0)
        f = {'*', '*', '*', '*'};
      else
        f[std::size_t(--p)] = '-';
    }
  }
  return t;
}

inline constexpr auto i4 = make_i4();

constexpr auto make_two() {
  std::array<std::array<char, 2>, 100> t{};
  for (int v = 0; v < 100; ++v) t[std::size_t(v)] = {char('0' + v / 10), char('0' + v % 10)};
  return t;
}

inline constexpr auto two = make_two();

// Rounds a non-negative double below 2^52 to an integer, ties to even.
inline std::uint64_t rne(double x) { return static_cast<std::uint64_t>((x + 0x1p52) - 0x1p52); }

inline void general(char* dst, float v, int d) {
  if (fw_float(dst, v, 8, d)) return;
  std::string t;
  put_fw_general(t, double(v), 8, d);
  std::memcpy(dst, t.data(), 8);
}

}  // namespace detail

inline void put_i4(char* dst, std::int32_t v) {
  if (v >= detail::i4_low && v <= detail::i4_high)
    std::memcpy(dst, detail::i4[std::size_t(v - detail::i4_low)].data(), 4);
  else
    std::memset(dst, '*', 4);
}

// F8.2: five columns before the point, two behind it.
inline void put_f82(char* dst, float v) {
  double x = double(v) * 100;  // exact: a float has 24 significant bits
  bool neg = x < 0;
  if (neg) x = -x;
  if (!(x < 9999999.5)) return detail::general(dst, v, 2);
  auto m = std::uint32_t(detail::rne(x));
  std::uint32_t ip = m / 100;
  if (neg && m != 0) {
    if (ip >= 1000) return detail::general(dst, v, 2);
    if (ip == 0) {
      std::memcpy(dst, "   -0", 5);
    } else {
      dst[0] = ' ';
      std::memcpy(dst + 1, detail::i4[std::size_t(-int(ip) - detail::i4_low)].data(), 4);
    }
  } else if (ip < 10000) {
    dst[0] = ' ';
    std::memcpy(dst + 1, detail::i4[std::size_t(int(ip) - detail::i4_low)].data(), 4);
  } else {
    dst[0] = char('0' + ip / 10000);
    std::uint32_t r = ip % 10000;
    std::memcpy(dst + 1, detail::two[r / 100].data(), 2);
    std::memcpy(dst + 3, detail::two[r % 100].data(), 2);
  }
  dst[5] = '.';
  std::memcpy(dst + 6, detail::two[m % 100].data(), 2);
}

// F8.0: seven columns of digits and the point.
inline void put_f80(char* dst, float v) {
  double x = double(v);
  bool neg = x < 0;
  if (neg) x = -x;
  if (!(x < 999.5)) return detail::general(dst, v, 0);
  auto m = int(detail::rne(x));
  std::memcpy(dst, "   ", 3);
  std::memcpy(dst + 3, detail::i4[std::size_t((neg ? -m : m) - detail::i4_low)].data(), 4);
  dst[7] = '.';
}

}  // namespace io
