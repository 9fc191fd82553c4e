// The importers on the sample files of each format (tests/import/, with their provenance), on
// damaged copies of them, and on small CIFs that pin the scale rules.
#include "formats/import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/read.hpp"
#include "scratch.hpp"

namespace {

std::string sample(const std::string& name) {
  std::ifstream in(std::string(TWIN_IMPORT) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The written form read back as dorvane and brelk_r read a matrix file, row by row.
io::mat3d read_back(const std::string& text) {
  io::mat3d m{};
  std::istringstream lines(text);
  std::string line;
  for (auto& row : m) {
    EXPECT_TRUE(std::getline(lines, line));
    bool set[3];
    io::rdlist(line, row.data(), set, 3);
  }
  EXPECT_FALSE(std::getline(lines, line)) << "more than three lines";
  return m;
}

using rows = std::array<std::array<double, 3>, 3>;

// The lengths and angles of three direct axes, straight from their dot products.
cell6 axes_cell(const rows& d) {
  auto dot = [&](int i, int j) {
    return d[i][0] * d[j][0] + d[i][1] * d[j][1] + d[i][2] * d[j][2];
  };
  double l[3] = {std::sqrt(dot(0, 0)), std::sqrt(dot(1, 1)), std::sqrt(dot(2, 2))};
  auto angle = [&](int i, int j) { return std::acos(dot(i, j) / (l[i] * l[j])) * 180 / M_PI; };
  return {l[0], l[1], l[2], angle(1, 2), angle(0, 2), angle(0, 1)};
}

void expect_cell(const cell6& derived, const cell6& expected, double length_rel, double angle) {
  for (std::size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    if (k < 3)
      EXPECT_NEAR(derived[k], expected[k], length_rel * expected[k]);
    else
      EXPECT_NEAR(derived[k], expected[k], angle);
  }
}

// XPARM.XDS and the DIALS lists give the direct axes; O is then D⁻¹ by a·a* = 1, a·b* = 0:
// D·O = I for D typed from the file. XDS declares its cell on a line of its own; a DIALS
// crystal declares none, so there the cell of the axes themselves is the reference.
TEST(import, direct_axes_are_inverted) {
  struct {
    const char* file;
    int crystal;
    rows d;
    std::optional<cell6> declared;
    // How close the README of the samples found the cells, rounded up in the last digit.
    double length_rel, angle;
  } cases[] = {
      {"xds/XPARM.XDS",
       1,
       {{{5.487486, -39.117188, -4.846367},
         {-35.442802, -7.695671, 21.893908},
         {-22.425758, 1.410394, -36.025665}}},
       cell6{39.7964, 42.3646, 42.4588, 90.152, 90.123, 89.985},
       2.5e-6,
       3.7e-4},
      {"xds/example-xparm.xds",
       1,
       {{{7.995462, 7.035264, -2.263505},
         {2.948651, 6.352116, 30.158829},
         {11.624172, -17.051636, 2.454947}}},
       cell6{10.8879, 30.9613, 20.7824, 90.000, 98.278, 90.000},
       2.5e-6,
       3.7e-4},
      {"xds/NEW_XPARM.XDS",
       1,  // the new layout, its axes on lines 5 to 7
       {{{-14.918090, -22.358297, 51.151196},
         {-19.858326, 51.608330, 16.766487},
         {-135.447952, -34.400188, -54.539391}}},
       cell6{57.7831, 57.7831, 150.0135, 90.000, 90.000, 90.000},
       2.5e-6,
       3.7e-4},
      {"dials/poly_refined_2img.expt",
       1,
       {{{14.433483388513496, 30.93708414009443, 3.3282447871244885},
         {-7.441709931933563, -1.3598767903231712, 44.91268789644379},
         {88.1647949695625, -42.56559956041769, 13.319462438827756}}},
       std::nullopt,
       1e-13,
       1e-11},
      {"dials/poly_refined_2img.expt",
       2,  // the second crystal of the list
       {{{14.488026789154443, 30.937447403551612, 3.07528012658525},
         {-6.579035982076279, -1.3968398687727968, 45.04692380017363},
         {88.42880887891057, -42.563853702338214, 11.59505208310022}}},
       std::nullopt,
       1e-13,
       1e-11},
      {"dials/experiments_thaum_0500.json",
       1,
       {{{13.188505883091318, 40.16815948454437, 39.6871007911452},
         {31.597464416761504, -39.02690287517309, 28.99973771284736},
         {120.91821326908891, 38.834395761764284, -79.48771027942098}}},
       std::nullopt,
       1e-13,
       1e-11},
      {"dials/split_00.expt",
       1,  // a 285 Å cell: elements near 3e-4 Å⁻¹
       {{{-222.2972955511683, -41.2965106348623, 174.1467507090153},
         {-103.33443453752878, 49.51322628926664, -120.16441176066986},
         {92.17507987837122, -212.90671971432752, -166.99252345503376}}},
       std::nullopt,
       1e-13,
       1e-11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + "@" + std::to_string(c.crystal));
    imported m = import_matrix(sample(c.file), std::nullopt, c.crystal);
    io::mat3d o = read_back(matrix_text(m.o));
    EXPECT_EQ(o, m.o);  // the shortest forms read back to the very doubles
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double p = c.d[i][0] * o[0][j] + c.d[i][1] * o[1][j] + c.d[i][2] * o[2][j];
        EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-12) << i << j;
      }
    expect_cell(m.cell, c.declared ? *c.declared : axes_cell(c.d), c.length_rel, c.angle);
    EXPECT_EQ(m.declared.has_value(), c.declared.has_value());
    EXPECT_FALSE(m.left_handed);
  }
}

// A .p4p's ORT lines are the rows of O in Å⁻¹. A CIF's UB_ij is row i, column j of O in Å⁻¹
// for Collect and teXsan, and of λ·O for CrysAlisPro, λ the Mo Kα1 wavelength 0.70930 Å.
TEST(import, matrices_are_taken_as_written_or_scaled) {
  struct {
    const char* file;
    rows written;
    double lambda;  // 1: O as written
    cell6 declared;
    double length_rel, angle;  // the README's figures, rounded up in the last digit
    const char* scale;         // the start of the scale the output names
  } cases[] = {
      {"p4p/DK_Zucker2_0m.p4p",
       {{{-1.1562190e-002, -3.5497062e-002, 8.5827477e-002},
         {-1.2942187e-001, -2.0650223e-002, -3.4334924e-002},
         {2.8550867e-002, -1.0798320e-001, -2.1647805e-002}}},
       1,
       {7.7133, 8.6559, 10.8082, 90.0000, 102.9627, 90.0000},
       4.7e-6,
       4.4e-5,
       "ORT1-ORT3"},
      {"p4p/cu_BruecknerJK_153F40_0m.p4p",
       {{{-3.5622604e-002, 1.7577393e-002, 6.2432837e-002},
         {-2.8210090e-002, -6.2716091e-003, -1.6804612e-001},
         {-2.2923779e-002, -1.9596677e-002, 1.0978015e-001}}},
       1,
       {19.6484, 36.9528, 4.7571, 90.0000, 90.0000, 90.0000},
       4.7e-6,
       4.4e-5,
       "ORT1-ORT3"},
      {"cif/1515019.cif",
       {{{0.527894E-1, 0.104549E-1, 0.288607E-1},
         {0.211024E-1, -0.501643E-1, -0.272962E-1},
         {0.01695, 0.298925E-1, -0.559012E-1}}},
       1,
       {16.8566, 16.8566, 14.5819, 90, 90, 90},
       9.9e-7,
       5.6e-5,
       "UB as written"},
      {"cif/4021477-with-extra-tags.cif",  // a UB of four or five digits
       {{{0.01275, -0.12090, -0.01132}, {0.17203, 0.08559, 0.12748}, {-0.06255, 0.00868, 0.14122}}},
       1,
       {6.2686, 8.196, 6.084, 111.81, 101.01, 110.62},
       9e-5,
       5.4e-3,
       "UB as written"},
      {"cif/7227613.cif",  // refined without the cell's constraints: angles 90.04, 90.01
       {{{0.0081127000, 0.0285062000, -0.0500018000},
         {-0.0332428000, 0.0445710000, 0.0109666000},
         {0.0388267000, 0.0322297000, 0.0291407000}}},
       0.70930,
       {13.7987, 11.4490, 12.1306, 90, 96.794, 90},
       2.9e-4,
       0.04,
       "UB/0.70930"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    imported m = import_matrix(sample(c.file), std::nullopt, 1);
    io::mat3d o = read_back(matrix_text(m.o));
    EXPECT_EQ(o, m.o);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double expected = c.written[i][j] / c.lambda;
        EXPECT_NEAR(o[i][j], expected, 1e-15 * std::fabs(expected)) << i << j;
      }
    expect_cell(m.cell, c.declared, c.length_rel, c.angle);
    EXPECT_EQ(m.scale.rfind(c.scale, 0), 0u) << m.scale;
    EXPECT_EQ(m.crystals, 1);
  }
}

// What every refusal of the cell check ends with.
const std::string hint =
    "; to use the matrix as it is, write it to a plain matrix file with twinpair import "
    "--no-cell-check";

// Each damage a file can suffer, in each format, with the whole report.
TEST(import, damaged_files_are_refused) {
  const std::string empty_cif = "";
  struct {
    const char* file;
    edit damage;
    int crystal;
    std::string what;
    int line;
  } cases[] = {
      // XDS: every line of the layout is counted, so a cut anywhere shows.
      {"xds/XPARM.XDS", drop_line("-35.442802"), 1,
       "the file ends after line 10, but the old layout of XPARM.XDS has 11 lines", 0},
      {"xds/XPARM.XDS", replace("-39.117188", "-39.11x188"), 1, "'-39.11x188' is not a number", 9},
      // A cell past the limits of the check is another lattice; within them it is taken
      // (cell_within_the_limits_is_taken).
      {"xds/XPARM.XDS", replace("90.123", "94.123"), 1,
       "derived cell 39.7964 42.3646 42.4588 90.152 90.123 89.985 does not match the declared "
       "cell 39.7964 42.3646 42.4588 90.152 94.123 89.985 (beta is off by 4°, more than the "
       "limit of 3°)" +
           hint,
       0},
      {"xds/XPARM.XDS", replace("0.172000    0.172000", "0.172000"), 1,
       "3 numbers where the old layout of XPARM.XDS has 4", 3},
      {"xds/NEW_XPARM.XDS", first_lines(10), 1,
       "the file ends after line 10, but the new layout of XPARM.XDS has more lines", 0},
      {"xds/NEW_XPARM.XDS", first_lines(13), 1,
       "the file ends after line 13, but the new layout of XPARM.XDS has more lines", 0},
      {"xds/XPARM.XDS", replace("", ""), 2, "there is no crystal 2: the file holds one crystal", 0},
      {"xds/XPARM.XDS", replace("-39.117188", "1e400"), 1,
       "'1e400' lies outside the range of numbers (1e-308 to 1e308 in size)", 9},
      {"xds/XPARM.XDS", replace("-39.117188", "-inf"), 1, "'-inf' is not a finite number", 9},
      {"xds/XPARM.XDS", replace("-36.025665", "-36.025665\n\n\n  1"), 1,
       "a line after the 11 lines of the old layout of XPARM.XDS", 14},
      // Blank lines at the end are none of the layout.
      {"xds/XPARM.XDS", replace("-36.025665", "-36.025665\n\n \n"), 1, "", 0},
      // A blank line within them is a line of no numbers.
      {"xds/XPARM.XDS", replace("-35.442802      -7.695671      21.893908", "\n"), 1,
       "0 numbers where the old layout of XPARM.XDS has 3", 10},
      // XDS: the a- and c-axis the same line
      {"xds/XPARM.XDS",
       replace("-22.425758       1.410394     -36.025665",
               "5.487486     -39.117188      -4.846367"),
       1, "the matrix is singular: its axes lie in one plane", 0},

      // DIALS
      // The JSON text read as far as its fault; told in this program's words, at the line of
      // the fault, of the crystal, or of the key.
      {"dials/poly_refined_2img.expt", replace("14.433483388513496", "14.4334x3388513496"), 1,
       "not valid JSON: '14.4334x' does not belong there", 379},
      {"dials/poly_refined_2img.expt", cut(9000), 1,
       "not valid JSON: the file ends before the JSON text does", 326},
      {"dials/poly_refined_2img.expt", replace("14.433483388513496", "1e400"), 1,
       "'1e400' lies outside the range of numbers (1e-308 to 1e308 in size)", 379},
      {"dials/poly_refined_2img.expt", replace("\"real_space_b\"", "\"real_space_B\""), 1,
       "crystal 1: no \"real_space_b\"", 376},
      {"dials/poly_refined_2img.expt", replace("3.3282447871244885", "\"3.3282447871244885\""), 1,
       "crystal 1: \"real_space_a\" is not three numbers: its value 3 is a string", 378},
      {"dials/poly_refined_2img.expt", replace(",\n        3.3282447871244885", ""), 1,
       "crystal 1: \"real_space_a\" is not three numbers: it holds 2 values", 378},
      {"dials/poly_refined_2img.expt", replace("\"real_space_b\"", "\"real_space_a\""), 1,
       "crystal 1: a second \"real_space_a\"; the first is line 378", 383},
      // Numbers a double cannot hold: the axes' inverse would be none.
      {"dials/poly_refined_2img.expt", replace("14.433483388513496", "1e300"), 1,
       "the numbers of the matrix are too large or too small for its cell to be computed", 0},
      {"dials/poly_refined_2img.expt", replace("", ""), 3,
       "there is no crystal 3: the file holds 2 crystals", 0},
      {"dials/split_00.expt", replace("\"crystal\": [", "\"crystals\": ["), 1,
       "no \"crystal\" list: not a DIALS experiment list", 0},

      // CIF
      {"cif/1515019.cif", drop_line("_diffrn_orient_matrix_UB_23"), 1,
       "no _diffrn_orient_matrix_UB_23 in data_1515019", 0},
      {"cif/1515019.cif", replace("0.104549E-1", "0.10x549E-1"), 1,
       "_diffrn_orient_matrix_UB_12: '0.10x549E-1' is not a number", 80},
      {"cif/1515019.cif", replace("0.01695", "?"), 1,
       "_diffrn_orient_matrix_UB_31 is not given ('?')", 85},
      // An angle of 90° changed: the volume, so the scale, hardly moves, and the cell is
      // refused by its check.
      {"cif/1515019.cif", replace("_cell_angle_alpha                90", "_cell_angle_alpha 94"), 1,
       "derived cell 16.8566 16.8566 14.5819 90.000 90.000 90.000 does not match the declared "
       "cell 16.8566(2) 16.8566(2) 14.5819(3) 94 90 90 (alpha is off by 4°, more than the limit "
       "of 3°)" +
           hint,
       0},
      // A monoclinic angle changed moves the volume as well: 5.4 %, the scale 1.8 %.
      {"cif/7227613.cif", replace("96.794(4)", "110(4)"), 1,
       "the UB matrix is 0.69638 times the reciprocal axes of the declared cell (from its "
       "volume), and no rule explains that scale (_diffrn_orient_matrix_type 'CrysAlisPro "
       "convention (1999,Acta A55,543-557)'): known scales are 1, 0.70930, 0.71073 (Å⁻¹, or λ·O "
       "for the wavelengths of the file) and it lies more than 1 % from each: the cell or the "
       "matrix is wrong" +
           hint,
       0},
      // A length 5 % off moves the volume by as much, so the scale by 1.6 %: no rule explains
      // it.
      {"cif/1515019.cif", replace("16.8566(2)", "17.6994(2)"), 1,
       "the UB matrix is 1.01640 times the reciprocal axes of the declared cell (from its "
       "volume), and no rule explains that scale (_diffrn_orient_matrix_type 'by Bruker AXS "
       "Collect from scalepack cell'): known scales are 1, 0.70930, 0.71073 (Å⁻¹, or λ·O for "
       "the wavelengths of the file) and it lies more than 1 % from each: the cell or the matrix "
       "is wrong" +
           hint,
       0},
      {"cif/1515019.cif", drop_line("_cell_length_c"), 1,
       "no _cell_length_c: the declared cell is needed to check the matrix and to tell its scale",
       0},
      {"cif/1515019.cif", cut(2000), 1,
       "no orientation matrix: no _diffrn_orient_matrix_UB_11 ... _UB_33 in any data block", 0},
      {"cif/7227613.cif", cut(2500), 1,
       "not a valid CIF: a value in single quotes without its closing quote on the same line", 70},
      {"cif/1515019.cif", replace("0.104549E-1", "1e400"), 1,
       "_diffrn_orient_matrix_UB_12: '1e400' lies outside the range of numbers (1e-308 to 1e308 "
       "in size)",
       80},
      {"cif/1515019.cif", replace("0.104549E-1", "nan"), 1,
       "_diffrn_orient_matrix_UB_12: 'nan' is not a finite number", 80},
      // What gemmi's reader refuses after its grammar, with the line here.
      {"cif/1515019.cif", replace("_cell_length_a                   16.8566(2)", "_cell_length_a"),
       1, "_cell_length_a has no value", 53},
      {"cif/1515019.cif", replace("_cell_angle_alpha                90", "_cell_length_a 16"), 1,
       "a second _cell_length_a in data_1515019; the first is line 49", 53},
      {"cif/1515019.cif",
       replace("_cell_angle_alpha                90",
               "loop_\n_x_one\n_x_two\n1 2 3\n_cell_angle_alpha 90"),
       1, "not a valid CIF: the loop has 3 values for its 2 tags, not a whole number of rows", 49},
      {"cif/1515019.cif",
       [](const std::string& t) { return t.substr(0, t.find("_cell_angle_alpha") + 17); }, 1,
       "not a valid CIF: the file ends where more of an item is expected", 49},
      {"cif/1515019.cif", replace("", ""), 2,
       "there is no crystal 2: the file holds 1 orientation matrix", 0},

      // .p4p
      {"p4p/DK_Zucker2_0m.p4p", drop_line("ORT2 "), 1, "no ORT2 line: no orientation matrix", 0},
      {"p4p/DK_Zucker2_0m.p4p", replace("-1.2942187e-001", "-1.29x2187e-001"), 1,
       "ORT2: '-1.29x2187e-001' is not a number", 8},
      // Just past the limits: 3.04° and 3.1 %; each parameter past them is named.
      {"p4p/DK_Zucker2_0m.p4p", replace("102.9627", "106.0000"), 1,
       "derived cell 7.7133 8.6559 10.8082 90.0000 102.9627 90.0000 does not match the declared "
       "cell 7.7133 8.6559 10.8082 90.0000 106.0000 90.0000 (beta is off by 3.04°, more than the "
       "limit of 3°)" +
           hint,
       0},
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133", "7.9600"), 1,
       "derived cell 7.7133 8.6559 10.8082 90.0000 102.9627 90.0000 does not match the declared "
       "cell 7.9600 8.6559 10.8082 90.0000 102.9627 90.0000 (a is off by 3.1 %, more than the "
       "limit of 3 %)" +
           hint,
       0},
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133    8.6559", "8.1    8.6559"), 1,
       "derived cell 7.7133 8.6559 10.8082 90.0000 102.9627 90.0000 does not match the declared "
       "cell 8.1 8.6559 10.8082 90.0000 102.9627 90.0000 (a is off by 4.77 %, more than the limit "
       "of 3 %)" +
           hint,
       0},
      {"p4p/DK_Zucker2_0m.p4p", cut(500), 1, "no ORT2 line: no orientation matrix", 0},
      {"p4p/DK_Zucker2_0m.p4p", drop_line("CELL "), 1,
       "no CELL line: the declared cell is needed to check the matrix", 0},
      {"p4p/DK_Zucker2_0m.p4p", replace("-2.1647805e-002", "-2.1647805e-002 1"), 1,
       "ORT3: 4 numbers, 3 expected", 9},
      {"p4p/DK_Zucker2_0m.p4p", replace("-2.1647805e-002", ""), 1, "ORT3: 2 numbers, 3 expected",
       9},
      {"p4p/DK_Zucker2_0m.p4p", replace("703.223", "703.223 1"), 1,
       "CELL: 8 numbers, 6 or 7 expected", 5},
      {"p4p/DK_Zucker2_0m.p4p", replace("-2.0650223e-002", "-2.0650223e-400"), 1,
       "ORT2: '-2.0650223e-400' lies outside the range of numbers (1e-308 to 1e308 in size)", 8},
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133    8.6559", "0    8.6559"), 1,
       "the declared cell 0 8.6559 10.8082 90.0000 102.9627 90.0000 is no cell: a is not "
       "positive" +
           hint,
       5},

      // Nothing to read.
      {"cif/1515019.cif", cut(0), 1, "the file is empty", 0},
      {"cif/1515019.cif", replace("data_1515019", std::string("data_\0\x7f", 7)), 1,
       "binary data (a NUL byte at byte 503), not a text file", 0},
      {"xds/PROVENANCE.md", replace("", ""), 1,
       "not a file of a known format: XDS XPARM.XDS, DIALS experiment list (JSON), CIF with "
       "_diffrn_orient_matrix_UB_ij, or Bruker .p4p",
       0},
  };
  for (const auto& c : cases) {
    std::string text = c.damage(sample(c.file));
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    ASSERT_NE(text, "edit not applied");
    try {
      import_matrix(text, std::nullopt, c.crystal);
      EXPECT_EQ(c.what, "") << "imported";
    } catch (const import_error& e) {
      EXPECT_EQ(e.what, c.what);
      EXPECT_EQ(e.line, c.line);
    }
  }
}

