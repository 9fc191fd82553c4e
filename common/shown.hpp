// Numbers as summaries and messages show them, and the degree: for the faces and the readers
// of other programs' files alike (header-only, so that the C++17 readers need no library).
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace io
