// The record notation, parsed in one place: a layout such as "(3I4,2F8.2,I4)" or
// "(' File not found: ',A)" is a sequence of items that the writer, the reader and the
// reflection shortcut all walk the same way. Everything here is constexpr, so that a layout
// written in the code can be taken apart at compile time.
#pragma once

#include <string_view>

namespace io {

struct item {
  enum kind_t {
    integer,  // Iw
    real,     // Fw.d
    text,     // A
    blanks,   // nX: `count` blanks
    quoted,   // 'text': `literal` holds what stands between the quotes, '' still doubled
    slash,    // /: the record goes on on a new line
    dollar,   // $: no line end after the record
  } kind = integer;
  int count = 1;  // copies of a value field, or the blanks of nX
  int width = 0;
  int decimals = 0;
  std::string_view literal;

  constexpr bool is_value() const { return kind == integer || kind == real || kind == text; }
};

enum class layout_error {
  none,
  no_parenthesis,  // not enclosed in ( and )
  unknown_item,    // a character that begins no item
  no_width,        // I or F without its width, or a width of zero
  no_decimals,     // F without .d
  open_quote,      // a quoted text without its closing quote
  bad_count,       // a count of zero, or in front of an item that takes none
  trailing,        // characters after the closing parenthesis
};

// Walks a layout one item at a time; commas and blanks between items are ignored.
class layout_walk {
 public:
  constexpr explicit layout_walk(std::string_view l) : s_(l) {
    if (s_.empty() || s_.front() != '(') err_ = layout_error::no_parenthesis;
    p_ = 1;
  }

  // The next item; false at the closing parenthesis or at the first malformation, which
  // error() then tells.
  constexpr bool next(item& it) {
    if (err_ != layout_error::none) return false;
    while (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == ' ')) ++p_;
    if (p_ >= s_.size()) return fail(layout_error::no_parenthesis);
    if (s_[p_] == ')') {
      if (p_ + 1 != s_.size()) return fail(layout_error::trailing);
      return false;
    }
    it = item{};
    bool counted = digit(s_[p_]);
    if (counted) {
      it.count = number();
      if (it.count == 0) return fail(layout_error::bad_count);
    }
    if (p_ >= s_.size()) return fail(layout_error::no_parenthesis);
    char c = s_[p_++];
    switch (c) {
      case 'I':
      case 'F':
        it.kind = c == 'I' ? item::integer : item::real;
        if (p_ >= s_.size() || !digit(s_[p_]) || (it.width = number()) == 0)
          return fail(layout_error::no_width);
        if (c == 'F') {
          if (p_ >= s_.size() || s_[p_] != '.' || p_ + 1 >= s_.size() || !digit(s_[p_ + 1]))
            return fail(layout_error::no_decimals);
          ++p_;
          it.decimals = number();
        }
        return true;
      case 'A':
        it.kind = item::text;
        return true;
      case 'X':
        if (!counted) return fail(layout_error::bad_count);
        it.kind = item::blanks;
        return true;
      case '\'':
        if (counted) return fail(layout_error::bad_count);
        return quote(it);
      case '/':
      case '$':
        if (counted) return fail(layout_error::bad_count);
        it.kind = c == '/' ? item::slash : item::dollar;
        return true;
      default:
        return fail(layout_error::unknown_item);
    }
  }

  constexpr layout_error error() const { return err_; }

 private:
  static constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
  constexpr int number() {
    int n = 0;
    while (p_ < s_.size() && digit(s_[p_]) && n < 100000) n = n * 10 + (s_[p_++] - '0');
    return n;
  }
  constexpr bool quote(item& it) {
    std::size_t start = p_;
    for (; p_ < s_.size(); ++p_) {
      if (s_[p_] != '\'') continue;
      if (p_ + 1 < s_.size() && s_[p_ + 1] == '\'') {
        ++p_;
        continue;
      }
      it.kind = item::quoted;
      it.literal = s_.substr(start, p_ - start);
      ++p_;
      return true;
    }
    return fail(layout_error::open_quote);
  }
  constexpr bool fail(layout_error e) {
    err_ = e;
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  layout_error err_ = layout_error::none;
};

constexpr layout_error check_layout(std::string_view l) {
  layout_walk w(l);
  item it;
  while (w.next(it)) {
  }
  return w.error();
}

// Where a value field of a one-line numeric layout stands: its first column (from 0), its
// width and decimals. Fields are counted from 0 with repeat counts expanded.
struct field_place {
  int column = -1;  // -1: the layout has no such field
  int width = 0;
  int decimals = 0;
  item::kind_t kind = item::integer;
};

constexpr field_place field_at(std::string_view l, int n) {
  layout_walk w(l);
  item it;
  int column = 0;
  while (w.next(it)) {
    if (it.kind == item::blanks) column += it.count;
    if (it.kind != item::integer && it.kind != item::real) continue;
    for (int k = 0; k < it.count; ++k, column += it.width)
      if (n-- == 0) return {column, it.width, it.decimals, it.kind};
  }
  return {};
}

// The number of columns a numeric layout spans.
constexpr int layout_columns(std::string_view l) {
  layout_walk w(l);
  item it;
  int column = 0;
  while (w.next(it)) {
    if (it.kind == item::blanks) column += it.count;
    if (it.kind == item::integer || it.kind == item::real) column += it.count * it.width;
  }
  return column;
}

// The column of the point of an F field with decimals: the last `decimals` columns follow it.
constexpr int point_column(const field_place& f) { return f.column + f.width - f.decimals - 1; }

}  // namespace io
