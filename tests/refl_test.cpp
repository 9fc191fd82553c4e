// Reflection lines: the layout by the first point, and the canonical-line shortcut against the
// general path on large corpora of lines of every kind.
#include "engine/refl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/fast.hpp"
#include "engine/loop.hpp"
#include "scratch.hpp"

using namespace engine;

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

// HKLF 4 lines as they are read when the point may stand anywhere in an F8.2 field: the point
// in every column of the intensity and of the sigma field, a field without a point (its last
// two digits the decimals), exponents, a batch number and direction cosines after column 28.
TEST(decode_hklf4, the_point_in_every_column_of_the_fields) {
  struct {
    const char* line;
    linekind kind;
    double i, s;
  } cases[] = {
      {"   1   2   31234567.     0.1", linekind::reflection, 1234567, 0.1},
      {"   1   2   3123456.7    0.12", linekind::reflection, 123456.7, 0.12},
      {"   1   2   312345.67   0.123", linekind::reflection, 12345.67, 0.123},
      {"   1   2   31234.567  0.1234", linekind::reflection, 1234.567, 0.1234},
      {"   2   0   0 838.978 3.20052", linekind::reflection, 838.978, 3.20052},
      {"   1   2   312.34567.1234567", linekind::reflection, 12.34567, 0.1234567},
      {"   1   2   31.2345671234567.", linekind::reflection, 1.234567, 1234567},
      {"   1   2   3.1234567123456.7", linekind::reflection, 0.1234567, 123456.7},
      {"   1   2   3   12345     678", linekind::reflection, 123.45, 6.78},
      {"   1   2   3  -12.5     1.5", linekind::reflection, -12.5, 1.5},
      {"   1   2   3  1.25e2  2.0e-1", linekind::reflection, 125, 0.2},
      {"   1   2   3  123.45    6.78   7", linekind::reflection, 123.45, 6.78},
      {"   1   2   3  123.45    6.78 -0.1234 0.5678", linekind::reflection, 123.45, 6.78},
      {"   0   0   0   0.000   0.000", linekind::end, 0, 0},
      {"   1   2   3  123.45", linekind::wrong, 0, 0},  // no sigma
      {"   1   2   3", linekind::wrong, 0, 0},
      {"   1   2  3.  123.45    6.78", linekind::wrong, 0, 0},  // a point in an index
      {"   1   2   3  12x.45    6.78", linekind::wrong, 0, 0},
      {"hello world", linekind::wrong, 0, 0},
      {"", linekind::wrong, 0, 0},
  };
  for (const auto& c : cases) {
    reflection r;
    ASSERT_EQ(decode_hklf4(c.line, r), c.kind) << c.line;
    if (c.kind != linekind::reflection) continue;
    EXPECT_EQ(r.h, c.line[3] - '0') << c.line;
    EXPECT_FLOAT_EQ(r.i, float(c.i)) << c.line;
    EXPECT_FLOAT_EQ(r.s, float(c.s)) << c.line;
  }
  EXPECT_EQ(without_return("   1   2   3  123.45    6.78\r"), "   1   2   3  123.45    6.78");
}

