// The cell that a reflection file states against O1's, and a cell against the lattice system of
// its space group, in words; the reductions are the engine's (engine/lattice.hpp).
#include "twinpair/cellcheck.hpp"

#include <cmath>
#include <optional>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "engine/sound.hpp"
#include "formats/import.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"

using namespace engine;

namespace tp {

namespace {

constexpr const char* parameter_names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// A deviation as import's check words it: a length's relative one in per cent, an angle's in
// degrees.
std::string deviation_words(std::size_t k, double deviation) {
  return k < 3 ? io::general(100 * std::fabs(deviation), 3) + " %"
               : io::general(std::fabs(deviation), 3) + "°";
}

// Each parameter of `c` further from `to` than its limit (a length's relative, an angle's in
// degrees), with how far: "a 60.5 %, gamma 10.4°"; empty where none is.
std::string beyond(const cell6& c, const cell6& to, double length_limit, double angle_limit) {
  std::string s;
  for (std::size_t k = 0; k < 6; ++k) {
    const double deviation = k < 3 ? (c[k] - to[k]) / to[k] : c[k] - to[k];
    if (std::fabs(deviation) <= (k < 3 ? length_limit : angle_limit)) continue;
    s += (s.empty() ? "" : ", ") + std::string(parameter_names[k]) + " " +
         deviation_words(k, deviation);
  }
  return s;
}

// Whether `c` lies within the limits of import's check of `to`.
bool matches(const cell6& c, const cell6& to) {
  return beyond(c, to, cell_length_limit, cell_angle_limit).empty();
}

// Whether the six numbers close a cell: a file's cell is checked by its reader only for
// positive numbers.
bool closes(const cell6& c) {
  for (std::size_t k = 0; k < 6; ++k)
    if (!std::isfinite(c[k]) || !(c[k] > 0) || (k >= 3 && !(c[k] < 180))) return false;
  return m3::determinant(cell_metric(c)) > 0;
}

// Whether two cells, each of the given centring, are one lattice: their reduced cells agree
// within the limits of the lattice check of two matrices.
bool one_lattice(const cell6& a, char a_centring, const cell6& b, char b_centring) {
  return same_cell(reduce_lattice(cell_metric(a), a_centring).g,
                   reduce_lattice(cell_metric(b), b_centring).g);
}

// The cell of the matrix's lattice when its columns are taken for the reciprocal axes.
cell6 cell_of(const io::mat3d& o) { return metric_cell(direct_metric(o)); }

}  // namespace

std::string cell_words(const cell6& c) {
  return fixed(c[0], 4) + " " + fixed(c[1], 4) + " " + fixed(c[2], 4) + " Å, " + fixed(c[3], 3) +
         " " + fixed(c[4], 3) + " " + fixed(c[5], 3) + "°";
}

void check_stated_cell(const std::string& sub, const reflection_input& in,
                       const std::string& source, const cell6& c, const io::mat3d* o1) {
  if (!in.stated_cell()) return;
  const cell6& stated = *in.stated_cell();
  if (matches(c, stated)) return;
  const std::string& file = in.shown_name();
  const std::string head = sub + ": " + source + " has the cell " + cell_words(c) + ", but " +
                           file + " states " + cell_words(stated);
  const std::string tail = "; --no-cell-check takes them as they are";
  // A centred cell that the file states is also its lattice's; the other is taken as primitive,
  // as an indexed matrix's is. Two conventional cells of one lattice reduce alike either way.
  char centring = 'P';
  if (!in.stated_space_group().empty())
    if (std::optional<space_group> sg = find_space_group(in.stated_space_group(), stated))
      centring = sg->centring;
  const bool valid = closes(stated);
  auto same = [&](const cell6& x) {
    return valid && (one_lattice(x, 'P', stated, 'P') || one_lattice(x, 'P', stated, centring));
  };
  if (same(c))
    throw error{head + ": one lattice (the reduced cells agree), but the indices of " + file +
                " are in another setting than the axes of " + source + ": give the " +
                (o1 != nullptr ? "matrix" : "cell") + " of the file's setting" + tail};
  if (o1 != nullptr) {
    const cell6 t = cell_of(m3::transpose(*o1));
    const bool fits = matches(t, stated);
    if (fits || same(t))
      throw error{head + ": the matrix fits the file's cell read as its transpose: rows for " +
                  "columns (so read, its cell is " + cell_words(t) +
                  (fits ? "" : ", the file's lattice in another setting") +
                  "); an orientation-matrix file holds O, whose columns are a*, b*, c*: write "
                  "its transpose" +
                  tail};
  }
  throw error{head + " (off by " + beyond(c, stated, cell_length_limit, cell_angle_limit) +
              "; the limits are " + cell_limits() + "): not one crystal, or not in one setting" +
              tail};
}

std::string lattice_system_fault(const cell6& c, const space_group& sg) {
  const cell6 ideal = metric_cell(averaged_metric(cell_metric(c), sg.proper));
  const std::string off = beyond(c, ideal, system_length_limit, system_angle_limit);
  if (off.empty()) return "";
  return "its symmetrised cell is " + cell_words(ideal) + " (off by " + off + "; the limits are " +
         deviation_words(0, system_length_limit) + " and " +
         deviation_words(3, system_angle_limit) + ")";
}

}  // namespace tp
