// Line reads, numeric fields of formatted records and free-form reads.
#include "common/read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "scratch.hpp"

namespace {

// A numeric field read by the F rule, or nothing when the field is refused.
std::optional<double> real(std::string_view f, int d) {
  // The 0 only gives `v` a defined start; a refused field returns nullopt, so it can't be mistaken
  // for a blank field that really reads as 0.
  double v = 0;
  if (!io::rdreal(f, d, v)) return std::nullopt;
  return v;
}

// Integer counterpart of `real`: a refused field comes back empty, while a blank field or a lone
// sign comes back as 0.
std::optional<std::int32_t> integer(std::string_view f) {
  std::int32_t v = 0;
  if (!io::rdint(f, v)) return std::nullopt;
  return v;
}

}  // namespace

// `d` counts implied decimals and applies only when the field has no point: "75" with d = 2 gives
// 0.75, and "12E3" gives 12 * 10^(3-2) = 120. Blanks inside the field are skipped, so "1 2.5"
// reads as 12.5, and a sign after the digits starts an exponent without a letter.
TEST(numeric_field, real_rules) {
  struct {
    const char* f;
    int d;
    std::optional<double> v;
  } cases[] = {
      {"    1.25", 2, 1.25},
      {"      75", 2, 0.75},
      {"     125", 2, 1.25},
      {"     125", 0, 125},
      {"  1.5   ", 2, 1.5},
      {"  12E3  ", 2, 120.0},
      {"  1 2.5 ", 2, 12.5},
      {"        ", 2, 0.0},
      {"       -", 2, 0.0},
      {"  1.5-3 ", 2, 1.5e-3},
      {" 1.5d+2 ", 2, 150.0},
      {"  1.5e 2", 2, 150.0},
      {"   -2.50", 2, -2.5},
      {"+7", 2, 0.07},
      {".5", 0, 0.5},
      {"1.2.3", 2, std::nullopt},        // a second point
      {"  1.5E  ", 2, std::nullopt},     // exponent letter without digits
      {"  1.5+  ", 2, std::nullopt},     // exponent sign without digits
      {"1e100000000", 2, std::nullopt},  // exponent above 99999999
      {"1e99999999", 2, HUGE_VAL},       // still an exponent, just a huge value
      {"  a     ", 2, std::nullopt},
      {"1\t2", 2, std::nullopt},
      {"  1.0\r", 2, std::nullopt},
      {"- 1.5", 2, -1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    // Comparing optionals checks refusal and value together, and the doubles must match exactly,
    // with no tolerance.
    EXPECT_EQ(real(c.f, c.d), c.v);
  }
}

// Blanks are dropped as in real fields, so " 1 2" is 12, but a point, a trailing sign, a letter or
// a carriage return refuses the field.
TEST(numeric_field, integer_rules) {
  struct {
    const char* f;
    std::optional<std::int32_t> v;
  } cases[] = {
      {"   1", 1},
      {"  -2", -2},
      {" 1 2", 12},
      {"    ", 0},
      {"   -", 0},
      {"  +3", 3},
      {"  1.", std::nullopt},
      {"  1-", std::nullopt},
      {"  x1", std::nullopt},
      {"1\r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(integer(c.f), c.v);
  }
}

// In the usual layout 3I4 takes columns 1-12 and 2F8.2 takes 13-20 and 21-28. The layout names six
// fields but only five targets are passed, so the last I4 has nowhere to store a value.
TEST(formatted_read, reflection_layouts) {
  struct {
    const char* line;
    const char* layout;
    std::int32_t h, k, l;
    float i, s;
  } cases[] = {
      {"   1   2   3    1.25    0.75", "(3I4,2F8.2,I4)", 1, 2, 3, 1.25f, 0.75f},
      {"   1   2   3    1.25      75", "(3I4,2F8.2,I4)", 1, 2, 3, 1.25f, 0.75f},
      {"   1   2   3    125.    0.75", "(3I4,F8.0,F8.2,I4)", 1, 2, 3, 125.0f, 0.75f},
      // A comma ends a field early; the next one starts right after it.
      {"1,2,3,1.5,2.5", "(3I4,2F8.2,I4)", 1, 2, 3, 1.5f, 2.5f},
      // Past the end of the text every field reads as zero.
      {"   4", "(3I4,2F8.2,I4)", 4, 0, 0, 0.0f, 0.0f},
      // The batch field is never read, whatever it holds.
      {"  -1  -2  -3   10.00    1.00  xx", "(3I4,2F8.2,I4)", -1, -2, -3, 10.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No case expects 9, so a target that `rdfmt` leaves unwritten fails the comparison. This is
    // what proves that fields past the end of the text are stored as zero rather than skipped.
    std::int32_t h = 9, k = 9, l = 9;
    float i = 9, s = 9;
    io::rdfmt(c.line, c.layout, {&h, &k, &l, &i, &s});
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(k, c.k);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(i, c.i);
    EXPECT_EQ(s, c.s);
  }
}

TEST(formatted_read, bad_character_report) {
  std::int32_t h, k, l;
  float i, s;
  // Each line spoils a different field: a letter in the first F8.2, a carriage return in the
  // second, and a point in the first I4. The report is the same for all three.
  for (const char* line : {"   1   2   3    1.2a    0.75", "   1   2   3    1.25  \r 0.75",
                           "  1.   2   3    1.25    0.75"}) {
    EXPECT_EQ(report_of([&] {
                io::rdfmt(line, "(3I4,2F8.2,I4)", {&h, &k, &l, &i, &s});
              }),
              "fmt: read unexpected character\n"
              "apparent state: internal I/O\n"
              "last format: (3I4,2F8.2,I4)\n"
              "lately reading sequential formatted internal IO\n")
        << line;
  }
}

namespace {

// The starting values mark slots the read never touched; -7 must stay equal to `unset` below.
struct list_result {
  double v[3] = {-7, -7, -7};
  bool set[3] = {false, false, false};
  std::string report;
};

// `n` may not exceed 3, the size of both arrays. An empty `report` means the read succeeded.
list_result list_text(std::string_view text, int n) {
  list_result r;
  r.report = report_of([&] { io::rdlist(text, r.v, r.set, n); });
  return r;
}

// No case may expect -7 as a real input value, because the expected `set` flag is derived from it.
constexpr double unset = -7;

}  // namespace

// Unlike the fixed fields, there are no implied decimals here: "5" is 5. Reading stops once `n`
// values are satisfied, so " A^-1" after 0.02 does no harm, and a slash ends the list early with
// the remaining slots untouched.
TEST(free_form, values_from_text) {
  struct {
    const char* text;
    int n;
    double v[3];
  } cases[] = {
      {"2*5.0 1.0", 3, {5, 5, 1}},
      {"1.5d-1", 1, {0.15, unset, unset}},
      {"1.0-2", 1, {0.01, unset, unset}},
      {".5", 1, {0.5, unset, unset}},
      {"5", 1, {5, unset, unset}},
      {"1.0 , 2.0,3", 3, {1, 2, 3}},
      {"1.0,,3.0", 3, {1, unset, 3}},
      {"1.0/", 3, {1, unset, unset}},
      {"0.02 A^-1", 1, {0.02, unset, unset}},
      {"3*0.0", 3, {0, 0, 0}},
      {"+3*2", 3, {2, 2, 2}},
      {"5*1 junk", 3, {1, 1, 1}},      // a count offering more than needed offers no more
      {"2* 4", 3, {unset, unset, 4}},  // a count before a blank gives null values
      {"2*,4", 3, {unset, unset, 4}},
      {"2*/", 3, {unset, unset, unset}},
      {"-,2,3", 3, {unset, 2, 3}},  // a lone sign before a comma is a null value
      {"\t1E2\t-1e+1 +.25", 3, {100, -10, 0.25}},
      {"1.5+2", 1, {150, unset, unset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    list_result r = list_text(c.text, c.n);
    EXPECT_EQ(r.report, "");
    // All three slots are checked even when `n` is 1, which also catches writes past the requested
    // count.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.v[i], c.v[i]) << i;
      EXPECT_EQ(r.set[i], c.v[i] != unset) << i;
    }
  }
}

// Blanks matter more here than in a fixed field: "- 1" and "1e+ 2" are errors, although the F rule
// accepts "- 1.5" and "1.5e 2". "1 2" fails because three values are wanted and the text has no
// further line to supply the third.
TEST(free_form, text_errors) {
  struct {
    const char* text;
    const char* first;
  } cases[] = {
      {"abc", "invalid number: incomprehensible list input"},
      {"- 1", "invalid number: incomprehensible list input"},
      {".", "invalid number: incomprehensible list input"},
      {"1e", "exponent field: incomprehensible list input"},
      {"1e+ 2", "exponent field: incomprehensible list input"},
      {"1e100000000", "exponent field: incomprehensible list input"},
      {"-3*1", "bad repetition count: incomprehensible list input"},
      {"0*1", "bad repetition count: incomprehensible list input"},
      {"*1", "bad repetition count: incomprehensible list input"},
      {"1 2", "list in: end of file"},
      {"   ", "list in: end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(list_text(c.text, 3).report,
              std::string(c.first) +
                  "\napparent state: internal I/O\nlately reading sequential formatted internal "
                  "IO\n");
  }
}

TEST(free_form, correctly_rounded_conversion) {
  // 1 + 2^-53 exactly: a tie that goes to the even 1.0; one non-zero digit far behind it
  // (past any fixed digit buffer) tips it up.
  const std::string tie = "1.00000000000000011102230246251565404236316680908203125";
  EXPECT_EQ(list_text(tie, 1).v[0], 1.0);
  // `nextafter(1.0, 2.0)` is the next double above 1, that is 1 + 2^-52.
  EXPECT_EQ(list_text(tie + std::string(1000, '0') + "1", 1).v[0], std::nextafter(1.0, 2.0));
  EXPECT_EQ(list_text("0.1", 1).v[0], 0.1);
  // Values too large or too small for a double become infinity or zero without an error report.
  EXPECT_EQ(list_text("1e400", 1).v[0], HUGE_VAL);
  EXPECT_EQ(list_text("1e-400", 1).v[0], 0.0);
  // The digits alone would overflow a double, so the exponent has to be taken into account before
  // converting; the exact value 1 - 10^-500 rounds to 1.
  EXPECT_EQ(list_text(std::string(500, '9') + "e-500", 1).v[0], 1.0);
}

// Each test calls `file` first, which writes the bytes and connects them to the unit; the reads
// then continue from wherever the previous one stopped.
class file_read : public ::testing::Test {
 protected:
  // The expected reports spell out "unit 3", so changing this number means changing those texts
  // too.
  static constexpr int unit = 3;
  scratch dir;
  std::string name;
  void file(const std::string& bytes) {
    name = dir.put("f", bytes);
    io::open(unit, name, io::status::old);
  }
  // Runs even after a failed ASSERT, and before `dir` is destroyed.
  void TearDown() override { io::chan(unit).drop(); }
  std::string list(double* v, bool* set) {
    return report_of([&] { io::rdlist(unit, v, set, 3); });
  }
  // Fits list reads only; line reads report "(A)" as their last format.
  std::string fails(const char* first) const {
    return std::string(first) + "\napparent state: unit 3 named " + name +
           "\nlast format: list io\nlately reading sequential formatted external IO\n";
  }
};

TEST_F(file_read, lines) {
  file("abc\n\n" + std::string(70, 'x') + "\n\ttab\r\nlast");
  std::string f;
  ASSERT_TRUE(io::rdline(unit, 60, f));
  EXPECT_EQ(f, "abc" + std::string(57, ' '));
  ASSERT_TRUE(io::rdline(unit, 60, f));
  EXPECT_EQ(f, std::string(60, ' '));
  ASSERT_TRUE(io::rdline(unit, 60, f));
  EXPECT_EQ(f, std::string(60, 'x'));  // cut at 60, and the rest of the line is gone
  // The carriage return is kept as data: the line has five characters and one blank pads it to
  // six.
  ASSERT_TRUE(io::rdline(unit, 6, f));
  EXPECT_EQ(f, "\ttab\r ");
  // A last line without its line end is delivered like any other.
  ASSERT_TRUE(io::rdline(unit, 1, f));
  EXPECT_EQ(f, "l");
  // With the last argument true, the end of the file is a plain false instead of an error.
  EXPECT_FALSE(io::rdline(unit, 80, f, true));
  // The end was already met by the call above, so this report says "read start"; the empty-file
  // test below meets it for the first time and gets "fmt".
  EXPECT_EQ(report_of([&] { io::rdline(unit, 60, f); }),
            "read start: end of file\napparent state: unit 3 named " + name +
                "\nlast format: (A)\nlately reading sequential formatted external IO\n");
}

TEST_F(file_read, line_at_unexpected_end) {
  file("");
  std::string f;
  EXPECT_EQ(report_of([&] { io::rdline(unit, 60, f); }),
            "fmt: end of file\napparent state: unit 3 named " + name +
                "\nlast format: (A)\nlately reading sequential formatted external IO\n");
}

TEST_F(file_read, long_lines_across_buffer_fills) {
  std::string bytes;
  // Lengths cycle through 0 to 199, giving 301500 bytes in total, with line ends falling at many
  // different offsets.
  for (int i = 0; i < 3000; ++i) bytes += std::string(std::size_t(i % 200), 'a' + i % 26) + "\n";
  file(bytes);
  std::string f;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(io::rdline(unit, 80, f, true));
    // For example, i = 130 wrote 130 letters and 80 come back, while i = 205 wrote five and gets
    // 75 blanks of padding.
    std::string want(std::size_t(std::min(i % 200, 80)), 'a' + i % 26);
    want.resize(80, ' ');
    ASSERT_EQ(f, want) << i;
  }
  EXPECT_FALSE(io::rdline(unit, 80, f, true));
}

// A row may span several lines, and whatever follows its third number on that line is dropped:
// "ignored text" and the 7 never reach the next row.
TEST_F(file_read, rows_begin_on_fresh_lines) {
  file("\n  1.0 2.0\n3.0 ignored text\n4 5 6 7\n\n8,9,\n10\n");
  double v[3];
  bool set[3];
  ASSERT_EQ(list(v, set), "");
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[2], 3.0);
  ASSERT_EQ(list(v, set), "");
  EXPECT_EQ(v[0], 4.0);
  EXPECT_EQ(v[2], 6.0);
  ASSERT_EQ(list(v, set), "");
  EXPECT_EQ(v[0], 8.0);
  EXPECT_EQ(v[1], 9.0);
  // The blank line is skipped, and the comma ending "8,9," does not create a null value at the
  // line end, so 10 is the third number.
  EXPECT_EQ(v[2], 10.0);
  EXPECT_EQ(list(v, set), fails("list in: end of file"));
}

TEST_F(file_read, end_mark_after_last_line_without_line_end) {
  file("1 2 3");
  double v[3];
  bool set[3];
  ASSERT_EQ(list(v, set), "");
  // The first read already ran into the end while finishing its line, hence "read start" here,
  // whereas a file ending in a newline gives "list in".
  EXPECT_EQ(list(v, set), fails("read start: end of file"));
}

TEST_F(file_read, carriage_returns) {
  file("1 2 3\r\n4\r\n5 6\n");
  double v[3];
  bool set[3];
  ASSERT_EQ(list(v, set), "");  // harmless right after the third number
  // Here the carriage return directly follows the 4 while more numbers are still wanted; it does
  // not count as a separator, so the number is refused.
  EXPECT_EQ(list(v, set), fails("invalid number: incomprehensible list input"));
}
