// SHELXL's instructions for the twinned files of twinpair twin.
#include "twinpair/shelxl.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "engine/mat3.hpp"

using namespace engine;

namespace tp {

namespace {

using imat = m3::mat<long>;

// The integer matrix nearest to m, when m is one to the precision of a twin-matrix file.
std::optional<imat> integral(const io::mat3d& m) {
  imat r{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double n = std::nearbyint(m[i][j]);
      if (!(std::fabs(m[i][j] - n) < 1e-3) || std::fabs(n) > 100) return std::nullopt;
      r[i][j] = long(n);
    }
  return r;
}

using m3::determinant;
using m3::inverse;
using m3::product;

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

shelxl_output shelxl_instructions(const shelxl_input& in) {
  shelxl_output out;
  const std::size_t domains = in.laws.size() + 1;
  // Without a measured fraction, 0.3 is the usual start; with many domains a share each that
  // leaves the first domain the most.
  std::vector<double> basf;
  if (in.fractions) {
    basf = *in.fractions;
  } else {
    const double start = std::min(0.3, std::floor(100.0 / double(domains)) / 100);
    basf.assign(domains - 1, start);
  }
  std::string values;
  for (double v : basf) values += " " + number(v);

  // SHELXL reads 80 columns of a line: the file names stand on lines of their own.
  out.lines.push_back("REM SHELXL instructions for an HKLF 5 file of " + std::to_string(domains) +
                      " domains, written by twinpair:");
  out.lines.push_back("REM " + in.hkl5);
  out.lines.push_back(in.fractions ? "REM BASF: the twin fractions given (twin --basf)."
                                   : "REM BASF: start values, no twin fraction being known.");
  out.lines.push_back("REM BASF goes with the refinement instructions; HKLF 5 ends the file.");
  out.lines.push_back("BASF" + values);
  out.lines.push_back("HKLF 5");

  // A merohedral twin can be refined against the untwinned data with TWIN, when every law is a
  // power of one integer matrix.
  std::optional<imat> r;
  bool cyclic = true;
  std::vector<imat> inverses;
  for (const io::mat3d& t : in.laws) {
    std::optional<imat> n = integral(t);
    if (!n || std::labs(determinant(*n)) != 1) {
      cyclic = false;
      break;
    }
    inverses.push_back(inverse(*n));
  }
  if (cyclic) {
    r = inverses[0];
    imat power = *r;
    for (std::size_t k = 1; k < inverses.size() && cyclic; ++k) {
      power = product(power, *r);
      cyclic = power == inverses[k];
    }
  }
  if (cyclic && r) {
    std::string m;
    std::vector<long> elements;
    for (const auto& row : *r)
      for (long x : row) {
        m += " " + std::to_string(x);
        elements.push_back(x);
      }
    const std::string line = "TWIN" + m + " " + std::to_string(domains);
    out.lines.push_back(std::string(domains > 2 ? "REM The laws are integer matrices"
                                                : "REM The law is an integer matrix") +
                        " (a merohedral twin): SHELXL can");
    out.lines.push_back("REM refine against the HKLF 4 data instead, with a TWIN matrix that is");
    out.lines.push_back("REM the inverse of the twin matrix (it takes one domain's indices to the");
    out.lines.push_back("REM next domain's):");
    out.lines.push_back("REM " + in.hkl4);
    out.lines.push_back("REM " + line);
    out.lines.push_back("REM BASF" + values);
    out.lines.push_back("REM HKLF 4");
    out.twin = elements;
    out.twin_line = line;
  }
  out.basf = basf;
  out.measured = in.fractions.has_value();
  out.domains = int(domains);
  return out;
}

nlohmann::json to_json(const shelxl_output& out) {
  nlohmann::json twin = nullptr;
  if (!out.twin.empty())
    twin = {{"matrix", out.twin}, {"n", out.domains}, {"line", out.twin_line}, {"hklf", 4}};
  return {{"hklf", 5},
          {"basf", out.basf},
          {"basf_source", out.measured ? "given" : "start value"},
          {"twin_alternative", twin},
          {"lines", out.lines}};
}

}  // namespace tp
