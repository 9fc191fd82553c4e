// The readers of reflection files on the fixtures of each format (tests/hklfile/, with their
// provenance), checked against the same reflections written out by hand; the classic text and
// its scale; and damaged copies of the fixtures.
#include "formats/hklfile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "hklfile_support.hpp"
#include "scratch.hpp"

namespace {

// The checks on the optional and on the six numbers live in a helper, so a fatal failure here
// leaves the helper and not the test that called it. A tolerance of 0 asks for the very same
// double, which holds where the expected literal and the text of the file convert to the same
// value.
void expect_cell(const hkl_data& d, const std::array<double, 6>& c, double tolerance) {
  // Fatal on purpose: the loop below dereferences the optional, which is undefined when the reader
  // found no cell.
  ASSERT_TRUE(d.cell.has_value());
  // The index is streamed so that a failure tells which of a, b, c, alpha, beta, gamma (0 to 5) is
  // off.
  for (std::size_t n = 0; n < 6; ++n) EXPECT_NEAR((*d.cell)[n], c[n], tolerance) << n;
}

// The merged reflections of refln.cif and merged.mtz, as make_fixtures.py lists them; 1 1 1 has
// none and is left out.
const rows merged_imean = {{1, 0, 0, 120.5, 2.5},
                           {0, 2, 0, -3.5, 1.5},
                           {0, 0, 3, 250000.5, 400.5},
                           {2, 1, 0, 45.0, 0.5},
                           {-1, 2, 3, 9999.5, 10.0}};

// The observations of diffrn.cif as measured; 0 5 0 has none. unmerged.mtz holds them moved
// to the asymmetric unit of P 1 21 1, with M/ISYM.
const rows unmerged_i = {{1, 2, 3, 100.5, 1.5}, {-1, 2, -3, 110.5, 1.5},   {-1, -2, -3, 95.5, 2.5},
                         {2, 0, 1, -4.5, 3.0},  {-2, -1, 4, 5000.5, 50.5}, {3, -1, -2, 12.0, 0.5}};

// Two separate lookups are pinned: by the name a user types, and by the content of a file. The
// content lookup may say nothing, and then the caller must know the format by other means.
TEST(hklfile, formats_are_named_and_told_by_content) {
  EXPECT_EQ(hkl_format_named("shelx"), hkl_format::shelx);
  EXPECT_EQ(hkl_format_named("classic"), hkl_format::classic);
  EXPECT_EQ(hkl_format_named("hklf5"), hkl_format::hklf5);
  EXPECT_EQ(hkl_format_named("xds"), hkl_format::xds_ascii);
  EXPECT_EQ(hkl_format_named("mtz"), hkl_format::mtz);
  EXPECT_EQ(hkl_format_named("cif"), hkl_format::cif);
  // Case counts in a name, though not in the content: the CIF written by hand below begins with
  // DATA_ and is still told as a CIF.
  EXPECT_EQ(hkl_format_named("MTZ"), std::nullopt);
  // The name to type is the one in the table, xds, and not the spelling of the enumerator.
  EXPECT_EQ(hkl_format_named("xds_ascii"), std::nullopt);

  // A nullopt says that the text bears no sign of a format, which is the right answer for plain
  // reflection lines: shelx, classic and hklf5 look alike in their first columns. The last cases
  // are near misses, such as the three letters MTZ without what follows them, or a blank before
  // the !FORMAT of an XDS file.
  struct {
    std::string head;
    std::optional<hkl_format> f;
  } cases[] = {
      {bytes_of("merged.mtz"), hkl_format::mtz},
      {bytes_of("XDS_ASCII.HKL"), hkl_format::xds_ascii},
      {bytes_of("refln.cif"), hkl_format::cif},
      {bytes_of("shelx_hkl.cif"), hkl_format::cif},
      {"# written by hand\n\n  DATA_x\n", hkl_format::cif},
      {"   2   0   0 838.978 3.20052\n   0   0   0   0.000   0.000\n", std::nullopt},
      {"   1   2   3  100.00    1.00\n", std::nullopt},
      {"data_\n", std::nullopt},  // a block needs a name
      {"MTZ", std::nullopt},
      {" !FORMAT=XDS_ASCII\n", std::nullopt},
      {"", std::nullopt},
  };
  // The failure message is held to 30 bytes, because some heads are whole fixtures and one of them
  // is binary.
  for (const auto& c : cases) EXPECT_EQ(detect_hkl_format(c.head), c.f) << c.head.substr(0, 30);
}

// The table of the formats: a row a format, found by the format and by its name; plain text
// has no reader and no sign of its content, a format with a reader both.
TEST(hklfile, an_hklf5_file_is_told_by_its_first_twin_record) {
  // Three indices of 4 columns and two values of 8 make 28, so whatever a case appends begins in
  // column 29. An appended number of four characters, such as "  -2", thus fills exactly columns
  // 29 to 32, where the twin number stands.
  const std::string refl = "   1   0   0   12.05    0.25";
  struct tcase {
    std::string head;
    long long line;
  } cases[] = {
      {refl + "   1\n" + refl + "  -2\n" + refl + "   1\n", 2},
      {refl + "  -2\r\n" + refl + "   1\r\n", 1},  // DOS line ends
      // A batch number, direction cosines, or nothing behind the intensity and sigma: HKLF 4.
      {refl + "   1\n" + refl + "  12 0.10000-0.20000\n" + refl + "\n", 0},
      // After the terminating record, and on a last line that the head may have cut short.
      {refl + "\n   0   0   0    0.00    0.00   0\n" + refl + "  -2\n", 0},
      {refl + "   1\n" + refl + "  -2", 0},
      // Columns 29-32 of a line that is no reflection.
      {"TITLE of the file      with -2\n" + refl + "\n", 0},
      {"", 0},
  };
  // The head goes in whole, so the search itself must stop at the terminating record and must pass
  // over a last line without its line end.
  for (const tcase& c : cases) EXPECT_EQ(hklf5_line(c.head), c.line) << c.head;
}

// Guards the table against a row that is added half filled or twice: the row is looked up both
// ways, its optional members are checked against each other, and the full list of names at the end
// has to be extended along with the table.
TEST(hklfile, every_format_has_one_row) {
  std::vector<std::string> names;
  for (const reflection_format& f : reflection_formats()) {
    SCOPED_TRACE(f.name);
    // Addresses are compared, so the lookup must return the row of the table itself and not a
    // copy. It also catches two rows of one format: the lookup can return one address, and the
    // other row fails here.
    EXPECT_EQ(&reflection_format_of(f.format), &f);
    EXPECT_EQ(hkl_format_named(f.name), f.format);
    EXPECT_NE(std::string_view(f.words), "");
    // Both sides are truth values, so this says that exactly one of plain and read is set. The
    // next two lines tie begins and one to read in the same way: a row with a reader needs both, a
    // row without a reader must have neither.
    EXPECT_EQ(f.plain == nullptr, f.read != nullptr);
    EXPECT_EQ(f.begins != nullptr, f.read != nullptr);
    EXPECT_EQ(std::string_view(f.one).empty(), f.read == nullptr);
    // The count has to come before the name is added, or each name would find itself and fail.
    EXPECT_EQ(std::count(names.begin(), names.end(), f.name), 0);
    names.emplace_back(f.name);
  }
  // The order is checked as well as the content, since the first row serves as the default for
  // plain text.
  EXPECT_EQ(names, (std::vector<std::string>{"shelx", "classic", "hklf5", "xds", "mtz", "cif"}));
  // Plain text without --format is read as the first format reads it.
  EXPECT_STREQ(reflection_formats().front().plain, "HKLF 4");
  EXPECT_TRUE(reflection_formats().front().hklf4);
  // Classic is plain text too, but not HKLF 4, so a null reader alone does not tell whether a row
  // may be handed on as HKLF 4.
  EXPECT_FALSE(reflection_format_of(hkl_format::classic).hklf4);
}

// The fixture has thirteen records in play here: eleven are kept, two are left out and counted. A
// weak or negative intensity is no reason to leave one out, as 0 0 6 with -0.6594 shows; the sign
// of sigma is.
TEST(hklfile, xds_ascii_leaves_out_negative_sigmas) {
  hkl_data d = read_hkl(fixture("XDS_ASCII.HKL"), hkl_format::xds_ascii, {});
  // 0 0 -8 and 0 0 8 have sigma < 0, XDS's mark of a rejected reflection.
  expect_rows(d, {{0, 0, 3, 3.094, 0.6167},
                  {0, 0, -4, 16580, 555.2},
                  {0, 0, 4, 16090, 538.7},
                  {0, 0, -5, 1.144, 0.7676},
                  {0, 0, 5, 0.04891, 0.7921},
                  {0, 0, -6, 0.6769, 0.9447},
                  {0, 0, 6, -0.6594, 0.88},
                  {0, 0, -7, 0.9411, 0.9236},
                  {0, 0, 7, 0.2855, 1.032},
                  {0, 0, -9, 3.287, 1.238},
                  {0, 0, 9, 2.63, 1.346}});
  // Two counters are kept apart: rejected for records left out for their values, origin for
  // records of 0 0 0, of which this file has none.
  EXPECT_EQ(d.rejected, 2);
  EXPECT_EQ(d.origin, 0);
  EXPECT_FALSE(d.merged);
  EXPECT_EQ(d.kind, "XDS_ASCII.HKL (unmerged, IOBS and SIGMA(IOBS))");
  // The header gives the number 89, and the reader turns it into the symbol.
  EXPECT_EQ(d.space_group, "P 4 2 2");
  expect_cell(d, {57.967, 57.967, 150.137, 90, 90, 90}, 0);
  // A reader that parses its file fills rows and leaves hklf4_text empty. The plain formats and a
  // CIF with an embedded SHELX file do it the other way round, and classic_text serves both.
  EXPECT_TRUE(d.hklf4_text.empty());
}

// The items by the header's numbers, not by a fixed order; a merged file as XSCALE writes it.
TEST(hklfile, xds_ascii_items_by_the_header) {
  scratch s;
  // The sigma stands first and the intensity fifth, so a reader that took the usual order would go
  // wrong at once. The first record, 2.500E+00 1 -2 3 1.500E+02 1, must come out as 1 -2 3 with
  // intensity 150 and sigma 2.5. The lines end in CR LF, which must not cling to the last item or
  // to a header value.
  std::string text =
      "!FORMAT=XDS_ASCII    MERGE=TRUE    FRIEDEL'S_LAW=FALSE\r\n"
      "!SPACE_GROUP_NUMBER=    4\r\n"
      "!UNIT_CELL_CONSTANTS=    10.000    11.000    12.000  90.000 100.000  90.000\r\n"
      "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=6\r\n"
      "!ITEM_SIGMA(IOBS)=1\r\n!ITEM_H=2\r\n!ITEM_K=3\r\n!ITEM_L=4\r\n!ITEM_IOBS=5\r\n"
      "!ITEM_ISET=6\r\n"
      "!END_OF_HEADER\r\n"
      "  2.500E+00     1    -2     3  1.500E+02  1\r\n"
      "  1.000E+00     0     0     0  9.000E+01  1\r\n"
      "  3.000E-01    -4     5    -6 -1.200E+00  1\r\n"
      "!END_OF_DATA\r\n";
  hkl_data d = read_hkl(s.put("merged.hkl", text), hkl_format::xds_ascii, {});
  expect_rows(d, {{1, -2, 3, 150, 2.5}, {-4, 5, -6, -1.2, 0.3}});
  // The second record is 0 0 0 with an intensity of 90. It is left out of the rows and counted
  // here, not under rejected.
  EXPECT_EQ(d.origin, 1);
  EXPECT_TRUE(d.merged);
  EXPECT_EQ(d.kind, "XDS_ASCII.HKL (merged, IOBS and SIGMA(IOBS))");
  // Number 4 in the header gives this symbol, in its full form with the unique axis b.
  EXPECT_EQ(d.space_group, "P 1 21 1");
  expect_cell(d, {10, 11, 12, 90, 100, 90}, 0);
}

// The fixtures of MTZ and CIF files, each as make_fixtures.py or PROVENANCE.md lists it: its
// reflections, the one left out (1 1 1, 0 5 0 and corecif.cif's 2 1 -3 have no intensity),
// whether the file is merged, its kind as the summary tells it, its space group and its cell.
TEST(hklfile, mtz_and_cif_fixtures) {
  // Each of these numbers is a multiple of 1/8, so float and double hold it exactly and the
  // comparison with tolerance 0 does not depend on the precision in which a reader keeps the cell.
  const std::array<double, 6> orthorhombic = {10.125, 11.25, 12.375, 90, 90, 90},
                              monoclinic = {8.5, 9.5, 10.5, 90, 101.5, 90};
  // One row of the table is one call of read_hkl and all that is expected of it. The same file may
  // stand in several rows with other columns, as merged.mtz does.
  struct {
    const char* file;
    hkl_format format;
    const char* columns;
    rows expected;
    bool merged;
    const char* kind;
    const char* space_group;
    std::array<double, 6> cell;
  } cases[] = {
      {"merged.mtz", hkl_format::mtz, "", merged_imean, true, "MTZ (merged, IMEAN/SIGIMEAN)",
       "P 21 21 21", orthorhombic},
      // Other columns by name, blanks around the names dropped.
      {"merged.mtz",
       hkl_format::mtz,
       " I(+) , SIGI(+)",
       {{1, 0, 0, 121.5, 3.5},
        {0, 2, 0, -3.0, 2.0},
        {0, 0, 3, 250010.5, 500.5},
        {2, 1, 0, 44.5, 0.5},
        {-1, 2, 3, 9990.0, 12.0}},
       true,
       "MTZ (merged, I(+)/SIGI(+))",
       "P 21 21 21",
       orthorhombic},
      // The measured indices come back from the asymmetric unit by M/ISYM.
      {"unmerged.mtz", hkl_format::mtz, "", unmerged_i, false, "MTZ (unmerged, I/SIGI)", "P 1 21 1",
       monoclinic},
      {"refln.cif", hkl_format::cif, "", merged_imean, true,
       "mmCIF reflection loop (merged, _refln.intensity_meas and _refln.intensity_sigma)",
       "P 21 21 21", orthorhombic},
      {"diffrn.cif", hkl_format::cif, "", unmerged_i, false,
       "mmCIF reflection loop (unmerged, _diffrn_refln.intensity_net and "
       "_diffrn_refln.intensity_sigma)",
       "P 1 21 1", monoclinic},
      {"corecif.cif",
       hkl_format::cif,
       "",
       {{1, 0, 0, 508.12, 4.56},
        {-1, 0, 2, 21.98, 0.87},
        {0, 2, 0, 1250.01, 10.02},
        {0, 1, 1, -0.34, 0.25}},
       true,
       "CIF reflection loop (merged, _refln_F_squared_meas and _refln_F_squared_sigma)",
       "P 1 21/c 1",
       {7.3456, 9.8765, 12.3456, 90, 102.345, 90}},
  };
  for (const auto& c : cases) {
    // The columns belong in the trace, because the file name alone does not tell the two rows of
    // merged.mtz apart.
    SCOPED_TRACE(std::string(c.file) + " " + c.columns);
    const hkl_data d = read_hkl(fixture(c.file), c.format, hkl_options{c.columns, {}});
    expect_rows(d, c.expected);
    // A reflection without an intensity goes into the same counter that XDS files use for a
    // negative sigma.
    EXPECT_EQ(d.rejected, 1);
    EXPECT_EQ(d.merged, c.merged);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.space_group, c.space_group);
    expect_cell(d, c.cell, 0);
  }
}

