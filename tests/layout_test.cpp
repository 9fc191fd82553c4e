// The record notation: every layout the programs use, taken apart item by item, and the
// malformed ones each refused with its reason.
#include "common/layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/listing.hpp"
#include "engine/refl.hpp"

using namespace engine;

namespace {

// The items in the notation they were written in, counts expanded for nothing.
std::string items(std::string_view l) {
  io::layout_walk w(l);
  io::item it;
  std::string out;
  // The walk returns false both at the end of the layout and at a malformed item, so the loop
  // alone cannot tell the two apart; the error is looked at after it.
  while (w.next(it)) {
    if (!out.empty()) out += ' ';
    // A count of one is left out, so "(A)" gives "A", but blanks show theirs even then: "(1X,A,A)"
    // gives "1X A A".
    if (it.count != 1 || it.kind == io::item::blanks) out += std::to_string(it.count);
    switch (it.kind) {
      case io::item::integer:
        out += "I" + std::to_string(it.width);
        break;
      case io::item::real:
        out += "F" + std::to_string(it.width) + "." + std::to_string(it.decimals);
        break;
      case io::item::text:
        out += "A";
        break;
      case io::item::blanks:
        out += "X";
        break;
      case io::item::quoted:
        // The brackets make blanks at either end of a literal count in the comparison.
        out += "[" + std::string(it.literal) + "]";
        break;
      case io::item::slash:
        out += "/";
        break;
      case io::item::dollar:
        out += "$";
        break;
    }
  }
  // Items gathered before a fault are dropped, and "error" differs from the empty string that "()"
  // gives.
  return w.error() == io::layout_error::none ? out : "error";
}

}  // namespace

TEST(layout, every_layout_of_the_programs) {
  struct {
    std::string_view layout;
    const char* items;
  } cases[] = {
      {read_layout(layout::f82), "3I4 2F8.2 I4"},
      {read_layout(layout::f80), "3I4 F8.0 F8.2 I4"},
      {index_equations[0], "[  h(twin) =  (] F6.3 [ * h)  +  (] F6.3 [ * k)  +  (] F6.3 [ * l)]"},
      {index_equations[2], "[  l(twin) =  (] F6.3 [ * h)  +  (] F6.3 [ * k)  +  (] F6.3 [ * l)]"},
      {"('  ar(twin) =  (',F6.3,' * ar)  +  (',F6.3,' * br)  +  (',F6.3,' * cr)')",
       "[  ar(twin) =  (] F6.3 [ * ar)  +  (] F6.3 [ * br)  +  (] F6.3 [ * cr)]"},
      {"(3F20.9)", "3F20.9"},
      {"(1X,2F14.6,6X,2F14.6)", "1X 2F14.6 6X 2F14.6"},
      {"(1X,A,A)", "1X A A"},
      {"(A)", "A"},
      {"(A,$)", "A $"},
      {"(' File not found: ',A)", "[ File not found: ] A"},
      {"('  Number reflections read from file: ',I22)",
       "[  Number reflections read from file: ] I22"},
      {"('  Number of additional reflections written to file: ',I6)",
       "[  Number of additional reflections written to file: ] I6"},
      {"('  the distance between them is less than',F8.5,' A^-1.')",
       "[  the distance between them is less than] F8.5 [ A^-1.]"},
      {"('  Enter distance [A^-1] below which overlap should')",
       "[  Enter distance [A^-1] below which overlap should]"},
      {"('it''s',I2,3X)", "[it''s] I2 3X"},  // a doubled quote stays doubled until written
      {"(I4/I4)", "I4 / I4"},
      {"()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(items(c.layout), c.items);
  }
}

TEST(layout, malformed_layouts) {
  using e = io::layout_error;
  // A missing parenthesis at either end has one reason, and so has the empty layout. A width of
  // zero counts as no width. Blanks need a written count, while quoted text and the dollar refuse
  // one; a count with nothing behind it, "(3)", is an unknown item and not a bad count.
  struct {
    const char* layout;
    e error;
  } cases[] = {
      {"3I4", e::no_parenthesis},   {"(3I4", e::no_parenthesis},  {"", e::no_parenthesis},
      {"(E12.4)", e::unknown_item}, {"(3I4,*)", e::unknown_item}, {"(I)", e::no_width},
      {"(I0)", e::no_width},        {"(F8)", e::no_decimals},     {"(F8.)", e::no_decimals},
      {"('open)", e::open_quote},   {"(0I4)", e::bad_count},      {"(X)", e::bad_count},
      {"(2'ab')", e::bad_count},    {"(2$)", e::bad_count},       {"(I4))", e::trailing},
      {"(3)", e::unknown_item},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(io::check_layout(c.layout), c.error);
  }
}

TEST(layout, field_places) {
  // The reflection layouts as the shortcut sees them.
  constexpr std::string_view f80 = read_layout(layout::f80);
  // Fields and columns count from 0, and a repeated item is one field per repeat: 3I4 fills fields
  // 0 to 2 and columns 0 to 11, so field 3 starts at 12. Being static_asserts, these checks stop
  // the build when they fail.
  static_assert(io::field_at(f80, 3).column == 12 && io::field_at(f80, 3).decimals == 0);
  // The point stands at start + width - decimals - 1: 12 + 8 - 0 - 1 = 19 for F8.0, and 20 + 8 - 2
  // - 1 = 25 for the F8.2 after it.
  static_assert(io::point_column(io::field_at(f80, 3)) == 19);
  static_assert(io::point_column(io::field_at(f80, 4)) == 25);
  // Field 5, the closing I4, is the last; a number past it gives -1.
  static_assert(io::field_at(f80, 5).column == 28 && io::field_at(f80, 6).column == -1);
  static_assert(io::layout_columns(f80) == 32);
  // Blanks take up columns but are no field, so field 2 opens the second pair: 1 + 2 * 14 + 6 =
  // 35, and the whole line is 35 + 28 = 63 wide.
  EXPECT_EQ(io::field_at("(1X,2F14.6,6X,2F14.6)", 2).column, 35);
  EXPECT_EQ(io::layout_columns("(1X,2F14.6,6X,2F14.6)"), 63);
}
