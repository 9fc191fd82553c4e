// twinpair twin: the twinned reflection file of the first domain's reflections, for two or
// more domains.
#include <optional>
#include <string>

#include "common/write.hpp"
#include "engine/loop.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/shelxl.hpp"

using namespace engine;

namespace tp {

namespace {

// Registers the subcommand that writes a twinned reflection file, and carries it out. Parsing
// fills one shared set of options; the run then checks how they combine, reads the domains, and
// passes the reflections through the loop to a file or to standard output. An end record closes
// the data, and SHELXL instructions are worked out from the same twin matrices. The output files
// are committed together as the last step, so an error thrown earlier never reaches the commit.
struct options {
  // Kept as text so that empty means "not given": an empty distance selects the perfect-overlap
  // mode, and an empty ins or basf leaves that part out.
  std::string out, distance, ins, basf;
  reflection_options r;
  domain_options domains;
  bool force = false, json = false, skip_overflow = false;
};

std::string triple(const std::int32_t v[3]) {
  return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
}

void run(const options& o) {
  const bool distance_mode = !o.distance.empty();
  // The two must agree: a distance in Å⁻¹ can only be measured with matrices or a cell, while the
  // perfect-overlap test works from the twin matrices alone.
  const bool geometry = names_geometry(o.domains);
  if (distance_mode && !geometry) throw error{"twin: --distance needs --o1 and --o2, or --cell", 2};
  if (!distance_mode && geometry)
    throw error{std::string("twin: ") +
                    (o.domains.cell.empty() ? "--o1 and --o2 belong" : "--cell belongs") +
                    " to the distance mode (--distance)",
                2};
  const double distance = distance_mode ? positive_number("twin", "--distance", o.distance) : 0;

  // Twin fractions known from elsewhere (twinpair find) for the BASF line: one a further domain.
  std::vector<double> basf;
  if (!o.basf.empty()) {
    basf = positive_list("twin", "--basf", o.basf);
    // The first domain gets no fraction of its own. With three domains there are two further ones,
    // so 0.2,0.3 is accepted and leaves 0.5 for the first.
    if (basf.size() != o.domains.twins.size())
      throw error{"twin: --basf gives " + std::to_string(basf.size()) + " fractions for " +
                      std::to_string(o.domains.twins.size()) + " further domains",
                  2};
    double sum = 0;
    for (double f : basf) sum += f;
    // Written as a negation so that a sum that is not a number is refused too. A sum of exactly 1
    // would leave nothing for the first domain.
    if (!(sum < 1))
      throw error{"twin: --basf: the fractions of the further domains add up to 1 or more", 2};
  }
  domains d = read_domains(o.domains, "twin", distance_mode);
  std::vector<std::string> inputs = d.names;
  if (!is_standard(o.r.file)) inputs.push_back(o.r.file);
  // The twinned file goes to standard output as it is written, since a pipe cannot be renamed
  // into place; the summary then goes to the error stream.
  const bool to_stdout = is_standard(o.out);
  if (to_stdout && o.json)
    throw error{"twin: --json and -o - would both write to standard output", 2};
  if (!o.ins.empty() && same_output(o.ins, o.out))
    throw error{"twin: " + o.ins + " is named for two outputs", 2};
  // Each stays empty when that file is not wanted; the later steps test for this before they open,
  // write or commit it.
  std::optional<output> out, ins;
  if (!to_stdout) out.emplace(o.out, o.force, inputs);
  if (!o.ins.empty()) ins.emplace(o.ins, o.force, inputs);
  settings s = law_settings(d, distance_mode, distance);
  reflection_input in(o.r);
  s.hklf4 = in.hklf4();
  s.guard_overflow = true;
  const int unit = in.open(in_unit);
  if (distance_mode) check_domain_cell("twin", in, o.domains, d);
  int dst = io::term_out;
  if (out) {
    out->open(out_unit);
    dst = out_unit;
  }
  counts n;
  long long overflowed = 0;
  error_lines overflow_reports;
  // Called by the loop for a twin record that cannot be written. Returning lets the loop go on
  // without the record; throwing ends the run before anything is committed.
  auto overflow = [&](long long number, const std::int32_t hkl[3], const std::int32_t twin[3],
                      int domain) {
    const std::string what = in.shown_name() + ":" + std::to_string(number) +
                             ": the twin indices " + triple(twin) + " of reflection " +
                             triple(hkl) + " (domain " + std::to_string(domain) +
                             ") do not fit the four columns of a record";
    if (!o.skip_overflow) throw error{what + "; --skip-overflow leaves such twin records out"};
    // The count goes up for each record left out, but only the first shown_wrong_lines of them are
    // reported singly. The summary gives the full number.
    if (++overflowed <= shown_wrong_lines) overflow_reports.add("twinpair: " + what);
  };
  try {
    n = reflection_loop(unit, dst, s, in.reporter(), overflow);
    in.finish(unit, n.read, n.terminated);
    // SHELX files end their data with a record of zero indices.
    io::emit(dst, end_record, write_layout(layout::f82));
  } catch (io::failure& f) {
    // The failure is caught by reference and rethrown as the same object, so what is changed in it
    // here reaches the caller.
    in.name_failure(f);
    throw;
  }
  // Standard input was not opened as a file here, so it is left open.
  if (unit != io::term_in) io::close_keep(unit);
  // A converted file is named as given, for the command that converts it.
  shelxl_input sx{to_stdout ? "standard output" : o.out,
                  in.converted() ? in.name() : in.shown_name(), in.converted(), d.t, std::nullopt};
  if (!o.basf.empty()) sx.fractions = basf;
  // Worked out even without --ins, because the JSON summary includes the instructions as well.
  const shelxl_output shelx = shelxl_instructions(sx);
  if (ins) {
    ins->open(ins_unit);
    std::string text;
    for (const std::string& line : shelx.lines) text += line + "\n";
    io::chan(ins_unit).put(text);
  }
  // Comes after both files have been written in full. A null pointer stands for an output that was
  // not asked for, and the callback gives the summary in one of its two forms.
  commit_all({out ? &*out : nullptr, ins ? &*ins : nullptr}, [&] {
    if (o.json) {
      nlohmann::json j;
      j["reflections"] = {{"file", in.shown_name()},    {"read", n.read},
                          {"wrong_format", in.wrong()}, {"format", in.format_read()},
                          {"scale", in.scale()},        {"note", in.note()}};
      // There is one matrix for each further domain, so the first is added: two matrices make
      // three domains.
      j["domains"] = d.t.size() + 1;
      j["twin_matrices"] = o.domains.twins;
      j["mode"] = distance_mode ? "distance" : "perfect";
      // Null rather than the placeholder 0, which would read as a real distance.
      j["distance"] = distance_mode ? nlohmann::json(distance) : nlohmann::json(nullptr);
      j["additional"] = n.additional;
      j["overflow_left_out"] = overflowed;
      j["output"] = o.out;
      j["shelxl"] = to_json(shelx);
      if (ins) j["shelxl"]["file"] = o.ins;
      say(j.dump(2));
      return;
    }
    // Neither lambda captures anything, so both convert to the same function pointer type and the
    // conditional has a common type. A capture in either would stop this compiling.
    auto tell_user = to_stdout ? [](const std::string& line) { io::errline("twinpair: " + line); }
                               : [](const std::string& line) { say(line); };
    if (!in.note().empty()) tell_user(in.note());
    tell_user(
        std::to_string(n.read) + " reflections read from " + in.shown_name() +
        (in.wrong() > 0 ? " (" + std::to_string(in.wrong()) + " of them wrong-format lines)" : ""));
    tell_user(std::to_string(n.additional) + " additional reflections written to " +
              (to_stdout ? std::string("standard output") : o.out));
    if (overflowed > 0)
      tell_user(std::to_string(overflowed) + (overflowed == 1 ? " twin record" : " twin records") +
                " left out: the indices do not fit four columns (--skip-overflow)");
    if (ins)
      tell_user(std::string("SHELXL instructions (") +
                (shelx.twin ? "TWIN, BASF, HKLF 4" : "HKLF 5, BASF") + ") written to " + o.ins);
  });
}

}  // namespace

command add_twin(CLI::App& top) {
  // Shared because the options are bound to its fields here but filled only at parsing, after this
  // function has returned.
  auto o = std::make_shared<options>();
  CLI::App* app = add_twinning_subcommand(
      top, "twin", "Twinned reflection file of domain 1's reflections", o->r, o->domains);
  app->add_option("-o,--output", o->out, "twinned reflection file to write (-: standard output)")
      ->required();
  app->add_option("--distance", o->distance, "overlap distance in Å⁻¹ (brelk_r's default: 0.01)")
      ->type_name("D");
  add_force(app, o->force);
  app->add_flag("--skip-overflow", o->skip_overflow,
                "leave out twin records whose indices do not fit");
  app->add_option("--ins", o->ins, "SHELXL instructions for the file (HKLF 5, BASF, TWIN)")
      ->type_name("FILE");
  app->add_option("--basf", o->basf, "twin fractions for BASF, one a further domain")
      ->type_name("F,...");
  add_json(app, o->json);
  app->footer(
      "T = O1⁻¹·O2 maps domain 2's indices onto domain 1's: the reflection of domain 2\n"
      "on domain 1's reflection h is n = T⁻¹·h. Without --distance h overlaps it when\n"
      "T⁻¹·h lies within 0.01 of integers (the perfect-overlap test); with --distance D\n"
      "and the orientation matrices --o1 and --o2, when O1·h and O2·n lie within D Å⁻¹.\n"
      "More domains: one -t per further domain, in order, and in the distance mode\n"
      "--o3, --o4, … up to --o9; a reflection's group then holds a twin record for\n"
      "every domain that overlaps it, components -2, -3, …, before its own record (1).\n"
      "--cell a b c α β γ, or a file that states the cell (.ins, .res, .cif, .fcf,\n"
      ".p4p), in place of the matrices: the distances in the cell's metric, for an O1\n"
      "of the cell and O2 = O1·T, the same for any orientation.");
  // The closure holds its own copy of the pointer, which keeps the bound fields alive until the
  // command runs. It must be called after parsing, when they hold the user's values.
  return {app, [o] { run(*o); }};
}

}  // namespace tp
