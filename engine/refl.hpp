// Reflection lines: the layout told by the column of the first point, the decoded fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.hpp"

namespace engine {

enum class layout { f82, f80 };  // 3I4,2F8.2,I4 and 3I4,F8.0,F8.2,I4

struct reflection {
  std::int32_t h = 0, k = 0, l = 0;
  float i = 0, s = 0;  // intensity and its standard uncertainty
  layout lay = layout::f82;
};

enum class linekind { reflection, wrong, end };

constexpr std::string_view read_layout(layout l) {
  return l == layout::f82 ? "(3I4,2F8.2,I4)" : "(3I4,F8.0,F8.2,I4)";
}

// The column (from 0) of the point of the intensity, the first point of a line of layout `l`.
constexpr int first_point(layout l) { return io::point_column(io::field_at(read_layout(l), 3)); }

// Decodes a line of at most 80 characters (missing ones are blanks). A bad character in a
// numeric field throws the "fmt" report.
linekind decode(std::string_view line, reflection& r);

// Decodes a line that decode() takes for a wrong-format line as an HKLF 4 line is read in the
// fixed columns of 3I4,2F8.2 when the point may stand anywhere in an F field, overriding its
// two decimals: h, k and l in columns 1-12, the intensity in 13-20 and sigma in 21-28, each
// field holding a number; the rest of the line (a batch number, direction cosines) is not read.
// A line whose fields do not hold numbers stays a wrong-format line. The records of such a
// line keep the text of its intensity and sigma columns.
linekind decode_hklf4(std::string_view line, reflection& r);

// A line of a reflection file as the reflection loop and the statistics read it: by decode(),
// and with `hklf4` a line that it takes for a wrong-format line by decode_hklf4() (then
// `own_columns` is set: its records keep its intensity and sigma columns), a DOS line end
// dropped first. A bad character throws the "fmt" report with `number`, the line's number.
linekind read_line(std::string_view line, bool hklf4, long long number, reflection& r,
                   bool& own_columns);

// One line end of a DOS file, a carriage return before the line feed, is not part of a line.
constexpr std::string_view without_return(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Whether a line holds nothing but blanks and tabs (and the carriage return of a DOS line end).
constexpr bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The blank lines of an HKLF 4 file, held back as they come: blank lines that end a file are a
// habit of editors and programs, no lines of data, and are neither counted nor told; a blank
// line with a line of any kind behind it is a wrong-format line, told and counted when that line
// comes, with the number it has in the file. The classic reading holds none: there a blank
// line is a wrong-format line like any other.
class blank_lines {
 public:
  explicit blank_lines(bool hklf4) : on_(hklf4) {}
  // Holds `line` when it is blank and blank lines are held.
  bool hold(std::string_view line) {
    if (!on_ || !is_blank(line)) return false;
    if (runs_.empty() || runs_.back().text != line) runs_.push_back({std::string(line), 0});
    ++runs_.back().count;
    ++held_;
    return true;
  }
  long long held() const { return held_; }
  // Tells the lines held to `wrong(line, number)` in their order, counting them in `read`.
  template <class Wrong>
  void release(long long& read, Wrong&& wrong) {
    for (const run& r : runs_)
      for (long long k = 0; k < r.count; ++k) wrong(std::string_view(r.text), ++read);
    runs_.clear();
    held_ = 0;
  }

 private:
  struct run {  // lines of the same text, one after the other
    std::string text;
    long long count;
  };
  bool on_;
  std::vector<run> runs_;
  long long held_ = 0;
};

}  // namespace engine
