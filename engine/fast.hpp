// The shortcut of the reflection loop for lines in canonical form, the form in which
// reflection files are written: every numeric part right-justified in its columns, a minus
// sign right before its digits, no leading zeros, no sign on a zero.
//
// Why such a line's records can be written by copying its own columns:
// - The write layout of a record is its read layout, so every field stands in the same
//   columns in the line and in the records; the overlap test reads only h, k and l.
// - An index part is the text the Iw rule writes for the value it reads as (right-justified,
//   no leading zero, the sign right before the digits, no -0), so the base record's index
//   columns are the line's. The twin indices are written by the I4 rule (engine/fields.hpp).
// - An intensity or sigma part of width w with d decimals holds N·10^-d with N < 10^(w-1).
//   For both layouts' F fields the float nearest to that value lies within half a unit of the
//   d-th decimal (checked at compile time in fast.cpp: F8.2 values stay below 2^17, where a
//   float's spacing is 2^-7 < 0.01; F8.0 values are integers below 2^24), so the Fw.d rule
//   writes back the digits N, and the canonical form is the one it writes them in. The one
//   exception, -0 with zero decimals, whose sign the rule drops, is declined. Copying those
//   columns is therefore byte for byte what reading and writing them would give.
// - The lines wait in a batch for the overlap test, which takes several reflections at once
//   and decides each as the general path's test of one; the batch keeps the columns it copies,
//   since a line's view ends at the next read, and is written before any line that takes the
//   general path, so the records keep the order of the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/frame.hpp"
#include "engine/overlap.hpp"

namespace engine {

// The rules a line must meet to take the shortcut, one bit each.
enum shortcut_rule : unsigned {
  rule_length = 1u << 0,        // fewer columns than the records copy
  rule_layout = 1u << 1,        // the points stand where neither layout has them
  rule_character = 1u << 2,     // a column of a part holds no digit, blank or minus sign
  rule_digit_gap = 1u << 3,     // a blank or minus sign behind a digit of the same part
  rule_sign_gap = 1u << 4,      // a blank or minus sign behind a minus sign
  rule_part_end = 1u << 5,      // a part whose last column is no digit (an empty part too)
  rule_decimals = 1u << 6,      // a column behind a point that is no digit
  rule_leading_zero = 1u << 7,  // a part that begins with a 0 before its last column
  rule_minus_zero = 1u << 8,    // a -0 whose sign the field rule would drop
  rule_end = 1u << 9,           // zero indices: the end of the data
  rule_unsupported = 1u << 10,  // no SSE2 here: the shortcut is not built
};

// Whether the shortcut is built: its code needs SSE2. Without it every line takes the general
// path, and the tests of the shortcut have nothing to test.
#if defined(__SSE2__)
constexpr bool shortcut_built = true;
#else
constexpr bool shortcut_built = false;
#endif

// The rules `line` breaks (0: the shortcut takes it); `lay` receives its layout.
unsigned shortcut_violations(std::string_view line, layout& lay);

// Reflections in canonical form held for the overlap test, which takes two of them at once, or
// four by AVX2.
class shortcut_batch {
 public:
  static constexpr int capacity = 16;  // the tests of a batch overlap too
  static constexpr int max_laws = 8;   // the twin's domains 2 to 9

  // Takes the line when it is a reflection in canonical form; false for any other line, which
  // then takes the general path once the batch is written.
  bool take(std::string_view line);
  // Takes the lines of `src` (cut at 80 characters) while they are reflections in canonical
  // form and the batch has room: one call for many lines. Returns false at the end of the
  // file; otherwise the batch is full or `line` holds the line that it declined.
  bool fill(io::channel& src, std::string_view& line);
  // Whether the batches run their AVX2 code, which reads a line's columns 32 at a time and
  // tests four reflections at once, rather than 16 and two: by default where the processor
  // has AVX2. Both write the same records; the tests choose each.
  static bool uses_avx2();
  // Chooses; AVX2 only where the processor has it. Returns the choice that holds.
  static bool use_avx2(bool on);
  int size() const { return count_; }
  // The indices h, k and l of the i-th line taken, for a pass that writes no records and
  // empties the batch by clear().
  const std::int32_t* indices(int i) const { return hkl_[i]; }
  // Its columns 1-28, of the layout whose first point stands in them.
  const char* columns(int i) const { return cols_[i]; }
  void clear() { count_ = 0; }
  bool full() const { return count_ == capacity; }
  // Writes the records of the lines taken, in their order, to `out` (room for one more than
  // the laws a line: a group holds the twin record of each domain that overlaps, in the order
  // of the domains, then the base record), adds the number of twin records to `twins`,
  // empties the batch and returns the length. With guard_overflow, a twin record whose
  // indices do not fit is left out and kept for overflowed(). At most max_laws laws.
  std::size_t write(const lane_settings& s, char* out, long long& twins);

