// An independent reference for the Fw.d rule: glibc's exactly rounded %.*f text of the value,
// with the field rule applied to it.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

inline std::string fw_reference(double v, int w, int d) {
  auto right = [w](const std::string& t) {
    return t.size() > std::size_t(w) ? std::string(std::size_t(w), '*')
                                     : std::string(std::size_t(w) - t.size(), ' ') + t;
  };
  if (std::isnan(v)) return right("NaN");
  if (std::isinf(v))
    return right(v > 0 ? (w >= 8 ? "Infinity" : "Inf") : (w >= 9 ? "-Infinity" : "-Inf"));
  char buf[2048];
  std::snprintf(buf, sizeof buf, "%.*f", d, std::fabs(v));
  std::string t = buf;
  if (d == 0) t += '.';
  bool neg = v < 0 && t.find_first_not_of("0.") != std::string::npos;
  std::size_t n = t.size() + (neg ? 1 : 0);
  if (n > std::size_t(w)) {
    if (t[0] == '0' && n == std::size_t(w) + 1)
      t.erase(0, 1);
    else
      return std::string(std::size_t(w), '*');
  }
  return std::string(std::size_t(w) - t.size() - (neg ? 1 : 0), ' ') + (neg ? "-" : "") + t;
}
