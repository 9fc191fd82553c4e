// The reading of the text that the orientation-matrix readers share: the lines and their
// words, numbers as the files write them, and the places and pieces of the file that the
// messages show.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/shown.hpp"
#include "formats/import_readers.hpp"

namespace importing {

// Breaks lines into words, reads words as numbers, and finds and quotes the places that messages
// name. Only fail throws on purpose; the number readers report a bad word through what they
// return, and their caller decides whether that ends the import. The words are views into the
// line, so the text must outlive them.
void fail(std::string what, int line, int column) {
  throw import_error{std::move(what), line, column};
}

std::string shown(std::string_view s) {
  constexpr std::size_t most = 40;
  // The cut comes before the escaping, so the limit counts bytes of the file, not of the message.
  return "'" + io::escaped(s.substr(0, most)) + (s.size() > most ? "..." : "") + "'";
}

std::string number_fault(std::string_view s, double& v) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto r = std::from_chars(digits.data(), end, v);
  // from_chars stops at the first byte that does not fit, so "12abc" fails here. A number out of
  // range is still consumed whole, which lets "1e999" reach its own message.
  if (!digits.empty() && r.ptr == end) {
    if (r.ec == std::errc::result_out_of_range)
      return shown(s) + " lies outside the range of numbers (1e-308 to 1e308 in size)";
    if (r.ec == std::errc() && std::isfinite(v)) return "";
    if (r.ec == std::errc()) return shown(s) + " is not a finite number";
  }
  return shown(s) + " is not a number";
}

// Accepts the same words as number_fault, without building a message. v can change even on false:
// "12abc" leaves 12 in it.
bool to_number(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return !s.empty() && r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

double last_digit(std::string_view s) {
  int exponent = 0;
  std::size_t e = s.find_first_of("eEdD");
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    if (!x.empty() && x[0] == '+') x.remove_prefix(1);
    std::from_chars(x.data(), x.data() + x.size(), exponent);
    s = s.substr(0, e);
  }
  // With the exponent cut off, "1.50e2" has two decimals and gives 10^(2 - 2) = 1.
  std::size_t point = s.find('.');
  int decimals = point == std::string_view::npos ? 0 : int(s.size() - point - 1);
  return std::pow(10.0, exponent - decimals);
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> t;
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(" \t\f\v", i);
    if (i == std::string_view::npos) break;
    std::size_t j = line.find_first_of(" \t\f\v", i);
    t.push_back(line.substr(i, j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return t;
}

bool all_numbers(const std::vector<std::string_view>& t) {
  double v = 0;
  // An empty list passes, so a caller that needs numbers must also check the count.
  return std::all_of(t.begin(), t.end(), [&](std::string_view s) { return to_number(s, v); });
}

std::string_view first_token(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\f\v");
  if (i == std::string_view::npos) return {};
  std::size_t j = line.find_first_of(" \t\f\v", i);
  return line.substr(i, j == std::string_view::npos ? j : j - i);
}

std::pair<int, int> place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t nl = before.rfind('\n');
  int line = 1 + int(std::count(before.begin(), before.end(), '\n'));
  return {line, int(offset - (nl == std::string_view::npos ? 0 : nl + 1)) + 1};
}

}  // namespace importing
