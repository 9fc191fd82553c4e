// The single-precision matrix algebra and the cell parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/cellpar.hpp"
#include "engine/matrix.hpp"

using namespace engine;

namespace {

using m3 = std::vector<float>;  // row by row

// The lists count rows from 1: entry j is the row exchanged with row j at step j, so {2, 2, 3} is
// one exchange, with parity -1. An empty inverse means that invmat isn't tried.
struct lu_case {
  const char* name;
  m3 a;
  std::vector<int> pivots;
  float parity;
  // Both factors share one matrix, the unit diagonal of L not stored: for {2, 1, 4, 3} the 2 below
  // the diagonal is 4/2, and the last pivot is 3 - 2*1 = 1.
  m3 lu, inverse;
};

}  // namespace

TEST(ludcmp, pivot_lists_lu_forms_and_inverses) {
  const lu_case cases[] = {
      {"identity",
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, 2, 3},
       1,
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"swap",
       {0, 1, 0, 1, 0, 0, 0, 0, 1},
       {2, 2, 3},
       -1,
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {0, 1, 0, 1, 0, 0, 0, 0, 1}},
      // Both candidates of column 1 have scaled magnitude 1: the first row keeps the pivot.
      {"scaled tie",
       {2, 1, 0, 4, 3, 0, 0, 0, 1},
       {1, 2, 3},
       1,
       {2, 1, 0, 2, 1, 0, 0, 0, 1},
       {1.5f, -0.5f, 0, -2, 1, 0, 0, 0, 1}},
      {"negative tie",
       {1, 0, 0, -1, -1, 0, 0, 0, -1},
       {1, 2, 3},
       1,
       {1, 0, 0, -1, -1, 0, 0, 0, -1},
       {1, 0, 0, -1, -1, 0, 0, 0, -1}},
      // No candidate in column 3: row 3 is kept and its zero becomes 1.0e-20.
      {"no candidate",
       {1, 2, 3, 2, 4, 6, 1, 0, 1},
       {3, 2, 3},
       -1,
       {1, 0, 1, 2, 4, 4, 1, 0.5f, 1.0e-20f},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m3 a = c.a;
    int piv[3];
    float parity = 0;
    ludcmp(a.data(), 3, 3, piv, parity);
    EXPECT_EQ(std::vector<int>(piv, piv + 3), c.pivots);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(a, c.lu);  // -0 == 0, so negative zeros pass
    if (!c.inverse.empty()) {
      // ludcmp has overwritten a with its factors, so invmat starts from a fresh copy of the
      // matrix.
      m3 b = c.a, y(9);
      invmat(b.data(), y.data(), piv, 3);
      EXPECT_EQ(y, c.inverse);
    }
  }
}

TEST(ludcmp, zero_pivot_is_replaced_without_a_stop) {
  // Row 3 comes first, as 1/1 beats 1/3 and 2/6. Elimination then leaves 3 - 1 - 0.5*4 = 0 as the
  // last pivot, which the tiny number replaces.
  m3 a = {1, 2, 3, 2, 4, 6, 1, 0, 1};
  int piv[3];
  float parity;
  ludcmp(a.data(), 3, 3, piv, parity);
  EXPECT_EQ(a[8], 1.0e-20f);
}

TEST(ludcmp, not_a_number_never_wins) {
  const float nan = std::nanf("");
  m3 a = {nan, 1, 0, 2, 0, 0, 0, 0, 1};
  int piv[3];
  float parity;
  ludcmp(a.data(), 3, 3, piv, parity);
  // Row 1 then scales by its 1, and row 2 wins with 2/2. The other pivots aren't checked, since
  // eliminating with the NaN spreads it.
  EXPECT_EQ(piv[0], 2);  // row 1's NaN is neither its maximum nor a pivot
}

TEST(lubksb, zero_right_hand_side_gives_zeros) {
  m3 a = {2, 1, 0, 4, 3, 0, 0, 0, 1};
  int piv[3];
  float parity;
  ludcmp(a.data(), 3, 3, piv, parity);
  float b[3] = {0, 0, 0};
  // Needs the factors and the pivot list of ludcmp, and overwrites b with the solution.
  lubksb(a.data(), 3, 3, piv, b);
  EXPECT_EQ(b[0], 0.0f);
  EXPECT_EQ(b[1], 0.0f);
  EXPECT_EQ(b[2], 0.0f);
}