namespace {

// The records of one line by the general path: the formatted read, the test, the writer.
std::string general_records(std::string_view line, const settings& s, bool& handled) {
  reflection r;
  handled = false;
  try {
    if (decode(line, r) != linekind::reflection) return "";
  } catch (const io::failure&) {
    return "";  // a read error: never a line for the shortcut
  }
  handled = true;
  std::int32_t n[3];
  const std::int32_t base[3] = {r.h, r.k, r.l};
  std::string out;
  if (overlapped(s, r, n)) record(out, r, n, -2);
  record(out, r, base, 1);
  return out;
}

std::vector<settings> laws() {
  std::vector<settings> l(3);
  l[0].t = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  l[1].t = {{{1, 0, 0}, {0, 1, 0}, {0.5, 0, -1}}};
  l[2].t = {{{-0.3, 1.2, 0}, {0, -1, 0.01}, {250, 0, -1}}};
  l[2].distance_mode = true;
  l[2].distance = 0.02;
  l[2].o1 = {{{0.1, 0.01, 0}, {0, 0.07, 0}, {0.003, 0, 0.11}}};
  l[2].o2 = {{{0.1, 0.01, 0.001}, {0, 0.071, 0}, {0.003, 0, 0.11}}};
  return l;
}

struct tally {
  std::size_t fast = 0, reflections = 0;
};

// Whenever the shortcut takes a line, it writes what the general path writes; and it takes
// the lines that break none of its rules, as the rules tell them apart one by one.
testing::AssertionResult same_records(const std::string& line, tally& t) {
  layout lay;
  const bool canonical = shortcut_violations(line, lay) == 0;
  for (const settings& s : laws()) {
    char out[2 * record_size];
    bool twin = false, handled = false;
    std::size_t len = fast_reflection(line, s, out, twin);
    std::string want = general_records(line, s, handled);
    t.reflections += handled;
    if ((len > 0) != canonical)
      return testing::AssertionFailure() << "taken or not against the rules: [" << line << "]";
    if (len == 0) continue;
    ++t.fast;
    if (!handled) return testing::AssertionFailure() << "taken, not a reflection: [" << line << "]";
    if (std::string(out, len) != want || twin != (len == 2 * record_size))
      return testing::AssertionFailure() << "records differ: [" << line << "]";
  }
  return testing::AssertionSuccess();
}

// Runs `body` with the shortcut's SSE2 code and, where the processor has AVX2, with its AVX2
// code, which must agree in every case; returns to the default.
template <class F>
void each_width(F&& body) {
  const bool default_width = shortcut_batch::uses_avx2();
  for (bool avx2 : {false, true}) {
    SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
    if (shortcut_batch::use_avx2(avx2) == avx2) body();
  }
  shortcut_batch::use_avx2(default_width);
}

}  // namespace

TEST(fast_reflection, hard_lines_match_the_general_path) {
  if (!shortcut_built) GTEST_SKIP() << "no SSE2: the shortcut is not built";
  each_width([&] {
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
    const std::vector<std::string> sig = {
        "    0.75", "      75", "   -1.00", "     125", "  1.5   ", "    1.25", "99999.99",
        "    0.0a", "   .5e-2", "    1,  ", "        ", "  12E3  ", "    0.7\r"};
    std::mt19937_64 rng(2024);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    tally t;
    for (int i = 0; i < 50000; ++i) {
      std::string line = pick(ints) + pick(ints) + pick(ints);
      line += rng() % 8 == 0 ? pick(f80) : pick(f82);
      line += pick(sig);
      if (rng() % 3 == 0) line += "   1";
      if (rng() % 10 == 0) line += std::string(rng() % 60, rng() % 2 ? ' ' : '.') + "tail";
      if (rng() % 6 == 0) line[rng() % line.size()] = " -0123456789.,+eEdD\r\tx"[rng() % 22];
      if (rng() % 20 == 0) line.resize(rng() % line.size());
      if (line.size() > 80) line.resize(80);
      ASSERT_TRUE(same_records(line, t));
    }
    EXPECT_GT(t.reflections, 10000u);  // the corpus does reach the decoded cases
    EXPECT_GT(t.fast, 100u);           // and the shortcut
  });
}

namespace {

// A field of width w holding v/10^d as a reflection file writes it, or spoilt in one of the
// ways files differ from that.
std::string number_field(std::mt19937_64& rng, long v, int w, int d) {
  char buf[64];
  bool neg = v < 0;
  unsigned long m = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  std::string t;
  if (d < 0)
    t = std::to_string(m);
  else {
    unsigned long p = 1;
    for (int i = 0; i < d; ++i) p *= 10;
    std::snprintf(buf, sizeof buf, "%lu.%02lu", m / p, m % p);
    t = buf;
    if (d == 0) t = std::to_string(m) + ".";
  }
  switch (rng() % 12) {
    case 0:
      t = "0" + t;
      break;  // a leading zero
    case 1:
      if (t[0] == '0') t.erase(0, 1);
      break;  // .50
    case 2:
      neg = true;
      break;  // -0.00 when m is 0
    default:
      break;
  }
  if (neg) t = "-" + t;
  if (t.size() < std::size_t(w)) t = std::string(std::size_t(w) - t.size(), ' ') + t;
  return t.substr(0, std::size_t(w));
}

}  // namespace

