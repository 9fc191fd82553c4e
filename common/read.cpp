// Record reading: line reads, formatted numeric fields, free-form reads.
#include "common/read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/frame.hpp"
#include "common/layout.hpp"
#include "common/number.hpp"

namespace io {

double decimal::value(bool neg, long long e10) const {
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

namespace {

// The characters of one numeric field of a formatted record.
struct field_source {
  std::string_view f;
  std::size_t p = 0;
  int peek() const { return p < f.size() ? static_cast<unsigned char>(f[p]) : -1; }
  void get() { ++p; }
  // Past trailing blanks: whether the whole field was taken.
  bool at_end() {
    while (peek() == ' ') get();
    return peek() == -1;
  }
};

void store(const target& t, double v, std::int32_t i) {
  switch (t.k) {
    case target::i32:
      *static_cast<std::int32_t*>(t.p) = i;
      break;
    case target::f32:
      *static_cast<float*>(t.p) = static_cast<float>(v);
      break;
    case target::f64:
      *static_cast<double*>(t.p) = v;
      break;
  }
}

// The field rules; the position where the field went wrong, or npos.
std::size_t read_int(std::string_view f, std::int32_t& v) {
  field_source src{f};
  number n;
  scan_number(src, number_mode::integer, n);
  if (!src.at_end()) return src.p;
  std::int64_t m = n.whole > INT32_MAX ? INT32_MAX : n.whole;
  v = static_cast<std::int32_t>(n.neg ? -m : m);
  return std::string_view::npos;
}

std::size_t read_real(std::string_view f, int d, double& v) {
  field_source src{f};
  number n;
  scan_number(src, number_mode::field, n);
  if (n.bad_exponent || !src.at_end()) return src.p;
  v = n.value(d);
  return std::string_view::npos;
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
    throw failure::of_read(c, again ? "read start" : "fmt", "end of file", "(A)",
                           failure_kind::end_of_file);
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

bool rdint(std::string_view f, std::int32_t& v) { return read_int(f, v) == std::string_view::npos; }

bool rdreal(std::string_view f, int d, double& v) {
  return read_real(f, d, v) == std::string_view::npos;
}

void rdfmt(std::string_view text, std::string_view layout, std::initializer_list<target> out) {
  const target* t = out.begin();
  std::size_t pos = 0;
  note_transfer(true);
  layout_walk walk(layout);
  item it;
  while (t != out.end() && walk.next(it)) {
    if (it.kind == item::blanks) {
      pos += static_cast<std::size_t>(it.count);
      continue;
    }
    if (it.kind != item::integer && it.kind != item::real)
      throw std::logic_error("a read layout holds numeric fields and blanks only");
    for (int k = 0; k < it.count && t != out.end(); ++k, ++t) {
      // The field ends after w characters, at a comma, or at the end of the text.
      std::size_t start = pos < text.size() ? pos : text.size();
      std::size_t end = std::min(start + static_cast<std::size_t>(it.width), text.size());
      std::size_t comma = text.substr(start, end - start).find(',');
      std::string_view field =
          text.substr(start, (comma == std::string_view::npos ? end : start + comma) - start);
      pos = comma == std::string_view::npos ? end : start + comma + 1;
      std::int32_t i = 0;
      double x = 0;
      std::size_t bad =
          it.kind == item::integer ? read_int(field, i) : read_real(field, it.decimals, x);
      if (it.kind == item::integer) x = i;
      store(*t, x, i);
      if (bad != std::string_view::npos) {
        failure f =
            failure::of_text("fmt", "read unexpected character", layout,
                             static_cast<int>(start + bad + 1), failure_kind::bad_character);
        f.text = text;
        throw f;
      }
    }
  }
  if (walk.error() != layout_error::none) throw std::logic_error("malformed read layout");
}

namespace {

// A free-form source: the characters of a file, or of a text field seen as one line.
struct source {
  channel* ch = nullptr;
  std::string_view text;
  std::size_t pos = 0;
  // Where the next character stands, from 1: the line since the read began, and the column.
  long long line = 1;
  int column = 1;

  int get() {
    int c = take();
    if (c == '\n') {
      ++line;
      column = 1;
    } else if (c != -1) {
      ++column;
    }
    return c;
  }
  int take() {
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

  // `given`: every value must be given, a null value is refused. Returns the lines it passed.
  long long read(double* v, bool* set, int n, bool given = false) {
    for (int i = 0; i < n; ++i) set[i] = false;
    if (src_.ch != nullptr && src_.ch->eof)
      fail("read start", "end of file", failure_kind::end_of_file);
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
    for (int k = 0; k < n && given; ++k)
      if (!set[k]) bad("invalid number", failure_kind::invalid_number);
    return src_.line - 1;
  }

 private:
  // The failure stands where the value being read began, or where the data ended.
  [[noreturn]] void fail(const char* op, const char* what, failure_kind k) {
    failure f = unit_ < 0 ? failure::of_text(op, what, {}, 0, k)
                          : failure::of_read(*src_.ch, op, what, "list io", k);
    f.line = at_line_;
    f.column = at_column_;
    throw f;
  }
  [[noreturn]] void end_of_file() {
    if (src_.ch != nullptr) src_.ch->eof = true;
    at_line_ = src_.line;
    at_column_ = 0;
    fail("list in", "end of file", failure_kind::end_of_file);
  }
  [[noreturn]] void bad(const char* op, failure_kind k) {
    fail(op, "incomprehensible list input", k);
  }

  // One value with its optional repeat count; returns how many values it covers.
  int value(double* v, bool* set, int room) {
    at_line_ = src_.line;
    at_column_ = src_.column;
    number first, after_count;
    scan_number(src_, number_mode::list, first);
    const number* n = &first;
    long long repeat = 1;
    int c = src_.peek();
    // Digits (and a sign) right before an asterisk were a repeat count, not the number.
    if (c == '*' && !first.point && !first.exponent_part) {
      if (!first.digits || first.whole == 0 || first.neg)
        bad("bad repetition count", failure_kind::bad_repeat);
      src_.get();
      repeat = first.whole;
      c = src_.peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == -1 || c == ',' || c == '/')
        return nulls(repeat, room);
      scan_number(src_, number_mode::list, after_count);
      n = &after_count;
      c = src_.peek();
    }
    if (!n->digits) {
      // A lone sign or point before a separator counts as a null value.
      if (c == ',' || c == '/') return nulls(repeat, room);
      bad("invalid number", failure_kind::invalid_number);
    }
    if (n->bad_exponent) bad("exponent field", failure_kind::bad_exponent);
    double x = n->value();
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
  long long at_line_ = 1;
  int at_column_ = 1;
};

}  // namespace

long long rdlist(int unit, double* v, bool* set, int n) {
  note_transfer(true);
  return list_reader(source{&chan(unit), {}, 0}, unit).read(v, set, n);
}

void rdlist(std::string_view text, double* v, bool* set, int n) {
  note_transfer(true);
  list_reader(source{nullptr, text, 0}, -1).read(v, set, n);
}

double rdnumber(std::string_view text) {
  note_transfer(true);
  double v = 0;
  bool set = false;
  list_reader(source{nullptr, text, 0}, -1).read(&v, &set, 1, true);
  return v;
}

}  // namespace io
