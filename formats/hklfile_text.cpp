// The reading of the text that the reflection readers share: words, numbers and indices, the
// values that messages quote, and what a file given as another format is.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <gemmi/symmetry.hpp>

#include "formats/hklfile_readers.hpp"

namespace hkl_reading {

// These helpers turn pieces of a text file into checked values and refuse bad input with an
// hkl_error that can carry a line number. The converters and tests return false or an empty
// result, so the caller chooses the message, while fail and check_text throw. The string views
// that trimmed and words return point into the caller's text, which must outlive them.
void fail(std::string what, long long line) { throw hkl_error{std::move(what), line}; }

std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  std::string q;
  for (char c : s.substr(0, most)) q += (c >= ' ' && c < 127) ? c : '?';
  if (s.size() > most) q += "...";
  return "'" + q + "'";
}

std::string general(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool to_number(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars would also read "inf" and "nan", so the first character is tested here; "-inf"
  // passes this test and is refused by isfinite below. On false, v may already have been changed.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.'))
    return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

bool to_index(std::string_view s, int& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  // The whole token must be used up: "12" is taken, "3.0" stops at the point and is refused, and
  // so is a value too large for int.
  return !s.empty() && r.ec == std::errc() && r.ptr == end;
}

bool whole(double v, int& out) {
  // The 2e9 limit lies below the largest 32-bit int, 2147483647, so the cast cannot overflow.
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 2e9) return false;
  out = int(v);
  return true;
}

std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> w;
  std::size_t p = 0;
  // Up to most + 1 words come back, so a caller can tell too many from enough: with most = 6, a
  // line of nine words gives seven.
  while (w.size() <= most) {
    p = line.find_first_not_of(" \t", p);
    if (p == std::string_view::npos) break;
    std::size_t e = line.find_first_of(" \t", p);
    w.push_back(line.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) break;
    p = e;
  }
  return w;
}

std::string hm_of(const gemmi::SpaceGroup* sg) { return sg ? sg->xhm() : ""; }

void add_row(hkl_data& d, int h, int k, int l, double i, double sigma) {
  // Reflection 0 0 0 is counted but never stored as a row.
  if (h == 0 && k == 0 && l == 0) {
    ++d.origin;
    return;
  }
  d.rows.push_back({h, k, l, i, sigma});
}

std::string what_it_is(std::string_view content) {
  std::optional<hkl_format> f = detect_hkl_format(content.substr(0, 4096));
  if (!f) return "";
  return std::string(" (it is ") + reflection_format_of(*f).one + ")";
}

void check_text(std::string_view content) {
  std::size_t nul = content.find('\0');
  if (nul != std::string_view::npos)
    fail("binary data (a NUL byte), not a text file",
         1 + std::count(content.begin(), content.begin() + long(nul), '\n'));
}

}  // namespace hkl_reading
