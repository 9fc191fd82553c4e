// twinpair import: the orientation matrix of a file that a data-reduction program wrote, as an
// orientation-matrix file, with the cell it gives and the check against the declared one.
#include "formats/table.hpp"
#include "twinpair/face.hpp"
#include "twinpair/usage.hpp"

namespace tp {

namespace {

// The declared cell as the file writes it, and how the matrix's compares with it.
std::string declared_line(const declared_cell& c) {
  // Joins the cell's words as they stand in the file, so its digits and any errors in parentheses
  // are not reformatted. The comparison goes behind them.
  std::string d;
  for (const std::string& t : c.text) d += (d.empty() ? "" : " ") + t;
  switch (c.outcome) {
    case cell_outcome::agrees:
      return d + " (agrees)";
    case cell_outcome::differs:
      return d + " (differs: " + cell_difference(c) + ", within the limits of " + cell_limits() +
             ")";
    case cell_outcome::unchecked:
      return d + " (not checked)";
  }
  // Reached only by an outcome outside the three cases; the cell is then shown without a remark.
  return d;
}

std::string cell_line(const cell6& c) {
  std::string s;
  // The three lengths get four decimals, the three angles after them three.
  for (std::size_t k = 0; k < 6; ++k) s += (k > 0 ? " " : "") + fixed(c[k], k < 3 ? 4 : 3);
  return s;
}

// The command line's values. A crystal of 0 and an empty format or out mean that the option was
// not given.
struct options {
  std::string file, out, format;
  int crystal = 0;
  bool force = false, unchecked = false, json = false;
};

// The run of the subcommand, once the command line is read.
void run(const options& o) {
  matrix_name n = split_crystal(o.file);
  if (o.crystal > 0) {
    // The crystal may be named twice, as FILE@2 and --crystal 2, if both agree; FILE@2 with
    // --crystal 3 is refused, since neither has precedence. The option alone fills in the number
    // that the name lacks.
    if (n.crystal > 0 && n.crystal != o.crystal)
      throw error{"import: " + o.file + " and --crystal " + std::to_string(o.crystal) +
                      " name different crystals",
                  2};
    n.crystal = o.crystal;
  }
  std::optional<output> out;
  if (!o.out.empty()) out.emplace(o.out, o.force, std::vector<std::string>{n.path});
  std::optional<source_format> forced;
  if (!o.format.empty()) forced = format_named(o.format);
  // The import and its cell check come before the output file is opened, so a matrix that is
  // refused throws before anything is put into that file.
  imported m = import_file(n, forced, !o.unchecked);
  std::string text = matrix_text(m.o);
  if (out) {
    out->open(matrix_out_unit);
    io::chan(matrix_out_unit).put(text);
  }
  commit_all({out ? &*out : nullptr}, [&] {
    if (o.json) {
      nlohmann::json j;
      j["file"] = n.path;
      j["matrix"] = m.o;
      j["format"] = m.kind;
      j["crystal"] = m.crystal;
      j["crystals"] = m.crystals;
      j["scale"] = m.scale;
      j["cell"] = m.cell;
      j["volume"] = m.volume;
      j["left_handed"] = m.left_handed;
      if (m.declared) {
        j["declared_cell"] = {
            {"value", m.declared->value},
            {"text", m.declared->text},
            {"check", m.declared->outcome == cell_outcome::agrees    ? "agrees"
                      : m.declared->outcome == cell_outcome::differs ? "differs"
                                                                     : "not checked"}};
      } else {
        j["declared_cell"] = nullptr;
      }
      j["output"] = out ? nlohmann::json(out->path()) : nlohmann::json(nullptr);
      say(j.dump(2));
    } else if (!out) {
      // Takes off the text's last character, its line end, since say() is given lines without one.
      // The output file is not affected: this branch runs only when there is none.
      text.pop_back();
      say(text);
    }
    if (o.json) {
      // The JSON object has no field for the warning's words, so they go out through warn() here.
      // Left-handedness gets no warning in this mode because the left_handed field states it.
      if (std::string w = cell_warning(m); !w.empty()) warn(n.path + ": " + w);
      return;
    }
    say("format: " + m.kind + ", crystal " + std::to_string(m.crystal) + " of " +
        std::to_string(m.crystals));
    say("scale: " + m.scale);
    say("direct cell (Å, °): " + cell_line(m.cell) + ", volume " + fixed(m.volume, 2) + " Å³");
    if (m.declared) {
      say("declared cell:      " + declared_line(*m.declared));
    } else {
      say("declared cell:      none in the file");
    }
    if (out) say("wrote " + out->path());
    if (std::string w = cell_warning(m); !w.empty()) warn(n.path + ": " + w);
    // A negative determinant is reported but not corrected: changing the signs would no longer
    // give the axes that the source program used.
    if (m.left_handed)
      warn(n.path +
           ": the orientation matrix is left-handed (its determinant is "
           "negative); written as it is");
  });
}

}  // namespace

// CLI11 keeps references to the fields of the options and fills them when the command line is
// parsed, after this function has returned. The shared pointer copied into the returned callback
// keeps them alive until run() has read them.
command add_import(CLI::App& top) {
  auto o = std::make_shared<options>();
  const std::vector<matrix_format>& formats = matrix_formats();
  // "an": the article of the first format's brief name, XDS.
  CLI::App* app = top.add_subcommand(
      "import", "Orientation matrix of an " +
                    listed(column_of(formats, &matrix_format::brief), " or ") + " file");
  app->add_option("FILE", o->file,
                  listed(column_of(formats, &matrix_format::file), " or ") + "; FILE@N: crystal N")
      ->required();
  app->add_option("--crystal", o->crystal, "the crystal to take, from 1 (default 1)")
      ->check(positive())
      ->type_name("N");
  app->add_option("-o,--output", o->out, "orientation-matrix file to write (default: print it)");
  add_force(app, o->force);
  // The check admits only names from the table of formats, so format_named() in run() is not
  // handed an unknown one from the command line.
  app->add_option("--format", o->format, "read as this format, not as the content tells")
      ->check(one_of(column_of(formats, &matrix_format::name)))
      ->type_name("F");
  app->add_flag("--no-cell-check", o->unchecked,
                "take the matrix as it is, without the cell check");
  add_json(app, o->json, "the matrix and the cells");
  std::string limits = cell_limits();
  app->footer(
      "The matrix file has three lines; line r holds the r-th Cartesian components of\n"
      "a*, b*, c* in Å⁻¹. Where the file declares a cell, the cell of the matrix is\n"
      "compared with it: past the limits of " +
      limits +
      " it is another lattice, and\n"
      "nothing is written; within them the matrix is written with a warning.");
  return {app, [o] { run(*o); }};
}

}  // namespace tp
