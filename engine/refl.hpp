// Reflection lines: the layout told by the column of the first point, the decoded fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/layout.hpp"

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