TEST(hklfile, cif_loop_tags_and_values) {
  // Tags in any case, quoted values, a su on a value, 0 0 0 left out and counted.
  scratch s;
  // The four rows take four paths. 0 0 0 is counted as origin. The quoted '1' and "4.5" are read
  // as numbers. The third row has 7.25(3) but a '.' for its sigma: the su in brackets does not
  // stand in for the missing sigma, so the row is rejected. The +2 of the last is a valid whole
  // number.
  const hkl_data d =
      read_hkl(s.put("x.cif",
                     "data_x\nloop_\n_REFLN.INDEX_H _Refln.Index_K _refln.index_l\n"
                     "_refln.intensity_meas _refln.intensity_sigma\n"
                     "0 0 0 1.0 1.0\n'1' 2 3 \"4.5\" 0.5\n-1 -2 -3 7.25(3) .\n+2 0 0 8 1\n"),
               hkl_format::cif, {});
  expect_rows(d, {{1, 2, 3, 4.5, 0.5}, {2, 0, 0, 8, 1}});
  EXPECT_EQ(d.origin, 1);
  EXPECT_EQ(d.rejected, 1);
  // A cell that the CIF does not give stays an empty optional and is no error: the reflections are
  // usable without it.
  EXPECT_FALSE(d.cell.has_value());
  EXPECT_EQ(d.space_group, "");
}

