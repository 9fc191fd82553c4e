// The crystal of find's options, and its lines of the text and of the JSON.
#include "twinpair/lattice.hpp"

#include <optional>
#include <utility>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/sound.hpp"

using namespace engine;

namespace tp {

namespace {

nlohmann::json cell_json(const std::array<double, 6>& c) {
  return {{"a", c[0]}, {"b", c[1]}, {"c", c[2]}, {"alpha", c[3]}, {"beta", c[4]}, {"gamma", c[5]}};
}

// A symbol without its setting's suffix (":1", ":H"), which a file's name may leave out.
std::string without_setting(const std::string& name) { return name.substr(0, name.find(':')); }

// Where the space group comes from, in the words of a refusal.
std::string source_words(const space_group_choice& s) {
  switch (s.source) {
    case group_source::option:
      return "given by --space-group";
    case group_source::file:
      return "as " + s.file + " states";
    case group_source::assumed:
      break;
  }
  return "assumed";
}

// The same, in the line of the text.
std::string origin_words(const space_group_choice& s) {
  switch (s.source) {
    case group_source::option:
      return "from --space-group";
    case group_source::file:
      return "from " + s.file;
    case group_source::assumed:
      break;
  }
  return s.file.empty() ? "assumed: none given" : "assumed: none given, nor stated by " + s.file;
}

}  // namespace

given_cell read_cell(const std::string& file, const std::vector<std::string>& given) {
  given_cell c;
  if (given.empty()) {
    c.o1 = read_matrix_d(file);
    check_orientation(file, c.o1);
    c.g = direct_metric(c.o1);
    c.cell = metric_cell(c.g);
    return c;
  }
  for (std::size_t k = 0; k < 6; ++k)
    c.cell[k] = positive_number("find", "--cell", given[k], k < 3 ? "length" : "angle");
  for (std::size_t k = 3; k < 6; ++k)
    if (!(c.cell[k] < 180))
      throw error{"find: --cell: the angle " + given[k] + " is not below 180°", 2};
  c.g = cell_metric(c.cell);
  if (!(m3::determinant(c.g) > 0))
    throw error{"find: --cell: the angles " + given[3] + " " + given[4] + " " + given[5] +
                    " make no cell (the three axes would lie in one plane or worse)",
                2};
  c.o1 = orientation_of(c.g);
  return c;
}

space_group given_space_group(const std::string& name, const std::array<double, 6>& cell) {
  std::optional<space_group> sg = find_space_group(name, cell);
  if (!sg) throw error{"find: --space-group: '" + name + "' names no space group", 2};
  return *sg;
}

space_group_choice choose_space_group(const std::optional<space_group>& given,
                                      const reflection_input* in,
                                      const std::array<double, 6>& cell) {
  space_group_choice s;
  if (in != nullptr) s.file = in->shown_name();
  const std::string stated = in != nullptr ? in->stated_space_group() : "";
  std::optional<space_group> from_file;
  if (!stated.empty()) {
    from_file = find_space_group(stated, cell);
    if (!from_file && !given)
      throw error{"find: " + s.file + " states the space group '" + stated +
                  "', which names no space group known here; give it by --space-group"};
  }
  if (given) {
    s.sg = *given;
    s.source = group_source::option;
    const std::string file_group = from_file ? from_file->name : stated;
    if (!stated.empty() && without_setting(file_group) != without_setting(given->name))
      warn("--space-group " + given->name + " is used, but " + s.file + " states " + file_group);
  } else if (from_file) {
    s.sg = *from_file;
    s.source = group_source::file;
  } else {
    s.sg = *find_space_group("P 1", cell);
  }
  return s;
}

crystal read_crystal(const given_cell& cell, const space_group_choice& sg, double max_delta,
                     bool force) {
  const std::string named = sg.sg.name + " (" + sg.sg.system + "; " + source_words(sg) + ")";
  if (!force)
    if (std::string fault = lattice_system_fault(cell.cell, sg.sg); !fault.empty())
      throw error{"find: the cell " + cell_words(cell.cell) + " does not have the symmetry of " +
                  named + ": " + fault +
                  "; --force-space-group takes the space group all the "
                  "same, within the obliquity limit (--max-obliquity)"};
  crystal c = crystal_of(cell.o1, cell.g, cell.cell, sg.sg, max_delta);
  if (!c.symmetric)
    throw error{"find: the cell " + cell_words(c.cell) + " does not have the symmetry of " + named +
                " within the obliquity limit of " + shortest(max_delta) + "° (--max-obliquity)"};
  return c;
}

void say_crystal(const std::string& source, const crystal& c, const space_group_choice& sg,
                 double max_delta) {
  say(source + ": " + cell_words(c.cell) + ", " + fixed(c.volume, 2) + " Å³");
  say("space group: " + c.sg.name + " (" + origin_words(sg) + "; Laue class " + c.sg.laue + ", " +
      c.sg.system + ", " + std::to_string(c.crystal_ops) +
      (c.crystal_ops == 1 ? " rotation)" : " rotations)"));
  say("reduced cell: " + cell_words(c.lattice.reduced.cell));
  const std::string within = "δ ≤ " + shortest(max_delta) + "°";
  say("lattice symmetry within " + within + ": " + std::to_string(c.lattice.ops.size()) +
      (c.lattice.ops.size() == 1 ? " rotation" : " rotations"));
  if (c.lattice.left_out > 0)
    say("  (" + std::to_string(c.lattice.left_out) +
        (c.lattice.left_out == 1 ? " two-fold" : " two-folds") + " within " + within +
        " left out: with the others they make one beyond it)");
}

void crystal_json(nlohmann::json& j, const std::string& source, const crystal& c,
                  const space_group_choice& sg, double max_delta) {
  j["source"] = source;
  j["cell"] = cell_json(c.cell);
  j["cell"]["volume"] = c.volume;
  j["space_group"] = {
      {"name", c.sg.name},       {"number", c.sg.number},         {"point_group", c.sg.point_group},
      {"laue_class", c.sg.laue}, {"crystal_system", c.sg.system}, {"rotations", c.crystal_ops}};
  const char* sources[] = {"option", "file", "assumed"};
  j["space_group"]["source"] = sources[int(sg.source)];
  j["space_group"]["file"] =
      sg.source == group_source::file ? nlohmann::json(sg.file) : nlohmann::json(nullptr);
  j["reduced_cell"] = cell_json(c.lattice.reduced.cell);
  j["lattice"] = {{"rotations", c.lattice.ops.size()},
                  {"two_folds_left_out", c.lattice.left_out},
                  {"holohedry_rotations", c.sg.holohedry.size()}};
  j["max_obliquity_deg"] = max_delta;
}

}  // namespace tp
