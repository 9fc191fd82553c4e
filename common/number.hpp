// The number grammar of every read, in one place: an optional sign, digits with at most one
// point, an optional exponent (E, e, D or d and an optionally signed integer, or a sign right
// after the digits: 1.5-3 is 1.5e-3). A formatted field ignores blanks wherever they stand; a
// free-form value ends at the first character that cannot continue it.
#pragma once

#include <cstdint>
#include <string_view>

namespace io {

// Decimal digits on their way to a correctly rounded double. Past 800 significant digits only
// whether any non-zero digit follows matters for the rounding, so the rest is kept as one
// sticky digit.
class decimal {
 public:
  void digit(char c, bool fraction) {
    if (n_ == 0 && c == '0') {
      if (fraction) --exp_;
      return;
    }
    if (n_ < max) {
      d_[n_++] = c;
      if (fraction) --exp_;
    } else {
      if (c != '0') sticky_ = true;
      if (!fraction) ++exp_;
    }
  }
  // The value times 10^e10, correctly rounded; ±infinity past the range, 0 below it.
  double value(bool neg, long long e10) const;

 private:
  static constexpr int max = 800;
  char d_[max];
  int n_ = 0;
  long long exp_ = 0;
  bool sticky_ = false;
};

enum class number_mode {
  integer,  // an Iw field: sign and digits; blanks ignored
  field,    // an Fw.d field; blanks ignored, an exponent may stand without digits before it
  list,     // a free-form value; nothing follows a sign or point without digits
};

struct number {
  bool neg = false;
  bool digits = false;  // a digit before the exponent
  bool point = false;
  bool exponent_part = false;  // an exponent letter or sign was taken
  bool bad_exponent = false;   // an exponent letter or sign without digits, or above 99999999
  std::int64_t whole = 0;      // the digits before the point, held up to just past 2^31
  long long exponent = 0;
  decimal dec;

  // The value with `implied` decimals when the text had no point (the d of Fw.d).
  double value(int implied = 0) const { return dec.value(neg, exponent - (point ? 0 : implied)); }
};

constexpr long long max_exponent = 99999999;

// Scans one number from `src` (peek() and get(), -1 at the end) into `n`, freshly made, and
// leaves the character that ends it unread. On a bad exponent the scan stops at the offending
// character.
template <class Source>
void scan_number(Source& src, number_mode mode, number& n) {
  const bool blanks_inside = mode != number_mode::list;
  auto peek = [&] {
    int c = src.peek();
    if (blanks_inside)
      while (c == ' ') {
        src.get();
        c = src.peek();
      }
    return c;
  };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  auto take_sign = [&](bool& neg) {
    int c = peek();
    if (c == '+' || c == '-') {
      neg = c == '-';
      src.get();
    }
  };
  take_sign(n.neg);
  for (int c = peek(); is_digit(c); src.get(), c = peek()) {
    n.digits = true;
    n.dec.digit(static_cast<char>(c), false);
    if (n.whole <= INT32_MAX) n.whole = n.whole * 10 + (c - '0');
  }
  if (mode == number_mode::integer) return;
  if (peek() == '.') {
    n.point = true;
    src.get();
    for (int c = peek(); is_digit(c); src.get(), c = peek()) {
      n.digits = true;
      n.dec.digit(static_cast<char>(c), true);
    }
  }
  if (mode == number_mode::list && !n.digits) return;
  int c = peek();
  if (c != 'E' && c != 'e' && c != 'D' && c != 'd' && c != '+' && c != '-') return;
  n.exponent_part = true;
  if (c != '+' && c != '-') src.get();
  bool eneg = false;
  take_sign(eneg);
  c = peek();
  if (!is_digit(c)) {
    n.bad_exponent = true;
    return;
  }
  for (; is_digit(c); src.get(), c = peek()) {
    n.exponent = n.exponent * 10 + (c - '0');
    if (n.exponent > max_exponent) {
      n.bad_exponent = true;
      return;
    }
  }
  if (eneg) n.exponent = -n.exponent;
}

}  // namespace io