// A cell beyond the tolerances of the declared one but within the limits of 3 % and 3° is the
// same lattice: the matrix is the one of the unedited file, and the largest deviations are
// told. Without the check any declared cell is taken, also one past the limits.
TEST(import, cell_within_the_limits_is_taken) {
  struct {
    const char* file;
    edit change;
    const char* difference;  // empty: the cell agrees
  } cases[] = {
      // The cases seen in real files: a CIF's c 0.08 % off, one angle 0.1° off, a length
      // 0.32 % off, which moves the scale by 0.11 %.
      {"cif/7227613.cif", replace("12.1306(6)", "12.1369(6)"), "c 0.08 %"},
      {"cif/1515019.cif", replace("_cell_angle_alpha                90", "_cell_angle_alpha 90.1"),
       "alpha 0.1°"},
      {"cif/1515019.cif", replace("16.8566(2)", "16.9105(2)"), "a 0.32 %"},
      {"cif/1515019.cif", replace("16.8566(2)", "16.9566(2)"), "a 0.59 %"},
      // 0.05 %: within what a CIF's UB refined without the constraints may differ by; the
      // same in a .p4p, whose cell is one unit of its last digit from its matrix, differs.
      {"cif/1515019.cif", replace("16.8566(2)", "16.8650(2)"), ""},
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133", "7.7172"), "a 0.051 %"},
      // The scale 0.075 % from Mo Kα1, 0.28 % from the Kα mean: Kα1 still, the matrix unchanged.
      {"cif/7227613.cif", replace("96.794(4)", "97.794(4)"), "beta 0.99°"},
      {"xds/XPARM.XDS", replace("90.123", "91.123"), "beta 1°"},
      {"p4p/DK_Zucker2_0m.p4p", replace("102.9627", "103.9627"), "beta 1°"},
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133", "7.7233"), "a 0.13 %"},
      // Just within the limits: 2.9 % and 2.94°; the largest of each kind is told.
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133", "7.9400"), "a 2.9 %"},
      {"p4p/DK_Zucker2_0m.p4p", replace("102.9627", "105.9000"), "beta 2.9°"},
      {"p4p/DK_Zucker2_0m.p4p",
       replace("7.7133    8.6559   10.8082   90.0000  102.9627   90.0000",
               "7.7233    8.7000   10.8082   90.0500  103.9627   90.0000"),
       "b 0.51 %, beta 1°"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.difference);
    std::string text = c.change(sample(c.file));
    ASSERT_NE(text, "edit not applied");
    imported plain = import_matrix(sample(c.file), std::nullopt, 1);
    imported m = import_matrix(text, std::nullopt, 1);
    EXPECT_EQ(m.o, plain.o);
    ASSERT_TRUE(m.declared);
    EXPECT_EQ(m.declared->outcome, *c.difference ? cell_outcome::differs : cell_outcome::agrees);
    EXPECT_EQ(cell_difference(*m.declared), c.difference);
    EXPECT_EQ(cell_warning(m).empty(), !*c.difference) << cell_warning(m);
    // Without the check: the same matrix, nothing compared.
    imported u = import_matrix(text, std::nullopt, 1, false);
    EXPECT_EQ(u.o, plain.o);
    EXPECT_EQ(u.declared->outcome, cell_outcome::unchecked);
    EXPECT_EQ(u.declared->deviation, cell6{});
    EXPECT_EQ(cell_warning(u), "");
  }

  // The warning in full: both cells, the derived one to the declared decimals (at least 4 and
  // 3), and the largest deviations.
  imported m = import_matrix(replace("12.1306(6)", "12.1369(6)")(sample("cif/7227613.cif")),
                             std::nullopt, 1);
  EXPECT_EQ(cell_warning(m),
            "derived cell 13.8026 11.4494 12.1272 90.039 96.805 90.013 differs from the "
            "declared cell 13.7987(5) 11.4490(5) 12.1369(6) 90 96.794(4) 90 (largest "
            "deviation: c 0.08 %; the limits are 3 % and 3°); the matrix is used as it is");
  EXPECT_EQ(cell_limits(), "3 % and 3°");
  // A length that moved the scale says how far, in the scale's words.
  m = import_matrix(replace("16.8566(2)", "16.9105(2)")(sample("cif/1515019.cif")), std::nullopt,
                    1);
  EXPECT_EQ(m.scale,
            "UB as written, in Å⁻¹ (scale 1); the declared cell's volume gives 1.00106, 0.11 % "
            "from it");

  // Refused with the check, taken as they are without it: past the limits of the cell, a
  // scale no rule explains (the nearest taken, and said), another lattice altogether.
  struct {
    const char* file;
    edit change;
    const char* scale;  // the start of the scale's words without the check
  } refused[] = {
      {"p4p/DK_Zucker2_0m.p4p", replace("7.7133", "8.1000"), "ORT1-ORT3 as written"},
      {"xds/XPARM.XDS", replace("90.123", "94.123"), "O = D⁻¹"},
      {"cif/1515019.cif", replace("16.8566(2)", "17.6994(2)"),
       "UB as written, in Å⁻¹ (scale 1); the declared cell's volume gives 1.01640, 1.6 % from "
       "it, not checked"},
      {"cif/7227613.cif", replace("96.794(4)", "110(4)"), "UB/0.70930"},
      {"cif/1515019.cif", replace("16.8566(2)", "33.7132(2)"), "UB as written"},  // a doubled
  };
  for (const auto& c : refused) {
    std::string text = c.change(sample(c.file));
    SCOPED_TRACE(std::string(c.file) + ": " + c.scale);
    EXPECT_THROW(import_matrix(text, std::nullopt, 1), import_error);
    imported u = import_matrix(text, std::nullopt, 1, false);
    EXPECT_EQ(u.o, import_matrix(sample(c.file), std::nullopt, 1).o);
    EXPECT_EQ(u.declared->outcome, cell_outcome::unchecked);
    EXPECT_EQ(u.scale.rfind(c.scale, 0), 0u) << u.scale;
  }
  // The check is all that is skipped: a damaged file is refused all the same.
  EXPECT_THROW(import_matrix(drop_line("_diffrn_orient_matrix_UB_23")(sample("cif/1515019.cif")),
                             std::nullopt, 1, false),
               import_error);
}

