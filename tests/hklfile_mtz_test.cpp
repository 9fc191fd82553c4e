// The MTZ reader on the kinds of file that need more than two columns read as they are: unmerged
// data told by M/ISYM alone, the parts of partially recorded reflections, Friedel mates of a
// merged file; and the refusals of what cannot be read faithfully. The fixtures are written by
// tests/hklfile/make_fixtures.py, which lists their reflections.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/hklfile.hpp"
#include "hklfile_support.hpp"
#include "scratch.hpp"

namespace {

// A float of an MTZ's data: reflection `row` (from 0), column `col` of `width`, little-endian
// as the fixtures are written.
edit set_float(std::size_t row, std::size_t col, std::size_t width, float v) {
  return [=](std::string s) {
    std::memcpy(s.data() + 80 + 4 * (row * width + col), &v, 4);
    return s;
  };
}

TEST(hklfile_mtz, unmerged_parts_and_friedel_mates) {
  struct {
    const char* file;
    const char* columns;
    rows expected;
    long long rejected;
    bool merged;
    const char* kind;
    std::vector<std::string> notes;
  } cases[] = {
      // M/ISYM and BATCH without batch headers: unmerged all the same, the indices turned back
      // to those measured (stored as 1 2 3 three times, and 2 1 -4, 3 1 2 with signs moved).
      {"nobatch.mtz",
       "",
       {{1, 2, 3, 100.5, 1.5},
        {-1, 2, -3, 110.5, 1.5},
        {-1, -2, -3, 95.5, 2.5},
        {2, 0, 1, -4.5, 3.0},
        {-2, -1, 4, 5000.5, 50.5},
        {3, -1, -2, 12.0, 0.5}},
       1,
       false,
       "MTZ (unmerged, I/SIGI)",
       {}},
      // Each reflection in parts at the place of its first part: the sum of the intensities,
      // the root of the sum of the squared sigmas. 0 3 1 lacks its first part, 3 0 -2 has a
      // batch between its two, the first 1 1 1 (part 1 of 3) stands alone before a whole one
      // of two parts; 0 1 2 is whole but one of its parts has no intensity.
      {"partials.mtz",
       "",
       {{1, 2, 3, 100.5, 1.5},
        {-1, -2, -3, 45.75, 3.0},
        {2, 1, -1, 80.75, 5.0},
        {1, 1, 1, 15.0, 10.0},
        {-2, -1, 4, 5000.5, 50.5}},
       1,
       false,
       "MTZ (unmerged, I/SIGI)",
       {"9 partial parts summed into 4 reflections",
        "4 partial parts of 4 reflections left out: their other parts are not in the file"}},
      // No mean intensity: h from I(+), -h from I(-). 1 0 1 is centric and its I(-) a copy,
      // read once; -2 0 1 centric without I(-), which is no loss; 1 0 2 centric with two
      // measurements, both kept. Left out: 0 1 2's I(-), 1 1 0's I(+) (0 with sigma 0), and
      // both of 2 3 1.
      {"anomalous.mtz",
       "",
       {{1, 2, 3, 50.5, 2.5},
        {-1, -2, -3, 40.5, 2.0},
        {1, 0, 1, 30.0, 1.5},
        {-2, 0, 1, 12.25, 0.5},
        {0, 1, 2, 8.5, 1.0},
        {-1, -1, 0, 6.5, 1.5},
        {1, 0, 2, 20.0, 1.0},
        {-1, 0, -2, 22.0, 1.0}},
       4,
       true,
       "MTZ (merged, I(+)/SIGI(+) and I(-)/SIGI(-))",
       {"no mean intensity: the Friedel mates read, h from I(+) and -h from I(-)",
        "1 centric reflection read once, I(-) the same as I(+)"}},
      // Two labels name one column of intensities, as always.
      {"anomalous.mtz",
       "I(+),SIGI(+)",
       {{1, 2, 3, 50.5, 2.5},
        {1, 0, 1, 30.0, 1.5},
        {-2, 0, 1, 12.25, 0.5},
        {0, 1, 2, 8.5, 1.0},
        {1, 1, 0, 0.0, 0.0},
        {1, 0, 2, 20.0, 1.0}},
       1,
       true,
       "MTZ (merged, I(+)/SIGI(+))",
       {}},
      // Four name Friedel mates beside a mean intensity; in P 21 21 21 all but 1 1 1 and
      // -1 2 3 are centric, and their I(-) differ from I(+): both kept.
      {"merged.mtz",
       "I(+), SIGI(+), I(-), SIGI(-)",
       {{1, 0, 0, 121.5, 3.5},
        {-1, 0, 0, 119.5, 3.5},
        {0, 2, 0, -3.0, 2.0},
        {0, -2, 0, -4.0, 2.0},
        {0, 0, 3, 250010.5, 500.5},
        {0, 0, -3, 249990.5, 500.5},
        {2, 1, 0, 44.5, 0.5},
        {-2, -1, 0, 45.5, 0.5},
        {-1, 2, 3, 9990.0, 12.0},
        {1, -2, -3, 10009.0, 12.0}},
       2,
       true,
       "MTZ (merged, I(+)/SIGI(+) and I(-)/SIGI(-))",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.columns);
    const hkl_data d = read_hkl(fixture(c.file), hkl_format::mtz, hkl_options{c.columns, {}});
    expect_rows(d, c.expected);
    EXPECT_EQ(d.rejected, c.rejected);
    EXPECT_EQ(d.merged, c.merged);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.notes, c.notes);
  }
}

