// The vector algebra of engine/mat3.hpp on vectors whose products are worked out by hand.
#include "engine/mat3.hpp"

#include <gtest/gtest.h>

using namespace engine;

namespace {

using ivec = m3::vec<int>;

TEST(mat3, cross_and_dot_products) {
  struct {
    ivec a, b, cross;
    int dot;
  } cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0},   // a × b = c in a right-handed frame
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 0},  // and the other way round
      {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}, 32},
      {{2, -1, 0}, {-4, 2, 0}, {0, 0, 0}, -10},  // parallel: no cross product
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m3::cross(c.a, c.b), c.cross);
    EXPECT_EQ(m3::dot(c.a, c.b), c.dot);
  }
  // Reals, exact in binary.
  const m3::vec<double> x = {0.5, -1.25, 2}, y = {4, 0.5, -0.25};
  EXPECT_EQ(m3::cross(x, y), (m3::vec<double>{-0.6875, 8.125, 5.25}));
  EXPECT_EQ(m3::dot(x, y), 0.875);
}

TEST(mat3, primitive_divides_by_the_common_divisor_and_keeps_the_sign) {
  struct {
    ivec v, primitive;
  } cases[] = {
      {{6, -4, 2}, {3, -2, 1}}, {{-6, 4, -2}, {-3, 2, -1}},  // the first element stays negative
      {{0, -5, 0}, {0, -1, 0}}, {{4, 0, -8}, {1, 0, -2}},
      {{7, 3, 0}, {7, 3, 0}},   {{0, 0, 0}, {0, 0, 0}},  // no divisor: as it is
  };
  for (const auto& c : cases) EXPECT_EQ(m3::primitive(c.v), c.primitive);
}

TEST(mat3, cast_keeps_each_element_in_its_place) {
  // Not symmetric, so that a transposed copy shows.
  const m3::mat<int> w = {{{0, -1, 0}, {1, 0, 0}, {2, -3, 1}}};
  EXPECT_EQ(m3::cast<double>(w),
            (m3::mat<double>{{{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, {2.0, -3.0, 1.0}}}));
}

}  // namespace