TEST(hklfile, embedded_shelx_file_wins) {
  hkl_data d = read_hkl(fixture("shelx_hkl.cif"), hkl_format::cif, {});
  // The block's _refln loop (one reflection, 9 9 9) gives way to the file.
  EXPECT_TRUE(d.rows.empty());
  // The text is kept column for column. Several lines have no blank between the fields, as "   1
  // 1   112345.671234.567", which is 1 1 1 with 12345.67 and 1234.567, so anything that splits the
  // lines at blanks would misread them.
  EXPECT_EQ(d.hklf4_text,
            "   2   0   0 838.978 3.20052\n"
            "  -2   0   0 840.113 3.21174\n"
            "   0   2   0 12.3456 0.51234\n"
            "   0  -2   0 1.23456 0.05123\n"
            "   1   1   0-0.41230 0.31250\n"
            "   0   0   1 10123.4 15.0321\n"
            "   0   0  -1 101234. 150.321\n"
            "   1   0   1.1234567.0123456\n"
            "   1   1   112345.671234.567\n"
            "  -1   1   11.2345671.234567\n"
            "   0   0   0   0.000   0.000\n");
  EXPECT_EQ(d.kind, "CIF with a SHELX HKLF 4 file (_shelx_hkl_file)");
  EXPECT_EQ(d.space_group, "P 1 21/c 1");
  expect_cell(d, {5.4321, 6.5432, 7.6543, 90, 95.67, 90}, 0);
  // Set to a value that classic_text does not return here, so that the check of the scale below
  // proves that the call wrote it.
  double scale = 0;
  // Text that is already there passes through untouched, with scale 1. Writing it afresh with two
  // decimals would lose digits: 838.978 would become 838.98.
  EXPECT_EQ(classic_text(d, scale), d.hklf4_text);
  EXPECT_EQ(scale, 1);

  // The plain formats come back as their text, for the HKLF 4 reader.
  scratch s;
  // The terminating 0 0 0 record is part of the text and must come back too, as nothing is parsed
  // on this path.
  const std::string plain = "   1   2   3  100.00    1.00\n   0   0   0    0.00    0.00\n";
  d = read_hkl(s.put("plain.hkl", plain), hkl_format::shelx, {});
  EXPECT_EQ(d.hklf4_text, plain);
  EXPECT_EQ(d.kind, "SHELX HKLF 4");
}

