// Numbers as summaries and messages show them, and the degree: for the faces and the readers
// of other programs' files alike (header-only, so that the C++17 readers need no library).
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace io {

// An angle in radians times this is in degrees.
constexpr double degree = 180.0 / 3.14159265358979323846;

// v with `decimals` decimals, correctly rounded.
inline std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// v to `digits` significant digits, in the shorter of fixed and exponent form.
inline std::string general(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// The shortest text that reads back as v.
inline std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, r.ptr};
}

// The columns a text takes on a terminal: UTF-8 continuation bytes take none.
inline std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80 ? 1 : 0;
  return n;
}

// s right-justified in `width` columns.
inline std::string right(const std::string& s, std::size_t width) {
  std::size_t n = columns(s);
  return std::string(n < width ? width - n : 0, ' ') + s;
}

// Text of a file as a message shows it, so that no byte of a damaged file reaches the terminal
// as a control: the bytes outside printable ASCII, and the backslash, as \xHH; the others as
// they are.
inline std::string escaped(std::string_view s) {
  std::string q;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      q += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    }
  }
  return q;
}

}  // namespace io