// What cannot be read faithfully is refused, saying what the file is and what to give.
TEST(hklfile_mtz, refusals_say_what_to_give) {
  struct {
    const char* file;
    edit change;
    const char* columns;
    const char* what;
  } cases[] = {
      {"partials.mtz", replace("COLUMN MPART", "COLUMN NPART"), "",
       "13 of the 15 records of the MTZ file are parts of partially recorded reflections "
       "(M/ISYM 256 and above), and the file has no MPART column to tell which parts make a "
       "reflection; a part is no reflection: give the file after scaling, where the parts are "
       "summed"},
      {"partials.mtz", replace("COLUMN BATCH", "COLUMN BATCX"), "",
       "13 of the 15 records of the MTZ file are parts of partially recorded reflections "
       "(M/ISYM 256 and above), and the file has no BATCH column to tell the images of the "
       "parts; a part is no reflection: give the file after scaling, where the parts are summed"},
      {"partials.mtz", set_float(1, 7, 8, 205), "",
       "reflection 2: a part (M/ISYM 259) with MPART 205, not 100 times the number of parts "
       "plus the number of the part"},
      {"partials.mtz", set_float(1, 7, 8, 101), "",
       "reflection 2: a part (M/ISYM 259) with MPART 101, not 100 times the number of parts "
       "plus the number of the part"},
      {"partials.mtz", set_float(0, 3, 8, 513), "",
       "reflection 1: M/ISYM 513 is neither a symmetry number (below 256) nor one with 256 "
       "added for a part"},
      {"unmerged.mtz", [](std::string s) { return s; }, "I,SIGI,I,SIGI",
       "the MTZ file is unmerged: it holds an intensity for each observation, not Friedel "
       "mates; name two columns, as I,SIGI"},
      {"merged.mtz", [](std::string s) { return s; }, "I(+),SIGI(+),I(-)",
       "the MTZ columns are named as two labels, intensity and sigma, as I,SIGI, or four, of "
       "Friedel mates, as I(+),SIGI(+),I(-),SIGI(-); not 'I(+),SIGI(+),I(-)'"},
      // Friedel mates beside a mean intensity of another label: which one is meant is not
      // guessed.
      {"anomalous.mtz",
       replace("COLUMN I(-)                           K",
               "COLUMN I(-)                           J"),
       "",
       "the MTZ file has neither I/SIGI nor IMEAN/SIGIMEAN; its intensities: I(+), I(-); its "
       "sigmas: SIGI(+), SIGI(-) (name the two columns of an intensity, as I,SIGI, or "
       "the four of Friedel mates, as I(+),SIGI(+),I(-),SIGI(-))"},
      {"anomalous.mtz",
       [](std::string s) {
         for (const char* label : {"I(+)", "I(-)"})
           s = replace("COLUMN " + std::string(label) + "                           K",
                       "COLUMN " + std::string(label) + "                           G")(s);
         return s;
       },
       "",
       "the MTZ file holds no intensities (no column of type J or K); its columns: I(+) (G), "
       "SIGI(+) (M), I(-) (G), SIGI(-) (M); give a file of the intensities"},
      // An integer that gemmi would read past what an int holds.
      {"merged.mtz",
       replace("Q       0.100000001       1.000000000    1",
               "Q       0.100000001 1.000000000 1234567890"),
       "",
       "the MTZ headers are damaged: 'COLUMN' holds a number of more digits than any it may have"},
      // A record run over its 80 bytes shifts all after it, the END record among them.
      {"merged.mtz", replace("COLUMN SIGFP", "  COLUMN SIGFP"), "",
       "the MTZ headers are not in records of 80 bytes: header record 22 ('COLUMN FP') is 82 "
       "bytes long, and every record after it is shifted; the file was written wrongly: write "
       "it anew from its source"},
  };
  scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    std::string bytes = c.change(bytes_of(c.file));
    ASSERT_NE(bytes, "edit not applied");
    try {
      read_hkl(s.put("changed.mtz", bytes), hkl_format::mtz, hkl_options{c.columns, {}});
      ADD_FAILURE() << "read";
    } catch (const hkl_error& e) {
      EXPECT_EQ(e.what, c.what);
    }
  }
}

}  // namespace
