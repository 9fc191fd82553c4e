// Record reading: line reads, numeric fields of formatted records, free-form reads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace io {

// Line read of `n` characters into `field`, blank padded. A last line without its line end
// is delivered like any other. At the end of the file: false when `eof_expected`, otherwise
// the "fmt" report.
bool rdline(int unit, std::size_t n, std::string& field, bool eof_expected = false);
std::string rdline(int unit, std::size_t n);

// Numeric field rules on one field (its comma already cut off); false on a character the
// field may not hold.
bool rdint(std::string_view f, std::int32_t& v);
bool rdreal(std::string_view f, int d, double& v);

// Where a formatted read puts its next value.
struct target {
  enum kind { i32, f32, f64 } k;
  void* p;
  target(std::int32_t* x) : k(i32), p(x) {}
  target(float* x) : k(f32), p(x) {}
  target(double* x) : k(f64), p(x) {}
};

// Formatted read of numeric fields from a text field by `layout`, e.g. "(3I4,2F8.2,I4)";
// stops when every target is filled.
void rdfmt(std::string_view text, std::string_view layout, std::initializer_list<target> out);

// Free-form read of `n` numbers from a file or from a text field. `set[i]` tells whether
// value i was given; a null value or a slash leaves it unset and `v[i]` unchanged. The read of
// a file returns the lines it passed (the rest of its last line included), and a failure's
// line counts from the line where it began.
long long rdlist(int unit, double* v, bool* set, int n);
void rdlist(std::string_view text, double* v, bool* set, int n);
// One number from a text field that must hold one: a null value or a slash is a value without
// digits, like any other.
double rdnumber(std::string_view text);

}  // namespace io
