// The crystal of find's options, and its lines of the text and of the JSON.
#include "twinpair/lattice.hpp"

#include <optional>
#include <utility>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/sound.hpp"

using namespace engine;

namespace tp {

namespace {

std::string cell_text(const std::array<double, 6>& c) {
  return fixed(c[0], 4) + " " + fixed(c[1], 4) + " " + fixed(c[2], 4) + " Å, " + fixed(c[3], 3) +
         " " + fixed(c[4], 3) + " " + fixed(c[5], 3) + "°";
}

nlohmann::json cell_json(const std::array<double, 6>& c) {
  return {{"a", c[0]}, {"b", c[1]}, {"c", c[2]}, {"alpha", c[3]}, {"beta", c[4]}, {"gamma", c[5]}};
}

space_group p1() {
  std::optional<space_group> s = find_space_group("P 1", {1, 1, 1, 90, 90, 90});
  return *s;
}

}  // namespace

crystal read_crystal(const std::string& file, const std::vector<std::string>& given,
                     const std::string& space_group_name, double max_delta) {
  io::mat3d o1{}, g{};
  std::array<double, 6> cell{};
  if (!given.empty()) {
    for (std::size_t k = 0; k < 6; ++k)
      cell[k] = positive_number("find", "--cell", given[k], k < 3 ? "length" : "angle");
    for (std::size_t k = 3; k < 6; ++k)
      if (!(cell[k] < 180))
        throw error{"find: --cell: the angle " + given[k] + " is not below 180°", 2};
    g = cell_metric(cell);
    if (!(m3::determinant(g) > 0))
      throw error{"find: --cell: the angles " + given[3] + " " + given[4] + " " + given[5] +
                      " make no cell (the three axes would lie in one plane or worse)",
                  2};
    o1 = orientation_of(g);
  } else {
    o1 = read_matrix_d(file);
    check_orientation(file, o1);
    g = direct_metric(o1);
    cell = metric_cell(g);
  }
  std::optional<space_group> sg =
      space_group_name.empty() ? p1() : find_space_group(space_group_name, cell);
  if (!sg) throw error{"find: --space-group: '" + space_group_name + "' names no space group", 2};
  crystal c = crystal_of(o1, g, cell, std::move(*sg), max_delta);
  if (!c.symmetric)
    throw error{"find: the cell " + cell_text(c.cell) + " does not have the symmetry of " +
                c.sg.name + " within the obliquity limit of " + shortest(max_delta) +
                "° (--max-obliquity)"};
  return c;
}

void say_crystal(const std::string& source, const crystal& c, double max_delta) {
  say(source + ": " + cell_text(c.cell) + ", " + fixed(c.volume, 2) + " Å³");
  say("space group: " + c.sg.name + " (Laue class " + c.sg.laue + ", " + c.sg.system + ", " +
      std::to_string(c.crystal_ops) + (c.crystal_ops == 1 ? " rotation)" : " rotations)"));
  say("reduced cell: " + cell_text(c.lattice.reduced.cell));
  const std::string within = "δ ≤ " + shortest(max_delta) + "°";
  say("lattice symmetry within " + within + ": " + std::to_string(c.lattice.ops.size()) +
      (c.lattice.ops.size() == 1 ? " rotation" : " rotations"));
  if (c.lattice.left_out > 0)
    say("  (" + std::to_string(c.lattice.left_out) +
        (c.lattice.left_out == 1 ? " two-fold" : " two-folds") + " within " + within +
        " left out: with the others they make one beyond it)");
}

void crystal_json(nlohmann::json& j, const std::string& source, const crystal& c,
                  double max_delta) {
  j["source"] = source;
  j["cell"] = cell_json(c.cell);
  j["cell"]["volume"] = c.volume;
  j["space_group"] = {
      {"name", c.sg.name},       {"number", c.sg.number},         {"point_group", c.sg.point_group},
      {"laue_class", c.sg.laue}, {"crystal_system", c.sg.system}, {"rotations", c.crystal_ops}};
  j["reduced_cell"] = cell_json(c.lattice.reduced.cell);
  j["lattice"] = {{"rotations", c.lattice.ops.size()},
                  {"two_folds_left_out", c.lattice.left_out},
                  {"holohedry_rotations", c.sg.holohedry.size()}};
  j["max_obliquity_deg"] = max_delta;
}

}  // namespace tp