TEST(matmult, identity_keeps_the_other_factor_exactly) {
  const m3 id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // All entries are finite, since 0 times an infinity would be NaN and spoil the sums. The -0 may
  // come back as +0, which compares equal.
  const m3 b = {0.1f, -2.5f, 3e-7f, 1e30f, 7, -0.0f, 1.0f / 3, 2, 9};
  m3 c(9);
  matmult(id.data(), b.data(), c.data(), 3);
  EXPECT_EQ(c, b);
  matmult(b.data(), id.data(), c.data(), 3);
  EXPECT_EQ(c, b);
}

TEST(matmult, every_partial_sum_is_rounded_to_float) {
  // 1 + 2^-24 is lost when added to 1 in float, but the products alone are exact.
  const float e = std::ldexp(1.0f, -24);
  // Only c[0] matters: 1 + e + e. Each e is half the step from 1 to the next float, and the tie
  // rounds to even, back to 1.
  const m3 a = {1, 1, 1, 0, 0, 0, 0, 0, 0};
  const m3 b = {1, 0, 0, e, 0, 0, e, 0, 0};
  m3 c(9);
  matmult(a.data(), b.data(), c.data(), 3);
  EXPECT_EQ(c[0], 1.0f);  // in double the sum would be 1 + 2^-23
}

namespace {

// The reciprocal metric tensor of a cell, in double, then rounded to float.
io::mat3f reciprocal_tensor(double a, double b, double c, double al, double be, double ga) {
  const double r = M_PI / 180;
  double g[3][3] = {{a * a, a * b * std::cos(ga * r), a * c * std::cos(be * r)},
                    {0, b * b, b * c * std::cos(al * r)},
                    {0, 0, c * c}};
  // The determinant and the cofactors below read both halves.
  g[1][0] = g[0][1];
  g[2][0] = g[0][2];
  g[2][1] = g[1][2];
  double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
               g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
               g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
  io::mat3f inv;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cyclic indices give each cofactor its sign without a factor of -1, and taking the row from
      // j and the column from i transposes them.
      int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      inv[i][j] = float((g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1]) / det);
    }
  return inv;
}

// The tolerance is relative, as the values run from about 1/315 to 315; a wanted 0 would have to
// be met exactly.
void expect_cell(const cellset& got, const std::vector<double>& want) {
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 3e-6) << i;
}

}  // namespace

TEST(cellpar, known_cells) {
  const double s100 = std::sin(100 * M_PI / 180), r3 = std::sqrt(3.0);
  struct {
    const char* name;
    io::mat3f g;
    // Lengths, angles in degrees, then the volume. `own` is the cell whose metric tensor is g,
    // `recip` its reciprocal: a g of 1/25 gives 0.2 and 5.
    std::vector<double> own, recip;
  } cases[] = {
      {"identity",
       {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
       {1, 1, 1, 90, 90, 90, 1},
       {1, 1, 1, 90, 90, 90, 1}},
      {"orthorhombic",
       {{{1.0f / 25, 0, 0}, {0, 1.0f / 49, 0}, {0, 0, 1.0f / 81}}},
       {0.2, 1.0 / 7, 1.0 / 9, 90, 90, 90, 1.0 / 315},
       {5, 7, 9, 90, 90, 90, 315}},
      {"monoclinic",
       reciprocal_tensor(5, 7, 9, 90, 100, 90),
       {1 / (5 * s100), 1.0 / 7, 1 / (9 * s100), 90, 80, 90, 1 / (315 * s100)},
       {5, 7, 9, 90, 100, 90, 315 * s100}},
      {"hexagonal",
       reciprocal_tensor(4, 4, 6, 90, 90, 120),
       {1 / (2 * r3), 1 / (2 * r3), 1.0 / 6, 90, 90, 60, 1 / (48 * r3)},
       {4, 4, 6, 90, 90, 120, 48 * r3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cellset recip, own;
    cellpar(c.g, recip, own);
    expect_cell(own, c.own);
    expect_cell(recip, c.recip);
    // Elements below the diagonal are never read.
    io::mat3f g = c.g;
    // Large enough to upset any result that used them; the comparison is exact because the
    // elements that count are unchanged.
    g[1][0] = g[2][0] = g[2][1] = 1e9f;
    cellset recip2, own2;
    cellpar(g, recip2, own2);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(recip2[i], recip[i]);
      EXPECT_EQ(own2[i], own[i]);
    }
  }
}
