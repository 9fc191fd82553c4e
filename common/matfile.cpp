// Matrix files.
#include "common/matfile.hpp"

#include "common/frame.hpp"
#include "common/read.hpp"
#include "common/write.hpp"

namespace io {

namespace {

template <class T>
void read3(int unit, std::string_view name, mat3<T>& m) {
  open(unit, name, status::old);
  // The lines of the reads so far, so that a failure names the line of the file.
  long long before = 0;
  for (int r = 0; r < 3; ++r) {
    double v[3];
    bool set[3];
    try {
      before += rdlist(unit, v, set, 3);
    } catch (failure& f) {
      f.row = r + 1;
      if (f.line > 0) f.line += before;
      throw;
    }
    // A null value or a slash would leave an element undefined: the file is refused.
    for (bool s : set)
      if (!s) {
        failure f = failure::of_read(chan(unit), "list in", "matrix element missing", "list io",
                                     failure_kind::missing_element);
        f.row = r + 1;
        f.line = before;  // the line on which the row ended
        throw f;
      }
    for (int c = 0; c < 3; ++c) m[r][c] = static_cast<T>(v[c]);
  }
  close_keep(unit);
}

}  // namespace

void readmat(int unit, std::string_view name, mat3f& m) { read3(unit, name, m); }
void readmat(int unit, std::string_view name, mat3d& m) { read3(unit, name, m); }

void wrtwin(int twin_unit, int list_unit, const mat3f& t) {
  for (const auto& row : t) {
    if (twin_unit >= 0) wrtrec(twin_unit, "(3F20.9)", {row[0], row[1], row[2]});
    if (list_unit >= 0) wrtrec(list_unit, "(3F20.9)", {row[0], row[1], row[2]});
  }
}

}  // namespace io
