// Matrix files: orientation-matrix and twin-matrix files, three rows of three numbers.
#pragma once

#include <array>
#include <string_view>

namespace io {

template <class T>
using mat3 = std::array<std::array<T, 3>, 3>;
using mat3f = mat3<float>;
using mat3d = mat3<double>;

// Opens the existing file `name` on `unit`, reads three free-form rows and closes it.
void readmat(int unit, std::string_view name, mat3f& m);
void readmat(int unit, std::string_view name, mat3d& m);

// Row r of T to the twin-matrix file, then the same record to the listing, r = 1, 2, 3; a unit
// of -1 is left out.
void wrtwin(int twin_unit, int list_unit, const mat3f& t);

}  // namespace io
