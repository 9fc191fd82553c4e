// SHELXL's instructions for the twinned files of twinpair twin.
#include "twinpair/shelxl.hpp"

#include <array>
#include <cctype>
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

std::string base_stem(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

hklf4_file hklf4_of(const std::string& reflections, bool converted) {
  if (!converted) return {reflections, ""};
  const std::size_t slash = reflections.rfind('/');
  const std::string base = slash == std::string::npos ? reflections : reflections.substr(slash + 1);
  std::string name = base_stem(reflections) + ".hkl";
  // An XDS_ASCII.HKL would give its own name, or one that a folder blind to case takes for it.
  auto lower = [](std::string t) {
    for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  if (lower(name) == lower(base)) name = base_stem(reflections) + "_hklf4.hkl";
  return {name, "twinpair convert " + reflections + " -o " + name};
}

std::optional<twin_instruction> twin_instruction_of(const std::vector<io::mat3d>& laws) {
  if (laws.empty()) return std::nullopt;
  std::vector<imat> inverses;
  for (const io::mat3d& t : laws) {
    std::optional<imat> n = integral(t);
    if (!n || std::labs(determinant(*n)) != 1) return std::nullopt;
    inverses.push_back(inverse(*n));
  }
  const imat r = inverses[0];
  imat power = r;
  for (std::size_t k = 1; k < inverses.size(); ++k) {
    power = product(power, r);
    if (power != inverses[k]) return std::nullopt;
  }
  twin_instruction out;
  std::string m;
  for (const auto& row : r)
    for (long x : row) {
      m += " " + std::to_string(x);
      out.matrix.push_back(x);
    }
  out.line = "TWIN" + m + " " + std::to_string(laws.size() + 1);
  return out;
}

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
  const std::string basf_source = in.fractions
                                      ? "REM BASF: the twin fractions given (twin --basf)."
                                      : "REM BASF: start values, no twin fraction being known.";
  out.twin = twin_instruction_of(in.laws);
  out.hklf4 = hklf4_of(in.hkl4, in.converted);

  // SHELXL reads 80 columns of a line: the file names stand on lines of their own.
  if (out.twin) {
    // Where every law is a power of one integer matrix the lattices of the domains coincide,
    // and SHELXL refines the twin against the untwinned data; whether the cell has the symmetry
    // exactly (merohedry) or nearly (pseudo-merohedry) the law alone does not tell.
    out.lines.push_back("REM SHELXL instructions for a twin of " + std::to_string(domains) +
                        " domains, written by twinpair.");
    out.lines.push_back(std::string(domains > 2 ? "REM The laws are integer matrices"
                                                : "REM The law is an integer matrix") +
                        ": the lattices of the domains coincide");
    out.lines.push_back("REM (twinning by merohedry or pseudo-merohedry), and SHELXL refines");
    out.lines.push_back("REM against the HKLF 4 data with a TWIN matrix that is the inverse of");
    out.lines.push_back(
        "REM the twin matrix (it takes one domain's indices to the next domain's).");
    if (!out.hklf4.convert.empty()) {
      out.lines.push_back("REM The HKLF 4 file, which this command writes from the reflections:");
      out.lines.push_back("REM " + out.hklf4.convert);
    } else {
      out.lines.push_back("REM The HKLF 4 file:");
    }
    out.lines.push_back("REM " + out.hklf4.name);
    out.lines.push_back(basf_source);
    out.lines.push_back("REM TWIN and BASF go with the refinement instructions; HKLF 4 ends the");
    out.lines.push_back("REM file.");
    out.lines.push_back(out.twin->line);
    out.lines.push_back("BASF" + values);
    out.lines.push_back("HKLF 4");
    out.lines.push_back("REM Or against the HKLF 5 file, in place of the three lines above:");
    out.lines.push_back("REM " + in.hkl5);
    out.lines.push_back("REM BASF" + values);
    out.lines.push_back("REM HKLF 5");
  } else {
    out.lines.push_back("REM SHELXL instructions for an HKLF 5 file of " + std::to_string(domains) +
                        " domains, written by twinpair:");
    out.lines.push_back("REM " + in.hkl5);
    out.lines.push_back(basf_source);
    out.lines.push_back("REM BASF goes with the refinement instructions; HKLF 5 ends the file.");
    out.lines.push_back("BASF" + values);
    out.lines.push_back("HKLF 5");
  }
  out.basf = basf;
  out.measured = in.fractions.has_value();
  out.domains = int(domains);
  return out;
}

nlohmann::json to_json(const shelxl_output& out) {
  nlohmann::json twin = nullptr;
  if (out.twin) twin = {{"matrix", out.twin->matrix}, {"n", out.domains}, {"line", out.twin->line}};
  auto text = [](const std::string& s) { return s.empty() ? nullptr : nlohmann::json(s); };
  return {{"hklf", out.twin ? 4 : 5},
          {"basf", out.basf},
          {"basf_source", out.measured ? "given" : "start value"},
          {"twin", twin},
          // The same as "twin", under the name it had when HKLF 5 was always the route.
          {"twin_alternative", out.twin ? nlohmann::json({{"matrix", out.twin->matrix},
                                                          {"n", out.domains},
                                                          {"line", out.twin->line},
                                                          {"hklf", 4}})
                                        : nlohmann::json(nullptr)},
          {"hklf4_file", out.twin ? text(out.hklf4.name) : nullptr},
          {"convert_command", out.twin ? text(out.hklf4.convert) : nullptr},
          {"lines", out.lines}};
}

}  // namespace tp
