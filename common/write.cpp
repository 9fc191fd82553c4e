// Record writing: fixed fields, formatted records, text lines, prompts.
#include "common/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/frame.hpp"

namespace io {

namespace {

void pad(std::string& out, int n, char c = ' ') {
  if (n > 0) out.append(static_cast<std::size_t>(n), c);
}

void right(std::string& out, std::string_view t, int w) {
  if (static_cast<int>(t.size()) > w) return pad(out, w, '*');
  pad(out, w - static_cast<int>(t.size()));
  out.append(t);
}

int number(std::string_view s, std::size_t& p) {
  int n = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') n = n * 10 + (s[p++] - '0');
  return n;
}

// The Iw rule into exactly w characters at `dst`.
void iw_into(char* dst, long long v, int w) {
  auto m = v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char digits[24];  // least significant first
  int n = 0;
  do {
    digits[n++] = char('0' + m % 10);
    m /= 10;
  } while (m > 0);
  if (n + (v < 0 ? 1 : 0) > w) return static_cast<void>(std::memset(dst, '*', std::size_t(w)));
  std::memset(dst, ' ', std::size_t(w));
  char* p = dst + w;
  for (int i = 0; i < n; ++i) *--p = digits[i];
  if (v < 0) *--p = '-';
}

}  // namespace

bool fw_float(char* dst, float v, int w, int d) {
  constexpr double scale[10] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (d < 0 || d > 9 || w < 1 || w > 40) return false;
  // A float has 24 significant bits and 10^d = 5^d·2^d with 5^9 < 2^21, so the product is
  // exact; rounding it to an integer, ties to even, gives the correctly rounded digits.
  double x = std::fabs(double(v)) * scale[d];
  if (!(x < 1e15)) return false;
  // Below 2^52, adding and taking away 2^52 rounds to an integer with ties to even.
  auto m = static_cast<std::uint64_t>((x + 0x1p52) - 0x1p52);
  bool neg = v < 0 && m != 0;
  char digits[24];  // least significant first, at least one before the point
  int n = 0;
  do {
    digits[n++] = char('0' + m % 10);
    m /= 10;
  } while (m > 0 || n <= d);
  int len = n + 1 + (neg ? 1 : 0);
  bool drop_zero = false;  // a text one column too wide loses its leading 0
  if (len > w) {
    if (n != d + 1 || digits[d] != '0' || len != w + 1)
      return static_cast<void>(std::memset(dst, '*', std::size_t(w))), true;
    drop_zero = true;
  }
  std::memset(dst, ' ', std::size_t(w));
  char* p = dst + w;
  for (int i = 0; i < d; ++i) *--p = digits[i];
  *--p = '.';
  for (int i = d; i < n - (drop_zero ? 1 : 0); ++i) *--p = digits[i];
  if (neg) *--p = '-';
  return true;
}

void put_iw(std::string& out, long long v, int w) {
  char buf[64];
  if (w > 64) {
    out.append(std::size_t(w - 64), ' ');
    w = 64;
  }
  iw_into(buf, v, w);
  out.append(buf, std::size_t(w));
}

void put_fw_general(std::string& out, double v, int w, int d) {
  if (std::isnan(v)) return right(out, "NaN", w);
  if (std::isinf(v)) {
    if (v > 0) return right(out, w >= 8 ? "Infinity" : "Inf", w);
    return right(out, w >= 9 ? "-Infinity" : "-Inf", w);
  }
  bool neg = v < 0;
  double a = std::fabs(v);
  // More digits before the point than the field holds: asterisks, whatever the rounding.
  if (a >= 1e30 && a >= std::pow(10.0, w)) return pad(out, w, '*');
  char buf[400];
  // to_chars rounds the exact binary value, ties to even, but writes no point when d == 0;
  // a fixed field always has one.
  char* e = std::to_chars(buf, buf + sizeof buf - 1, a, std::chars_format::fixed, d).ptr;
  if (d == 0) *e++ = '.';
  std::string_view t(buf, static_cast<std::size_t>(e - buf));
  if (t.find_first_not_of("0.") == std::string_view::npos) neg = false;
  int n = static_cast<int>(t.size()) + (neg ? 1 : 0);
  if (n > w) {
    if (t[0] != '0' || n != w + 1) return pad(out, w, '*');
    t.remove_prefix(1);
    n = w;
  }
  pad(out, w - n);
  if (neg) out.push_back('-');
  out.append(t);
}

void put_fw(std::string& out, double v, int w, int d) {
  char buf[40];
  if (std::fabs(v) <= double(std::numeric_limits<float>::max()) && double(float(v)) == v &&
      fw_float(buf, float(v), w, d)) {
    out.append(buf, std::size_t(w));
    return;
  }
  put_fw_general(out, v, w, d);
}

std::string iw(long long v, int w) {
  std::string s;
  put_iw(s, v, w);
  return s;
}

std::string fw(double v, int w, int d) {
  std::string s;
  put_fw(s, v, w, d);
  return s;
}

bool fmtrec(std::string& out, std::string_view layout, std::initializer_list<value> vals) {
  out.clear();
  const value* next = vals.begin();
  auto take = [&](value::kind k) -> const value& {
    if (next == vals.end() || next->k != k) throw std::logic_error("layout and values differ");
    return *next++;
  };
  bool line_end = true;
  int blanks = 0;  // from nX, written once something follows on the line
  std::size_t p = 0;
  if (p < layout.size() && layout[p] == '(') ++p;
  while (p < layout.size() && layout[p] != ')') {
    char c = layout[p];
    if (c == ',' || c == ' ') {
      ++p;
      continue;
    }
    if (c == '$') {
      line_end = false;
      ++p;
      continue;
    }
    if (c == '\'') {
      pad(out, blanks);
      blanks = 0;
      for (++p; p < layout.size(); ++p) {
        if (layout[p] == '\'') {
          if (p + 1 < layout.size() && layout[p + 1] == '\'') {
            out.push_back('\'');
            ++p;
            continue;
          }
          ++p;
          break;
        }
        out.push_back(layout[p]);
      }
      continue;
    }
    bool counted = c >= '0' && c <= '9';
    int count = counted ? number(layout, p) : 1;
    char d = p < layout.size() ? layout[p++] : ')';
    if (d == 'X') {
      blanks += count;
      continue;
    }
    int w = number(layout, p);
    int dec = 0;
    if (d == 'F' && p < layout.size() && layout[p] == '.') dec = number(layout, ++p);
    for (int k = 0; k < count; ++k) {
      pad(out, blanks);
      blanks = 0;
      switch (d) {
        case 'I':
          put_iw(out, take(value::integer).i, w);
          break;
        case 'F':
          put_fw(out, take(value::real).r, w, dec);
          break;
        case 'A':
          out.append(take(value::text).s);
          break;
        default:
          throw std::logic_error("unknown field in layout");
      }
    }
  }
  if (line_end) out.push_back('\n');
  return line_end;
}

void fmtext(std::string& out, std::initializer_list<std::string_view> items) {
  out.clear();
  std::size_t start = 0;  // where the line under construction begins in `out`
  for (std::string_view item : items) {
    std::size_t len = out.size() - start;
    if (len > 0 && len + item.size() >= 80) {
      out.push_back('\n');
      start = out.size();
      len = 0;
    }
    if (len == 0) out.push_back(' ');
    out.append(item);
  }
  out.push_back('\n');
}

void emit(int unit, std::string_view bytes, std::string_view layout, bool flush_now) {
  channel& c = chan(unit);
  note_transfer(false);
  if (!c.writable)
    throw failure{"write start", "can't write file", unit, c.name, std::string(layout), false};
  c.put(bytes);
  if (flush_now || c.line_flush) c.flush();
}

void wrtrec(int unit, std::string_view layout, std::initializer_list<value> vals) {
  static std::string line;
  bool line_end = fmtrec(line, layout, vals);
  emit(unit, line, layout, !line_end);
}

void wrtext(int unit, std::initializer_list<std::string_view> items) {
  static std::string lines;
  fmtext(lines, items);
  emit(unit, lines, "list io");
}

void prompt(int unit, std::string_view text) { emit(unit, text, "(A,$)", true); }

}  // namespace io
