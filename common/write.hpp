// Record writing: the Iw and Fw.d field rules, formatted records, text lines and prompts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace io {

// Field rules. They append to `out` and know nothing of channels.
void put_iw(std::string& out, long long v, int w);
void put_fw(std::string& out, double v, int w, int d);
std::string iw(long long v, int w);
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

// Appends the record of `layout`, e.g. "(1X,3F20.9)", to `out`. Returns false when the layout
// holds $, that is when no line end follows the record. A malformed layout, or values that do
// not fit it, are faults of the program: std::logic_error.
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
