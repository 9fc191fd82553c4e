// Fixed-field writing, formatted records and text lines.
#include "common/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "engine/fields.hpp"
#include "fw_reference.hpp"

using namespace engine;

using io::fw;
using io::iw;

// Each row pins one case of a finite value in w columns with d decimals. The sign takes a column
// of its own: 10 - 1e-4 rounds to 10.000 and fills six columns, while its negative needs seven and
// becomes asterisks. Whether a value fits is decided after rounding, so 99999.996 at two decimals
// overflows eight columns.
TEST(fw, rule_examples) {
  struct {
    double v;
    int w, d;
    const char* out;
  } cases[] = {
      {0.5, 6, 3, " 0.500"},
      {-0.5, 6, 3, "-0.500"},
      {10 - 1e-4, 6, 3, "10.000"},
      {-(10 - 1e-4), 6, 3, "******"},
      {-10, 6, 3, "******"},
      {2.5, 8, 0, "      2."},  // ties go to even
      {3.5, 8, 0, "      4."},
      {-0.4, 8, 0, "      0."},  // rounds to zero: no sign
      {-1234567.0, 8, 0, "********"},
      {12345, 8, 0, "  12345."},
      {0.125, 8, 2, "    0.12"},  // exact binary tie
      {-2.5, 8, 2, "   -2.50"},
      {1e6, 8, 2, "********"},
      {0.01, 8, 5, " 0.01000"},
      {double(0.01f), 8, 5, " 0.01000"},
      {double(90.0f), 14, 6, "     90.000000"},
      {-1.0, 20, 9, "        -1.000000000"},
      {-1e-4, 6, 3, " 0.000"},
      {-0.004, 8, 2, "    0.00"},
      {-0.0, 8, 2, "    0.00"},
      {-1e-12, 20, 9, "         0.000000000"},
      {double(1.0f / 3.0f), 20, 9, "         0.333333343"},  // float's exact value
      {1e10, 20, 9, "********************"},
      {9999999999.4, 20, 9, "9999999999.399999619"},  // 20 columns exactly
      {-1e9, 20, 9, "********************"},
      {0.5, 4, 3, ".500"},    // one column too wide: the leading 0 goes
      {-0.5, 5, 3, "-.500"},  // the same with a sign
      {0.5, 3, 3, "***"},     // two columns too wide
      {99999.99, 8, 2, "99999.99"},
      {99999.995, 8, 2, "99999.99"},  // stored just below the tie
      {99999.996, 8, 2, "********"},  // rounds up to 100000.00
  };
  // The rows share one assertion line, so the trace tells which value failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(fw(c.v, c.w, c.d), c.out);
  }
}

// The long word is used as soon as it fits, sign included: Infinity from 8 columns, -Infinity from
// 9. Below that the short form serves down to 3 or 4 columns, then asterisks. A NaN shows no sign.
TEST(fw, infinities_and_nan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double v;
    int w;
    const char* out;
  } cases[] = {
      {inf, 8, "Infinity"}, {inf, 9, " Infinity"},  {inf, 7, "    Inf"},   {inf, 3, "Inf"},
      {inf, 2, "**"},       {-inf, 9, "-Infinity"}, {-inf, 8, "    -Inf"}, {-inf, 4, "-Inf"},
      {-inf, 3, "***"},     {nan, 3, "NaN"},        {nan, 8, "     NaN"},  {-nan, 6, "   NaN"},
      {nan, 2, "**"},
  };
  // Values repeat in this table, so the width is traced instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(fw(c.v, c.w, 2), c.out);
  }
}

