// The chain of computations of the twin law.
#include "engine/law.hpp"

#include "engine/listing.hpp"

namespace engine {

using io::mat3f;

namespace {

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

// The inverse; the copy of `a` is left in its LU form.
mat3f inverse(mat3f a, singular_hook on_zero_row) {
  mat3f y;
  int pivots[3];
  invmat(&a[0][0], &y[0][0], pivots, 3, on_zero_row);
  return y;
}

}  // namespace

// Each listing step follows the computation it prints, so the listing keeps the order of the
// chain. A negative files.listing skips those steps, while the matrices are computed and wrtwin is
// called all the same.
twin_law evaluate_law(const mat3f& o1, const mat3f& o2, const law_files& files,
                      singular_hook on_zero_row) {
  const int list = files.listing;
  twin_law law;
  law.o1 = o1;
  law.o2 = o2;
  if (list >= 0) list_matrices(list, o1, o2);

  // Element i, j is the dot product of columns i and j, so a rotation multiplied on from the left
  // cancels out.
  law.g1 = product(transpose(o1), o1);
  law.g2 = product(transpose(o2), o2);
  if (list >= 0) list_tensors(list, law.g1, law.g2);

  cellpar(law.g1, law.d1, law.r1);
  cellpar(law.g2, law.d2, law.r2);
  if (list >= 0) list_cells(list, law.r1, law.r2, law.d1, law.d2);

  // Solves O1·T = O2: equal matrices give the identity.
  law.t = product(inverse(o1, on_zero_row), o2);
  if (list >= 0) list_twin_heading(list);
  io::wrtwin(files.twin, list, law.t);
  if (list >= 0) list_twin_equations(list, law.t);

  // The inverse transpose keeps products unchanged, (T·h)·(Tc·x) = h·x; a diagonal T of 1, 1, 2
  // gives 1, 1, 0.5.
  law.tc = transpose(inverse(law.t, on_zero_row));
  if (list >= 0) list_coordinates(list, law.tc);
  return law;
}

}  // namespace engine
