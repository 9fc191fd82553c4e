// What the subcommands of twinpair share: their errors, safe output files, the inputs they
// read, and the way engine failures are told to the user.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/shown.hpp"
#include "formats/import.hpp"
#include "twinpair/describe.hpp"

namespace tp {

using namespace engine;

// A failure of the data or of a file (status 1), or a usage error (status 2); the message
// follows "twinpair: ".
struct error {
  std::string message;
  int status = 1;
};

// A subcommand: its parser, and what runs when it was chosen.
struct command {
  CLI::App* app;
  std::function<void()> run;
};

command add_law(CLI::App& top);
command add_twin(CLI::App& top);
command add_check(CLI::App& top);
command add_import(CLI::App& top);
command add_stats(CLI::App& top);
command add_convert(CLI::App& top);
command add_find(CLI::App& top);

// The channels of the files, a number each and none of them the terminal's, so that no two
// files share one whichever subcommand runs and whichever helpers it calls.
constexpr int in_unit = 7;                   // the reflections read
constexpr int out_unit = 8;                  // the reflections written: twin, convert
constexpr int matrix_unit = 9;               // the matrix files, read one after the other
constexpr int twin_unit = 11;                // law: the twin-matrix file
constexpr int list_unit = 12;                // law: the listing
constexpr int csv_unit = 13;                 // stats: the table
constexpr int svg_unit = 14, png_unit = 15;  // stats: the figures
constexpr int ins_unit = 16;                 // twin: SHELXL's instructions
constexpr int law_unit = 17;                 // find: the twin-matrix file of the law
constexpr int o2_unit = 18;                  // find: the second domain's orientation matrix
constexpr int matrix_out_unit = 19;          // import: the orientation matrix written

// Whether no two of `units` are one channel.
constexpr bool distinct_units(std::initializer_list<int> units) {
  for (auto a = units.begin(); a != units.end(); ++a)
    for (auto b = units.begin(); b != a; ++b)
      if (*a == *b) return false;
  return true;
}
static_assert(distinct_units({io::term_in, io::term_out, in_unit, out_unit, matrix_unit, twin_unit,
                              list_unit, csv_unit, svg_unit, png_unit, ins_unit, law_unit, o2_unit,
                              matrix_out_unit}),
              "two channels with one number");

// An output file that appears only when it is complete: written to a file without a name
// (O_TMPFILE) in the folder of its name, or where the system has none to a temporary file
// ".NAME.tp-XXXXXX" there, and given its name by place(). Until then nothing of it is seen
// under its name; an unplaced temporary file is removed when the object goes, also when an
// exception or an interrupt unwinds the run.
class output {
 public:
  // Refuses an existing file without `force`, anything but a regular file (a symbolic link
  // too: the name itself is looked at), a missing folder, and a file that is one of `inputs`.
  output(std::string path, bool force, const std::vector<std::string>& inputs);
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // Creates the file on channel `unit`, which reports carry under the final name.
  void open(int unit);
  // Writes, flushes and closes it: every failure of the data comes before any output is
  // placed.
  void complete();
  // Gives the complete file its name; without `force` it cannot replace a file that appeared
  // under the name meanwhile ("exists").
  void place();
  const std::string& path() const { return path_; }

 private:
  std::string path_, temp_;
  int unit_ = -1;
  int fd_ = -1;  // the unnamed file, kept open from complete() to place()
  bool force_ = false, exists_ = false, done_ = false;
  unsigned mode_ = 0;
};

// Completes every output; then `summary` says what the run did, and standard output, the
// summary and all the run wrote there before it, reaches its reader; only then are the outputs
// placed one after the other, under a lock on the first one's folder, so that two runs do not
// interleave their files. A failure before the first is placed, a summary that cannot be
// written among them (a full device, a reader gone), leaves every old file as it was. Placing
// comes last because a summary cannot be taken back: a placing that fails (a file that
// appeared under the name meanwhile, without --force) is told after the summary, and leaves
// the outputs placed before it.
void commit_all(const std::vector<output*>& outputs, const std::function<void()>& summary);

// Whether two output names denote one file: the same folder and name once the folder is
// resolved, or the same existing file.
bool same_output(const std::string& a, const std::string& b);

// Two names of the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Orientation-matrix and twin-matrix files, read as dorvane (single) and brelk_r (double) do.
// A file that twinpair import reads gives its orientation matrix instead, FILE@N that of
// crystal N; a plain three-row file goes to the classic reader unchanged.
io::mat3f read_matrix_f(const std::string& path);
io::mat3d read_matrix_d(const std::string& path);

// FILE@N names crystal N of FILE; a name that exists as it stands is never split.
struct matrix_name {
  std::string path;
  int crystal = 0;  // 0: none named
};
matrix_name split_crystal(const std::string& name);

// The orientation matrix of a file that twinpair import reads; anything else, a file that
// cannot be read or a damaged one, one larger than import_size_limit, is an error. Without
// `check_cell` the declared cell is not compared.
imported import_file(const matrix_name& name, std::optional<source_format> forced,
                     bool check_cell = true);
// The same for a file of a format that twinpair imports; none for any other file, and for
// one that cannot be opened, which the classic reader then reports.
std::optional<imported> try_import(const matrix_name& name);

// An engine failure in the user's words: "FILE:LINE:COLUMN: what is wrong".
std::string tell(const io::failure& f);

// Lines for standard error gathered into large writes, for the wrong-format lines of a file
// that may hold many: a write each would cost the loop several per cent. They go out when
// 64 KiB are held, by flush(), and when the object goes, also as a failure unwinds the run, so
// they come before its message.
class error_lines {
 public:
  error_lines() = default;
  error_lines(const error_lines&) = delete;
  error_lines& operator=(const error_lines&) = delete;
  ~error_lines();
  void add(const std::string& line);
  void flush();

 private:
  std::string pending_;
};

// Results to standard output, warnings to standard error.
void say(const std::string& text);
void warn(const std::string& text);

// The description of a law as lines of text, and as JSON.
std::vector<std::string> explain(const law_description& d);
nlohmann::json to_json(const law_description& d);

// The options that several subcommands have, declared once: --force, and --json with what it
// prints.
void add_force(CLI::App* app, bool& force);
void add_json(CLI::App* app, bool& json, const std::string& what = "the summary");
// --no-lattice-check: the orientation matrices taken as one lattice whatever their cells.
void add_no_lattice_check(CLI::App* app, bool& unchecked);
// --no-cell-check: O1 taken whatever the cell that the reflection file states.
void add_no_cell_check(CLI::App* app, bool& unchecked);

// Numbers as the summaries show them.
using io::columns;
using io::fixed;
using io::right;
using io::shortest;

}  // namespace tp