TEST(fast_reflection, writes_what_the_general_path_writes) {
  if (!shortcut_built) GTEST_SKIP() << "no SSE2: the shortcut is not built";
  each_width([&] {
    std::mt19937_64 rng(7);
    tally t;
    for (int i = 0; i < 100000; ++i) {
      std::string line;
      auto pick = [&](long lo, long hi) { return lo + long(rng() % std::uint64_t(hi - lo + 1)); };
      for (int q = 0; q < 3; ++q)
        line += number_field(rng, pick(-999, 9999) / (rng() % 2 ? 100 : 1), 4, -1);
      if (rng() % 10 == 0)
        line += number_field(rng, pick(-999999, 9999999), 8, 0);
      else
        line += number_field(rng, pick(-999999, 9999999) / long(1 + rng() % 1000), 8, 2);
      line += number_field(rng, pick(-99999, 9999999) / long(1 + rng() % 100), 8, 2);
      if (rng() % 2) line += "   1 and more";
      if (rng() % 8 == 0) line[rng() % line.size()] = " -0123456789.,+e\r"[rng() % 17];
      ASSERT_TRUE(same_records(line, t));
    }
    EXPECT_GT(t.fast, 100000u);  // most lines are canonical and take the shortcut
  });
}

TEST(fast_reflection, each_rule_declines_the_lines_it_is_for) {
  each_width([&] {
    layout f82 = layout::f82, f80 = layout::f80;
    struct {
      const char* line;
      layout lay;
      unsigned rules;
    } cases[] = {
        {"   1   2   3    1.25    0.75", f82, 0},
        {"  -1 -20 999-9999.99   -0.50   1 batch", f82, 0},  // -0 with decimals keeps its sign
        {"   0   0   1    0.00    0.00", f82, 0},
        {"   1   2   3    125.    0.75", f80, 0},
        {"  -1   2   3-999999.   12.50", f80, 0},
        {"   1   2   3    1.25    0.7", f82, rule_length},
        {"   1   2   3     1.5    0.10", f82, rule_layout},  // the first point in neither column
        {"   1   2   3    1.25   10,75", f82, rule_layout},  // no point for sigma
        {"   1   2   3    125.   10,75", f80, rule_layout},
        {"   1  +2   3    1.25    0.75", f82, rule_character},
        {"   1   2  \t3    1.25    0.75", f82, rule_character},
        {"   1 1 2   3    1.25    0.75", f82, rule_digit_gap},
        {"   1   2   3  1 2.25    0.75", f82, rule_digit_gap},
        {"   1- 12   3    1.25    0.75", f82, rule_sign_gap},
        {"   1--12   3    1.25    0.75", f82, rule_sign_gap},
        {"   1       3    1.25    0.75", f82, rule_part_end},  // an empty index
        {"   1   2   3     .25    0.75", f82, rule_part_end},  // no 0 before the point
        {"   1   2   3       .    0.75", f80, rule_part_end},
        {"   1   2   3    1. 5    0.75", f82, rule_decimals},
        {"   1  02   3    1.25    0.75", f82, rule_leading_zero},
        {"   1   2   3   01.25    0.75", f82, rule_leading_zero},
        {"   1   2   3   0125.    0.75", f80, rule_leading_zero},
        {"   1  -0   3    1.25    0.75", f82, rule_minus_zero},
        {"   1   2   3   -0.00    0.75", f82, rule_minus_zero},
        {"   1   2   3    1.25   -0.00", f82, rule_minus_zero},
        {"   1   2   3     -0.    0.75", f80, rule_minus_zero},
        {"   1   2   3    125.   -0.00", f80, rule_minus_zero},
        {"   0   0   0    1.25    0.75", f82, rule_end},
    };
    settings s;
    s.t = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      layout lay = layout::f80;
      unsigned rules = shortcut_violations(c.line, lay);
      if (rules == rule_unsupported) GTEST_SKIP() << "no SSE2: the shortcut is not built";
      EXPECT_EQ(rules, c.rules);
      if (c.rules != rule_length && c.rules != rule_layout) {
        EXPECT_EQ(lay, c.lay);
      }
      // The rule is needed: copying a declined line's columns is not what the general path does.
      bool handled = false;
      std::string general = general_records(c.line, s, handled);
      std::string copied = std::string(c.line).substr(0, 28);
      bool same = handled && general.compare(0, 28, copied) == 0 && copied.size() == 28;
      EXPECT_EQ(same, c.rules == 0);
      char out[2 * record_size];
      bool twin = false;
      std::size_t len = fast_reflection(c.line, s, out, twin);
      EXPECT_EQ(std::string(out, len), c.rules == 0 ? general : "");
    }
  });
}

