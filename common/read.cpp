// Record reading: line reads, formatted numeric fields, free-form reads.
#include "common/read.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/frame.hpp"

namespace io {

namespace {

// Decimal digits on their way to a correctly rounded double. Past 800 significant digits
// only whether any non-zero digit follows matters for the rounding, so the rest is kept as
// one sticky digit.
class decimal {
 public:
  void digit(char c, bool frac) {
    if (n_ == 0 && c == '0') {
      if (frac) --exp_;
      return;
    }
    if (n_ < max) {
      d_[n_++] = c;
      if (frac) --exp_;
    } else {
      if (c != '0') sticky_ = true;
      if (!frac) ++exp_;
    }
  }
  double value(bool neg, long long e10) const {
    double v = 0.0;
    if (n_ > 0) {
      char buf[max + 32];
      std::copy(d_, d_ + n_, buf);
      int n = n_;
      long long e = exp_ + e10;
      if (sticky_) {
        buf[n++] = '1';
        --e;
      }
      buf[n++] = 'e';
      char* end = std::to_chars(buf + n, buf + sizeof buf, e).ptr;
      auto r = std::from_chars(buf, end, v);
      if (r.ec == std::errc::result_out_of_range)
        v = n_ + exp_ + e10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return neg ? -v : v;
  }

 private:
  static constexpr int max = 800;
  char d_[max];
  int n_ = 0;
  long long exp_ = 0;
  bool sticky_ = false;
};

constexpr long long max_exponent = 99999999;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void store(const target& t, double v, long long i, bool integer) {
  switch (t.k) {
    case target::i32:
      *static_cast<std::int32_t*>(t.p) = static_cast<std::int32_t>(integer ? i : 0);
      break;
    case target::f32:
      *static_cast<float*>(t.p) = static_cast<float>(v);
      break;
    case target::f64:
      *static_cast<double*>(t.p) = v;
      break;
  }
}

int layout_number(std::string_view s, std::size_t& p) {
  int n = 0;
  while (p < s.size() && is_digit(s[p])) n = n * 10 + (s[p++] - '0');
  return n;
}

}  // namespace

bool rdline(int unit, std::size_t n, std::string& field, bool eof_expected) {
  channel& c = chan(unit);
  note_transfer(true);
  std::string_view line;
  if (c.eof || !c.rdraw(n, line)) {
    bool again = c.eof;
    c.eof = true;
    if (eof_expected) return false;
    if (again) throw failure{"read start", "end of file", unit, c.name, "(A)", true};
    throw failure{"fmt", "end of file", unit, c.name, "(A)", true};
  }
  field.assign(line);
  field.resize(n, ' ');
  return true;
}

std::string rdline(int unit, std::size_t n) {
  std::string f;
  rdline(unit, n, f);
  return f;
}

bool rdint(std::string_view f, std::int32_t& v) {
  std::size_t p = 0;
  auto next = [&]() -> int {
    while (p < f.size() && f[p] == ' ') ++p;
    return p < f.size() ? static_cast<unsigned char>(f[p]) : -1;
  };
  bool neg = false;
  int c = next();
  if (c == '+' || c == '-') {
    neg = c == '-';
    ++p;
    c = next();
  }
  long long m = 0;
  for (; is_digit(c); ++p, c = next())
    if (m <= std::numeric_limits<std::int32_t>::max()) m = m * 10 + (c - '0');
  if (c != -1) return false;
  if (m > std::numeric_limits<std::int32_t>::max()) m = std::numeric_limits<std::int32_t>::max();
  v = static_cast<std::int32_t>(neg ? -m : m);
  return true;
}

bool rdreal(std::string_view f, int d, double& v) {
  std::size_t p = 0;
  auto next = [&]() -> int {
    while (p < f.size() && f[p] == ' ') ++p;
    return p < f.size() ? static_cast<unsigned char>(f[p]) : -1;
  };
  decimal dec;
  bool neg = false, point = false;
  int c = next();
  if (c == '+' || c == '-') {
    neg = c == '-';
    ++p;
    c = next();
  }
  for (;; ++p, c = next()) {
    if (is_digit(c)) {
      dec.digit(static_cast<char>(c), point);
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  long long e = 0;
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == '+' || c == '-') {
    if (c != '+' && c != '-') {
      ++p;
      c = next();
    }
    bool eneg = false;
    if (c == '+' || c == '-') {
      eneg = c == '-';
      ++p;
      c = next();
    }
    if (!is_digit(c)) return false;
    for (; is_digit(c); ++p, c = next()) {
      e = e * 10 + (c - '0');
      if (e > max_exponent) return false;
    }
    if (eneg) e = -e;
  }
  if (c != -1) return false;
  v = dec.value(neg, e - (point ? 0 : d));
  return true;
}

void rdfmt(std::string_view text, std::string_view layout, std::initializer_list<target> out) {
  const target* t = out.begin();
  std::size_t pos = 0, p = 0;
  if (p < layout.size() && layout[p] == '(') ++p;
  note_transfer(true);
  while (t != out.end() && p < layout.size() && layout[p] != ')') {
    if (layout[p] == ',') {
      ++p;
      continue;
    }
    int count = is_digit(layout[p]) ? layout_number(layout, p) : 1;
    char kind = layout[p++];
    if (kind == 'X') {
      pos += static_cast<std::size_t>(count);
      continue;
    }
    int w = layout_number(layout, p);
    int d = 0;
    if (kind == 'F' && p < layout.size() && layout[p] == '.') d = layout_number(layout, ++p);
    if (kind != 'I' && kind != 'F') throw std::logic_error("unknown field in read layout");
    for (int k = 0; k < count && t != out.end(); ++k, ++t) {
      // The field ends after w characters, at a comma, or at the end of the text.
      std::size_t start = pos < text.size() ? pos : text.size();
      std::size_t end = start + static_cast<std::size_t>(w);
      if (end > text.size()) end = text.size();
      std::size_t comma = text.substr(start, end - start).find(',');
      std::string_view f =
          text.substr(start, (comma == std::string_view::npos ? end : start + comma) - start);
      pos = comma == std::string_view::npos ? end : start + comma + 1;
      bool ok;
      if (kind == 'I') {
        std::int32_t i = 0;
        ok = rdint(f, i);
        store(*t, i, i, true);
      } else {
        double x = 0;
        ok = rdreal(f, d, x);
        store(*t, x, 0, false);
      }
      if (!ok) throw failure{"fmt", "read unexpected character", -1, "", std::string(layout), true};
    }
  }
}

namespace {

// A free-form source: the characters of a file, or of a text field seen as one line.
struct source {
  channel* ch = nullptr;
  std::string_view text;
  std::size_t pos = 0;

  int get() {
    if (ch != nullptr) return ch->getc();
    if (pos < text.size()) return static_cast<unsigned char>(text[pos++]);
    if (pos++ == text.size()) return '\n';
    pos = text.size() + 1;
    return -1;
  }
  int peek() {
    if (ch != nullptr) return ch->peekc();
    if (pos < text.size()) return static_cast<unsigned char>(text[pos]);
    return pos == text.size() ? '\n' : -1;
  }
};

class list_reader {
 public:
  list_reader(const source& s, int unit) : src_(s), unit_(unit) {}

  void read(double* v, bool* set, int n) {
    for (int i = 0; i < n; ++i) set[i] = false;
    if (src_.ch != nullptr && src_.ch->eof) fail("read start", "end of file");
    int i = 0;
    while (i < n) {
      int c = src_.peek();
      while (c == ' ' || c == '\t' || c == '\n') {
        src_.get();
        c = src_.peek();
      }
      if (c == -1) end_of_file();
      if (c == ',') {
        src_.get();
        ++i;
        continue;
      }
      if (c == '/') {
        src_.get();
        break;
      }
      i += value(v + i, set + i, n - i);
      if (slash_) break;
    }
    // The rest of the line goes, whatever it holds.
    if (src_.ch != nullptr) {
      int c;
      while ((c = src_.get()) != '\n' && c != -1) {
      }
      if (c == -1) src_.ch->eof = true;
    }
  }

 private:
  [[noreturn]] void fail(const char* where, const char* what) {
    if (unit_ < 0) throw failure{where, what, -1, "", "", true};
    throw failure{where, what, unit_, src_.ch->name, "list io", true};
  }
  [[noreturn]] void end_of_file() {
    if (src_.ch != nullptr) src_.ch->eof = true;
    fail("list in", "end of file");
  }
  [[noreturn]] void bad(const char* where) { fail(where, "incomprehensible list input"); }

  // One value with its optional repeat count; returns how many values it covers.
  int value(double* v, bool* set, int room) {
    bool neg = false;
    int c = src_.peek();
    if (c == '+' || c == '-') {
      neg = c == '-';
      src_.get();
      c = src_.peek();
    }
    decimal dec;
    long long count = 0;
    bool digits = false;
    for (; is_digit(c); src_.get(), c = src_.peek()) {
      digits = true;
      dec.digit(static_cast<char>(c), false);
      if (count < 1000000000) count = count * 10 + (c - '0');
    }
    long long repeat = 1;
    if (c == '*') {
      if (!digits || count == 0 || neg) bad("bad repetition count");
      src_.get();
      repeat = count;
      c = src_.peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == -1 || c == ',' || c == '/')
        return nulls(repeat, room);
      neg = digits = false;
      dec = decimal();
      if (c == '+' || c == '-') {
        neg = c == '-';
        src_.get();
        c = src_.peek();
      }
      for (; is_digit(c); src_.get(), c = src_.peek()) {
        digits = true;
        dec.digit(static_cast<char>(c), false);
      }
    }
    if (c == '.') {
      src_.get();
      c = src_.peek();
      for (; is_digit(c); src_.get(), c = src_.peek()) {
        digits = true;
        dec.digit(static_cast<char>(c), true);
      }
    }
    if (!digits) {
      // A lone sign or point before a separator counts as a null value.
      if (c == ',' || c == '/') return nulls(repeat, room);
      bad("invalid number");
    }
    long long e = 0;
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == '+' || c == '-') {
      if (c != '+' && c != '-') {
        src_.get();
        c = src_.peek();
      }
      bool eneg = false;
      if (c == '+' || c == '-') {
        eneg = c == '-';
        src_.get();
        c = src_.peek();
      }
      if (!is_digit(c)) bad("exponent field");
      for (; is_digit(c); src_.get(), c = src_.peek()) {
        e = e * 10 + (c - '0');
        if (e > max_exponent) bad("exponent field");
      }
      if (eneg) e = -e;
    }
    double x = dec.value(neg, e);
    int k = repeat < room ? static_cast<int>(repeat) : room;
    for (int j = 0; j < k; ++j) {
      v[j] = x;
      set[j] = true;
    }
    separator();
    return k;
  }

  // Values left unchanged; the separator that follows is taken as usual.
  int nulls(long long repeat, int room) {
    separator();
    return repeat < room ? static_cast<int>(repeat) : room;
  }

  void separator() {
    int c = src_.peek();
    while (c == ' ' || c == '\t') {
      src_.get();
      c = src_.peek();
    }
    if (c == ',') {
      src_.get();
    } else if (c == '/') {
      src_.get();
      slash_ = true;
    }
  }

  source src_;
  int unit_;
  bool slash_ = false;
};

}  // namespace

void rdlist(int unit, double* v, bool* set, int n) {
  note_transfer(true);
  list_reader(source{&chan(unit), {}, 0}, unit).read(v, set, n);
}

void rdlist(std::string_view text, double* v, bool* set, int n) {
  note_transfer(true);
  list_reader(source{nullptr, text, 0}, -1).read(v, set, n);
}

}  // namespace io