// Numbers stand at the right of the field, and asterisks fill it when sign and digits need more
// than w columns: -1000 needs five. The smallest long long is listed because its magnitude has no
// positive long long, so plain negation would overflow.
TEST(iw, rule_examples) {
  struct {
    long long v;
    int w;
    const char* out;
  } cases[] = {
      {-100, 4, "-100"},
      {-1000, 4, "****"},
      {1234567, 6, "******"},
      {7, 22, "                     7"},
      {0, 4, "   0"},
      {9999, 4, "9999"},
      {10000, 4, "****"},
      {-2, 4, "  -2"},
      {std::numeric_limits<long long>::min(), 22, "  -9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(iw(c.v, c.w), c.out);
  }
}

namespace {

struct wd {
  int w, d;
};
// The random tests pick a pair with i % 6, so that divisor must change together with the number of
// entries here.
constexpr wd fields[] = {{6, 3}, {8, 0}, {8, 2}, {8, 5}, {14, 6}, {20, 9}};

}  // namespace

TEST(fw, matches_exact_reference_on_random_values) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> expo(-12, 12);
  for (int i = 0; i < 200000; ++i) {
    // Magnitudes over 24 decades, of both precisions, both signs.
    double v = std::pow(10.0, expo(rng)) * (rng() & 1 ? -1 : 1);
    if (i & 1) v = double(float(v));
    const wd& f = fields[i % 6];
    // ASSERT ends the test at the first mismatch; EXPECT could report one for each of the many
    // iterations.
    ASSERT_EQ(fw(v, f.w, f.d), fw_reference(v, f.w, f.d)) << v;
  }
}

// Raw bits reach subnormals and the extreme exponents, which the 24 decades of the test above
// leave out.
TEST(fw, matches_exact_reference_on_any_bit_pattern) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 100000; ++i) {
    double v;
    if (i & 1) {
      auto bits = static_cast<std::uint32_t>(rng());
      float f;
      // Copying the bytes reinterprets the bits without breaking the aliasing rules; the float
      // then widens to double exactly.
      std::memcpy(&f, &bits, sizeof f);
      v = f;
    } else {
      std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    }
    // The texts of these are pinned by the infinities_and_nan table.
    if (std::isnan(v) || std::isinf(v)) continue;
    const wd& f = fields[i % 6];
    ASSERT_EQ(fw(v, f.w, f.d), fw_reference(v, f.w, f.d)) << v;
  }
}

TEST(fw, ties_and_neighbours_at_every_rounding_boundary) {
  // k / 2^(d+1) with k odd lies exactly halfway between two d-decimal texts; its float
  // neighbours lie just beside it.
  for (const wd& f : fields) {
    // For d = 2 the unit is 1/8: k = 1 gives 0.125, halfway between 0.12 and 0.13, and k = 3 gives
    // 0.375. An even k would give a number that d decimals hold exactly, hence the step of 2.
    double unit = std::ldexp(1.0, -(f.d + 1));
    for (int k = 1; k < 4000; k += 2) {
      double tie = k * unit;
      // The neighbours differ from the tie in the last bit only, so rounding must go by the exact
      // binary value. The second argument of nextafter only gives the direction.
      for (double v :
           {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e30), -tie,
            double(std::nextafter(float(tie), 0.0f)), double(std::nextafter(float(tie), 1e30f))}) {
        ASSERT_EQ(fw(v, f.w, f.d), fw_reference(v, f.w, f.d)) << v << " F" << f.w << "." << f.d;
      }
    }
  }
}

// The result is true when the record was ended with a newline; a format closing with $ leaves the
// line open for an answer and returns false.
TEST(fmtrec, layouts) {
  struct {
    bool end;
    std::string out;
  } got[6];
  got[0].end = io::fmtrec(got[0].out, "(2I4)", {1000, -100});
  got[1].end = io::fmtrec(got[1].out, "(1X,3F20.9)", {1.0, 0.0f, -1.0});
  got[2].end = io::fmtrec(got[2].out, "(' File not found: ',A)", {"ab  "});
  got[3].end = io::fmtrec(got[3].out, "('  [<CR>] answer: ',$)", {});
  got[4].end = io::fmtrec(got[4].out, "(1X,2F14.6,6X,2F14.6)", {1.0f, 2.0f, 3.0f, 4.0f});
  got[5].end = io::fmtrec(got[5].out, "('it''s',I2,3X)", {5});
  EXPECT_EQ(got[0].out, "1000-100\n");
  EXPECT_EQ(got[1].out, "          1.000000000         0.000000000        -1.000000000\n");
  // These trailing blanks come from the text given to A and stay, unlike those that 3X skips in
  // the last record.
  EXPECT_EQ(got[2].out, " File not found: ab  \n");
  EXPECT_FALSE(got[3].end);
  EXPECT_EQ(got[3].out, "  [<CR>] answer: ");
  EXPECT_EQ(got[4].out, "       1.000000      2.000000            3.000000      4.000000\n");
  EXPECT_EQ(got[5].out, "it's 5\n");  // blanks at the end of a record are not written
  EXPECT_TRUE(got[0].end && got[1].end && got[2].end && got[4].end && got[5].end);
}

