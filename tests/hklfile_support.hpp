// What the tests of the reflection readers share: the fixtures of tests/hklfile/ by name, and
// the reflections a reader gave held to those expected, one by one.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/hklfile.hpp"

inline std::string fixture(const std::string& name) {
  return std::string(TWIN_HKLFILE) + "/" + name;
}

inline std::string bytes_of(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using rows = std::vector<hkl_row>;

inline void expect_rows(const hkl_data& d, const rows& expected) {
  ASSERT_EQ(d.rows.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE("row " + std::to_string(n + 1));
    const hkl_row &r = d.rows[n], &e = expected[n];
    EXPECT_EQ(r.h, e.h);
    EXPECT_EQ(r.k, e.k);
    EXPECT_EQ(r.l, e.l);
    // Both sides are the decimal numbers of the file correctly rounded, or floats of the file
    // and sums of them that are exact.
    EXPECT_EQ(r.i, e.i);
    EXPECT_EQ(r.sigma, e.sigma);
  }
}