// A small CIF of a 10 Å cubic cell whose UB is s·O for the O of the cell, diag(0.1).
std::string cubic_cif(double s, const std::string& more, bool ddl2 = false) {
  std::string t = "data_cubic\n";
  const char* cell = ddl2 ? "_cell." : "_cell_";
  for (const char* p : {"length_a", "length_b", "length_c"}) t += cell + std::string(p) + " 10\n";
  for (const char* p : {"angle_alpha", "angle_beta", "angle_gamma"})
    t += cell + std::string(p) + " 90\n";
  char v[32];
  std::snprintf(v, sizeof v, "%.17g", 0.1 * s);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      std::string ij = std::to_string(i) + std::to_string(j);
      t += ddl2 ? "_diffrn_orient_matrix.UB[" + std::to_string(i) + "][" + std::to_string(j) + "]"
                : "_diffrn_orient_matrix_UB_" + ij;
      t += i == j ? std::string(" ") + v + "\n" : " 0\n";
    }
  return t + more;
}

// The scale of a CIF's UB: 1, the Kα1 wavelength of the anode the file names, or the declared
// wavelength, when the cube root of V·|det UB| lies within 0.04 % of it. Further out, to 1 %,
// the nearest when no rule of another lattice lies within 1 % too; nothing else. Without the
// check, the nearest rule whatever the distance.
TEST(import, cif_scale_rules) {
  const char* mo = "_diffrn_radiation_type 'Mo K\\a'\n_diffrn_radiation_wavelength 0.71073\n";
  const char* cu = "_diffrn_radiation_type CuK\\a\n_diffrn_radiation_wavelength 1.54184\n";
  const char* sync = "_diffrn_radiation_wavelength 0.9795\n";
  struct {
    double s;
    std::string more;
    bool ddl2;
    double rule;        // the scale UB is divided by; 0: refused
    const char* scale;  // the start of the scale named, or of the error
    bool check = true;
  } cases[] = {
      {1, mo, false, 1, "UB as written"},
      {0.70930, mo, false, 0.70930,
       "UB/0.70930: UB is λ·O with λ the Mo Kα1 wavelength 0.70930 Å "
       "(the declared 0.71073 Å is the Kα mean)"},
      {0.70930 * (1 + 3.5e-4), mo, false, 0.70930, "UB/0.70930"},  // within 0.04 %
      {0.71073, mo, false, 0.71073, "UB/0.71073: UB is λ·O with the declared wavelength 0.71073 Å"},
      // The anode told by the wavelength alone.
      {0.70930, "_diffrn_radiation_wavelength 0.7107\n", false, 0.70930, "UB/0.70930"},
      {1.54056, cu, false, 1.54056, "UB/1.54056"},
      {1.54184, cu, false, 1.54184, "UB/1.54184"},
      {0.55941, "_diffrn_radiation_type AgK\\a\n", false, 0.55941, "UB/0.55941"},
      // A synchrotron wavelength: no anode, the declared wavelength only.
      {0.9795, sync, false, 0.9795, "UB/0.97950"},
      {0.70930, mo, true, 0.70930, "UB/0.70930"},  // the DDL2 spellings
      // Past 0.04 %, within 1 %: the nearest rule, and how far it lies. Kα1 and the Kα mean of
      // one anode are 0.08 % to 0.26 % apart, one lattice to the cell check.
      {0.70930 * 0.997, mo, false, 0.70930,
       "UB/0.70930: UB is λ·O with λ the Mo Kα1 wavelength 0.70930 Å (the declared 0.71073 Å "
       "is the Kα mean); the declared cell's volume gives 0.70717, 0.3 % from it"},
      {1.5425, cu, false, 1.54184, "UB/1.54184"},  // past Cu Kα, 0.13 % from Kα1
      {1.0030, mo, false, 1,
       "UB as written, in Å⁻¹ (scale 1); the declared cell's volume gives "
       "1.00300, 0.3 % from it"},
      {0.9795 * 1.0011, sync, false, 0.9795, "UB/0.97950"},  // 1.97 % from 1
      // O and λ·O at a wavelength near 1 Å both within 1 %: not told apart.
      {0.995, "_diffrn_radiation_wavelength 0.99\n", false, 0,
       "the UB matrix is 0.99500 times the reciprocal axes of the declared cell (from its "
       "volume), within 1 % of both 0.99000 and 1: the file does not tell which scale it has; "
       "to use the matrix as it is, write it to a plain matrix file with twinpair import "
       "--no-cell-check"},
      {1.02, mo, false, 0, "the UB matrix is 1.02000 times"},
      {0.8, mo, false, 0, "the UB matrix is 0.80000 times"},
      // No wavelength, no anode: only Å⁻¹ is known.
      {0.70930, "", false, 0, "the UB matrix is 0.70930 times"},
      // Without the check: the nearest rule, however far, and said to be unchecked.
      {0.8, mo, false, 0.71073,
       "UB/0.71073: UB is λ·O with the declared wavelength 0.71073 Å; the declared cell's "
       "volume gives 0.80000, 13 % from it, not checked",
       false},
      {0.995, "_diffrn_radiation_wavelength 0.99\n", false, 1, "UB as written", false},
      {0.70930, "", false, 1, "UB as written", false},
      {0.70930, mo, false, 0.70930,
       "UB/0.70930: UB is λ·O with λ the Mo Kα1 wavelength 0.70930 Å "
       "(the declared 0.71073 Å is the Kα mean)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + " " + c.more + (c.check ? "" : " unchecked"));
    std::string text = cubic_cif(c.s, c.more, c.ddl2);
    try {
      imported m = import_matrix(text, std::nullopt, 1, c.check);
      EXPECT_EQ(m.scale.rfind(c.scale, 0), 0u) << m.scale;
      EXPECT_NE(c.rule, 0) << "imported";
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          EXPECT_NEAR(m.o[i][j], i == j ? 0.1 * c.s / c.rule : 0.0, 1e-15) << i << j;
    } catch (const import_error& e) {
      EXPECT_EQ(e.what.rfind(c.scale, 0), 0u) << e.what;
      EXPECT_EQ(c.rule, 0) << "refused";
    }
  }
  // A declared cell that is none tells no scale, checked or not.
  struct {
    const char *from, *to, *why;
  } cells[] = {
      {"_cell_angle_alpha 90", "_cell_angle_alpha 180", "alpha is not between 0° and 180°"},
      {"_cell_angle_alpha 90", "_cell_angle_alpha 0", "alpha is not between 0° and 180°"},
      {"_cell_length_b 10", "_cell_length_b -10", "b is not positive"},
      {"_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90",
       "_cell_angle_alpha 60\n_cell_angle_beta 60\n_cell_angle_gamma 150",
       "its angles close no cell"},
  };
  for (const auto& c : cells)
    for (bool check : {true, false}) {
      std::string text = replace(c.from, c.to)(cubic_cif(1, mo));
      SCOPED_TRACE(c.to);
      ASSERT_NE(text, "edit not applied");
      try {
        import_matrix(text, std::nullopt, 1, check);
        ADD_FAILURE() << "imported";
      } catch (const import_error& e) {
        EXPECT_NE(e.what.find(std::string(" is no cell: ") + c.why +
                              "; the scale of the UB matrix cannot be told"),
                  std::string::npos)
            << e.what;
      }
    }
}

// Each data block with a UB is a crystal; a matrix of negative determinant is taken, and said
// to be left-handed; one of rank 2 is not.
TEST(import, cif_blocks_handedness_and_singular) {
  std::string two = cubic_cif(1, "") +
                    "data_second\n_cell_length_a 5\n_cell_length_b 10\n"
                    "_cell_length_c 20\n_cell_angle_alpha 90\n"
                    "_cell_angle_beta 90\n_cell_angle_gamma 90\n";
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      const char* v[3] = {"0.2", "0.1", "-0.05"};  // c* reversed: left-handed
      two += "_diffrn_orient_matrix_UB_" + std::to_string(i) + std::to_string(j) + " " +
             (i == j ? v[i - 1] : "0") + "\n";
    }
  imported first = import_matrix(two, std::nullopt, 1);
  imported second = import_matrix(two, std::nullopt, 2);
  EXPECT_EQ(first.crystals, 2);
  EXPECT_FALSE(first.left_handed);
  EXPECT_TRUE(second.left_handed);
  expect_cell(second.cell, {5, 10, 20, 90, 90, 90}, 1e-15, 1e-12);
  EXPECT_EQ(second.kind, "CIF, data_second");
  try {
    import_matrix(two, std::nullopt, 3);
    ADD_FAILURE() << "crystal 3 imported";
  } catch (const import_error& e) {
    EXPECT_EQ(e.what, "there is no crystal 3: the file holds 2 orientation matrices");
  }
  // c* = 0: rank 2.
  std::string flat = replace("_diffrn_orient_matrix_UB_33 0.1",
                             "_diffrn_orient_matrix_UB_33 0 #")(cubic_cif(1, ""));
  try {
    import_matrix(flat, std::nullopt, 1);
    ADD_FAILURE() << "a singular matrix imported";
  } catch (const import_error& e) {
    EXPECT_EQ(e.what, "the matrix is singular: its reciprocal axes lie in one plane");
  }
}

