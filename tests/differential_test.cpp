// The differential run: a few thousand reflection files of the shapes that real files have,
// drawn from a fixed seed, each read by the canonical-line shortcut and by the plain path, in
// the reflection loop and in the reading of the statistics and the law search. Any difference
// in what a user sees is shown with the smallest file that still shows it.
#include "fuzz/differential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace engine;

namespace {

class lines {
 public:
  explicit lines(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // An index: mostly small, now and then as wide as its four columns allow.
  int index() {
    switch (pick(10)) {
      case 0:
        return pick(1999) - 999;
      case 1:
        return pick(9999) + 1;
      default:
        return pick(61) - 30;
    }
  }

  // A reflection line of one shape, without its line end; `shape` from 0 to shapes - 1.
  static constexpr int shapes = 16;
  std::string line(int shape) {
    char t[512];
    int h = index(), k = index(), l = index();
    if (h == 0 && k == 0 && l == 0) l = 1;
    const double i = pick(5) == 0 ? pick(9999999) / 100.0 : pick(100000) / 100.0 - 20;
    const double s = pick(100000) / 100.0;
    std::snprintf(t, sizeof t, "%4d%4d%4d%8.2f%8.2f", h, k, l, i, s);
    std::string x = t;
    switch (shape) {
      case 0:  // plain
        break;
      case 1:  // a batch number
        std::snprintf(t, sizeof t, "%4d", pick(300) - 20);
        x += t;
        break;
      case 2:  // a batch number and six direction cosines
        std::snprintf(t, sizeof t, "%4d", pick(30) + 1);
        x += t;
        for (int c = 0; c < 6; ++c) {
          std::snprintf(t, sizeof t, "%8.5f", pick(200001) / 100000.0 - 1);
          x += t;
        }
        break;
      case 3:  // trailing blanks
        x += std::string(std::size_t(1 + pick(60)), ' ');
        break;
      case 4:  // text after column 28
        x += std::string(" batch ") + char('a' + pick(26)) + " run";
        break;
      case 5:  // 81 to 300 columns
        x += std::string(std::size_t(53 + pick(220)), char('0' + pick(10)));
        break;
      case 6:  // a tab after column 28
        x += "\t" + std::to_string(pick(9));
        break;
      case 7:  // the layout of an intensity without decimals
        std::snprintf(t, sizeof t, "%4d%4d%4d%7d.%8.2f%4d", h, k, l, pick(9999999), s, 1);
        x = t;
        break;
      case 8:  // 29 to 35 columns: the line end among the columns the shortcut looks at
        x += std::string(std::size_t(1 + pick(7)), ' ').replace(0, 1, 1, char('0' + pick(10)));
        break;
      case 9:  // a blank line, of blanks or none
        x = std::string(std::size_t(pick(3) == 0 ? pick(90) : 0), ' ');
        break;
      case 10:  // three decimals, as some programs write: an HKLF 4 line only
        std::snprintf(t, sizeof t, "%4d%4d%4d%8.3f%8.3f", h, k, l, i / 10, s / 10);
        x = t;
        break;
      case 11:  // not in canonical form: a leading zero, -0, a lone sign, a blank inside
        switch (pick(4)) {
          case 0:
            x[2] = x[2] == ' ' ? '0' : x[2];
            break;
          case 1:
            x.replace(12, 8, "   -0.00");
            break;
          case 2:
            x.replace(4, 4, "   -");
            break;
          default:
            x.replace(8, 4, "1  2");
        }
        break;
      case 12:  // a character that is no part of a number in the columns read
        x[std::size_t(pick(28))] = "x,+E\t"[pick(5)];
        break;
      case 13:  // shorter than the columns read
        x.resize(std::size_t(pick(28)));
        break;
      case 14:  // the terminating record
        x = pick(2) == 0 ? "   0   0   0    0.00    0.00" : "   0   0   0    0.00    0.00   0";
        break;
      default:  // twin indices that outgrow four columns by a law that multiplies l by -40
        std::snprintf(t, sizeof t, "%4d%4d%4d%8.2f%8.2f", h, k, 30 + pick(900), i, s);
        x = t;
    }
    return x;
  }

  // A file: runs of lines of one shape, of the lengths that cross a batch (16 lines) and, now
  // and then, the input buffer (64 KiB); lines of DOS files end in CR LF; the last line end
  // may be missing.
  std::string file() {
    static constexpr int lengths[] = {1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 40};
    const bool dos = chance(10);
    const bool mixed = chance(30);
    const int runs = 1 + pick(mixed ? 8 : 3);
    std::string f;
    for (int r = 0; r < runs; ++r) {
      // The usual shapes often, the rare ones (a terminator, a bad character) seldom.
      int shape = pick(10) < 7 ? pick(9) : pick(shapes);
      if (shape == 14 && r + 1 < runs && chance(50)) shape = 0;
      const int n = shape == 14 ? 1
                    : chance(2) ? (chance(50) ? 1025 : 5000)
                                : lengths[pick(int(std::size(lengths)))];
      for (int j = 0; j < n; ++j) {
        f += mixed && chance(20) ? line(pick(9)) : line(shape);
        f += dos ? "\r\n" : "\n";
      }
    }
    if (chance(15)) {
      // Blank lines at the end, as editors leave them.
      for (int j = pick(3); j >= 0; --j) f += dos ? "\r\n" : "\n";
    }
    if (chance(15)) {
      while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
    }
    return f;
  }

 private:
  std::mt19937 rng_;
};

// The file cut into its lines, each with its line end.
std::vector<std::string> split(const std::string& f) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < f.size()) {
    std::size_t nl = f.find('\n', at);
    nl = nl == std::string::npos ? f.size() : nl + 1;
    v.push_back(f.substr(at, nl - at));
    at = nl;
  }
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string f;
  for (const std::string& x : v) f += x;
  return f;
}

