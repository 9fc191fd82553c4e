// twinpair find on a refinement's structure-factor list (.fcf): the twin law that explains
// the misfit of an untwinned refinement, weighed by engine/misfit.hpp.
#pragma once

#include <string>

namespace tp {

struct fcf_request {
  std::string fcf;  // the list, or a CIF that holds it as _shelx_fcf_file
  std::string space_group, out;
  double max_delta = 3;
  int max_index = 1, max_index_nm = 3, worst = 30, pick = 0;
  bool json = false, force = false, force_space_group = false;
};

// Whether the file names the items of a structure-factor list; an unreadable file is none
// (its reader tells why).
bool names_structure_factors(const std::string& path);

void find_from_fcf(const fcf_request& r);

}  // namespace tp