// The content tells the format; a plain matrix file is none of them, so that the classic
// reader keeps it, whatever follows its nine numbers.
TEST(import, formats_are_told_by_content) {
  const std::string ort = "ORT1 1 0 0\nORT2 0 1 0\nORT3 0 0 1\nCELL 1 1 1 90 90 90 1\n";
  struct {
    std::string text;
    std::optional<source_format> format;
  } cases[] = {
      {" 0.1 0.0 0.0\n 0.0 0.1 0.0\n 0.0 0.0 0.1\n", std::nullopt},
      {"0.1,0,0\n0,0.1,0\n0,0,0.1\nnotes after the ninth number\n", std::nullopt},
      // The lines of a .p4p after the nine numbers: the classic programs never read them.
      {"  0.118 -0.031 0.037\n\n 0.073 0.058 -0.007 a*\n-0.038 0.016 9.5D-2\n" + ort, std::nullopt},
      // A line of four numbers is no row of a plain file: these lines are a .p4p's.
      {"0.118 -0.031 0.037 1\n0.073 0.058 -0.007\n-0.038 0.016 0.095\n" + ort, source_format::p4p},
      {"0.118 -0.031\n0.073 0.058 -0.007\n-0.038 0.016 0.095\n" + ort, source_format::p4p},
      {"", std::nullopt},
      {sample("xds/XPARM.XDS"), source_format::xds},
      {first_lines(2)(sample("xds/XPARM.XDS")), source_format::xds},  // then refused as short
      {sample("xds/NEW_XPARM.XDS"), source_format::xds},
      {sample("dials/split_00.expt"), source_format::dials},
      {sample("cif/1515019.cif"), source_format::cif},  // comment lines before data_
      {"#\\#CIF_2.0\n", source_format::cif},
      {"DATA_X\n_cell_length_a 1\n", source_format::cif},  // CIF keywords ignore case
      {sample("p4p/cu_BruecknerJK_153F40_0m.p4p"), source_format::p4p},
      {"ORT1 0.1 0 0\nORT2 0 0.1 0\nORT3 0 0 0.1\n", source_format::p4p},
      {std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(detect_format(c.text), c.format);
  }
  // A text that begins as one format and holds a .p4p's ORT1 line is either; importing it
  // without --format names both, and a plain file says what it is.
  struct {
    std::string text;
    source_format format;
    std::string what;
  } both[] = {
      {"data_x\n_cell_length_a 1\n" + ort, source_format::cif,
       "both a CIF (data_ on line 1) and a Bruker .p4p file (ORT1 on line 3)"},
      {"# a note\n\n  DATA_x\n" + ort, source_format::cif,
       "both a CIF (data_ on line 3) and a Bruker .p4p file (ORT1 on line 4)"},
      {sample("xds/XPARM.XDS") + ort, source_format::xds,
       "both an XDS XPARM.XDS file (lines 1 and 2 of six and four numbers) and a Bruker .p4p "
       "file (ORT1 on line 12)"},
      {sample("xds/NEW_XPARM.XDS") + ort, source_format::xds,
       "both an XDS XPARM.XDS file (XPARM.XDS on line 1) and a Bruker .p4p file (ORT1 on line "
       "15)"},
      {"\n {\n" + ort + "}", source_format::dials,
       "both a DIALS experiment list ('{' on line 2) and a Bruker .p4p file (ORT1 on line 3)"},
  };
  for (const auto& c : both) {
    SCOPED_TRACE(c.what);
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0)
          detect_format(c.text);
        else
          import_matrix(c.text, std::nullopt, 1);
        ADD_FAILURE() << "told as one format";
      } catch (const import_error& e) {
        EXPECT_EQ(e.what, c.what);
        EXPECT_EQ(e.formats, (std::vector<source_format>{c.format, source_format::p4p}));
      }
    }
    // --format chooses: the .p4p reader finds its lines.
    EXPECT_EQ(import_matrix(c.text, source_format::p4p, 1).o,
              (io::mat3d{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
  }
  try {
    import_matrix(" 0.1 0 0\n0 0.1 0\n0 0 0.1\n" + ort, std::nullopt, 1);
    ADD_FAILURE() << "imported";
  } catch (const import_error& e) {
    EXPECT_EQ(e.what,
              "a plain orientation-matrix file (three lines that begin with three numbers), which "
              "law, check and twin read as it is; --format F reads it as format F");
  }
  EXPECT_EQ(format_named("p4p"), source_format::p4p);
  EXPECT_EQ(format_named("bruker"), std::nullopt);
}

// The table of the formats: a row a format, its name and words found by the format and the
// format by its name, each with its signs and its reader.
TEST(import, every_format_has_one_row) {
  std::vector<std::string> names;
  for (const matrix_format& f : matrix_formats()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(&matrix_format_of(f.format), &f);
    EXPECT_EQ(format_named(f.name), f.format);
    EXPECT_EQ(format_label(f.format), f.name);
    EXPECT_EQ(format_words(f.format), f.words);
    for (const char* words : {f.words, f.known, f.one, f.brief, f.file})
      EXPECT_NE(std::string_view(words), "");
    EXPECT_NE(f.begins, nullptr);
    EXPECT_NE(f.read, nullptr);
    EXPECT_EQ(std::count(names.begin(), names.end(), f.name), 0);
    names.emplace_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"xds", "dials", "cif", "p4p"}));
  EXPECT_EQ(format_words(source_format::dials), "DIALS experiment list");
}

}  // namespace

