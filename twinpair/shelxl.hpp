// The SHELXL instructions for a twinned file: HKLF 5 with its BASF start values, and for laws
// that are integer matrices TWIN on the untwinned HKLF 4 data, with HKLF 5 the alternative.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/matfile.hpp"

namespace tp {

struct shelxl_input {
  std::string hkl5;             // the twinned file written
  std::string hkl4;             // the reflection file it was made from
  bool converted = false;       // hkl4 is no HKLF 4 file: SHELXL reads the one convert writes
  std::vector<io::mat3d> laws;  // T_2 … T_K, T_k = O1⁻¹·O_k
  // The fractions of domains 2 … K where they are known (from twinpair find); otherwise the start
  // values are the usual guesses.
  std::optional<std::vector<double>> fractions;
};

// The file that SHELXL reads as the HKLF 4 data of a reflection file: the file itself where it
// is one, else the classic HKLF 4 file that twinpair convert writes from it in the current
// folder, named after it, and that command.
struct hklf4_file {
  std::string name;
  std::string convert;  // empty where the file is read as it is
};
hklf4_file hklf4_of(const std::string& reflections, bool converted);

// A file's name without its folder and extension: the files made from it are written in the
// current folder, since the input's may be shared or read-only.
std::string base_stem(const std::string& name);

// SHELXL's TWIN instruction for the laws T_2 … T_K, where one describes them: every law an
// integer matrix of determinant ±1 and T_k⁻¹ = R^(k−1) (see below).
struct twin_instruction {
  std::vector<long> matrix;  // R row by row
  std::string line;          // "TWIN r11 … r33 K"
};
std::optional<twin_instruction> twin_instruction_of(const std::vector<io::mat3d>& laws);

struct shelxl_output {
  std::vector<std::string> lines;        // the instructions, REM lines saying what they are
  std::vector<double> basf;              // one value for each further domain
  bool measured = false;                 // the BASF values are fractions given (twin --basf)
  std::optional<twin_instruction> twin;  // TWIN on the HKLF 4 data; none: HKLF 5 only
  hklf4_file hklf4;
  int domains = 2;
};

// SHELXL reads a record of component m ≥ 2 with the (m−1)-th BASF value, so K domains need K−1
// values. Its TWIN matrix R acts on the indices of the first component and is applied again
// for each further one (component m has R^(m−1)·h), so R = T⁻¹ for two domains, and K domains
// are described by TWIN only when T_k⁻¹ = R^(k−1) for every k.
shelxl_output shelxl_instructions(const shelxl_input& in);
nlohmann::json to_json(const shelxl_output& out);

}  // namespace tp