  // The twin records of the last write whose indices did not fit: the line's place in the
  // batch, the twin's domain (2 for the second), the line's indices and the twin's.
  struct overflow {
    int line, domain;
    std::int32_t hkl[3], twin[3];
  };
  const std::vector<overflow>& overflowed() const { return overflowed_; }

 private:
  template <class Columns>
  bool take_at(const char* p, int at);
  template <class Columns>
  bool fill_lines(io::channel& src, std::string_view& line);
  bool fill_wide(io::channel& src, std::string_view& line);
  std::size_t write_wide(const lane_settings& s, char* out, long long& twins);
  template <class Lanes>
  std::size_t write_with(const lane_settings& s, char* out, long long& twins);
  template <class Lanes, int known_laws, bool guard>  // known_laws 0: as many as the law has
  std::size_t write_laws(const lane_settings& s, char* out, long long& twins);
  int count_ = 0;
  // The length of the last line that fill() took in the buffer. Never 0, which stands for "no
  // line end seen" in the look at a line: a line whose end was not found must not match it.
  std::size_t length_ = 1;
  std::vector<overflow> overflowed_;
  char cols_[capacity][32] = {};  // a line's columns that the records copy: its view ends soon
  alignas(16) std::int32_t hkl_[capacity][4] = {};  // a line's h, k and l
};

// Reads `src` to the end of its data as the reflection loop reads it, for a pass that writes
// no records: each reflection that the shortcut takes goes to canonical(batch, i), a batch
// at once, each other one, by the formatted read, to other(r), and each wrong-format line to
// wrong(line, number). `read` counts the reflections and wrong-format lines; returns whether
// the terminating record ended the data. Without `shortcuts` every line takes the formatted
// read, which the shortcut must match.
template <class Canonical, class Other, class Wrong>
bool each_line(io::channel& src, bool hklf4, long long& read, Canonical&& canonical, Other&& other,
               Wrong&& wrong, bool shortcuts = true) {
  std::string_view line;
  shortcut_batch batch;
  blank_lines blanks(hklf4);
  for (;;) {
    if (shortcuts) {
      const bool more = batch.fill(src, line);
      const bool full = batch.full();
      if (batch.size() > 0) blanks.release(read, wrong);
      for (int i = 0; i < batch.size(); ++i) {
        ++read;
        canonical(batch, i);
      }
      batch.clear();
      if (!more) return false;
      if (full) continue;
    } else if (src.eof || !src.rdraw(80, line)) {
      return false;
    }
    if (blanks.hold(line)) continue;
    blanks.release(read, wrong);
    reflection r;
    bool own_columns = false;
    const linekind kind = read_line(line, hklf4, read + 1, r, own_columns);
    if (kind == linekind::end) return true;
    ++read;
    if (kind == linekind::wrong)
      wrong(line, read);
    else
      other(r);
  }
}

// One line by the shortcut, a batch of one: writes its records to `out` (room for two) and
// returns their length, setting `twin` when a twin record was written. Returns 0 for any line
// that is no reflection in canonical form.
std::size_t fast_reflection(std::string_view line, const settings& s, char* out, bool& twin);

// The indices and layout of `line` when it is a reflection in canonical form, for a pass that
// needs no records; false for any other line, which then takes decode().
bool fast_indices(std::string_view line, reflection& r);

}  // namespace engine
