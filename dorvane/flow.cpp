// The twin-law driver: the dialogue, the chain of computations, the summary.
#include "dorvane/flow.hpp"

#include <string>

#include "common/files.hpp"
#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/write.hpp"
#include "dorvane/cellpar.hpp"
#include "dorvane/listing.hpp"
#include "dorvane/matrix.hpp"

using namespace io;

namespace {

constexpr int list_unit = 1;  // also the orientation-matrix files, one after the other
constexpr int twin_unit = 11;

mat3f transpose(const mat3f& m) {
  mat3f t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = m[j][i];
  return t;
}

mat3f product(const mat3f& a, const mat3f& b) {
  mat3f c;
  matmult(&a[0][0], &b[0][0], &c[0][0], 3);
  return c;
}

// The inverse; `a` is left in its LU form.
mat3f inverse(mat3f& a) {
  mat3f y;
  int pivots[3];
  invmat(&a[0][0], &y[0][0], pivots, 3);
  return y;
}

mat3f orientation(std::string_view question) {
  std::string name = askinp([question] { prompt(term_out, question); }, ".dat", "");
  mat3f o;
  readmat(list_unit, name, o);
  return o;
}

void error_stop() { stop(" Program stopped due to an error."); }

}  // namespace

void dorvane() {
  wrtext(term_out, {});
  wrtext(term_out, {" This program reads two orientation matrices from "});
  wrtext(term_out, {" two different files and evaluates the twin law."});
  wrtext(term_out, {});

  std::string twin = namefield("brelk.dat");
  if (!askout(" Output file for twin law: ", twin, twin_unit)) error_stop();

  mat3f o1 = orientation("  File containing 1. orientation matrix [.dat] : ");
  mat3f o2 = orientation("  File containing 2. orientation matrix [.dat] : ");
  wrtext(term_out, {" "});

  std::string list = namefield("dorvane.out");
  if (!askout(" Output file name for listing: ", list, list_unit)) error_stop();
  list_matrices(list_unit, o1, o2);

  mat3f g1 = product(transpose(o1), o1);
  mat3f g2 = product(transpose(o2), o2);
  list_tensors(list_unit, g1, g2);

  cellset d1, r1, d2, r2;
  cellpar(g1, d1, r1);
  cellpar(g2, d2, r2);
  list_cells(list_unit, r1, r2, d1, d2);

  mat3f t = product(inverse(o1), o2);
  list_twin_heading(list_unit);
  wrtwin(twin_unit, list_unit, t);
  list_twin_equations(list_unit, t);

  mat3f tc = transpose(inverse(t));
  list_coordinates(list_unit, tc);

  // Both files reach the disk before the summary says where they went.
  chan(list_unit).flush();
  chan(twin_unit).flush();
  wrtext(term_out, {});
  wrtext(term_out, {" List output written to: ", firstword(list)});
  wrtext(term_out, {});
  wrtext(term_out, {" Twin matrix written to: ", firstword(twin)});
  wrtext(term_out, {});
  close_keep(list_unit);
  close_keep(twin_unit);
  stop(" ");
}