namespace {

// A request to stop, as the program's io::poll() throws it, after `heed_budget` calls.
struct stop_request {};
int heed_calls = 0, heed_budget = 0;
void heed() {
  if (++heed_calls == heed_budget) throw stop_request{};
}

}  // namespace

// Each reader hears requests while it reads a long file, not only before and after: a file
// of some megabytes calls `heed` many times, and a request it throws ends the reading as it
// is, not as an import error.
TEST(import, requests_are_heard_while_reading) {
  auto many = [](const std::string& piece, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
  };
  constexpr std::size_t size = 4 << 20;
  std::string crystal =
      "{\"real_space_a\": [10, 0, 0], \"real_space_b\": [0, 10, 0], \"real_space_c\": [0, 0, 10]}";
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"CIF", cubic_cif(1, "loop_\n_x_value\n" + many("1.2345\n", size))},
      {"DIALS", "{\"crystal\": [" + many(crystal + ",\n", size) + crystal + "]}"},
      {".p4p", sample("p4p/DK_Zucker2_0m.p4p") + many("REF05 1 2 3 100 10 1\n", size)},
      {"XDS", sample("xds/XPARM.XDS") + many(" \n", size)},
      {"the search for ORT1", "data_x\n" + many("_x 1\n", size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heed_calls = 0;
    heed_budget = 0;
    try {
      import_matrix(c.text, std::nullopt, 1, true, heed);
    } catch (const import_error&) {  // the XDS file has a line too many, the last no UB
    }
    EXPECT_GE(heed_calls, 10);
    int whole = heed_calls;
    heed_calls = 0;
    heed_budget = whole / 2;
    EXPECT_THROW(import_matrix(c.text, std::nullopt, 1, true, heed), stop_request);
    EXPECT_EQ(heed_calls, whole / 2);
  }
}
