// What twin and stats read alike: the laws and orientation matrices of the domains, numbers
// given as options, and the reflection file with its reports.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop.hpp"
#include "formats/hklfile.hpp"
#include "formats/import.hpp"
#include "twinpair/face.hpp"

struct reflection_format;

namespace tp {

using namespace engine;

class reflection_input;

// The most domains a twinned file holds: the first and eight more.
constexpr int most_domains = 9;

// The option names of the domains' files: -t once per further domain, --o1 … --o9.
struct domain_options {
  std::vector<std::string> twins;               // T2, T3, … in domain order
  std::array<std::string, most_domains + 1> o;  // o[k]: the file of domain k (1-based)
  // Instead of the matrices: the cell, a b c α β γ or a file that states it; O_k = O1·T_k of
  // one orientation O1 of the cell, whose distances are those of any orientation.
  std::vector<std::string> cell;
  bool no_lattice_check = false;
  bool no_cell_check = false;  // O1's cell not compared with the reflection file's
};

// The reflection file and how to read it: the positional REFLECTIONS, --format, --columns,
// --block and --strict, declared once for twin, stats and convert.
struct reflection_options {
  std::string file, format, columns, block;
  bool strict = false;
};
void add_reflection_options(CLI::App* app, reflection_options& r, const std::string& what);
// The same without the positional REFLECTIONS, for a command that names the file otherwise.
void add_reading_options(CLI::App* app, reflection_options& r);
// The formats that a reflection file may have, in words: "XDS_ASCII.HKL, MTZ, CIF or HKLF 4
// file".
std::string reflection_files();

// Declares -t (repeated), --o1 and --o2, and --o3 … --o9 for further domains (hidden from the
// option list, explained in `footer`), --cell, --no-lattice-check and --no-cell-check.
void add_domain_options(CLI::App* app, domain_options& d);
// A subcommand that twins domain 1's reflection file: the file, its format and the domains.
CLI::App* add_twinning_subcommand(CLI::App& top, const std::string& name,
                                  const std::string& description, reflection_options& r,
                                  domain_options& d);

// The matrices of the domains: T_k for k = 2 … K, and O_1 … O_K when `geometry`.
struct domains {
  std::vector<io::mat3d> t;        // t[0] is T2
  std::vector<io::mat3d> o;        // o[0] is O1; empty without geometry
  std::vector<std::string> names;  // the inputs, for the check that no output replaces one
  std::string cell_source;         // with --cell: "--cell", or the file
  cell6 cell{};                    // with --cell: the cell
};

// Checks that the options name one law per further domain and, with `geometry`, one
// orientation matrix per domain or the cell (usage errors, status 2, naming `sub`); reads and
// checks the matrices.
domains read_domains(const domain_options& d, const std::string& sub, bool geometry);
// Whether any orientation matrix, or the cell, is named.
bool names_geometry(const domain_options& d);
// The check of O1's cell (or --cell's) against the cell that the open reflection file states,
// unless --no-cell-check (twinpair/cellcheck.hpp).
void check_domain_cell(const std::string& sub, const reflection_input& in, const domain_options& o,
                       const domains& d);

// The law of the overlap test for the first domain's reflections: the indices of domain k's
// reflection on h are T_k⁻¹·h, the inverse made once in double precision.
settings law_settings(const domains& d, bool distance_mode, double distance);

// A number given as an option, read whole as brelk_r reads its answer (1.0d-2, 1e-2), above 0
// and finite; a usage error (status 2) naming `option` otherwise, and `what` the number is (a
// distance, an angle, a length).
double positive_number(const std::string& sub, const std::string& option, const std::string& text,
                       const std::string& what = "distance");
// A comma-separated list of such numbers; blanks or other separators are refused.
std::vector<double> positive_list(const std::string& sub, const std::string& option,
                                  const std::string& text);

// "-" names standard input for a reflection file and standard output for a twinned file.
inline bool is_standard(const std::string& name) { return name == "-"; }

// The reflection file as twin and stats read it: the wrong-format lines reported up to a
// limit and then counted, the lines after the terminating record counted and reported (an
// error with `strict`), and a file without one reflection an error.
class reflection_input {
 public:
  // `format`: as --format names it, a name of reflection_formats(); empty: as the content
  // tells, plain text being SHELX HKLF 4, which reads every line of the classic layouts as
  // brelk_r does. `how`: an MTZ's columns, a CIF's block (hkl_options).
  reflection_input(std::string name, bool strict, const std::string& format = {},
                   hkl_options how = {});
  // The options of the command line, as add_reflection_options declares them.
  explicit reflection_input(const reflection_options& r)
      : reflection_input(r.file, r.strict, r.format, hkl_options{r.columns, r.block}) {}
  // The formats --format names.
  static const std::vector<std::string>& formats();
  // Whether lines are read as HKLF 4 lines too (not in the classic format).
  bool hklf4() const { return hklf4_; }
  // Whether --format hklf5 names the file a twinned file's groups of records, which convert
  // alone reads (open refuses it unless allow_hklf5 was called).
  bool hklf5() const { return forced_ != nullptr && forced_->format == hkl_format::hklf5; }
  void allow_hklf5() { hklf5_allowed_ = true; }
  // The name in messages: the file, or "standard input".
  const std::string& shown_name() const { return shown_; }
  const std::string& name() const { return name_; }
  // Opens the file, or takes standard input, on `unit`; returns the unit to read. A file of
  // another format than HKLF 4 is read whole and converted to the classic form first, whose
  // lines the unit then gives (the same at every open).
  int open(int unit);
  // What the conversion did, for the summary: the format read, the reflections left out, the
  // scale of the intensities; empty for an HKLF 4 file.
  const std::string& note() const { return note_; }
  double scale() const { return scale_; }
  const std::string& format_read() const { return kind_; }
  // Whether the file was read in another format than HKLF 4 (once open).
  bool converted() const { return converted_; }
  // The cell (a b c in Å, α β γ in °) and the space group that the file states, once open;
  // none and empty where it states none (plain HKLF 4 text).
  const std::optional<std::array<double, 6>>& stated_cell() const { return cell_; }
  const std::string& stated_space_group() const { return space_group_; }
  // Told of every wrong-format line, as the reflection loop tells it.
  wrong_line reporter();
  // After the loop: the report of the lines not shown, the lines left after a terminating
  // record, and the refusal of a file without reflections. `read` counts the wrong-format
  // lines too.
  void finish(int unit, long long read, bool terminated);
  long long wrong() const { return wrong_; }
  // A failure of a line of the file gets its name.
  void name_failure(io::failure& f) const;

 private:
  std::string name_, shown_;
  bool strict_;
  bool hklf4_ = true;
  bool hklf5_allowed_ = false;
  std::string format_;
  hkl_options how_;
  const reflection_format* forced_ = nullptr;  // the row of `format`; none when empty
  bool converted_ = false;                     // text_ holds the file in the classic form
  std::string text_, note_, kind_;
  std::optional<std::array<double, 6>> cell_;
  std::string space_group_;
  double scale_ = 1;
  long long text_line_ = 0;  // the file's line of an embedded HKLF 4 text's first; 0: none
  long long wrong_ = 0;
  error_lines reports_;
};

// How many wrong-format lines are shown one by one; the rest are counted.
constexpr long long shown_wrong_lines = 20;

}  // namespace tp