TEST(hklfile, classic_text_of_the_readers) {
  // One variable serves both calls below. The first leaves 0.1 in it and the second must set it
  // back to 1, so a scale carried over from an earlier file would show.
  double scale = 0;
  // 250000.5 does not fit F8.2: a tenth of every value, the negative intensity kept.
  EXPECT_EQ(classic_text(read_hkl(fixture("merged.mtz"), hkl_format::mtz, {}), scale),
            "   1   0   0   12.05    0.25\n"
            "   0   2   0   -0.35    0.15\n"
            "   0   0   325000.05   40.05\n"
            "   2   1   0    4.50    0.05\n"
            "  -1   2   3  999.95    1.00\n"
            "   0   0   0    0.00    0.00\n");
  // One scale holds for the whole file, as intensities can be compared only on a common scale.
  // 250000.5 needs nine characters with two decimals; a tenth, 25000.05, needs eight. So 120.5
  // becomes 12.05 and its sigma 2.5 becomes 0.25, though both would have fitted.
  EXPECT_EQ(scale, 0.1);

  // The largest value, 16580.00, fills the eight columns and leaves no blank after the index -4,
  // yet it fits, so the values are just rounded: 3.094 to 3.09, 0.6167 to 0.62.
  EXPECT_EQ(classic_text(read_hkl(fixture("XDS_ASCII.HKL"), hkl_format::xds_ascii, {}), scale),
            "   0   0   3    3.09    0.62\n"
            "   0   0  -416580.00  555.20\n"
            "   0   0   416090.00  538.70\n"
            "   0   0  -5    1.14    0.77\n"
            "   0   0   5    0.05    0.79\n"
            "   0   0  -6    0.68    0.94\n"
            "   0   0   6   -0.66    0.88\n"
            "   0   0  -7    0.94    0.92\n"
            "   0   0   7    0.29    1.03\n"
            "   0   0  -9    3.29    1.24\n"
            "   0   0   9    2.63    1.35\n"
            "   0   0   0    0.00    0.00\n");
  EXPECT_EQ(scale, 1);
}