// A line starts with one blank and items follow without a separator. An item that would bring the
// line to 80 columns starts a new line, but one that is first on its line stays there however long
// it is.
TEST(fmtext, wrapping_at_80_columns) {
  const std::string n53(53, 'n'), n54(54, 'n'), n80(80, 'x');
  struct {
    std::vector<std::string> items;
    std::string out;
  } cases[] = {
      {{}, "\n"},
      {{" WRONG REFLECTION FORMAT : "}, "  WRONG REFLECTION FORMAT : \n"},
      {{" Twin matrix written to: ", "brelk.dat"}, "  Twin matrix written to: brelk.dat\n"},
      // 26 + 53 = 79 columns still fit, 26 + 54 = 80 do not.
      {{" Twin matrix written to: ", n53}, "  Twin matrix written to: " + n53 + "\n"},
      {{" Twin matrix written to: ", n54}, "  Twin matrix written to: \n " + n54 + "\n"},
      {{n80}, " " + n80 + "\n"},  // never split, so 81 columns
      {{"a", "b"}, " ab\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A braced list has its length fixed in the source, so each item count needs its own call; a
    // row of three items would need another line here.
    if (c.items.empty()) io::fmtext(out, {});
    if (c.items.size() == 1) io::fmtext(out, {c.items[0]});
    if (c.items.size() == 2) io::fmtext(out, {c.items[0], c.items[1]});
    EXPECT_EQ(out, c.out);
  }
}

TEST(fw, floats_of_any_width_match_the_exact_reference) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<float> expo(-10, 16);
  for (int i = 0; i < 300000; ++i) {
    float v;
    // Infinities and NaNs are not skipped here, so fw and the reference must agree on them too.
    if (i % 3 == 0) {
      auto bits = static_cast<std::uint32_t>(rng());
      std::memcpy(&v, &bits, sizeof v);
    } else {
      v = std::pow(10.0f, expo(rng)) * (rng() & 1 ? -1.0f : 1.0f);
      // With two decimals left, d = 1 meets exact ties such as 0.25 and values just beside one,
      // such as 0.35.
      if (i % 3 == 2) v = std::nearbyint(v * 100) / 100;  // many ties and near-ties
    }
    // Widths run from 1 to 20 and decimals from 0 to 9 independently, so d may exceed w.
    int w = 1 + int(rng() % 20), d = int(rng() % 10);
    ASSERT_EQ(fw(v, w, d), fw_reference(v, w, d)) << v << " F" << w << "." << d;
  }
}

TEST(hot_fields, i4_table_matches_the_iw_rule) {
  // Four columns hold -999 to 9999; the range passes both ends so that the change to asterisks is
  // compared as well.
  for (int v = -1200; v <= 10200; ++v) {
    char got[4];
    engine::put_i4(got, v);
    // The four characters carry no terminating null, so the length is given.
    ASSERT_EQ(std::string(got, 4), iw(v, 4)) << v;
  }
  // The smallest int is written as a difference because 2147483648 does not fit an int, and the
  // braced list needs one common type.
  for (int v : {-2147483647 - 1, -1001, 10000, 2147483647}) {
    char got[4];
    engine::put_i4(got, v);
    EXPECT_EQ(std::string(got, 4), iw(v, 4)) << v;
  }
}
