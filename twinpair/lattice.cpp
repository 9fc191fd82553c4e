// The crystal of find's options, and its lines of the text and of the JSON.
#include "twinpair/lattice.hpp"

#include <optional>
#include <utility>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/cellfile.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/sound.hpp"

using namespace engine;

namespace tp {

namespace {

// Holds the six numbers only, since both the given and the reduced cell pass through it;
// crystal_json adds the volume to the given cell afterwards.
nlohmann::json cell_json(const std::array<double, 6>& c) {
  return {{"a", c[0]}, {"b", c[1]}, {"c", c[2]}, {"alpha", c[3]}, {"beta", c[4]}, {"gamma", c[5]}};
}

// A symbol without its setting's suffix (":1", ":H"), which a file's name may leave out.
std::string without_setting(const std::string& name) { return name.substr(0, name.find(':')); }

// Where the space group comes from, in the words of a refusal.
std::string source_words(const space_group_choice& s) {
  // The assumed case breaks out to the return after the switch, so every path ends in a return.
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
  // For an assumed group, s.file is no source but the files that were looked in, joined by " or "
  // in choose_space_group; it is empty when none of the inputs could have stated a group.
  return s.file.empty() ? "assumed: none given" : "assumed: none given, nor stated by " + s.file;
}

}  // namespace

// The two branches derive in opposite directions. A file gives the matrix, from which the metric
// and then the cell follow. Numbers in `given` take precedence over `file` and give the cell, from
// which the metric and then some orientation follow.
given_cell read_cell(const std::string& file, const std::vector<std::string>& given) {
  given_cell c;
  if (given.empty()) {
    c.o1 = read_matrix_d(file);
    // Checked before the metric and the cell are derived from the matrix.
    check_orientation(file, c.o1);
    c.g = direct_metric(c.o1);
    c.cell = metric_cell(c.g);
    c.source = c.line = file;
    c.kind = "orientation matrix";
    return c;
  }
  c.source = "--cell";
  c.line = "cell";
  c.kind = "--cell";
  // Marks o1 as one arbitrary choice among the orientations of this cell, not a measured one.
  c.oriented = false;
  c.cell = cell_numbers("find", given);
  c.g = cell_metric(c.cell);
  c.o1 = orientation_of(c.g);
  return c;
}

namespace {

// A cell that a file states, with one orientation of it.
given_cell unoriented(const cell6& cell, const std::string& file, const std::string& kind) {
  given_cell c;
  c.cell = cell;
  c.g = cell_metric(cell);
  c.o1 = orientation_of(c.g);
  c.oriented = false;
  c.source = file;
  c.kind = kind;
  c.line = file + " (" + kind + ")";
  return c;
}

}  // namespace

// The group is passed on as a bare name with its file; choose_space_group looks it up later, when
// an option may override it.
given_cell cell_of(const file_crystal& f) {
  given_cell c = unoriented(f.cell, f.file, f.words);
  if (!f.space_group.empty()) {
    c.group = f.space_group;
    c.group_file = f.file;
  }
  return c;
}

// The input must be open already, since the stated cell is known only from then on.
given_cell stated_cell_of(const reflection_input& in) {
  const std::string& file = in.shown_name();
  if (!in.stated_cell())
    throw error{"find: " + file +
                    " states no cell: give the orientation matrix O1, a file of the cell or "
                    "--cell",
                2};
  const cell6& cell = *in.stated_cell();
  // The comparisons are negated so that a NaN is refused too. Indices 0 to 2 are lengths, with no
  // upper limit; 3 to 5 are angles, which must lie strictly between 0 and 180.
  for (std::size_t k = 0; k < 6; ++k)
    if (!(cell[k] > 0) || (k >= 3 && !(cell[k] < 180)))
      throw error{"find: " + file + " states the cell " + cell_words(cell) + ", which is none"};
  // Angles that pass one by one may still not close into a cell: 150, 60, 60 gives 1 - 0.75 - 0.25
  // - 0.25 - 0.433 = -0.683 as the angular factor of the determinant. This has to come before
  // unoriented, which makes an orientation from the metric.
  if (!(m3::determinant(cell_metric(cell)) > 0))
    throw error{"find: " + file + " states the cell " + cell_words(cell) + ", which is none"};
  return unoriented(cell, file, "its stated cell");
}

space_group given_space_group(const std::string& name, const std::array<double, 6>& cell) {
  std::optional<space_group> sg = find_space_group(name, cell);
  if (!sg) throw error{"find: --space-group: '" + name + "' names no space group", 2};
  return *sg;
}

// The option wins, then the group stated with the cell, then the one of the reflection file, and
// last P 1. `in` may be null when there is no reflection file.
space_group_choice choose_space_group(const std::optional<space_group>& given,
                                      const given_cell& cell, const reflection_input* in) {
  // The files that state a space group, the cell's first: a model's is the refined one.
  struct stated {
    std::string name, file;
    std::optional<space_group> sg;
  };
  // The order of insertion is the precedence: the front entry is used when no option is given.
  std::vector<stated> all;
  std::vector<std::string> looked;  // the files that might have stated one
  if (!cell.group.empty()) all.push_back({cell.group, cell.group_file, std::nullopt});
  // A file of the cell alone might have stated one; an orientation matrix and --cell cannot.
  if (!cell.oriented && cell.source != "--cell" && (in == nullptr || cell.source != in->name()))
    looked.push_back(cell.source);
  if (in != nullptr) {
    looked.push_back(in->shown_name());
    if (!in->stated_space_group().empty() && cell.group_file != in->name())
      all.push_back({in->stated_space_group(), in->shown_name(), std::nullopt});
  }
  // Every stated name is looked up, not only the one used, so without the option an unknown name
  // in either file is refused. With the option it is let through, and sg stays empty for the
  // comparison below.
  for (stated& s : all) {
    s.sg = find_space_group(s.name, cell.cell);
    if (!s.sg && !given)
      throw error{"find: " + s.file + " states the space group '" + s.name +
                  "', which names no space group known here; give it by --space-group"};
  }
  space_group_choice s;
  if (given) {
    s.sg = *given;
    s.source = group_source::option;
  } else if (!all.empty()) {
    // The front entry holds a group here: without the option, the loop above has thrown for any
    // name it could not find.
    s.sg = *all.front().sg;
    s.source = group_source::file;
    s.file = all.front().file;
  } else {
    // Nothing was stated on this path, so there is nothing to compare, and it returns before the
    // warnings.
    s.sg = *find_space_group("P 1", cell.cell);
    for (const std::string& f : looked) s.file += (s.file.empty() ? "" : " or ") + f;
    return s;
  }
  // The chosen entry is compared with itself as well, which never warns. A name that was not found
  // is compared as the file spells it.
  for (const stated& other : all) {
    const std::string name = other.sg ? other.sg->name : other.name;
    // "R 3:H" and "R 3" both become "R 3" and so agree; a difference in the setting alone gives no
    // warning.
    if (without_setting(name) != without_setting(s.sg.name))
      warn((s.source == group_source::option ? "--space-group " + s.sg.name
                                             : s.sg.name + " (from " + s.file + ")") +
           " is used, but " + other.file + " states " + name);
  }
  return s;
}

// Two tests in turn: the cell against the crystal system of the group, then the symmetry within
// max_delta. `force` skips only the first.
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
  // Holds under `force` too, so a forced group still needs a cell that fits it within the limit.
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
  // Printed only when some were dropped, to explain a rotation count lower than the limit alone
  // would suggest.
  if (c.lattice.left_out > 0)
    say("  (" + std::to_string(c.lattice.left_out) +
        (c.lattice.left_out == 1 ? " two-fold" : " two-folds") + " within " + within +
        " left out: with the others they make one beyond it)");
}

