// The twinned file that the benchmark's outputs must equal, built from the rules with the C
// library alone, apart from the engine: reference REFLECTIONS TWIN OUTPUT [O1 O2 DISTANCE].
// It reads the lines refgen writes (a layout's line with its fields right-justified, or a line
// of neither layout) and stops with status 1 at any other line rather than guess.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using mat = double[3][3];

bool readmat(const char* name, mat& m) {
  std::FILE* f = std::fopen(name, "r");
  if (f == nullptr) return false;
  bool ok = true;
  for (auto& row : m)
    for (double& v : row) ok = ok && std::fscanf(f, "%lf", &v) == 1;
  std::fclose(f);
  return ok;
}

// A right-justified field: blanks, an optional minus sign, digits with at most one point, and
// a point exactly where `point` says (-1: none). Returns the text without the blanks, or "".
std::string field(const std::string& line, std::size_t at, std::size_t w, int point) {
  std::string t = line.substr(at, w);
  std::size_t p = t.find_first_not_of(' ');
  if (t.size() != w || p == std::string::npos) return "";
  for (std::size_t q = p; q < w; ++q) {
    char c = t[q];
    bool ok = (c >= '0' && c <= '9') || (c == '-' && q == p && q + 1 < w) ||
              (c == '.' && int(q) == point);
    if (!ok) return "";
  }
  if (point >= 0 && t[std::size_t(point)] != '.') return "";
  return t.substr(p);
}

// The Iw rule: right-justified, asterisks when it does not fit.
void put_int(std::string& out, long v, int w) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%*ld", w, v);
  out += n > w ? std::string(std::size_t(w), '*') : std::string(buf);
}

// The Fw.d rule for the value of a float: rounded from its exact binary value (printf's
// rounding), a point even with no decimals, no sign on a value that shows as zero, the 0
// before the point dropped when the field is one column short, asterisks when it is shorter.
void put_real(std::string& out, float v, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f%s", d, double(v), d == 0 ? "." : "");
  std::string t = buf;
  if (t[0] == '-' && t.find_first_not_of("-0.") == std::string::npos) t.erase(0, 1);
  std::size_t z = t[0] == '-' ? 1 : 0;
  if (t.size() == std::size_t(w) + 1 && t.compare(z, 2, "0.") == 0) t.erase(z, 1);
  out += t.size() > std::size_t(w) ? std::string(std::size_t(w), '*')
                                   : std::string(std::size_t(w) - t.size(), ' ') + t;
}

struct law {
  mat t{}, o1{}, o2{};
  bool distance_mode = false;
  double distance = 0;
};

double dot(const double (&row)[3], double a, double b, double c) {
  return row[0] * a + row[1] * b + row[2] * c;
}

// The twin indices of (h, k, l) in n, and whether the reflection and its twin overlap.
bool twin(const law& s, const long hkl[3], long n[3]) {
  float x[3];
  for (int q = 0; q < 3; ++q) {
    x[q] = float(dot(s.t[q], double(hkl[0]), double(hkl[1]), double(hkl[2])));
    double y = std::round(double(x[q]));  // halves away from zero
    if (!(y >= -2147483648.0 && y <= 2147483647.0)) return false;
    n[q] = long(y);
  }
  if (!s.distance_mode) {
    double sum = std::fabs(double(x[0]) - double(n[0])) + std::fabs(double(x[1]) - double(n[1])) +
                 std::fabs(double(x[2]) - double(n[2]));
    return float(sum) <= 0.01f;
  }
  double sq = 0;
  for (int q = 0; q < 3; ++q) {
    double d = dot(s.o1[q], double(hkl[0]), double(hkl[1]), double(hkl[2])) -
               dot(s.o2[q], double(n[0]), double(n[1]), double(n[2]));
    sq += d * d;
  }
  return std::sqrt(sq) <= s.distance;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: reference REFLECTIONS TWIN OUTPUT [O1 O2 DISTANCE]\n");
    return 2;
  }
  law s;
  bool ok = readmat(argv[2], s.t);
  if (argc == 7) {
    s.distance_mode = true;
    ok = ok && readmat(argv[4], s.o1) && readmat(argv[5], s.o2);
    s.distance = std::strtod(argv[6], nullptr);
  }
  std::FILE* in = std::fopen(argv[1], "r");
  std::FILE* out = std::fopen(argv[3], "w");
  if (!ok || in == nullptr || out == nullptr) {
    std::fprintf(stderr, "reference: cannot read the inputs or write %s\n", argv[3]);
    return 1;
  }
  std::string line, recs;
  long number = 0;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(char(c));
    if (c == EOF && line.empty()) break;
    ++number;
    // The layout is told by the column of the first point: 18 for 3I4,2F8.2,I4, 20 for
    // 3I4,F8.0,F8.2,I4, and a line with it anywhere else is a wrong-format line.
    std::size_t p = line.find('.');
    if (p != 17 && p != 19) continue;
    const int d = p == 17 ? 2 : 0;
    std::string f[5] = {field(line, 0, 4, -1), field(line, 4, 4, -1), field(line, 8, 4, -1),
                        field(line, 12, 8, int(p) - 12), field(line, 20, 8, 5)};
    bool known = line.size() >= 28;
    for (const std::string& t : f) known = known && !t.empty();
    if (!known) {
      std::fprintf(stderr, "reference: line %ld is of a form it does not read\n", number);
      return 1;
    }
    long hkl[3];
    for (int q = 0; q < 3; ++q) hkl[q] = std::strtol(f[q].c_str(), nullptr, 10);
    if (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0) break;  // the end of the data
    float i = std::strtof(f[3].c_str(), nullptr), sig = std::strtof(f[4].c_str(), nullptr);
    long n[3];
    recs.clear();
    auto record = [&](const long ind[3], long comp) {
      for (int q = 0; q < 3; ++q) put_int(recs, ind[q], 4);
      put_real(recs, i, 8, d);
      put_real(recs, sig, 8, 2);
      put_int(recs, comp, 4);
      recs += '\n';
    };
    if (twin(s, hkl, n)) record(n, -2);
    record(hkl, 1);
    std::fwrite(recs.data(), 1, recs.size(), out);
  }
  return std::fclose(out) == 0 && !std::ferror(in) ? 0 : 1;
}
