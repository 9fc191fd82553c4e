// The refusals of unsound matrices, in words: the checks are the engine's (engine/sound.hpp),
// the cell reduction gemmi's, reached through engine/lattice.hpp: gemmi's header may be
// included from one file of the program only.
#include "twinpair/sound.hpp"

#include <cmath>
#include <cstdio>

#include "common/shown.hpp"
#include "engine/lattice.hpp"
#include "twinpair/face.hpp"

using namespace engine;

namespace tp {

namespace {

using io::mat3d;

// A number of any size, as the messages show it.
std::string number(double v) {
  char buf[64];
  // Six decimals below 10000, four significant digits from there on, so that a huge value stays
  // short: 1234567 shows as 1.235e+06. NaN fails the comparison and takes the second format.
  std::snprintf(buf, sizeof buf, std::fabs(v) < 1e4 ? "%.6f" : "%.4g", v);
  return buf;
}

// Two significant digits, for limits and ratios whose size matters more than their digits:
// 0.012345 shows as 0.012.
std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

// Takes indices from 0 and shows them from 1: (0, 2) is "row 1, column 3".
std::string element(int r, int c) {
  return "row " + std::to_string(r + 1) + ", column " + std::to_string(c + 1);
}

// The Niggli-reduced form of the direct cell of O, whose metric tensor is the inverse of the
// reciprocal one, OᵀO; the epsilon of the reduction is relative, so it decides the same for a
// cell of any size.
reduced_lattice reduced(const mat3d& o) { return reduce_lattice(direct_metric(o)); }

std::string cell_text(const std::array<double, 6>& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f Å, %.2f %.2f %.2f°", c[0], c[1], c[2], c[3], c[4],
                c[5]);
  return buf;
}

// Thrown from inside evaluate_law through the callback below and caught in read_pair, which knows
// both file names.
struct singular {};
void refuse_singular() { throw singular{}; }

}  // namespace

// inspect_orientation reports one fault, and its kind decides which of row, column and value the
// message uses. The switch has no default: a kind without a case here would pass as a sound
// matrix.
void check_orientation(const std::string& path, const mat3d& o) {
  const orientation_fault f = inspect_orientation(o);
  // The columns of O are the reciprocal axes, so the fault's column, counted from 0, picks the
  // name.
  const char* names[3] = {"a*", "b*", "c*"};
  using k = orientation_fault::kind;
  switch (f.what) {
    case k::none:
      return;
    case k::not_finite:
      throw error{path + ": " + element(f.row, f.column) + " is not a finite number (" +
                  std::to_string(f.value) + "): not an orientation matrix"};
    case k::zero_row:
      throw error{path + ": the matrix has a row of zeros: it is singular"};
    case k::zero_axis:
      throw error{path + ": " + names[f.column] + " (column " + std::to_string(f.column + 1) +
                  ") is zero: the matrix is singular"};
    // The ratio does not depend on the size of the cell: it is 1 for axes at right angles and 0
    // for axes in one plane. With one angle of 30° and the others 90° it is 0.5.
    case k::singular:
      throw error{path + ": the matrix is singular: |det O| / (|a*|·|b*|·|c*|) = " +
                  short_number(f.value) + ": a*, b*, c* lie in one plane"};
    case k::nearly_singular:
      throw error{path + ": the matrix is nearly singular: |det O| / (|a*|·|b*|·|c*|) = " +
                  short_number(f.value) + ", below " + short_number(flat_limit) +
                  ": a*, b*, c* lie nearly in one plane"};
    case k::axis_length:
      throw error{path + ": |" + names[f.column] + "| = " + short_number(f.value) +
                  " Å⁻¹, outside " + short_number(shortest_axis) + " to " +
                  short_number(longest_axis) + " Å⁻¹: not an orientation matrix in Å⁻¹"};
  }
}

void check_law(const std::string& what, const mat3d& t) {
  const law_fault f = inspect_law(t);
  using k = law_fault::kind;
  switch (f.what) {
    case k::none:
      return;
    case k::not_finite:
      throw error{what + ": T holds a number that is not finite (" + element(f.row, f.column) +
                  ": " + std::to_string(f.value) + "): not a twin law"};
    // The message shows the determinant with its sign, while the limit is on |det T|: a law with
    // determinant −1 is as good as one with +1.
    case k::determinant:
      throw error{what + ": det T = " + number(f.value) +
                  ": a twin law keeps the volume of the cell, so |det T| must lie within " +
                  short_number(det_tolerance) + " of 1"};
    case k::identity:
      throw error{what + ": one lattice, " + fixed(f.value, 2) +
                  "° apart: no twin (T rounds to the identity: every reflection would be its "
                  "own twin)"};
  }
}

std::array<double, 6> reduced_cell(const mat3d& o) { return reduced(o).cell; }

void check_one_lattice(const std::string& p1, const mat3d& o1, const std::string& p2,
                       const mat3d& o2) {
  // Two files may describe one lattice on different axes, so the reduced forms are compared, by
  // their metrics; the cells serve the message only.
  const reduced_lattice r1 = reduced(o1), r2 = reduced(o2);
  if (same_cell(r1.g, r2.g)) return;
  // length_tolerance is a fraction, shown in percent: 0.05 would read "5 %". angle_tolerance is in
  // degrees already.
  throw error{p1 + ", " + p2 + ": not one lattice: the reduced cells " + cell_text(r1.cell) + " (" +
              p1 + ") and " + cell_text(r2.cell) + " (" + p2 + ") differ by more than " +
              fixed(length_tolerance * 100, 0) + " % in a length or the volume or " +
              fixed(angle_tolerance, 0) +
              "° in an angle, whatever the choice of axes; --no-lattice-check takes them as "
              "one crystal"};
}

mat3d as_written(const std::string& what, const io::mat3f& t) {
  const written_law w = as_twin_file(t);
  // too_large is a row counted from 1, with 0 for none, so the message shows it without adding 1.
  if (w.too_large > 0)
    throw error{what + ": T holds a number too large for the twin-matrix file (row " +
                std::to_string(w.too_large) + "): not a twin law"};
  return w.t;
}

pair_law read_pair(const std::string& p1, const std::string& p2, bool lattice_check) {
  pair_law p;
  p.o1 = read_matrix_d(p1);
  p.o2 = read_matrix_d(p2);
  // The orientation checks come before the lattice check, since the reduction inverts OᵀO and
  // needs a matrix that is not singular.
  check_orientation(p1, p.o1);
  check_orientation(p2, p.o2);
  if (lattice_check) check_one_lattice(p1, p.o1, p2, p.o2);
  // The matrices as dorvane reads them: its reader forms the same doubles and rounds them.
  io::mat3f f1{}, f2{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      f1[i][j] = static_cast<float>(p.o1[i][j]);
      f2[i][j] = static_cast<float>(p.o2[i][j]);
    }
  std::string what = p1 + ", " + p2;
  try {
    // The empty unit list keeps this evaluation from writing. A matrix that passed the checks in
    // double can still fail here, after rounding to single precision.
    p.law = evaluate_law(f1, f2, {}, refuse_singular);
  } catch (const singular&) {
    throw error{what +
                ": an inversion met a row of zeros in single precision: the matrices "
                "are too nearly singular for the law"};
  }
  // The law is judged as its file will hold it, not as computed. as_written must come first: it
  // refuses a number too large for the file and leaves a row that is not finite to check_law.
  p.t = as_written(what, p.law.t);
  check_law(what, p.t);
  return p;
}

}  // namespace tp