// The scale at the edges of F8.2: the values as they round to two decimals decide.
TEST(hklfile, classic_text_scale_edges) {
  // Eight characters with two decimals reach up to 99999.99, but down to -9999.99, as the minus
  // sign takes one. The scale falls by powers of ten until intensity and sigma both fit. The sigma
  // can decide alone: 1e7 needs 0.001 to become 10000.00, and the intensity 50 goes down with it
  // to 0.05. A very large intensity may press its sigma to 0.00, which is accepted.
  struct {
    double i, sigma, scale;
    const char* line;
  } cases[] = {
      {99999.99, 1, 1, "   1   2   399999.99    1.00\n"},
      {99999.996, 1, 0.1, "   1   2   310000.00    0.10\n"},  // 100000.00 as written
      {-9999.99, 1, 1, "   1   2   3-9999.99    1.00\n"},
      {-9999.996, 1, 0.1, "   1   2   3-1000.00    0.10\n"},
      {-99999.99, 1, 0.01, "   1   2   3-1000.00    0.01\n"},  // a tenth is -10000.00
      {50, 1e7, 0.001, "   1   2   3    0.0510000.00\n"},
      {1e12, 1, 1e-8, "   1   2   310000.00    0.00\n"},
      {-0.004, 0, 1, "   1   2   3   -0.00    0.00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    hkl_data d;
    d.rows = {{1, 2, 3, c.i, c.sigma}};
    double scale = 0;
    // The terminating record is added by classic_text; the rows of hkl_data do not hold it.
    EXPECT_EQ(classic_text(d, scale), std::string(c.line) + "   0   0   0    0.00    0.00\n");
    // Compared exactly, so the scale must be the double nearest to the power of ten. Multiplying
    // by 0.1 step by step would drift: 0.1 * 0.1 is 0.010000000000000002, not 0.01.
    EXPECT_EQ(scale, c.scale);
  }

  // The widest indices of I4, and what does not fit.
  hkl_data d;
  // 9999 and -999 are the limits of four columns, again uneven because of the sign. The fields
  // then touch, as in "9999-999", and are still told apart by their columns.
  d.rows = {{9999, -999, 0, 1, 1}};
  double scale = 0;
  EXPECT_EQ(classic_text(d, scale), "9999-999   0    1.00    1.00\n   0   0   0    0.00    0.00\n");
  // One step past each limit, 10000 and -1000, and the two values no scale can mend: NAN and
  // INFINITY would fit no column however far they were divided.
  struct {
    hkl_row row;
    const char* what;
  } bad[] = {
      {{10000, 0, 1, 1, 1},
       "reflection 2 (10000 0 1): an index does not fit the four columns of the classic form"},
      {{0, -1000, 1, 1, 1},
       "reflection 2 (0 -1000 1): an index does not fit the four columns of the classic form"},
      {{1, 1, 1, NAN, 1},
       "reflection 2 (1 1 1): the intensity or its sigma is not a finite number"},
      {{1, 1, 1, 1, INFINITY},
       "reflection 2 (1 1 1): the intensity or its sigma is not a finite number"},
  };
  for (const auto& b : bad) {
    // A good row stands before the bad one so that the message must say reflection 2. It fixes
    // that reflections are counted from 1 and that the count follows the rows.
    d.rows = {{1, 0, 0, 1, 1}, b.row};
    try {
      classic_text(d, scale);
      ADD_FAILURE() << "no error: " << b.what;
    } catch (const hkl_error& e) {
      EXPECT_EQ(e.what, b.what);
      // The rows carry no line numbers, so an error found while writing has none to report, and 0
      // stands for that.
      EXPECT_EQ(e.line, 0);
    }
  }
}

// For cases in which the bytes are sound and the request is wrong: a file read as another format,
// or column labels that do not fit.
edit as_is() {
  return [](std::string s) { return s; };
}

// A float of an MTZ's data: reflection `row` (from 0), column `col` of `width`, little-endian
// as the fixtures are written.
edit set_float(std::size_t row, std::size_t col, std::size_t width, float v) {
  // Everything is captured by value, because the edit runs long after the arguments of this call
  // are gone.
  return [=](std::string s) {
    // The data begin at byte 80, with 4 bytes a number. For row 2, column 3 of 11 the offset is 80
    // + 4 * (2 * 11 + 3) = 180, the IMEAN of the third reflection. The six reflections of
    // merged.mtz end at 80 + 4 * 66 = 344, where its headers begin. The offset is not checked, so
    // row and column must lie within the data.
    std::memcpy(s.data() + 80 + 4 * (row * width + col), &v, 4);
    return s;
  };
}

TEST(hklfile, damaged_files_are_refused) {
  // Each case is a fixture, one edit on it and the complete error expected. The format is the one
  // asked for, which in some cases is not that of the file. Line counts from 1 and is 0 where the
  // error belongs to the file as a whole or, as in an MTZ, there are no lines to name. A few cases
  // are harmless changes that must still be read, to show that the readers do not refuse too much.
  struct {
    const char* file;
    edit damage;
    hkl_format f;
    const char* columns;
    const char* what;
    long long line;
  } cases[] = {
      // XDS_ASCII.HKL
      {"XDS_ASCII.HKL", drop_line("!END_OF_DATA"), hkl_format::xds_ascii, "",
       "the file ends without !END_OF_DATA: it is cut short", 60},
      {"XDS_ASCII.HKL", first_lines(53), hkl_format::xds_ascii, "",
       "the file ends without !END_OF_DATA: it is cut short", 53},
      {"XDS_ASCII.HKL", cut(2700), hkl_format::xds_ascii, "",
       "a garbled line: fewer items than the 12 of the header", 60},
      {"XDS_ASCII.HKL", replace("1.144E+00", "1.1x4E+00"), hkl_format::xds_ascii, "",
       "a garbled line: item 4, '1.1x4E+00', is not a number", 51},
      {"XDS_ASCII.HKL", replace("0.02457 100  39   25.72", "0.02457 100  39"),
       hkl_format::xds_ascii, "", "a garbled line: fewer items than the 12 of the header", 51},
      {"XDS_ASCII.HKL", replace("     0     0    -7", "     0     0  -7.5"), hkl_format::xds_ascii,
       "", "a garbled line: L '-7.5' is not a whole number", 55},
      {"XDS_ASCII.HKL", replace("  9.411E-01", std::string("  9.411\0-01", 11)),
       hkl_format::xds_ascii, "", "binary data (a NUL byte), not a text file", 55},
      {"XDS_ASCII.HKL", drop_line("!ITEM_IOBS="), hkl_format::xds_ascii, "",
       "the header names no column !ITEM_IOBS=", 46},
      {"XDS_ASCII.HKL", replace("!ITEM_PSI=12", "!ITEM_PSI=13"), hkl_format::xds_ascii, "", "",
       0},  // an item the reader does not use may lie anywhere
      {"XDS_ASCII.HKL", replace("!ITEM_IOBS=4", "!ITEM_IOBS=13"), hkl_format::xds_ascii, "",
       "!ITEM_IOBS=13 lies beyond the 12 items of a record", 38},
      {"XDS_ASCII.HKL", drop_line("!END_OF_HEADER"), hkl_format::xds_ascii, "",
       "a data line before !END_OF_HEADER", 47},
      {"XDS_ASCII.HKL", first_lines(20), hkl_format::xds_ascii, "",
       "the file ends in its header, without !END_OF_HEADER: it is cut short", 20},
      {"XDS_ASCII.HKL", replace("!SPACE_GROUP_NUMBER=   89", "!SPACE_GROUP_NUMBER=  289"),
       hkl_format::xds_ascii, "", "SPACE_GROUP_NUMBER= '289' is not a space group number", 12},
      {"XDS_ASCII.HKL", replace("150.137", "-150.137"), hkl_format::xds_ascii, "",
       "UNIT_CELL_CONSTANTS= is not six positive numbers", 13},
      {"XDS_ASCII.HKL", replace("MERGE=FALSE", "MERGE=MAYBE"), hkl_format::xds_ascii, "",
       "the first line says neither MERGE=TRUE nor MERGE=FALSE", 1},
      {"XDS_ASCII.HKL", replace("!END_OF_DATA", "!FORMAT=XDS_ASCII    MERGE=FALSE"),
       hkl_format::xds_ascii, "",
       "a header line among the data, before !END_OF_DATA: '!FORMAT=XDS_ASCII    MERGE=FALSE'", 61},
      {"XDS_ASCII.HKL", replace("!FORMAT=XDS_ASCII", "!FORMAT=XDS"), hkl_format::xds_ascii, "",
       "not an XDS_ASCII file: the first line does not begin with !FORMAT=XDS_ASCII", 1},
      {"merged.mtz", as_is(), hkl_format::xds_ascii, "",
       "not an XDS_ASCII file: the first line does not begin with !FORMAT=XDS_ASCII (it is an "
       "MTZ file)",
       1},
      {"XDS_ASCII.HKL", cut(0), hkl_format::xds_ascii, "", "the file is empty", 0},

      // MTZ: the data end at byte 344, where the headers begin.
      {"merged.mtz", cut(1692), hkl_format::mtz, "", "the MTZ headers are cut short: no END record",
       0},
      {"merged.mtz", cut(3300), hkl_format::mtz, "",
       "the MTZ headers are cut short: no MTZENDOFHEADERS record", 0},
      {"merged.mtz", cut(300), hkl_format::mtz, "",
       "the MTZ file is cut short or damaged: its headers should begin at byte 344, and the "
       "file has 300 bytes",
       0},
      {"unmerged.mtz", cut(4478), hkl_format::mtz, "",
       "the MTZ headers are cut short: no MTZENDOFHEADERS record", 0},
      {"merged.mtz", cut(40), hkl_format::mtz, "", "the MTZ file is cut short: 40 bytes", 0},
      {"merged.mtz", replace("Converted ", "Conv\xc3\xa9rted"), hkl_format::mtz, "", "",
       0},  // a title in UTF-8 is no damage
      {"merged.mtz", replace("NCOL       11            6", "NCOL       11         6000"),
       hkl_format::mtz, "",
       "the MTZ file is cut short or damaged: 6000 reflections of 11 columns need 264000 bytes "
       "of data, and the file has 264 between its first record and its headers",
       0},
      {"merged.mtz", replace("NCOL       11", "NCOL       12"), hkl_format::mtz, "",
       "the MTZ headers are damaged: NCOL says 12 columns, and 11 COLUMN records follow", 0},
      {"merged.mtz", replace("NCOL       11            6", "NCOL       11           -6"),
       hkl_format::mtz, "", "the MTZ headers are damaged: NCOL is '11           -6        0'", 0},
      {"merged.mtz", replace("SYMINF   4", "SYMINF 999"), hkl_format::mtz, "",
       "the MTZ headers are damaged: SYMINF is '999  4 P    19           'P 21 21 21' PG...'", 0},
      {"merged.mtz", replace("PROJECT       0", "XROJECT       0"), hkl_format::mtz, "",
       "the MTZ headers are damaged", 0},
      {"merged.mtz", set_float(1, 0, 11, 1.5f), hkl_format::mtz, "",
       "reflection 2: H is 1.5, not a Miller index", 0},
      {"merged.mtz", set_float(2, 3, 11, INFINITY), hkl_format::mtz, "",
       "reflection 3: IMEAN is infinite", 0},
      {"unmerged.mtz", set_float(0, 3, 7, 5.0f), hkl_format::mtz, "",
       "reflection 1: M/ISYM 5 names none of the 2 symmetry operations of the MTZ file", 0},
      {"merged.mtz", replace("COLUMN IMEAN ", "COLUMN JMEAN "), hkl_format::mtz, "",
       "the MTZ file has neither I/SIGI nor IMEAN/SIGIMEAN; its intensities: JMEAN, I(+), I(-); "
       "its sigmas: SIGIMEAN, SIGI(+), SIGI(-), SIGFP (name the two columns of an intensity, as "
       "JMEAN,SIGIMEAN, or the four of Friedel mates, as I(+),SIGI(+),I(-),SIGI(-))",
       0},
      {"merged.mtz", as_is(), hkl_format::mtz, "FP,SIGFP",
       "MTZ column 'FP' is of type F, not an intensity (type J or K)", 0},
      {"merged.mtz", as_is(), hkl_format::mtz, "IMEAN,FP",
       "MTZ column 'FP' is of type F, not a sigma (type Q or M)", 0},
      {"merged.mtz", as_is(), hkl_format::mtz, "I,SIGI",
       "the MTZ file has no column 'I'; its intensities: IMEAN, I(+), I(-); its sigmas: "
       "SIGIMEAN, SIGI(+), SIGI(-), SIGFP",
       0},
      {"merged.mtz", as_is(), hkl_format::mtz, "IMEAN",
       "the MTZ columns are named as two labels, intensity and sigma, as I,SIGI, or four, of "
       "Friedel mates, as I(+),SIGI(+),I(-),SIGI(-); not 'IMEAN'",
       0},
      {"XDS_ASCII.HKL", as_is(), hkl_format::mtz, "",
       "not an MTZ file: it does not begin with 'MTZ ' (it is an XDS_ASCII file)", 0},
      {"refln.cif", as_is(), hkl_format::mtz, "",
       "not an MTZ file: it does not begin with 'MTZ ' (it is a CIF)", 0},
      {"shelx_hkl.cif", drop_line("data_"), hkl_format::mtz, "",
       "not an MTZ file: it does not begin with 'MTZ '", 0},
      {"merged.mtz", cut(0), hkl_format::mtz, "", "the file is empty", 0},

      // CIF
      {"refln.cif", cut(650), hkl_format::cif, "",
       "not a valid CIF: a loop's values do not fill its last row: the file is cut short or a "
       "value is lost",
       13},
      {"shelx_hkl.cif", cut(700), hkl_format::cif, "",
       "not a valid CIF: a text field (;) is not closed: the file is cut short", 29},
      {"shelx_hkl.cif", replace("'A. Tester'", "'A. Tester"), hkl_format::cif, "",
       "not a valid CIF: a quoted value is not closed", 2},
      {"refln.cif", replace("9999.5 10.0", "9999.5 1O.0"), hkl_format::cif, "",
       "reflection 6: _refln.intensity_sigma is '1O.0', not a number", 30},
      {"refln.cif", replace("\n2 1 0 ", "\n2 x 0 "), hkl_format::cif, "",
       "reflection 5: _refln.index_k is 'x', not a whole number", 29},
      {"corecif.cif", replace("   0   1   1", "   0   1   ?"), hkl_format::cif, "",
       "reflection 4: _refln_index_l is '?', not a whole number", 21},
      {"shelx_hkl.cif", replace("_refln_index_l", "_refln_index_m"), hkl_format::cif, "", "",
       0},  // the file wins, the loop is not read
      {"corecif.cif", replace("_refln_index_l", "_refln_index_m"), hkl_format::cif, "",
       "the reflection loop of data_tst1 has no _refln_index_l", 10},
      {"refln.cif",
       [](std::string s) {
         // Both edits are needed. With intensity_meas renamed alone, the loop would still offer
         // pdbx_I_plus and pdbx_I_minus, and the reader could take its intensities from them. The
         // renamed intensity_calc then has to turn up in the message among the calculated values.
         return replace("_refln.pdbx_I_plus\n", "_refln.pdbx_J_plus\n")(
             replace("_refln.intensity_meas", "_refln.intensity_calc")(s));
       },
       hkl_format::cif, "",
       "the reflection loop of data_r1tstsf holds no intensities with sigmas "
       "(_refln.intensity_meas and _refln.intensity_sigma, or _refln.F_squared_meas and "
       "_refln.F_squared_sigma, or _refln.pdbx_I_plus and _refln.pdbx_I_minus with their "
       "sigmas); it has amplitudes (_refln.F_meas_au) and calculated values "
       "(_refln.intensity_calc)",
       13},
      {"diffrn.cif", replace("intensity_sigma", "intensity_esd"), hkl_format::cif, "",
       "the reflection loop of data_r2tstsf holds no intensities with sigmas "
       "(_diffrn_refln.intensity_net and _diffrn_refln.intensity_sigma, or "
       "_diffrn_refln.intensity_net and _diffrn_refln.intensity_u)",
       13},
      {"refln.cif", replace("_refln.index_h", "_reflx.index_h"), hkl_format::cif, "",
       "no data block of the CIF has a reflection loop (_refln.index_h, _refln_index_h, "
       "_diffrn_refln.index_h ...) or a _shelx_hkl_file",
       0},
      {"refln.cif", replace("data_r1tstsf", std::string("data_r1\0tsf", 11)), hkl_format::cif, "",
       "binary data (a NUL byte), not a text file", 1},
      {"merged.mtz", as_is(), hkl_format::cif, "", "not a CIF (it is an MTZ file)", 0},
      {"XDS_ASCII.HKL", as_is(), hkl_format::cif, "", "not a CIF (it is an XDS_ASCII file)", 0},
      {"shelx_hkl.cif", replace("data_global", "_global"), hkl_format::cif, "",
       "not a valid CIF: no data_ block header where one should be", 1},
      {"refln.cif", cut(0), hkl_format::cif, "", "the file is empty", 0},
  };
  scratch s;
  for (const auto& c : cases) {
    std::string bytes = c.damage(bytes_of(c.file));
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    // An edit that does not find its target gives back this text. Without the check it would be
    // written out and read as if it were the damaged file, and the case would test something else.
    ASSERT_NE(bytes, "edit not applied");
    // The name bears no extension, and the format is passed in, so nothing but the bytes and the
    // request can decide the outcome.
    std::string path = s.put("damaged", bytes);
    try {
      read_hkl(path, c.f, hkl_options{c.columns, {}});
      // Reached when the file was read without an error, which is right just for the harmless
      // edits; for the others this prints the error that failed to come.
      EXPECT_STREQ(c.what, "") << "read";
    } catch (const hkl_error& e) {
      // The whole message is compared, not a part of it, so a change of wording in a reader has to
      // be made here as well.
      EXPECT_EQ(e.what, c.what);
      EXPECT_EQ(e.line, c.line);
    }
  }

  // Both fail before there is any content to look at, so the format asked for plays no part. The
  // second path is the scratch directory itself, which must be refused by name and not read as an
  // empty file.
  for (auto [path, what] :
       {std::pair{s.path("missing.mtz"), "cannot be opened: No such file or directory"},
        std::pair{s.path(""), "is a directory, not a file"}}) {
    try {
      read_hkl(path, hkl_format::mtz, {});
      ADD_FAILURE() << "read: " << path;
    } catch (const hkl_error& e) {
      EXPECT_EQ(e.what, what);
    }
  }
}

// Every damage at all, for the sanitizers: each fixture cut at many places and with bytes
// overwritten at random is read or refused in our words, never with another exception.
TEST(hklfile, cuts_and_overwritten_bytes_are_read_or_refused) {
  // Fixtures with partials and with anomalous columns join in, as their paths through the MTZ
  // reader differ. The format is passed along because a damaged head may no longer tell it.
  const std::pair<const char*, hkl_format> files[] = {
      {"XDS_ASCII.HKL", hkl_format::xds_ascii}, {"merged.mtz", hkl_format::mtz},
      {"unmerged.mtz", hkl_format::mtz},        {"partials.mtz", hkl_format::mtz},
      {"anomalous.mtz", hkl_format::mtz},       {"refln.cif", hkl_format::cif},
      {"diffrn.cif", hkl_format::cif},          {"corecif.cif", hkl_format::cif},
      {"shelx_hkl.cif", hkl_format::cif}};
  scratch s;
  // A fixed seed makes the same damage on every run, so a failure can be repeated. The sequence
  // runs on from file to file: adding a file or reordering the list changes the damage of the
  // files after it.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (auto [name, f] : files) {
    const std::string good = bytes_of(name);
    std::vector<std::string> damaged;
    // The step grows with the file, which keeps the cuts to 150 at most. A file of 3000 bytes is
    // cut every 21 bytes, 143 times. The first cut leaves nothing, and the whole file is not among
    // them.
    for (std::size_t c = 0; c < good.size(); c += 1 + good.size() / 150)
      damaged.push_back(good.substr(0, c));
    for (int n = 0; n < 150; ++n) {
      std::string b = good;
      // Position and byte come from the upper bits, since the lowest bits of such a generator
      // repeat after a few steps. In C++17 the right side of the assignment is evaluated first, so
      // the order of the two draws is fixed. Two draws may hit the same place, or write the byte
      // that was there, so a copy may differ in fewer than three bytes.
      for (int k = 0; k < 3; ++k) b[(next() >> 8) % b.size()] = char(next() >> 24);
      damaged.push_back(b);
    }
    int refused = 0;
    for (const std::string& b : damaged) {
      try {
        hkl_data d = read_hkl(s.put("damaged", b), f, {});
        double scale = 0;
        // Numbers that were read may still not fit the classic text, such as an index of five
        // digits, so the writer is tried as well and its refusal counts like that of a reader.
        // Where a CIF yields an embedded SHELX text there are no rows, and this step is passed
        // over.
        if (!d.rows.empty()) classic_text(d, scale);
      } catch (const hkl_error& e) {
        ++refused;
        EXPECT_FALSE(e.what.empty());
      } catch (const std::exception& e) {
        // The order of the handlers matters: a refusal in our words is taken above, and what
        // arrives here is, for instance, a failed allocation from a damaged count or an index out
        // of range, which a reader should have turned into an hkl_error.
        ADD_FAILURE() << name << ": " << e.what();
      }
    }
    // Most damage is refused (a cut at the end of a CIF's row, a changed byte in a number can
    // pass): the error paths were run, not only the reading of whole files.
    EXPECT_GT(refused, int(damaged.size()) * 2 / 3) << name;
  }
}

}  // namespace
