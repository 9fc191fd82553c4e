// Text of a file as a message shows it, so that no byte of a damaged file reaches the terminal
// as a control. Header-only and C++17, for the readers of formats/ and the faces alike.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The bytes outside printable ASCII, and the backslash, as \xHH; the others as they are.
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
