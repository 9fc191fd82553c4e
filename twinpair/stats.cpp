// twinpair stats: how much of a reflection file overlaps its twin, by resolution and by
// distance, as a table, a CSV file and a figure.
#include "engine/stats.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/read.hpp"
#include "engine/mat3.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/face.hpp"
#include "twinpair/figure.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/usage.hpp"

using namespace engine;

namespace tp {

namespace {

// One colour is kept back for the perfect-overlap test, which figure_of puts before the distances:
// six colours would allow five distances.
constexpr std::size_t most_distances = criterion_colours.size() - 1;

// The distance criteria, each read as brelk_r reads its answer.
std::vector<double> parse_distances(const std::string& text) {
  std::vector<double> out = positive_list("stats", "--distances", text);
  if (out.size() > most_distances)
    throw error{"stats: --distances: at most " + std::to_string(most_distances) + " distances", 2};
  return out;
}

// s2 is 1/d², so d = 1/√s2: 0.25 gives 2.000 Å. At zero the resolution is infinite, and the test
// avoids the division.
std::string resolution(double s2) { return s2 > 0 ? fixed(1 / std::sqrt(s2), 3) : "inf"; }

// A dash, not 0.000, where there are no reflections to take a share of.
std::string fraction(long long n, long long of) {
  return of > 0 ? fixed(double(n) / double(of), 3) : "-";
}

// Adds an "s" for every number but 1, zero included, so `what` must be a word with a regular
// plural.
std::string count_of(long long n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The distances stay text until checked_settings parses them. An empty csv, svg or png means that
// the output is not asked for.
struct options {
  std::string distances = "0.005,0.01,0.02", csv, svg, png;
  reflection_options r;
  domain_options domains;
  int shells = 10;
  bool force = false, json = false;
};

// The table: one row per shell, then the totals.
void print_table(const options& o, const stats_settings& s, const overlap_stats& st,
                 const std::string& name) {
  std::vector<std::string> names = {"perfect"};
  for (double d : s.distances) names.push_back("≤ " + shortest(d));
  std::vector<std::size_t> widths(names.size());
  // columns measures the width as displayed, since "≤" takes several bytes but one column. "≤
  // 0.005" is 7 columns wide and gets a field of 9, the least there is.
  for (std::size_t c = 0; c < names.size(); ++c)
    widths[c] = std::max<std::size_t>(columns(names[c]), 7) + 2;
  const long long n = st.all.reflections;
  // Builds the part that shell rows and the totals row share. Its fields must keep the order and
  // widths of `heads` below: reflections, perfect, one per distance, then the median with
  // geometry. Index c of a distance is column c + 1, as column 0 is the perfect test.
  auto cells = [&](const shell_stats& sh) {
    std::string row = right(std::to_string(sh.reflections), 13);
    row += right(fraction(sh.perfect, sh.reflections), widths[0]);
    for (std::size_t c = 0; c < s.distances.size(); ++c)
      row += right(fraction(sh.within[c], sh.reflections), widths[c + 1]);
    if (s.geometry) {
      double m = sh.distances.median();
      // NaN, no median at all, shows as a dash and is kept apart from an infinite one.
      row += right(std::isnan(m) ? "-" : std::isinf(m) ? "inf" : fixed(m, 5), 12);
    }
    return row;
  };
  std::string heads = right("reflections", 13);
  for (std::size_t c = 0; c < names.size(); ++c) heads += right(names[c], widths[c]);
  if (s.geometry) heads += right("median", 12);
  std::string wrong =
      st.wrong > 0 ? " (" + count_of(st.wrong, "wrong-format line") + " skipped)" : "";

  // Without geometry s.distances is empty, so the loops over it add nothing and the one row holds
  // the count and the perfect fraction.
  if (!s.geometry) {
    say(name + ": " + count_of(n, "reflection") + wrong);
    say("without --o1 and --o2 the resolution and the distances to the twin cannot be known: "
        "the perfect-overlap test only");
    say("fraction of the reflections overlapped by the perfect-overlap test");
    say(heads);
    say(cells(st.all));
  } else {
    const std::size_t shells = st.shells.size();
    say(name + ": " + count_of(n, "reflection") + wrong + " in " +
        count_of(long(shells), "resolution shell") +
        " of equal reflection count, from low to high resolution");
    // Asked only when there are reflections, since the reason given would not explain an empty
    // file.
    if (n > 0 && int(shells) < o.shells)
      say("(fewer shells than asked for: reflections within 0.03 % of one resolution always "
          "share a shell)");
    say("fraction of each shell overlapped by the perfect-overlap test and within each distance "
        "(Å⁻¹) of its twin; the median distance to the twin (Å⁻¹)");
    say(right("d from", 9) + right("d to", 9) + heads);
    say(right("(Å)", 9) + right("(Å)", 9));
    for (const shell_stats& sh : st.shells)
      say(right(resolution(sh.least_s2), 9) + right(resolution(sh.most_s2), 9) + cells(sh));
    say(right("all", 9) + std::string(9, ' ') + cells(st.all));
  }
  // The rows above give fractions; this line gives the same totals as whole counts.
  std::string totals = "overlapped reflections, as brelk_r counts its additional reflections: " +
                       std::to_string(st.all.perfect) + " perfect";
  for (std::size_t c = 0; c < s.distances.size(); ++c)
    totals +=
        ", " + std::to_string(st.all.within[c]) + " within " + shortest(s.distances[c]) + " Å⁻¹";
  say(totals);
}

// Builds one heading, a row per shell when there is geometry, and an "all" row. The heading and
// the `row` function below test s.geometry at the same places and loop over the same distances; a
// column added to one must be added to the other, or the fields shift.
std::string csv_text(const stats_settings& s, const overlap_stats& st) {
  std::string head = "shell";
  if (s.geometry) head += ",d_from_A,d_to_A";
  head += ",reflections,perfect,perfect_fraction";
  for (double d : s.distances) {
    const std::string w = "within_" + shortest(d);
    head += "," + w;
    head += "," + w + "_fraction";
  }
  if (s.geometry) head += ",median_distance_per_A";
  std::string out = head + "\n";
  // Six decimals, and an empty field instead of a number where there are no reflections.
  auto share = [](long long k, long long n) {
    return n > 0 ? fixed(double(k) / double(n), 6) : std::string();
  };
  auto row = [&](const std::string& name, const shell_stats& sh) {
    std::string r = name;
    if (s.geometry) {
      auto d = [](double s2) { return s2 > 0 ? fixed(1 / std::sqrt(s2), 4) : std::string("inf"); };
      // The totals row has no resolution range of its own, but it still writes both commas, so
      // that its later fields stay under their headings.
      r += "," + (name == "all" ? std::string() : d(sh.least_s2)) + "," +
           (name == "all" ? std::string() : d(sh.most_s2));
    }
    r += "," + std::to_string(sh.reflections) + "," + std::to_string(sh.perfect) + "," +
         share(sh.perfect, sh.reflections);
    for (std::size_t c = 0; c < s.distances.size(); ++c)
      r += "," + std::to_string(sh.within[c]) + "," + share(sh.within[c], sh.reflections);
    if (s.geometry) {
      double m = sh.distances.median();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6g", m);
      // A missing median is an empty field; an infinite one stands as "inf".
      r += "," + (std::isnan(m) ? std::string() : std::string(buf));
    }
    return r + "\n";
  };
  if (s.geometry)
    for (std::size_t j = 0; j < st.shells.size(); ++j)
      out += row(std::to_string(j + 1), st.shells[j]);
  out += row("all", st.all);
  return out;
}

// Turns the tables of one domain into the figure's data: for each shell its s2 range and its
// fractions, and the distance histogram of all reflections in coarser bins. Labels and fractions
// share one index, 0 for the perfect test and c + 1 for distance c.
figure_input figure_of(const options& o, const stats_settings& s, const overlap_stats& st) {
  figure_input f;
  std::size_t slash = o.r.file.rfind('/');
  f.title = (slash == std::string::npos ? o.r.file : o.r.file.substr(slash + 1)) +
            ": reflections that overlap their twin";
  f.labels.emplace_back("perfect overlap");
  for (double d : s.distances) f.labels.push_back("within " + shortest(d) + " Å⁻¹");
  f.distances = s.distances;
  f.fractions.assign(1 + s.distances.size(), {});
  auto share = [](long long k, long long n) {
    // An empty shell gives NaN rather than 0, which would be a real fraction.
    return n > 0 ? double(k) / double(n) : std::numeric_limits<double>::quiet_NaN();
  };
  for (const shell_stats& sh : st.shells) {
    f.s2_from.push_back(sh.least_s2);
    f.s2_to.push_back(sh.most_s2);
    f.fractions[0].push_back(share(sh.perfect, sh.reflections));
    for (std::size_t c = 0; c < s.distances.size(); ++c)
      f.fractions[c + 1].push_back(share(sh.within[c], sh.reflections));
  }
  // Bins of a quarter octave: 32 of the histogram's.
  constexpr int group = distance_histogram::per_octave / 4;
  const distance_histogram& h = st.all.distances;
  // Bins 1 to inner are the regular ones; 0 and inner + 1 hold what lies below and beyond them.
  // With 32 bins to a group the first sums 1 to 32, the second 33 to 64. inner must be a multiple
  // of group, or the last sum would run on into the bin beyond.
  for (int b = 1; b <= distance_histogram::inner; b += group) {
    long long n = 0;
    for (int k = b; k < b + group; ++k) n += h.count(k);
    f.edges.push_back(distance_histogram::edge(b));
    f.counts.push_back(n);
  }
  // The loop stores the lower edge of each group, so this upper edge of the last one makes one
  // edge more than counts.
  f.edges.push_back(distance_histogram::edge(distance_histogram::inner + 1));
  f.below = h.count(0);
  f.beyond = h.count(distance_histogram::inner + 1);
  return f;
}

// The bytes of an output, complete but not yet in place: every output of the run is placed
// only once all are complete.
void write_file(output& out, int unit, const std::string& bytes) {
  out.open(unit);
  io::chan(unit).put(bytes);
  out.complete();
}

// Every number of the tables: per domain its shells (with geometry) and all reflections.
nlohmann::json stats_json(const stats_settings& s, const std::vector<overlap_stats>& st,
                          const reflection_input& in, const std::string& name,
                          const std::vector<std::string>& twins,
                          const std::vector<std::string>& written) {
  // JSON has no NaN or infinity, so both become null. An infinite median is therefore null here,
  // though the text and the CSV show "inf".
  auto number = [](double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  };
  // `limits` is false for the row of all reflections, which then carries no d_from_A and d_to_A. A
  // limit at s2 = 0, an infinite resolution, is null.
  auto shell = [&](const shell_stats& sh, bool limits) {
    nlohmann::json j;
    if (limits) {
      j["d_from_A"] = sh.least_s2 > 0 ? number(1 / std::sqrt(sh.least_s2)) : nullptr;
      j["d_to_A"] = sh.most_s2 > 0 ? number(1 / std::sqrt(sh.most_s2)) : nullptr;
    }
    j["reflections"] = sh.reflections;
    j["perfect"] = sh.perfect;
    j["perfect_fraction"] =
        sh.reflections > 0 ? number(double(sh.perfect) / double(sh.reflections)) : nullptr;
    if (s.geometry) {
      nlohmann::json within = nlohmann::json::array();
      for (std::size_t c = 0; c < s.distances.size(); ++c)
        within.push_back(
            {{"distance", s.distances[c]},
             {"reflections", sh.within[c]},
             {"fraction", sh.reflections > 0 ? number(double(sh.within[c]) / double(sh.reflections))
                                             : nullptr}});
      j["within"] = within;
      j["median_distance_per_A"] = number(sh.distances.median());
    }
    return j;
  };
  nlohmann::json j;
  // All laws are counted in the same pass over the file, so the first domain's numbers of lines
  // read and skipped stand for every domain.
  j["reflections"] = {{"file", name}, {"read", st[0].read}, {"wrong_format", st[0].wrong}};
  j["reflections"]["format"] = in.format_read();
  j["reflections"]["scale"] = in.scale();
  j["reflections"]["note"] = in.note();
  j["geometry"] = s.geometry;
  j["distances"] = s.distances;
  nlohmann::json domains = nlohmann::json::array();
  // Domain 1 is the reference and has no table, so entry 0 is domain 2. `twins` must run parallel
  // to `st`, as it is read with the same index.
  for (std::size_t k = 0; k < st.size(); ++k) {
    nlohmann::json d;
    d["domain"] = k + 2;
    d["twin_matrix"] = twins[k];
    // The array is there without geometry too, but empty, so a reader of the JSON finds the key in
    // both cases.
    nlohmann::json shells = nlohmann::json::array();
    if (s.geometry)
      for (const shell_stats& sh : st[k].shells) shells.push_back(shell(sh, true));
    d["shells"] = shells;
    d["all"] = shell(st[k].all, false);
    domains.push_back(d);
  }
  j["domains"] = domains;
  j["files"] = written;
  return j;
}

// A name whose extension names another format than its option's is a slip: a PNG under an
// SVG name would open as neither.
void check_extension(const std::string& option, const std::string& name, const char* ext) {
  std::size_t dot = name.rfind('.'), slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "run.d/table" has no extension and passes.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
  std::string e = name.substr(dot + 1);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const char* const known[] = {"png", "svg", "csv",  "pdf", "jpg", "jpeg",
                                      "gif", "tif", "tiff", "eps", "ps"};
  bool other = false;
  // Only the extension of another known format is refused. For --svg, "fig.PNG" is lowered to png
  // and refused, while "fig.svg" and "fig.txt" pass.
  for (const char* k : known) other = other || (e == k && e != ext);
  if (other)
    throw error{
        "stats: " + option + " " + name + ": the name says ." + e + ", the option writes ." + ext,
        2};
}

// The settings that the options give, once they are checked against each other.
stats_settings checked_settings(const options& o, const CLI::App* app) {
  // Tests the options against each other before run reads a file, so a usage error (status 2)
  // costs no work. The settings returned are not complete: run still fills in o1 and hklf4.
  const bool geometry = names_geometry(o.domains);
  if (!geometry) {
    // --distances and --shells have defaults, so their values cannot tell whether they were given
    // and the parser's count is asked. The figure names are empty unless given. Where several were
    // given, the first in this order is named.
    const char* needs = app->count("--distances") > 0 ? "--distances"
                        : app->count("--shells") > 0  ? "--shells"
                        : !o.svg.empty()              ? "--svg"
                        : !o.png.empty()              ? "--png"
                                                      : nullptr;
    if (needs != nullptr)
      throw error{std::string("stats: ") + needs +
                      " needs --o1 and --o2: without the orientation matrices neither the "
                      "resolution nor the distances to the twin can be known",
                  2};
  }
  stats_settings s;
  s.geometry = geometry;
  // Without geometry the list stays empty, which the tables, the CSV and the JSON rely on.
  if (geometry) s.distances = parse_distances(o.distances);
  if (!o.csv.empty()) check_extension("--csv", o.csv, "csv");
  if (!o.svg.empty()) check_extension("--svg", o.svg, "svg");
  if (!o.png.empty()) check_extension("--png", o.png, "png");
  if (o.domains.twins.size() > 1 && (!o.svg.empty() || !o.png.empty()))
    throw error{"stats: the figure shows one law: give one -t for --svg and --png", 2};
  // The shells are known only at the end, so a file with indices beyond the counts' box is
  // read again: it must be there to be read, which is better known before it is read once.
  if (geometry && is_standard(o.r.file))
    throw error{
        "stats: the reflections cannot come from standard input with --o1 and --o2: stats "
        "may read them twice",
        2};
  return s;
}

// The tables of every further domain: one pass counts the reflections by their indices, all
// laws at once (each the inverse of its twin matrix); with geometry, a file with indices
// beyond the counts' box is read once more for those reflections.
std::vector<overlap_stats> tables(const options& o, const stats_settings& s, const domains& d,
                                  reflection_input& in) {
  std::vector<further_domain> laws;
  // d.o[0] is the first domain's matrix, so law j goes with d.o[j + 1]. Without geometry a zero
  // matrix fills the place.
  for (std::size_t j = 0; j < d.t.size(); ++j)
    laws.push_back({m3::inverse(d.t[j]), s.geometry ? d.o[j + 1] : io::mat3d{}});
  try {
    overlap_census census(s, laws);
    int unit = in.open(in_unit);
    // Comes after the open and before the count, so that a cell that does not fit ends the run
    // before the long pass.
    if (s.geometry) check_domain_cell("stats", in, o.domains, d);
    census.count(unit, in.reporter());
    in.finish(unit, census.read(), census.terminated());
    // Standard input is left open; only a unit of a file is closed.
    if (unit != io::term_in) io::close_keep(unit);
    shell_plan plan;
    // Shells of equal count can be laid out only when every reflection has been counted, so the
    // plan follows the whole first pass. Without geometry it stays empty.
    if (s.geometry) plan = equal_count_shells(census.sketch().count, o.shells);
    const bool again = census.needs_second_pass();
    if (again) unit = in.open(in_unit);
    // gather gets −1 as the unit when the counts of the first pass are enough and nothing is read
    // again.
    std::vector<overlap_stats> st = census.gather(plan, again ? unit : -1);
    if (again) {
      io::close_keep(unit);
      // The counts of the two passes are combined, so both must have read the same number of
      // reflections; if not, the tables would mix two states of the file.
      if (st[0].read != census.read())
        throw error{o.r.file + ": the file changed while it was read"};
    }
    return st;
  } catch (io::failure& f) {
    // The failure is caught by reference, so what is added here is still in it when `throw;`
    // passes the same object on.
    in.name_failure(f);
    throw;
  }
}

// The CSV of all tables as one table: with several domains, a column for the domain and one
// heading.
std::string csv_of(const stats_settings& s, const std::vector<overlap_stats>& st) {
  // The table of a single domain passes unchanged. With several, each line gets its domain in
  // front: shell row "1,…" of the second table becomes "3,1,…".
  std::string text;
  for (std::size_t j = 0; j < st.size(); ++j) {
    std::string part = csv_text(s, st[j]);
    if (st.size() > 1) {
      std::string tagged;
      std::size_t at = 0;
      bool head = true;
      while (at < part.size()) {
        // Relies on csv_text ending every line with a line break. Without one, find would return
        // npos, `at` would wrap round to 0 and the loop would start over without end.
        std::size_t nl = part.find('\n', at);
        std::string line = part.substr(at, nl - at);
        at = nl + 1;
        // Drops the heading of every table but the first.
        if (head && j > 0) {
          head = false;
          continue;
        }
        tagged += (head ? std::string("domain") : std::to_string(j + 2)) + "," + line + "\n";
        head = false;
      }
      part = tagged;
    }
    text += part;
  }
  return text;
}

// The summary: the JSON object, or the tables and the files written.
void report(const options& o, const stats_settings& s, const std::vector<overlap_stats>& st,
            const reflection_input& in, const std::vector<std::string>& named) {
  if (o.json) {
    say(stats_json(s, st, in, in.shown_name(), o.domains.twins, named).dump(2));
    return;
  }
  if (!in.note().empty()) say(in.note());
  for (std::size_t j = 0; j < st.size(); ++j) {
    // A blank line parts the tables, so the first has none before it. A single domain gets no
    // heading.
    if (st.size() > 1)
      say(std::string(j > 0 ? "\n" : "") + "domain " + std::to_string(j + 2) + " (twin matrix " +
          o.domains.twins[j] + "):");
    print_table(o, s, st[j], in.shown_name());
  }
  for (const std::string& file : named) say("wrote " + file);
}

void run(const options& o, CLI::App* app) {
  // The order matters: options first, then the domains, the output names, the kind of the input
  // file, and only then the pass over the reflections, so that cheap refusals come before the long
  // work.
  stats_settings s = checked_settings(o, app);
  const std::string& name = o.r.file;
  domains d = read_domains(o.domains, "stats", s.geometry);
  // The files this run reads, handed to every output along with its own name. Standard input has
  // no file to list.
  std::vector<std::string> inputs = d.names;
  if (!is_standard(name)) inputs.push_back(name);
  std::vector<std::string> named;
  for (const std::string* p : {&o.csv, &o.svg, &o.png})
    if (!p->empty()) {
      // Each name is compared with those before it, which covers every pair. Two outputs of one
      // name would leave only one of the files.
      for (const std::string& other : named)
        if (same_output(*p, other)) throw error{"stats: " + *p + " is named for two outputs", 2};
      named.push_back(*p);
    }
  // A null pointer stands for an output that was not asked for.
  std::unique_ptr<output> csv, svg, png;
  if (!o.csv.empty()) csv = std::make_unique<output>(o.csv, o.force, inputs);
  if (!o.svg.empty()) svg = std::make_unique<output>(o.svg, o.force, inputs);
  if (!o.png.empty()) png = std::make_unique<output>(o.png, o.force, inputs);
  if (s.geometry) {
    struct stat info {};
    // A pipe, for example, cannot be read a second time. Where stat itself fails nothing is said
    // here, and the error is left to the opening of the file.
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      throw error{name +
                  ": not a regular file; with --o1 and --o2 stats may read the "
                  "reflections twice"};
    s.o1 = d.o[0];
  }
  reflection_input in(name, o.r.strict, o.r.format, hkl_options{o.r.columns, o.r.block});
  // Must be set before tables, which hands the settings to the census.
  s.hklf4 = in.hklf4();
  const std::vector<overlap_stats> st = tables(o, s, d, in);
  if (csv) write_file(*csv, csv_unit, csv_of(s, st));
  if (svg || png) {
    // st[0] is the only table here, since checked_settings refuses a figure for several laws.
    figure_input f = figure_of(o, s, st[0]);
    // Both formats are drawn before the fonts are released and before either file is opened.
    std::string svg_bytes = svg ? draw_figure(f, figure_format::svg) : "";
    std::string png_bytes = png ? draw_figure(f, figure_format::png) : "";
    release_fonts();
    if (svg) write_file(*svg, svg_unit, svg_bytes);
    if (png) write_file(*png, png_unit, png_bytes);
  }
  commit_all({csv.get(), svg.get(), png.get()}, [&] { report(o, s, st, in, named); });
}

}  // namespace

// The closure holds the options by shared pointer, as CLI11 fills them after this function
// returns, and the subcommand itself, which checked_settings asks which options were given.
command add_stats(CLI::App& top) {
  auto o = std::make_shared<options>();
  CLI::App* app = add_twinning_subcommand(
      top, "stats", "How much overlaps, by resolution and by distance", o->r, o->domains);
  app->add_option("--shells", o->shells, "resolution shells of equal reflection count")
      ->capture_default_str()
      ->check(from_to(1, 100));
  app->add_option("--distances", o->distances, "overlap distances in Å⁻¹, comma-separated")
      ->capture_default_str()
      ->type_name("D,...");
  app->add_option("--csv", o->csv, "the table as a CSV file")->type_name("FILE");
  app->add_option("--svg", o->svg, "the figure as an SVG file")->type_name("FILE");
  app->add_option("--png", o->png, "the figure as a PNG file (800×600)")->type_name("FILE");
  add_force(app, o->force);
  add_json(app, o->json, "the tables");
  app->footer(
      "For every reflection, read as brelk_r reads it: whether it overlaps its twin by\n"
      "the perfect-overlap test and within each distance, its resolution d = 1/|O1·h|\n"
      "and the distance between its reciprocal-lattice point and its twin's, in shells\n"
      "of equal reflection count. The totals are brelk_r's counts of additional\n"
      "reflections for the same criteria. Without --o1 and --o2 only the\n"
      "perfect-overlap test can be made: the resolution and the distances cannot be\n"
      "known. The twin of h is n = T⁻¹·h. Several domains: one -t per further\n"
      "domain and --o3, … --o9 for their matrices; a table for each domain. --cell\n"
      "a b c α β γ, or a file that states the cell, in place of the matrices: the\n"
      "distances in the cell's metric, for an O1 of the cell and O2 = O1·T.");
  return {app, [o, app] { run(*o, app); }};
}

}  // namespace tp
