// The SHELXL instructions for a twinned file: HKLF 5 with its BASF start values, and for a law
// that is an integer matrix the TWIN alternative on the untwinned HKLF 4 data.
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
  std::vector<io::mat3d> laws;  // T_2 … T_K, T_k = O1⁻¹·O_k
  // The fractions of domains 2 … K where they are known (from twinpair find); otherwise the start
  // values are the usual guesses.
  std::optional<std::vector<double>> fractions;
};

struct shelxl_output {
  std::vector<std::string> lines;  // the instructions, REM lines saying what they are
  std::vector<double> basf;        // one value for each further domain
  bool measured = false;           // the BASF values are fractions given (twin --basf)
  std::vector<long> twin;          // the TWIN matrix row by row; empty: HKLF 5 only
  std::string twin_line;
  int domains = 2;
};

// SHELXL reads a record of component m ≥ 2 with the (m−1)-th BASF value, so K domains need K−1
// values. Its TWIN matrix R acts on the indices of the first component and is applied again
// for each further one (component m has R^(m−1)·h), so R = T⁻¹ for two domains, and K domains
// are described by TWIN only when T_k⁻¹ = R^(k−1) for every k.
shelxl_output shelxl_instructions(const shelxl_input& in);
nlohmann::json to_json(const shelxl_output& out);

}  // namespace tp
