// twinpair's words for the engine's failures: one case for every kind, so that a kind without
// words, or words that depend on the report's text, shows here.
#include <gtest/gtest.h>

#include "twinpair/face.hpp"

namespace {

io::failure made(io::failure_kind k, std::string op, std::string what) {
  io::failure f{std::move(op), std::move(what), 9, "m.dat", "list io", true};
  f.kind = k;
  return f;
}

}  // namespace

TEST(tell, every_kind_of_failure_in_words) {
  using k = io::failure_kind;
  struct {
    io::failure f;
    long long line;
    int column, row;
    const char* told;
  } cases[] = {
      {made(k::system, "open", "No such file or directory"), 0, 0, 0,
       "m.dat: No such file or directory"},
      {made(k::end_of_file, "list in", "end of file"), 2, 0, 2,
       "m.dat:2: the file ends before row 2 of the matrix: each of three lines gives a row of "
       "three numbers, and what follows the third number on a line is not read"},
      {made(k::end_of_file, "fmt", "end of file"), 0, 0, 0, "m.dat: unexpected end of file"},
      {made(k::invalid_number, "invalid number", "incomprehensible list input"), 3, 5, 2,
       "m.dat:3:5: not a number (row 2 of the matrix)"},
      {made(k::bad_exponent, "exponent field", "incomprehensible list input"), 1, 4, 1,
       "m.dat:1:4: a bad exponent (row 1 of the matrix)"},
      {made(k::bad_repeat, "bad repetition count", "incomprehensible list input"), 1, 1, 1,
       "m.dat:1:1: a bad repeat count (row 1 of the matrix)"},
      {made(k::missing_element, "list in", "matrix element missing"), 2, 0, 2,
       "m.dat:2: a matrix element is left empty (a comma or slash in place of a number) (row 2 "
       "of the matrix)"},
      {made(k::not_writable, "write start", "can't write file"), 0, 0, 0,
       "m.dat: cannot be written"},
  };
  for (auto& c : cases) {
    c.f.line = c.line;
    c.f.column = c.column;
    c.f.row = c.row;
    EXPECT_EQ(tp::tell(c.f), c.told);
  }
  // A bad character is shown, a control character as its code; the report's own words
  // change nothing.
  io::failure f = made(k::bad_character, "fmt", "another wording");
  f.line = 2;
  f.column = 20;
  f.text = "   1   2   3    1.2a    0.75";
  EXPECT_EQ(tp::tell(f), "m.dat:2:20: 'a' is not part of a number");
  f.text[19] = '\x1b';
  EXPECT_EQ(tp::tell(f), "m.dat:2:20: \\x1b is not part of a number");
  f.name.clear();
  f.line = 0;
  EXPECT_EQ(tp::tell(f), "standard output: \\x1b is not part of a number");
}
