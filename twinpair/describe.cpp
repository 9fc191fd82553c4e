// The figures of a table, for the text and the JSON.
#include "twinpair/describe.hpp"

#include <cmath>

#include "common/shown.hpp"

namespace tp::table {

// The width is measured by io::columns, not by the string's size in bytes. Text wider than the
// column is kept whole and pushes what follows to the right.
std::string left(const std::string& s, std::size_t width) {
  std::size_t n = io::columns(s);
  return s + std::string(n < width ? width - n : 0, ' ');
}

std::string number(double v, int decimals) {
  return std::isfinite(v) ? io::fixed(v, decimals) : "-";
}

nlohmann::json value(double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; }

// Rounds to the nearest integer, so 0.9999999 gives 1 and not 0.
std::string integers(const vec3d& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(std::lround(x));
  return s;
}

nlohmann::json vector_json(const vec3d& v) {
  return {std::lround(v[0]), std::lround(v[1]), std::lround(v[2])};
}

std::string matrix_rows(const io::mat3d& m, const std::string& indent) {
  std::string s;
  for (const auto& r : m) {
    s += indent;
    for (double x : r) {
      std::string t = io::fixed(x, 9);
      // A value such as -1e-12 prints as "-0.000000000"; with no digit but zeros its sign is
      // dropped.
      if (t[0] == '-' && t.find_first_not_of("-0.") == std::string::npos) t.erase(0, 1);
      s += io::right(t, 15);
    }
    s += "\n";
  }
  s.pop_back();
  return s;
}

nlohmann::json matrix_json(const io::mat3d& m) {
  nlohmann::json j = nlohmann::json::array();
  // Adding 0.0 turns -0.0 into 0.0 and leaves other values, even tiny negative ones, as they are.
  for (const auto& r : m) j.push_back({r[0] + 0.0, r[1] + 0.0, r[2] + 0.0});  // no -0
  return j;
}

void text_row::operator()(const char*, const column& c, const nlohmann::json&,
                          const std::string& text) {
  // Heads and rows pass through this same test, which keeps them aligned.
  if (c.head.empty() || (shells_ && !c.by_shell)) return;
  const std::string& s = heads_ ? c.head : text;
  line += c.width < 0 ? left(s, std::size_t(-c.width)) : io::right(s, std::size_t(c.width));
}

}  // namespace tp::table
