// Reflection lines: the layout by the first point, and the shortcut for plain fields against
// the formatted read on a large corpus of lines of every kind.
#include "brelk_r/refl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "scratch.hpp"

namespace {

struct outcome {
  linekind kind = linekind::wrong;
  reflection r;
  std::string report;
  bool operator==(const outcome& o) const {
    if (kind != o.kind || report != o.report) return false;
    if (kind == linekind::wrong || !report.empty()) return true;
    return r.h == o.r.h && r.k == o.r.k && r.l == o.r.l && r.lay == o.r.lay &&
           std::memcmp(&r.i, &o.r.i, sizeof r.i) == 0 && std::memcmp(&r.s, &o.r.s, sizeof r.s) == 0;
  }
};

template <class F>
outcome run(F decoder, std::string_view line) {
  outcome o;
  o.report = report_of([&] { o.kind = decoder(line, o.r); });
  return o;
}

std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << int(o.kind) << " " << o.r.h << " " << o.r.k << " " << o.r.l << " " << o.r.i << " "
            << o.r.s << " " << o.report;
}

}  // namespace

TEST(decode, layouts_and_the_end_of_the_data) {
  struct {
    const char* line;
    linekind kind;
    layout lay;
  } cases[] = {
      {"   1   2   3    1.25    0.75", linekind::reflection, layout::f82},
      {"   1   2   3    125.    0.75", linekind::reflection, layout::f80},
      {"   0   0   0    0.00    0.00", linekind::end, layout::f82},
      {"               12.00    1.00", linekind::end, layout::f82},  // blank indices read 0
      {"   0   0   0", linekind::wrong, layout::f82},
      {"", linekind::wrong, layout::f82},
      {"   1   2   3     1.5    0.10", linekind::wrong, layout::f82},
      {"   1   2   3   1.500    0.10", linekind::wrong, layout::f82},
      {"   1   2   3      15      10 1.0", linekind::wrong, layout::f82},
  };
  for (const auto& c : cases) {
    reflection r;
    EXPECT_EQ(decode(c.line, r), c.kind) << c.line;
    if (c.kind == linekind::reflection) {
      EXPECT_EQ(r.lay, c.lay) << c.line;
    }
  }
}

TEST(decode, shortcut_matches_the_formatted_read) {
  // Pieces of fields, plain and otherwise, put together at random and then spoilt here and there.
  const std::vector<std::string> ints = {"   1", "  -2",  " 123",  "9999", "-999", "   0", "  -0",
                                         "    ", "   -",  "  +3",  " 1 2", "1   ", " -1-", "  1.",
                                         "1,  ", " 1\r ", "  \t1", "-  1", "0001", "  x1"};
  const std::vector<std::string> f82 = {
      "    1.25", "   -0.50", "99999.99", "-9999.99",   "     .50", "    -.05", "    0.00",
      "   -0.00", "  1 2.50", "  12.5 0", "   1.5e3",   "  12.5-1", "   1.2.3", "    1.2,",
      "   +1.25", "  -12.34", "0000.125", "    1.25\r", "    1.2a", " 1234.56"};
  const std::vector<std::string> f80 = {"    125.", "     -5.", "9999999.", "-999999.",
                                        "      0.", "     -0.", "      -.", "       .",
                                        "  1 25. ", "   1e2.",  "    +12."};
  const std::vector<std::string> sig = {"    0.75", "      75", "   -1.00", "     125", "  1.5   ",
                                        "    1.25", "99999.99", "    0.0a", "   .5e-2", "    1,  ",
                                        "        ", "  12E3  ", "    0.7\r"};
  std::mt19937_64 rng(2024);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::size_t fast_ones = 0;
  for (int i = 0; i < 150000; ++i) {
    std::string line = pick(ints) + pick(ints) + pick(ints);
    line += rng() % 8 == 0 ? pick(f80) : pick(f82);
    line += pick(sig);
    if (rng() % 3 == 0) line += "   1";
    if (rng() % 10 == 0) line += std::string(rng() % 60, rng() % 2 ? ' ' : '.') + "tail";
    if (rng() % 6 == 0) line[rng() % line.size()] = " -0123456789.,+eEdD\r\tx"[rng() % 22];
    if (rng() % 20 == 0) line.resize(rng() % line.size());
    if (line.size() > 80) line.resize(80);
    outcome fast = run(decode, line), general = run(decode_general, line);
    ASSERT_EQ(fast, general) << "[" << line << "]";
    fast_ones += fast.kind == linekind::reflection && fast.report.empty();
  }
  EXPECT_GT(fast_ones, 10000u);  // the corpus does reach the decoded cases
}
