// What a twin law is: the rotation behind T, its order and its axis in the lattice of the first
// domain, whether it is proper, how far T is from an integer matrix and whether it is its own
// inverse. twinpair law and check describe T as the twin-matrix file holds it, so that all of
// them tell one law in the same numbers, and find describes the laws it writes alike.
#pragma once

#include <array>
#include <optional>

#include "common/matfile.hpp"

namespace engine {

using vec3d = std::array<double, 3>;

// A lattice direction [u v w] or lattice plane normal (h k l), and the small integers nearest
// to it when there are any.
struct lattice_vector {
  vec3d v{};                                // the direction, its largest component 1 in magnitude
  std::optional<std::array<int, 3>> small;  // integers up to 12 within `close` of v
  double deviation = 0;                     // the angle between v and `small`, in degrees
};

struct law_description {
  double det = 0;
  bool proper = true;        // det T > 0: a rotation; otherwise inversion and a rotation
  double angle = 0;          // the rotation angle in degrees, of T or of −T when improper
  int order = 0;             // 1, 2, 3, 4, 6 when the angle is within order_tolerance of
                             // 360°/order (1: of 0°); 0 for any other angle
  bool has_axis = false;     // false for a rotation by about 0° (order 1: T near ±I)
  lattice_vector direction;  // the axis as a direct-lattice direction [u v w]
  lattice_vector normal;     // the axis as a reciprocal-lattice vector (h k l)
  bool metric = false;       // angles measured with the cell of O1; otherwise in index space
  double integral = 0;       // max |T − nearest integer matrix|
  double involution = 0;     // max |T·T − I|
  bool own_inverse = false;  // involution within `tolerance`
};

// Deviations below this count as exact, for integers and T·T = I.
constexpr double law_tolerance = 1e-3;
// A rotation angle within this (degrees) of 360°/n names an n-fold rotation: refined matrices
// of a real two-fold give 178.4°.
constexpr double order_tolerance = 3.0;
// Integer directions within this angle (degrees) are given as integers.
constexpr double close_angle = 1.0;

// `o1`, when given, supplies the metric for the angles of the axis.
law_description describe_law(const io::mat3d& t, const io::mat3d* o1);

// T = O1⁻¹·O2 in double precision.
io::mat3d twin_matrix(const io::mat3d& o1, const io::mat3d& o2);

}  // namespace engine
