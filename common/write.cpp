// Record writing: fixed fields, formatted records, text lines, prompts.
#include "common/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/frame.hpp"
#include "common/layout.hpp"

namespace io {

namespace {

void pad(std::string& out, int n, char c = ' ') {
  if (n > 0) out.append(static_cast<std::size_t>(n), c);
}

// A text of exactly w characters fits as it stands; a longer one gives w asterisks, so the columns
// after the field never shift.
void right(std::string& out, std::string_view t, int w) {
  if (static_cast<int>(t.size()) > w) return pad(out, w, '*');
  pad(out, w - static_cast<int>(t.size()));
  out.append(t);
}

// The Iw rule into exactly w characters at `dst`.
void iw_into(char* dst, long long v, int w) {
  // Negating in unsigned arithmetic keeps the most negative long long defined, since its magnitude
  // does not fit the signed type.
  auto m = v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char digits[24];  // least significant first
  int n = 0;
  // The loop body runs once even for 0, which therefore prints as a single digit.
  do {
    digits[n++] = char('0' + m % 10);
    m /= 10;
  } while (m > 0);
  // The sign needs a column of its own: -100 in I3 takes four characters and becomes "***".
  if (n + (v < 0 ? 1 : 0) > w) return static_cast<void>(std::memset(dst, '*', std::size_t(w)));
  std::memset(dst, ' ', std::size_t(w));
  char* p = dst + w;
  for (int i = 0; i < n; ++i) *--p = digits[i];
  if (v < 0) *--p = '-';
}

}  // namespace

// A 64-bit integer with its sign takes at most 20 characters, so anything beyond the 64-byte
// buffer is leading blanks and can be written first.
void put_iw(std::string& out, long long v, int w) {
  char buf[64];
  if (w > 64) {
    out.append(std::size_t(w - 64), ' ');
    w = 64;
  }
  iw_into(buf, v, w);
  out.append(buf, std::size_t(w));
}

void put_fw(std::string& out, double v, int w, int d) {
  if (std::isnan(v)) return right(out, "NaN", w);
  if (std::isinf(v)) {
    if (v > 0) return right(out, w >= 8 ? "Infinity" : "Inf", w);
    return right(out, w >= 9 ? "-Infinity" : "-Inf", w);
  }
  bool neg = v < 0;
  double a = std::fabs(v);
  // More digits before the point than the field holds: asterisks, whatever the rounding.
  if (a >= 1e30 && a >= std::pow(10.0, w)) return pad(out, w, '*');
  // The last byte is withheld from to_chars so that the point added for d == 0 has room.
  char buf[400];
  // to_chars rounds the exact binary value, ties to even, but writes no point when d == 0;
  // a fixed field always has one.
  char* e = std::to_chars(buf, buf + sizeof buf - 1, a, std::chars_format::fixed, d).ptr;
  if (d == 0) *e++ = '.';
  std::string_view t(buf, static_cast<std::size_t>(e - buf));
  // A negative value that rounds to zero loses its sign: -0.001 in F8.2 prints as 0.00. The test
  // must come before the length is taken, because the sign counts towards it.
  if (t.find_first_not_of("0.") == std::string_view::npos) neg = false;
  int n = static_cast<int>(t.size()) + (neg ? 1 : 0);
  if (n > w) {
    // The zero before the point is given up when that alone makes the text fit: 0.5 in F3.2
    // becomes ".50", and -0.25 in F4.2 becomes "-.25".
    if (t[0] != '0' || n != w + 1) return pad(out, w, '*');
    t.remove_prefix(1);
    n = w;
  }
  pad(out, w - n);
  if (neg) out.push_back('-');
  out.append(t);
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

// Appends one record to `out` and returns whether it ended its line. Values are used up in layout
// order, and a wrong kind, too few or too many of them throws logic_error; `out` may by then hold
// part of the record.
bool fmtrec(std::string& out, std::string_view layout, std::initializer_list<value> vals) {
  const value* next = vals.begin();
  auto take = [&](value::kind k) -> const value& {
    if (next == vals.end() || next->k != k) throw std::logic_error("layout and values differ");
    return *next++;
  };
  bool line_end = true;
  // Blanks still pending at a slash or at the end of the record are dropped: "(I4,3X)" ends right
  // after the number.
  int blanks = 0;  // from nX, written once something follows on the line
  layout_walk walk(layout);
  item it;
  while (walk.next(it)) {
    if (it.kind == item::blanks) {
      blanks += it.count;
      continue;
    }
    if (it.kind == item::dollar) {
      line_end = false;
      continue;
    }
    if (it.kind == item::slash) {
      out.push_back('\n');
      blanks = 0;
      continue;
    }
    pad(out, blanks);
    blanks = 0;
    if (it.kind == item::quoted) {
      // A doubled quote inside the text stands for one.
      for (std::size_t p = 0; p < it.literal.size(); ++p) {
        out.push_back(it.literal[p]);
        if (it.literal[p] == '\'') ++p;
      }
      continue;
    }
    for (int k = 0; k < it.count; ++k) {
      switch (it.kind) {
        case item::integer:
          put_iw(out, take(value::integer).i, it.width);
          break;
        case item::real:
          put_fw(out, take(value::real).r, it.width, it.decimals);
          break;
        default:
          out.append(take(value::text).s);
          break;
      }
    }
  }
  // next() returns false for a malformed layout as well as for a finished one, so only error()
  // tells them apart.
  if (walk.error() != layout_error::none) throw std::logic_error("malformed layout");
  if (next != vals.end()) throw std::logic_error("layout and values differ");
  if (line_end) out.push_back('\n');
  return line_end;
}

void fmtext(std::string& out, std::initializer_list<std::string_view> items) {
  out.clear();
  std::size_t start = 0;  // where the line under construction begins in `out`
  for (std::string_view t : items) {
    std::size_t len = out.size() - start;
    // `len` includes the leading blank, so a line of several items stays within 79 characters:
    // after a 50-character item, 28 more still fit and 29 start a new line. A single longer item
    // is never split.
    if (len > 0 && len + t.size() >= 80) {
      out.push_back('\n');
      start = out.size();
      len = 0;
    }
    if (len == 0) out.push_back(' ');
    out.append(t);
  }
  out.push_back('\n');
}

// `layout` only labels the failure report; the bytes go out as given.
void emit(int unit, std::string_view bytes, std::string_view layout, bool flush_now) {
  channel& c = chan(unit);
  note_transfer(false);
  if (!c.writable)
    throw failure::of_write(c, "write start", "can't write file", layout,
                            failure_kind::not_writable);
  c.put(bytes);
  if (flush_now || c.line_flush) c.flush();
}

void wrtrec(int unit, std::string_view layout, std::initializer_list<value> vals) {
  std::string line;
  bool line_end = fmtrec(line, layout, vals);
  // The record is complete before anything reaches the unit, so a layout error writes nothing. One
  // left open by $ is flushed at once, as no line end follows it.
  emit(unit, line, layout, !line_end);
}

void wrtext(int unit, std::initializer_list<std::string_view> items) {
  std::string lines;
  fmtext(lines, items);
  emit(unit, lines, "list io");
}

void prompt(int unit, std::string_view text) { emit(unit, text, "(A,$)", true); }

}  // namespace io
