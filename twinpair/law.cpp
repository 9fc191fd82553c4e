// twinpair law: the twin-matrix file and the listing of two orientation matrices, the very
// files of dorvane, with a summary.
#include "engine/law.hpp"

#include "twinpair/face.hpp"
#include "twinpair/sound.hpp"

using namespace engine;

namespace tp {

namespace {

// Carries no data: it only marks that refuse_singular was called. run passes that function to
// evaluate_law and catches the type around that one call, where the file name for the message is
// known. It does not derive from std::exception, so one that escaped would end in main as a bare
// "internal error".
struct singular {};
void refuse_singular() { throw singular{}; }

// Each number is right-aligned in 15 columns with nine decimals: 0.5 becomes "0.500000000", 11
// characters, after 4 blanks. One that fills the field still gets a blank, so neighbours never run
// together.
std::string matrix_rows(const io::mat3f& m) {
  std::string s;
  for (const auto& r : m) {
    s += "  ";
    for (float x : r) {
      std::string v = fixed(double(x), 9);
      s += std::string(v.size() < 15 ? 15 - v.size() : 1, ' ') + v;
    }
    s += "\n";
  }
  // The last line break goes, as the text is handed to say like the single lines of cell_row.
  s.pop_back();
  return s;
}

// Needs the order a, b, c, α, β, γ, volume, as cell_json does. The widths include the gap between
// columns: 90.000 has 6 characters and gets 3 blanks to fill 9.
std::string cell_row(const char* name, const cellset& c) {
  std::string s = name;
  const int decimals[7] = {4, 4, 4, 3, 3, 3, 2};
  const int widths[7] = {10, 10, 10, 9, 9, 9, 11};
  for (int k = 0; k < 7; ++k) {
    std::string v = fixed(double(c[k]), decimals[k]);
    s += std::string(v.size() < std::size_t(widths[k]) ? widths[k] - v.size() : 1, ' ') + v;
  }
  return s;
}

template <class T>
nlohmann::json matrix_json(const io::mat3<T>& m) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : m) j.push_back({double(r[0]), double(r[1]), double(r[2])});
  return j;
}

nlohmann::json cell_json(const cellset& c) {
  return {{"a", double(c[0])},     {"b", double(c[1])},    {"c", double(c[2])},
          {"alpha", double(c[3])}, {"beta", double(c[4])}, {"gamma", double(c[5])},
          {"volume", double(c[6])}};
}

struct options {
  std::string o1, o2, twin = "brelk.dat", listing = "dorvane.out";
  bool force = false, json = false, no_lattice_check = false;
};

// The run of the subcommand, once the command line is read.
void run(const options& o) {
  if (same_output(o.twin, o.listing))
    throw error{o.twin + ": the twin-matrix file and the listing are the same file"};
  output twin(o.twin, o.force, {o.o1, o.o2});
  output listing(o.listing, o.force, {o.o1, o.o2});
  // Every refusal comes before the first byte of output.
  pair_law p = read_pair(o.o1, o.o2, !o.no_lattice_check);
  law_description d = describe_law(p.t, &p.o1);
  twin.open(twin_unit);
  listing.open(list_unit);
  twin_law law;
  try {
    // read_pair evaluated the law without units and wrote nothing; this second evaluation gets the
    // units of the two opened outputs.
    law = evaluate_law(p.law.o1, p.law.o2, {list_unit, twin_unit}, refuse_singular);
  } catch (const singular&) {
    throw error{o.o2 + ": the twin matrix has a row of zeros (is the matrix singular?)"};
  }
  commit_all({&twin, &listing}, [&] {
    if (o.json) {
      nlohmann::json j;
      j["cells"] = {{"domain1", cell_json(law.d1)}, {"domain2", cell_json(law.d2)}};
      // This is T after the round trip through the twin-matrix file's format; the text below
      // prints the single-precision T itself.
      j["twin_matrix"] = matrix_json(p.t);
      j["coordinate_twin_matrix"] = matrix_json(law.tc);
      j["description"] = to_json(d);
      j["files"] = {{"twin_matrix", o.twin}, {"listing", o.listing}};
      say(j.dump(2));
    } else {
      say("direct cells (Å, °)  a         b         c     alpha     beta    gamma     "
          "volume");
      say(cell_row("  domain 1", law.d1));
      say(cell_row("  domain 2", law.d2));
      say("twin matrix T, indices of domain 2 to domain 1:");
      say(matrix_rows(law.t));
      say("coordinate twin matrix (T⁻¹)ᵀ:");
      say(matrix_rows(law.tc));
      for (const std::string& line : explain(d)) say(line);
      say("wrote " + o.twin + " (twin matrix) and " + o.listing + " (listing)");
    }
  });
}

}  // namespace

// CLI11 keeps references to the option fields and fills them only when main parses, after this
// function has returned. The shared pointer, copied into the returned closure, keeps them alive
// until the run.
command add_law(CLI::App& top) {
  auto o = std::make_shared<options>();
  CLI::App* app = top.add_subcommand("law", "Twin matrix and listing of two orientation matrices");
  app->add_option("O1", o->o1, "orientation-matrix file of the first domain")->required();
  app->add_option("O2", o->o2, "orientation-matrix file of the second domain")->required();
  app->add_option("-o,--output", o->twin, "twin-matrix file to write")->capture_default_str();
  app->add_option("--listing", o->listing, "listing file to write")->capture_default_str();
  add_force(app, o->force);
  add_json(app, o->json);
  add_no_lattice_check(app, o->no_lattice_check);
  return {app, [o] { run(*o); }};
}

}  // namespace tp
