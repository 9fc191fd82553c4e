// twinpair twin: the twinned reflection file, the very file of brelk_r.
#include <string>

#include "common/read.hpp"
#include "engine/loop.hpp"
#include "twinpair/face.hpp"

namespace tp {

namespace {

constexpr int in_unit = 7, out_unit = 8;

}  // namespace

command add_twin(CLI::App& top) {
  struct options {
    std::string reflections, twin, out, distance, o1, o2;
    bool force = false;
  };
  auto o = std::make_shared<options>();
  CLI::App* app =
      top.add_subcommand("twin", "Twinned reflection file of domain 1's reflections");
  app->add_option("REFLECTIONS", o->reflections, "reflection file of the first domain")
      ->required();
  app->add_option("-t,--twin", o->twin, "twin-matrix file (as twinpair law writes it)")
      ->required();
  app->add_option("-o,--output", o->out, "twinned reflection file to write")->required();
  app->add_option("--distance", o->distance,
                  "overlap distance in Å⁻¹ (brelk_r's default: 0.01)")
      ->type_name("D");
  app->add_option("--o1", o->o1, "orientation-matrix file of the first domain");
  app->add_option("--o2", o->o2, "orientation-matrix file of the second domain");
  app->add_flag("--force", o->force, "replace an existing output file");
  app->footer(
      "Without --distance a reflection overlaps its twin when T·h lies within 0.01 of\n"
      "integers (the perfect-overlap test). With --distance D, and the orientation\n"
      "matrices --o1 and --o2, when the two reciprocal-lattice points lie within D Å⁻¹.");
  return {app, [o] {
            settings s;
            s.distance_mode = !o->distance.empty();
            if (s.distance_mode && (o->o1.empty() || o->o2.empty()))
              throw error{"twin: --distance needs --o1 and --o2", 2};
            if (!s.distance_mode && !(o->o1.empty() && o->o2.empty()))
              throw error{"twin: --o1 and --o2 belong to the distance mode (--distance)", 2};
            if (s.distance_mode) {
              // The answer brelk_r would read, by the same reader.
              try {
                s.distance = io::rdnumber(o->distance);
              } catch (const io::failure&) {
                throw error{"twin: --distance: '" + o->distance + "' is not a number", 2};
              }
            }
            std::vector<std::string> inputs = {o->reflections, o->twin};
            if (s.distance_mode) inputs.insert(inputs.end(), {o->o1, o->o2});
            output out(o->out, o->force, inputs);
            if (s.distance_mode) {
              s.o1 = read_matrix_d(o->o1);
              s.o2 = read_matrix_d(o->o2);
            }
            s.t = read_matrix_d(o->twin);
            std::string w = inverse_warning(describe_law(s.t, nullptr));
            if (!w.empty()) warn(w);

            io::open(in_unit, o->reflections, io::status::old);
            out.open(out_unit);
            long long wrong = 0;
            const std::string& name = o->reflections;
            auto wrong_line = [&](std::string_view line, long long number) {
              ++wrong;
              io::errline("twinpair: " + name + ":" + std::to_string(number) +
                          ": wrong reflection format: " + shown(line));
            };
            counts n;
            try {
              n = reflection_loop(in_unit, out_unit, s, wrong_line);
            } catch (io::failure& f) {
              if (f.unit < 0) f.name = name;  // a reflection line of the file
              throw;
            }
            io::close_keep(in_unit);
            out.commit();
            say(std::to_string(n.read) + " reflections read from " + name +
                (wrong > 0 ? " (" + std::to_string(wrong) + " of them wrong-format lines)" : ""));
            say(std::to_string(n.additional) + " additional reflections written to " + o->out);
          }};
}

}  // namespace tp
