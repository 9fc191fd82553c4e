// The cell of an orientation matrix, and its check against the cell that the file declares,
// for the readers of every format; the words of the check for import's summary and warnings.
#include <algorithm>
#include <cmath>
#include <gemmi/unitcell.hpp>

#include "common/shown.hpp"
#include "formats/import_readers.hpp"

namespace importing {

namespace {

constexpr double deg = io::degree;

using io::fixed;
using io::general;

// The digits after the point: 4 for "16.8566(2)", 0 for "90".
int decimals(std::string_view s) {
  std::size_t point = s.find('.');
  if (point == std::string_view::npos) return 0;
  std::size_t end = s.find_first_not_of("0123456789", point + 1);
  return int((end == std::string_view::npos ? s.size() : end) - point - 1);
}

// How far a derived parameter may lie from the declared one. Where the file writes the cell
// from the very axes it gives (XDS, .p4p), one unit in the last digit: the rounding of the cell
// and of the axes. A CIF's cell is refined under the symmetry's constraints and its UB often
// without them (a monoclinic UB whose angles are 90.04° and 90.01°), so there a parameter may
// also lie within three standard uncertainties, or within twice what the unconstrained UB of
// the samples shows (2.9e-4 relative, 0.04°); half a unit of a last decimal counts for a value
// written without its uncertainty, while a bare integer such as 90 is exact.
constexpr double unconstrained_length = 6e-4;  // relative
constexpr double unconstrained_angle = 0.08;   // degrees

constexpr const char* parameter_names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// A deviation as the messages give it: a length's relative one in per cent, an angle's in
// degrees. A refusal gives a digit more, lest a value just past a limit read as the limit.
std::string deviation_text(std::size_t k, double deviation, int digits = 2) {
  return k < 3 ? general(100 * std::fabs(deviation), digits) + " %"
               : general(std::fabs(deviation), digits) + "°";
}

// The derived cell to the declared decimals, and at least to those of the summary; and the
// declared one as written.
std::string both_cells(const imported& m, const char* between) {
  const declared_cell& d = *m.declared;
  std::string derived, declared;
  for (std::size_t k = 0; k < 6; ++k) {
    derived += (k > 0 ? " " : "") + fixed(m.cell[k], std::max(decimals(d.text[k]), k < 3 ? 4 : 3));
    declared += (k > 0 ? " " : "") + d.text[k];
  }
  return "derived cell " + derived + between + "the declared cell " + declared;
}

std::string written_cell(const declared_cell& d) {
  std::string s;
  for (const std::string& t : d.text) s += (s.empty() ? "" : " ") + t;
  return s;
}

// A parameter within its tolerance agrees. A cell with any further out, but none past the
// limits, differs and is taken; one past them is refused, and so is a declared cell that is
// none. `line`: where the file declares it, 0 when on no one line.
void check_cell(imported& m, int line) {
  declared_cell& d = *m.declared;
  if (std::string why = no_cell(d.value); !why.empty())
    fail("the declared cell " + written_cell(d) + " is no cell: " + why + unchecked_way, line);
  std::string beyond;
  bool differs = false;
  for (std::size_t k = 0; k < 6; ++k) {
    double diff = m.cell[k] - d.value[k];
    d.deviation[k] = 0;
    if (std::fabs(diff) <= d.tolerance[k]) continue;
    d.deviation[k] = k < 3 ? diff / d.value[k] : diff;
    differs = true;
    double limit = k < 3 ? cell_length_limit : cell_angle_limit;
    if (std::fabs(d.deviation[k]) <= limit) continue;
    if (!beyond.empty()) beyond += ", ";
    beyond += std::string(parameter_names[k]) + " is off by " +
              deviation_text(k, d.deviation[k], 3) + ", more than the limit of " +
              deviation_text(k, limit);
  }
  d.outcome = differs ? cell_outcome::differs : cell_outcome::agrees;
  if (!beyond.empty())
    fail(both_cells(m, " does not match ") + " (" + beyond + ")" + unchecked_way);
}

bool all_finite(const io::mat3d& m) {
  return std::all_of(m.begin(), m.end(), [](const auto& r) {
    return std::all_of(r.begin(), r.end(), [](double x) { return std::isfinite(x); });
  });
}

}  // namespace

gemmi::Mat33 to_gemmi(const io::mat3d& m) {
  return {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
}

io::mat3d from_gemmi(const gemmi::Mat33& m) {
  io::mat3d r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[std::size_t(i)][std::size_t(j)] = m[i][j];
  return r;
}

// A cell of any real crystal is far from 0. Each row is scaled to length 1 first, lest the
// product of three large or small lengths leave the range of a double.
double flatness(const gemmi::Mat33& m) {
  gemmi::Mat33 u;
  for (int i = 0; i < 3; ++i) {
    double l = std::hypot(m[i][0], m[i][1], m[i][2]);
    if (!std::isfinite(l)) return NAN;
    if (!(l > 0)) return 0;
    for (int j = 0; j < 3; ++j) u[i][j] = m[i][j] / l;
  }
  return std::fabs(u.determinant());
}

// The volume of a cell in Å³, as gemmi's UnitCell has it (an angle of 90° has the cosine 0);
// 0 for angles that close no cell.
double cell_volume(const cell6& c) {
  double cs[3];
  for (std::size_t k = 0; k < 3; ++k) cs[k] = c[3 + k] == 90. ? 0. : std::cos(gemmi::rad(c[3 + k]));
  double r = 1 - cs[0] * cs[0] - cs[1] * cs[1] - cs[2] * cs[2] + 2 * cs[0] * cs[1] * cs[2];
  return r > 0 ? c[0] * c[1] * c[2] * std::sqrt(r) : 0;
}

declared_cell declare(const std::array<std::string, 6>& text, const cell6& value,
                      const std::optional<cell6>& su) {
  declared_cell d;
  d.text = text;
  d.value = value;
  for (std::size_t k = 0; k < 6; ++k) {
    if (!su) {
      d.tolerance[k] = last_digit(text[k]);
      continue;
    }
    double own = k < 3 ? unconstrained_length * value[k] : unconstrained_angle;
    bool decimals = text[k].find('.') != std::string::npos;
    d.tolerance[k] = std::max({3 * (*su)[k], decimals ? last_digit(text[k]) / 2 : 0.0, own});
  }
  return d;
}

std::string no_cell(const cell6& c) {
  for (std::size_t k = 0; k < 6; ++k) {
    if (k < 3 && !(c[k] > 0)) return std::string(parameter_names[k]) + " is not positive";
    if (k >= 3 && !(c[k] > 0 && c[k] < 180))
      return std::string(parameter_names[k]) + " is not between 0° and 180°";
  }
  double v = cell_volume(c);
  if (!(v > 0)) return "its angles close no cell";
  if (!std::isfinite(v)) return "its volume is too large";
  return "";
}

void finish(imported& m, bool check, int cell_line) {
  gemmi::Mat33 o = to_gemmi(m.o);
  double flat = flatness(o.transpose());
  if (std::isnan(flat)) fail(out_of_range);
  if (flat < singular_flatness)
    fail("the matrix is singular: its reciprocal axes lie in one plane");
  m.cell = direct_cell(m.o);
  double det = o.determinant();
  m.volume = 1 / std::fabs(det);
  if (!std::isfinite(m.volume) ||
      !std::all_of(m.cell.begin(), m.cell.end(), [](double x) { return std::isfinite(x); }))
    fail(out_of_range);
  m.left_handed = det < 0;
  if (!m.declared) return;
  if (check)
    check_cell(m, cell_line);
  else
    m.declared->outcome = cell_outcome::unchecked;
}

io::mat3d from_direct(const gemmi::Mat33& d) {
  double flat = flatness(d);
  if (std::isnan(flat)) fail(out_of_range);
  if (flat < singular_flatness) fail("the matrix is singular: its axes lie in one plane");
  io::mat3d o = from_gemmi(d.inverse());
  if (!all_finite(o)) fail(out_of_range);
  return o;
}

void one_crystal(int crystal) {
  if (crystal != 1)
    fail("there is no crystal " + std::to_string(crystal) + ": the file holds one crystal");
}

}  // namespace importing

using namespace importing;

cell6 direct_cell(const io::mat3d& o) {
  gemmi::Mat33 d = to_gemmi(o).inverse();  // rows a, b, c
  gemmi::Vec3 v[3] = {d.row_copy(0), d.row_copy(1), d.row_copy(2)};
  auto angle = [](const gemmi::Vec3& x, const gemmi::Vec3& y) {
    return std::acos(std::clamp(x.dot(y) / (x.length() * y.length()), -1.0, 1.0)) * deg;
  };
  return {v[0].length(),     v[1].length(),     v[2].length(),
          angle(v[1], v[2]), angle(v[0], v[2]), angle(v[0], v[1])};
}

std::string cell_difference(const declared_cell& d) {
  if (d.outcome != cell_outcome::differs) return "";
  std::string s;
  for (std::size_t first : {0, 3}) {
    std::size_t worst = 6;
    for (std::size_t k = first; k < first + 3; ++k)
      if (d.deviation[k] != 0 &&
          (worst == 6 || std::fabs(d.deviation[k]) > std::fabs(d.deviation[worst])))
        worst = k;
    if (worst == 6) continue;
    if (!s.empty()) s += ", ";
    s += std::string(parameter_names[worst]) + " " + deviation_text(worst, d.deviation[worst]);
  }
  return s;
}

std::string cell_limits() {
  return deviation_text(0, cell_length_limit) + " and " + deviation_text(3, cell_angle_limit);
}

std::string cell_warning(const imported& m) {
  if (!m.declared || m.declared->outcome != cell_outcome::differs) return "";
  std::string worst = cell_difference(*m.declared);
  bool both = worst.find(", ") != std::string::npos;
  return both_cells(m, " differs from ") + " (largest deviation" + (both ? "s: " : ": ") + worst +
         "; the limits are " + cell_limits() + "); the matrix is used as it is";
}
