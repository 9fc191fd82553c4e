// The listing file: 59 lines in five sections.
#include "engine/listing.hpp"

#include "common/write.hpp"

namespace engine {

using io::wrtext;
using io::wrtrec;

namespace {

// Writes a fixed text layout to the caller's unit, literal lines through wrtext and numbers
// through wrtrec under a Fortran-style format. No state is kept between calls, so the order of the
// calls is the order of the sections. Blank lines count as part of the layout, and the functions
// here write 56 lines in all, which leaves three of the 59 for the rows from wrtwin.
constexpr std::string_view row = "(3F20.9)";

void rows(int unit, const io::mat3f& m) {
  for (const auto& r : m) wrtrec(unit, row, {r[0], r[1], r[2]});
}

// A blank line, the title, then the rows of m.
void titled(int unit, std::string_view title, const io::mat3f& m) {
  wrtext(unit, {});
  wrtext(unit, {title});
  rows(unit, m);
}

}  // namespace

void list_matrices(int unit, const io::mat3f& o1, const io::mat3f& o2) {
  titled(unit, " Matrix 1: ", o1);
  titled(unit, " Matrix 2: ", o2);
}

void list_tensors(int unit, const io::mat3f& g1, const io::mat3f& g2) {
  // With the blank line that titled writes first, this makes two before the section.
  wrtext(unit, {});
  titled(unit, " Reciprocal metric tensor 1:  ", g1);
  titled(unit, " Reciprocal metric tensor 2:  ", g2);
}

void list_cells(int unit, const cellset& r1, const cellset& r2, const cellset& d1,
                const cellset& d2) {
  wrtext(unit, {});
  wrtext(unit, {});
  wrtext(unit, {" Reciprocal cell parameters: ", "          Direct cell parameters: "});
  wrtext(unit, {"      Matrix 1      Matrix 2 ", "           Matrix 1      Matrix 2 "});
  wrtext(unit, {});
  // A record is 1 + 28 + 6 + 28 = 63 characters, as wide as the heading above, so the widths and
  // the order r1, r2, d1, d2 must change together with it.
  for (int k = 0; k < 7; ++k) wrtrec(unit, "(1X,2F14.6,6X,2F14.6)", {r1[k], r2[k], d1[k], d2[k]});
}

void list_twin_heading(int unit) {
  wrtext(unit, {});
  wrtext(unit, {});
  wrtext(unit, {" Twin matrix for transforming the reflection", " indices (h,k,l)"});
  wrtext(unit, {" and the direct cell parameters (a,b,c):"});
  wrtext(unit, {});
}

void list_twin_equations(int unit, const io::mat3f& t) {
  wrtext(unit, {});
  // Row r of t fills equation r; F6.3 has room for values from -9.999 to 99.999.
  for (int r = 0; r < 3; ++r) wrtrec(unit, index_equations[r], {t[r][0], t[r][1], t[r][2]});
}

void list_coordinates(int unit, const io::mat3f& tc) {
  wrtext(unit, {});
  wrtext(unit, {});
  wrtext(unit, {" Twin matrix for transforming the atom coordinates", " (x,y,z)"});
  wrtext(unit, {" and the reciprocal cell parameters (ar,br,cr):"});
  wrtext(unit, {});
  rows(unit, tc);
  wrtext(unit, {});
  constexpr std::string_view eq[3] = {
      "('  ar(twin) =  (',F6.3,' * ar)  +  (',F6.3,' * br)  +  (',F6.3,' * cr)')",
      "('  br(twin) =  (',F6.3,' * ar)  +  (',F6.3,' * br)  +  (',F6.3,' * cr)')",
      "('  cr(twin) =  (',F6.3,' * ar)  +  (',F6.3,' * br)  +  (',F6.3,' * cr)')"};
  for (int r = 0; r < 3; ++r) wrtrec(unit, eq[r], {tc[r][0], tc[r][1], tc[r][2]});
  wrtext(unit, {});
  wrtext(unit, {});
}

}  // namespace engine
