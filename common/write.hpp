// Record writing: the Iw and Fw.d field rules, formatted records, text lines and prompts.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace io {

// Field rules. They append to `out` and know nothing of channels.
void put_iw(std::string& out, long long v, int w);
void put_fw(std::string& out, double v, int w, int d);
std::string iw(long long v, int w);

// The Iw rule into exactly w characters at `dst`. Inline, so that a call with a constant
// width compiles to a few stores.
[[gnu::always_inline]] inline void iw_into(char* dst, long long v, int w) {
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

// The Fw.d rule for a single-precision value by integer arithmetic: writes exactly w
// characters to `dst`, or nothing and returns false when |v|·10^d is too large (or not a
// number) for that, or d > 9.
[[gnu::always_inline]] inline bool fw_float(char* dst, float v, int w, int d) {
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

// The rule through exact decimal conversion, for any double; put_fw picks the faster one.
void put_fw_general(std::string& out, double v, int w, int d);
std::string fw(double v, int w, int d);

// One value of a formatted record. A float converts to double exactly, so one field rule
// serves both precisions.
struct value {
  enum kind { integer, real, text } k;
  long long i = 0;
  double r = 0;
  std::string_view s;
  value(int v) : k(integer), i(v) {}
  value(long long v) : k(integer), i(v) {}
  value(float v) : k(real), r(double(v)) {}
  value(double v) : k(real), r(v) {}
  value(std::string_view v) : k(text), s(v) {}
  value(const char* v) : k(text), s(v) {}
  value(const std::string& v) : k(text), s(v) {}
};

// Builds the record of `layout`, e.g. "(1X,3F20.9)", into `out` (cleared first). Returns false
// when the layout holds $, that is when no line end follows the record.
bool fmtrec(std::string& out, std::string_view layout, std::initializer_list<value> vals);

// Builds the lines of a text write, each with its line end.
void fmtext(std::string& out, std::initializer_list<std::string_view> items);

void wrtrec(int unit, std::string_view layout, std::initializer_list<value> vals);
void wrtext(int unit, std::initializer_list<std::string_view> items);
// A text shown without a line end and flushed at once, so the answer is typed behind it.
void prompt(int unit, std::string_view text);

// Appends finished bytes to a channel, checking that it allows writing; `layout` is shown
// when it does not.
void emit(int unit, std::string_view bytes, std::string_view layout, bool flush_now = false);

}  // namespace io