void crystal_json(nlohmann::json& j, const given_cell& source, const crystal& c,
                  const space_group_choice& sg, double max_delta) {
  j["source"] = source.source;
  j["source_kind"] = source.kind;
  j["cell"] = cell_json(c.cell);
  // Has to follow the assignment of j["cell"], which replaces the whole object.
  j["cell"]["volume"] = c.volume;
  j["space_group"] = {
      {"name", c.sg.name},       {"number", c.sg.number},         {"point_group", c.sg.point_group},
      {"laue_class", c.sg.laue}, {"crystal_system", c.sg.system}, {"rotations", c.crystal_ops}};
  // Indexed by the value of group_source, so the words must stay in the order of its enumerators.
  const char* sources[] = {"option", "file", "assumed"};
  j["space_group"]["source"] = sources[int(sg.source)];
  // Null for an assumed group even though sg.file may then name the files looked in, as none of
  // them is the source.
  j["space_group"]["file"] =
      sg.source == group_source::file ? nlohmann::json(sg.file) : nlohmann::json(nullptr);
  j["reduced_cell"] = cell_json(c.lattice.reduced.cell);
  j["lattice"] = {{"rotations", c.lattice.ops.size()},
                  {"two_folds_left_out", c.lattice.left_out},
                  {"holohedry_rotations", c.sg.holohedry.size()}};
  j["max_obliquity_deg"] = max_delta;
}

}  // namespace tp