namespace {

// The twinned file of `in` by the loop, with or without the shortcut, and the loop's counts.
// The twin records left out for indices that do not fit are told, each as "line/domain:h k l".
std::string loop_output(const scratch& dir, const std::string& in, const settings& s,
                        bool shortcuts, counts& n, std::string* left_out = nullptr) {
  io::open(7, dir.put("in.hkl", in), io::status::old);
  io::open(8, dir.path(shortcuts ? "fast.hkl" : "general.hkl"), io::status::fresh);
  auto overflow = [&](long long number, const std::int32_t*, const std::int32_t* twin, int domain) {
    if (left_out != nullptr)
      *left_out += std::to_string(number) + "/" + std::to_string(domain) + ":" +
                   std::to_string(twin[0]) + " " + std::to_string(twin[1]) + " " +
                   std::to_string(twin[2]) + "\n";
  };
  n = reflection_loop(
      7, 8, s, [](std::string_view, long long) {}, overflow, shortcuts);
  io::close_keep(7);
  io::close_keep(8);
  return dir.get(shortcuts ? "fast.hkl" : "general.hkl");
}

}  // namespace

TEST(reflection_loop, batches_of_the_shortcut_write_what_the_general_path_writes) {
  each_width([&] {
    // Canonical lines in runs of every length from none to two full batches between lines the
    // shortcut declines, so that a batch is written at every fill level and full ones back to
    // back, in order with the general path's records; a law whose twins do not all fit 32 bits
    // puts lanes that fail beside lanes that pass, and one whose twins do not all fit four
    // columns, with the guard on, leaves out the same twin records in both; so do twins of
    // three and of nine domains, each domain's records in its place in the group. The lines'
    // length changes from run to run (the shortcut expects a line as long as the one before).
    std::vector<settings> ls = laws();
    ls.push_back(ls[0]);
    ls.back().t[2][2] = 1e9;
    ls.push_back(ls[0]);
    ls.back().t[0][2] = 300;
    ls.back().guard_overflow = true;
    ls.push_back(ls[2]);
    ls.back().more = {{ls[1].t, ls[2].o1}};
    ls.push_back(ls[4]);
    while (ls.back().more.size() < shortcut_batch::max_laws - 1)
      ls.back().more.push_back({ls[ls.back().more.size() % 5].t, ls[2].o1});
    std::mt19937_64 rng(16);
    auto index = [&] {
      char f[8];
      std::snprintf(f, sizeof f, "%4d", int(rng() % 81) - 40);
      return std::string(f);
    };
    // (What stands behind column 28 is not the shortcut's: a 0 there is no leading zero.)
    const char* ends[] = {
        "   1\n",   "\n",    "   1 \n", "   1   1\n", "   1  0.125 -0.250  0.500\n",
        "   1\r\n", "  10\n"};
    std::string in;
    long long canonical = 0;
    for (int run = 0; run < 400; ++run) {
      const char* end = ends[rng() % 8 % 7];
      for (std::size_t k = rng() % (2 * shortcut_batch::capacity + 2); k > 0; --k) {
        in += index() + index() + index();
        in += rng() % 8 == 0 ? "    125." : "   -1.25";
        in += "    0.75";
        in += rng() % 16 == 0 ? ends[rng() % 7] : end;
        ++canonical;
      }
      const char* declined[] = {"   1   2   3     1.5    0.10\n", "\n",
                                "   1   2   3   01.25    0.75\n", "  -1   2   3 1234.50   12.2\n"};
      in += declined[rng() % 4];
    }
    in += "   0   0   0    0.00    0.00   0\n   5   5   5    1.00    1.00   1\n";
    scratch dir;
    for (const settings& s : ls) {
      counts fast, general;
      std::string fast_out, general_out;
      std::string want = loop_output(dir, in, s, false, general, &general_out);
      EXPECT_EQ(loop_output(dir, in, s, true, fast, &fast_out), want);
      EXPECT_EQ(fast.read, general.read);
      EXPECT_EQ(fast.additional, general.additional);
      EXPECT_EQ(fast_out, general_out);
      EXPECT_EQ(!general_out.empty(), s.guard_overflow);
#if defined(__SSE2__)
      EXPECT_EQ(fast.shortcut, canonical);  // every reflection in canonical form
#else
      EXPECT_EQ(fast.shortcut, 0);  // no SSE2: the shortcut is not built
#endif
      std::filesystem::remove(dir.path("fast.hkl"));
      std::filesystem::remove(dir.path("general.hkl"));
    }
  });
}
