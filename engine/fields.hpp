// The I4 field of the twin indices, the hottest field of the reflection loop, by table lookup:
// the same characters as the Iw rule of write.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace engine {

namespace detail {

constexpr int i4_low = -1000, i4_high = 9999;
// The table runs one further, to 10000, asterisks as at -1000: a value clamped to -1000 to
// 10000 finds its text by a load alone (put_i4_at).
constexpr int i4_top = i4_high + 1;

// The I4 text of every value from -1000 to 10000.
constexpr auto make_i4() {
  std::array<std::array<char, 4>, i4_top - i4_low + 1> t{};
  for (int v = i4_low; v <= i4_top; ++v) {
    // cppcheck-suppress containerOutOfBounds ; v - i4_low runs from 0 to the array's size - 1
    auto& f = t[std::size_t(v - i4_low)];
    f = {' ', ' ', ' ', ' '};
    if (v > i4_high) {
      f = {'*', '*', '*', '*'};
      continue;
    }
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

}  // namespace detail

inline void put_i4(char* dst, std::int32_t v) {
  if (v >= detail::i4_low && v <= detail::i4_high)
    std::memcpy(dst, detail::i4[std::size_t(v - detail::i4_low)].data(), 4);
  else
    std::memset(dst, '*', 4);
}

// The I4 field of a value v by a load and a store, for code that clamps many values at once:
// `place` is v clamped to i4_clamp_low to i4_clamp_high, less i4_clamp_low.
constexpr std::int32_t i4_clamp_low = detail::i4_low, i4_clamp_high = detail::i4_top;
inline void put_i4_at(char* dst, std::uint32_t place) {
  std::memcpy(dst, detail::i4[place].data(), 4);
}

}  // namespace engine
