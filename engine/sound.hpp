// What makes a matrix unfit to compute with: an orientation matrix that is not finite or is
// nearly singular, two reduced cells that are not one lattice, a twin matrix that cannot be a
// twin law or that its file cannot hold. Each check says what it found and where; the faces
// put it into words (twinpair/sound.cpp).
#pragma once

#include "common/matfile.hpp"

namespace engine {

// The limits, as the messages and the manual page state them.
// |det O| / (|a*|·|b*|·|c*|), the volume of the reciprocal cell against that of a cell of the
// same lengths with right angles: below this the axes lie nearly in one plane. It is free of
// the scale, so it holds for a matrix in Å⁻¹ and for one in λ·Å⁻¹ alike.
constexpr double flat_limit = 1e-3;
// |a*|, |b*|, |c*| in Å⁻¹ (cells of 0.001 Å to 100000 Å): within these every step of the
// single-precision chain of the law stays in range.
constexpr double shortest_axis = 1e-5, longest_axis = 1e3;
// A twin law keeps the volume of the cell: refined domains of one crystal differ in volume by
// well under 1 %.
constexpr double det_tolerance = 0.03;
// Reduced cells of one lattice: lengths and the volume within 3 %, angles within 3°.
constexpr double length_tolerance = 0.03, angle_tolerance = 3.0;
// |det O| / (|a*|·|b*|·|c*|) below this is below the rounding of the elements: singular, as
// far as the numbers tell.
constexpr double singular_limit = 1e-12;

// The first fault of an orientation matrix, in the order the checks look: an element that is
// not finite, a row of zeros, an axis of length 0, axes in one plane (below singular_limit) or
// nearly so (below flat_limit), an axis outside shortest_axis to longest_axis.
struct orientation_fault {
  enum class kind { none, not_finite, zero_row, zero_axis, singular, nearly_singular, axis_length };
  kind what = kind::none;
  int row = 0, column = 0;  // the element (not_finite), the axis (zero_axis, axis_length)
  double value = 0;         // the element; the flatness |det O| / (|a*|·|b*|·|c*|); the length
};
orientation_fault inspect_orientation(const io::mat3d& o);

// The first fault of a twin matrix: an element that is not finite, |det T| beyond
// det_tolerance of 1 (a twin law keeps the volume of the cell), or a T whose nearest integer
// matrix is I, which gives every reflection itself as its twin.
struct law_fault {
  enum class kind { none, not_finite, determinant, identity };
  kind what = kind::none;
  int row = 0, column = 0;  // the element (not_finite)
  double value = 0;         // the element; det T; the angle of the rotation (°), from its trace
};
law_fault inspect_law(const io::mat3d& t);

// Whether the lattice of metric g2 has a basis whose cell is that of g1 within
// length_tolerance (the lengths and the volume) and angle_tolerance; g1 and g2 the metrics of
// reduced cells.
bool same_cell(const io::mat3d& g1, const io::mat3d& g2);

// T as the twin-matrix file holds it: the rows written as that file writes them (3F20.9) and
// read back as a twin-matrix file is read; a row that is not finite is left as it is. A row
// too large for the file is told by its number (1 to 3), 0 for none; its row is left as it is
// too.
struct written_law {
  io::mat3d t{};
  int too_large = 0;
};
written_law as_twin_file(const io::mat3f& t);

}  // namespace engine