// The smallest file found by leaving out pieces of lines, then single lines, while `differs`.
template <class Differs>
std::string smallest(const std::string& f, Differs&& differs) {
  std::vector<std::string> v = split(f);
  for (std::size_t piece = v.size() / 2; piece >= 1; piece /= 2) {
    for (std::size_t at = 0; at < v.size();) {
      std::vector<std::string> w(v.begin(), v.begin() + std::ptrdiff_t(at));
      w.insert(w.end(), v.begin() + std::ptrdiff_t(std::min(v.size(), at + piece)), v.end());
      if (!w.empty() && differs(joined(w)))
        v = w;
      else
        at += piece;
    }
  }
  return joined(v);
}

// The file as C text, every byte shown.
std::string escaped(const std::string& f) {
  std::string t;
  for (char c : f) {
    if (c == '\n') {
      t += "\\n\n";
    } else if (c == '\r') {
      t += "\\r";
    } else if (c == '\t') {
      t += "\\t";
    } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      t += b;
    } else {
      t += c;
    }
  }
  return t;
}

TEST(differential, the_shortcut_shows_what_the_plain_path_shows_on_every_file_shape) {
  if (!shortcut_built) GTEST_SKIP() << "no SSE2: the shortcut is not built";
  fuzz::quiet_terminal();
  constexpr unsigned seed = 20270104;
  constexpr int files = 3000;
  lines gen(seed);
  int long_files = 0;
  for (int n = 0; n < files; ++n) {
    const std::string f = gen.file();
    const int law = gen.pick(differential::laws);
    const bool hklf4 = gen.chance(50);
    auto differs = [&](const std::string& g) {
      return !differential::loop_difference(g, law, hklf4).empty() ||
             !differential::reading_difference(g, hklf4).empty();
    };
    std::string d = differential::loop_difference(f, law, hklf4);
    if (d.empty()) d = differential::reading_difference(f, hklf4);
    if (!d.empty()) {
      const std::string small = smallest(f, differs);
      std::string again = differential::loop_difference(small, law, hklf4);
      if (again.empty()) again = differential::reading_difference(small, hklf4);
      FAIL() << "file " << n << " of seed " << seed << " (law " << law
             << (hklf4 ? ", HKLF 4" : ", classic") << "); the smallest file that differs:\n"
             << escaped(small) << "\n"
             << again;
    }
    long_files += f.size() > 65536;
  }
  // The run drew files that cross the input buffer, which it is for too.
  EXPECT_GE(long_files, 20);
}

}  // namespace
