// twinpair check: what a twin law is, in words.
#include <cmath>

#include "twinpair/face.hpp"
#include "twinpair/sound.hpp"

namespace tp {

namespace {

// Small integers are shown where the vector has them, with how far off they are, as in "[1 0 -2]
// (0.012° off)"; without them the components are printed to three decimals and no deviation is
// given.
std::string vector_text(const lattice_vector& l, char open, char close) {
  std::string s(1, open);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) s += ' ';
    s += l.small ? std::to_string((*l.small)[std::size_t(i)]) : fixed(l.v[std::size_t(i)], 3);
  }
  s += close;
  if (l.small) s += " (" + fixed(l.deviation, 3) + "° off)";
  return s;
}

// Two significant digits instead of fixed decimals, so that a tiny deviation does not read as
// zero: 0.00000031 gives "3.1e-07".
std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

// Indexed by the order itself, so the empty strings hold the places of 0, 1 and 5. An order above
// 6 would read past the end, and rotation() tests only the lower bound.
const char* order_names[] = {"", "", "two-fold", "three-fold", "four-fold", "", "six-fold"};

// A rotation of 360°/n for n = 2, 3, 4, 6 is named by its order.
std::string rotation(const law_description& d) {
  if (d.order >= 2)
    return std::string(order_names[d.order]) + " rotation (" + fixed(d.angle, 2) + "°)";
  return "rotation by " + fixed(d.angle, 2) + "°";
}

// "integers" and "deviation_deg" are null together when there are no small integers, while
// "vector" is there in either case.
nlohmann::json vector_json(const lattice_vector& l) {
  nlohmann::json j;
  j["vector"] = l.v;
  j["integers"] = l.small ? nlohmann::json(*l.small) : nlohmann::json(nullptr);
  j["deviation_deg"] = l.small ? nlohmann::json(l.deviation) : nlohmann::json(nullptr);
  return j;
}

struct options {
  std::vector<std::string> domains;
  std::string twin, o1;
  bool no_lattice_check = false, json = false;
};

// The run of the subcommand, once the command line is read.
void run(const options& o) {
  // Equal emptiness means that both or neither were given. Past this test exactly one of the two
  // is set, which the branches below rely on.
  if (o.domains.empty() == o.twin.empty())
    throw error{"check: give O1 and O2, or -t with a twin-matrix file", 2};
  if (!o.o1.empty() && o.twin.empty())
    throw error{"check: --o1 goes with -t; with O1 and O2 the cell is O1's", 2};
  if (o.no_lattice_check && !o.twin.empty())
    throw error{"check: --no-lattice-check goes with O1 and O2, not with -t", 2};
  law_description d;
  if (!o.twin.empty()) {
    // m1 stays zero unless --o1 is read, and describe_law then gets a null pointer in its place,
    // never the zero matrix.
    io::mat3d t = read_matrix_d(o.twin), m1{};
    if (!o.o1.empty()) {
      m1 = read_matrix_d(o.o1);
      check_orientation(o.o1, m1);
    }
    check_law(o.twin, t);
    d = describe_law(t, o.o1.empty() ? nullptr : &m1);
  } else {
    // The option layer demands two values for the domains, so both indices exist here. The flag
    // says to skip the check and the argument says to make it, hence the negation.
    pair_law p = read_pair(o.domains[0], o.domains[1], !o.no_lattice_check);
    d = describe_law(p.t, &p.o1);
  }
  if (o.json) {
    nlohmann::json j = to_json(d);
    // The same sentences as the text output, added here because to_json() gives only the figures.
    j["lines"] = explain(d);
    say(j.dump(2));
    return;
  }
  for (const std::string& line : explain(d)) say(line);
}

}  // namespace

std::vector<std::string> explain(const law_description& d) {
  std::vector<std::string> lines;
  std::string what;
  // The improper orders 1 and 2 have names of their own and must be tested before the general
  // case. A two-fold rotation combined with inversion is a mirror, while order 3 at 120° falls
  // through to "inversion with a three-fold rotation (120.00°)".
  if (d.proper)
    what = rotation(d);
  else if (d.order == 1)
    what = "inversion through a centre";
  else if (d.order == 2)
    what = "mirror (a plane normal to the axis)";
  else
    what = "inversion with a " + rotation(d);
  lines.push_back("twin law: " + what);
  if (d.has_axis) {
    lines.push_back("  axis: direct-lattice direction " + vector_text(d.direction, '[', ']'));
    lines.push_back("        reciprocal-lattice vector " + vector_text(d.normal, '(', ')'));
    if (!d.metric) lines.push_back("        (angles in index space: the cell is not known)");
  }
  lines.push_back(std::string(d.proper ? "  proper" : "  improper") +
                  " operation: det T = " + fixed(d.det, 6));
  // An integer T takes integer indices to integer indices, which is why every reflection then has
  // a twin on top of it.
  if (d.integral < law_tolerance)
    lines.push_back("  T is an integer matrix (within " + short_number(d.integral) +
                    "): every reflection overlaps its twin");
  else
    lines.push_back("  T is up to " + fixed(d.integral, 4) +
                    " from an integer matrix: only some reflections overlap their twins");
  if (d.own_inverse)
    lines.push_back("  T is its own inverse (T·T = I within " + short_number(d.involution) + ")");
  return lines;
}

nlohmann::json to_json(const law_description& d) {
  nlohmann::json j;
  j["det"] = d.det;
  j["proper"] = d.proper;
  j["angle_deg"] = d.angle;
  j["order"] = d.order;
  // The key "axis" is written in both cases, null without an axis, so a reader of the JSON can
  // look it up without testing for it first.
  if (d.has_axis) {
    j["axis"] = {{"direct", vector_json(d.direction)},
                 {"reciprocal", vector_json(d.normal)},
                 {"angles_in_cell_metric", d.metric}};
  } else {
    j["axis"] = nullptr;
  }
  j["integral_deviation"] = d.integral;
  j["own_inverse"] = d.own_inverse;
  j["involution_deviation"] = d.involution;
  return j;
}

command add_check(CLI::App& top) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The lambda's copy of the shared pointer keeps them alive until the run.
  auto o = std::make_shared<options>();
  CLI::App* app = top.add_subcommand("check", "Describe a twin law: its rotation, axis and kind");
  app->add_option("O1 O2", o->domains, "orientation-matrix files of the two domains")->expected(2);
  app->add_option("-t,--twin", o->twin, "twin-matrix file, in place of O1 and O2");
  app->add_option("--o1", o->o1, "with -t: the first domain's matrix, for the angles");
  add_no_lattice_check(app, o->no_lattice_check);
  add_json(app, o->json, "the description");
  app->footer(
      "Give either the two orientation matrices or the twin matrix. With the matrices,\n"
      "or -t and --o1, the angles are measured in the cell of the first domain; with -t\n"
      "alone in index space. T is described as the twin-matrix file holds it.");
  return {app, [o] { run(*o); }};
}

}  // namespace tp
