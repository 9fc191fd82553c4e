// Writes a reproducible reflection file for benchmarks: refgen LINES SEED FILE.
// About 97 % of the lines are in the 3I4,2F8.2,I4 layout, 3 % in 3I4,F8.0,F8.2,I4, 0.1 % are
// wrong-format lines of several kinds; indices run from -40 to 40, intensities up to 99999.99.
// The file ends with a 0 0 0 record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct rng {  // splitmix64: small, fast and the same everywhere
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
};

// Right-justifies v in w columns with d implied decimals shown after a point (d = 0: a point
// at the end, d < 0: no point at all).
void field(std::string& out, long v, int w, int d) {
  char buf[32];
  int n = 0;
  bool neg = v < 0;
  unsigned long m = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  if (d == 0) buf[n++] = '.';
  for (int i = 0; i < (d > 0 ? d : 0); ++i, m /= 10) buf[n++] = char('0' + m % 10);
  if (d > 0) buf[n++] = '.';
  do {
    buf[n++] = char('0' + m % 10);
    m /= 10;
  } while (m > 0);
  if (neg) buf[n++] = '-';
  for (int i = n; i < w; ++i) out.push_back(' ');
  while (n > 0) out.push_back(buf[--n]);
}

void indices(std::string& out, rng& r) {
  long h, k, l;
  do {
    h = r.below(81) - 40;
    k = r.below(81) - 40;
    l = r.below(81) - 40;
  } while (h == 0 && k == 0 && l == 0);
  field(out, h, 4, -1);
  field(out, k, 4, -1);
  field(out, l, 4, -1);
}

long intensity(rng& r) {
  long u = r.below(1000);
  if (u < 50) return -r.below(500);     // weak, measured below zero
  if (u < 900) return r.below(100000);  // up to 999.99
  return r.below(10000000);             // up to 99999.99
}

void wrong_line(std::string& out, rng& r) {
  switch (r.below(4)) {
    case 0:
      break;  // a blank line
    case 1:   // one decimal
      indices(out, r);
      field(out, r.below(10000), 8, 1);
      field(out, r.below(1000), 8, 2);
      break;
    case 2:  // three decimals
      indices(out, r);
      field(out, r.below(100000), 8, 3);
      field(out, r.below(1000), 8, 2);
      break;
    default:  // indices only
      indices(out, r);
      break;
  }
  out.push_back('\n');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: refgen LINES SEED FILE\n");
    return 2;
  }
  long lines = std::atol(argv[1]);
  rng r{std::strtoull(argv[2], nullptr, 10)};
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::string out;
  out.reserve(1 << 20);
  for (long i = 0; i < lines; ++i) {
    long u = r.below(10000);
    if (u < 10) {
      wrong_line(out, r);
    } else {
      indices(out, r);
      if (u < 310)
        field(out, intensity(r) / 100, 8, 0);  // whole counts, the point in column 20
      else
        field(out, intensity(r), 8, 2);
      field(out, 1 + r.below(99999), 8, 2);
      field(out, 1 + r.below(99), 4, -1);
      out.push_back('\n');
    }
    if (out.size() > (1 << 20) - 128) {
      std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  out += "   0   0   0    0.00    0.00   0\n";
  std::fwrite(out.data(), 1, out.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
