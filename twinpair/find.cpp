// twinpair find: the twin laws that the lattice of one cell allows, how much of the reflections
// each would overlap, and, with a reflection file, which law the intensities bear out.
//
// The laws, their overlap and the evidence are the engine's (engine/laws.hpp, lawcount.hpp,
// evidence.hpp); here the options are checked, the engine is asked (compute(), which returns
// the result), the files are written, and the result is told, as text or as one JSON object.
// A figure that both tell is described once, by the call that tells it to a writer (the
// *_figures below), which either output walks.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/write.hpp"
#include "engine/laws.hpp"
#include "engine/mat3.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/cellfile.hpp"
#include "twinpair/face.hpp"
#include "twinpair/find_fcf.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/lattice.hpp"
#include "twinpair/shelxl.hpp"
#include "twinpair/sound.hpp"
#include "twinpair/usage.hpp"

using namespace engine;

namespace tp {

namespace {

using io::mat3d;
using namespace table;

// How many laws the text shows in full, and by resolution.
constexpr std::size_t shown_in_full = 10, shown_by_shell = 3;

struct options {
  std::string o1, reflections, space_group, max_obliquity = "3", out, o2;
  std::string fcf;  // a refinement's structure-factor list
  int max_index_nm = 3, worst = 30;
  reflection_options r;  // how the reflection file is read; its name is `reflections`
  std::vector<std::string> cell;
  int max_index = 1, pick = 0;
  bool non_merohedral = false, json = false, force = false;
  bool no_cell_check = false, force_space_group = false;
  // What the first positional is, once it is read (settle_positionals); none with --cell.
  std::optional<file_crystal> file;
};

// ---- what find computes

struct data_set {
  std::string name;
  long long read = 0, wrong = 0, reflections = 0;
  std::unique_ptr<merged_reflections> merged;
  data_evidence stats;
};

struct result {
  given_cell cell;  // and where it comes from
  crystal c;
  space_group_choice sg;
  double max_delta = 0;
  // In a centrosymmetric point group every reflection is centric: the tests take the centric
  // ones, with their own expectations.
  bool centric = false;
  std::vector<candidate_law> laws;  // ranked
  std::optional<data_set> data;
  // Without data the overlap is counted over the lattice points to this resolution.
  double points_d = lattice_resolution;
  std::size_t points = 0;
  std::size_t picked = 0;  // the law that -o and --o2 write; laws.size(): none
  bool converted = false;  // the reflection file is no HKLF 4 file
};

// What to do next with the picked law: SHELXL's TWIN on the HKLF 4 data where the spots of
// (nearly) every reflection coincide with their twins' and the law is an integer matrix, with
// an HKLF 5 file the alternative; a twinned file by the distances of the spots otherwise.
struct next_step {
  std::size_t law = 0;  // its place in the ranking
  double paired = 1;    // the fraction of the table whose spots pair within pair_distance
  std::string heading;  // what the lines below are, and why
  std::optional<twin_instruction> twin;
  std::string basf;     // the BASF value, as SHELXL takes it
  hklf4_file hklf4;     // the file SHELXL reads with TWIN
  std::string command;  // the twinpair twin command line, where one makes the file
  std::string needs;    // what the command needs that find was not given
};

// What the words of the result say, in the text and in the JSON alike.
struct words {
  std::string verdict;
  std::vector<std::string> notes;
  std::vector<std::size_t> tied;  // the laws that explain the data alike, the first one too
  std::optional<next_step> next;
};

// ---- numbers and text

// Text broken at blanks into lines of at most 80 characters, the first line after `first`, the
// others after `rest`.
std::string wrapped(const std::string& text, const std::string& rest,
                    const std::string& first = "") {
  auto width = [](const std::string& t) {
    std::size_t n = 0;
    for (unsigned char ch : t) n += (ch & 0xC0) != 0x80;
    return n;
  };
  std::string out = first, line = first;
  bool first_word = true;
  auto put = [&](const std::string& w) {
    if (!first_word && width(line) + 1 + width(w) > 80) {
      out += "\n" + rest;
      line = rest;
      first_word = true;
    }
    if (!first_word) {
      out += " ";
      line += " ";
    }
    out += w;
    line += w;
    first_word = false;
  };
  // "α = 0.18 ± 0.01" is not broken after "=" nor on either side of "±", nor "95 %".
  std::vector<std::string> words;
  std::string word;
  for (char ch : text + " ") {
    if (ch != ' ') {
      word += ch;
    } else if (!word.empty()) {
      auto ends = [&](const std::string& tail) {
        const std::string& w = words.back();
        return w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
      };
      const bool glued =
          !words.empty() && (ends("=") || ends("±") || word == "±" || word.rfind('%', 0) == 0);
      if (glued)
        words.back() += " " + word;
      else
        words.push_back(word);
      word.clear();
    }
  }
  for (const std::string& w : words) put(w);
  return out;
}

// n of `of`, none where `of` is 0.
std::optional<double> fraction(long long n, long long of) {
  return of > 0 ? std::optional(double(n) / double(of)) : std::nullopt;
}
nlohmann::json fraction_json(long long n, long long of) {
  return fraction(n, of) ? value(*fraction(n, of)) : nullptr;
}
std::string fraction_text(long long n, long long of) {
  return fraction(n, of) ? fixed(*fraction(n, of), 3) : "-";
}

// The resolution d (Å) of 1/d², none for 0.
nlohmann::json resolution_json(double s2) { return s2 > 0 ? value(1 / std::sqrt(s2)) : nullptr; }
std::string resolution_text(double s2) { return s2 > 0 ? fixed(1 / std::sqrt(s2), 3) : "inf"; }

std::string law_name(const candidate_law& l) {
  if (l.kind == law_kind::inversion) return "inversion -1";
  const char* sense = l.sense > 0 ? "⁺" : l.sense < 0 ? "⁻" : "";
  return std::to_string(l.order) + "-fold" + sense + " " +
         (l.about_normal ? "(" + integers(l.axis) + ")*" : "[" + integers(l.axis) + "]");
}

// The kinds of law, in full and as the table has them.
constexpr const char* kind_names[][2] = {{"merohedral", "M"},
                                         {"pseudo-merohedral", "PM"},
                                         {"reticular", "R"},
                                         {"non-merohedral", "NM"},
                                         {"inversion", "INV"}};
const char* kind_name(law_kind k, bool short_form = false) {
  return kind_names[int(k)][short_form];
}

// ---- the figures of the tables, each described once for both outputs

// The H-test and Britton's test of a law, over all pairs and by resolution.
const auto twin_figures = [](auto& w, const twin_stats& t) {
  count(w, "pairs", {"pairs", 8}, t.pairs);
  count(w, "weak", {"weak", 7}, t.weak);
  decimal(w, "mean_abs_h", {"⟨|H|⟩", 7, false}, t.mean_abs_h);
  decimal(w, "mean_h2", {}, t.mean_h2);
  estimate(w, "alpha_h", "alpha_h_error", "α(|H|)", t.alpha_h, t.alpha_h_error);
  estimate(w, "alpha_h2", "alpha_h2_error", "α(H²)", t.alpha_h2, t.alpha_h2_error);
  decimal(w, "alpha_britton", {"Britton", 9}, t.alpha_britton);
};

// The L-test and the second moment of the data set, of reflections of one kind; what the
// tests give untwinned and for a perfect twin ([0] acentric, [1] centric).
struct intensity_row {
  const char* kind;
  const intensity_stats& s;
};
struct expectation {
  const char *key, *head;
  double untwinned[2], perfect[2];
};
constexpr expectation expected[] = {
    {"i2_ratio", "⟨I²⟩/⟨I⟩²", {2, 3}, {1.5, 2}},
    {"mean_abs_l", "⟨|L|⟩", {0.5, 2 / 3.14159265358979323846}, {0.375, 0.5}},
    {"mean_l2", "⟨L²⟩", {1.0 / 3, 0.5}, {0.2, 1.0 / 3}}};
const auto intensity_figures = [](auto& w, const intensity_row& r) {
  count(w, "reflections", {r.kind, 10}, r.s.reflections);
  decimal(w, expected[0].key, {expected[0].head, 11}, r.s.i2_ratio);
  count(w, "l_pairs", {"L pairs", 9}, r.s.l_pairs);
  decimal(w, expected[1].key, {expected[1].head, 8}, r.s.mean_abs_l);
  decimal(w, expected[2].key, {expected[2].head, 8}, r.s.mean_l2);
};

// The resolution of a shell.
const auto shell_figures = [](auto& w, const merged_reflections::shell_range& r) {
  w("d_from_A", {"d from", 9}, resolution_json(r.least_s2), resolution_text(r.least_s2));
  w("d_to_A", {"d to", 8}, resolution_json(r.most_s2), resolution_text(r.most_s2));
};

// The overlap of a law, as fractions of the points counted.
const auto overlap_figures = [](auto& w, const overlap_count& c) {
  w("points", {}, c.points, "");
  w("perfect", {"perfect", 9}, c.perfect, fraction_text(c.perfect, c.points));
  w("perfect_fraction", {}, fraction_json(c.perfect, c.points), "");
  nlohmann::json within = nlohmann::json::array();
  for (std::size_t k = 0; k < law_distances.size(); ++k) {
    within.push_back({{"distance", law_distances[k]},
                      {"count", c.within[k]},
                      {"fraction", fraction_json(c.within[k], c.points)}});
    w(nullptr, {"≤ " + shortest(law_distances[k]), 8}, {}, fraction_text(c.within[k], c.points));
  }
  w("within", {}, within, "");
};

// A law of the table and its rank, and the other two-folds of its coset.
struct law_row {
  std::size_t rank;
  const candidate_law& l;
};
const auto law_figures = [](auto& w, const law_row& r) {
  const candidate_law& l = r.l;
  w("rank", {"#", 3}, r.rank, std::to_string(r.rank));
  w("name", {"  law", -22}, law_name(l), "  " + law_name(l));
  decimal(w, "obliquity_deg", {"δ (°)", 7}, l.delta);
  count(w, "twin_index", {"n", 4}, l.index);
  w("kind", {"kind", 6}, kind_name(l.kind), kind_name(l.kind, true));
  w("order", {}, l.order, "");
  const bool n = l.about_normal;
  w("axis", {},
    {{n ? "reciprocal" : "direct", vector_json(l.axis)},
     {n ? "direct" : "reciprocal", vector_json(l.partner)}},
    "");
  w("x", {}, l.x, "");
  w("matrix", {}, matrix_json(l.t), "");
  w("written_matrix", {}, matrix_json(l.written), "");
  w("integer_matrix", {}, l.ideal ? matrix_json(*l.ideal) : nullptr, "");
  w("description", {}, to_json(l.description), "");
};
const auto alternative_figures = [](auto& w, const alternative& a) {
  w("direct", {" ", -25}, vector_json(a.u), "     or 2-fold [" + integers(a.u) + "]");
  w("obliquity_deg", {" ", 7}, a.delta, fixed(a.delta, 3));
  w("matrix", {}, matrix_json(a.t), "");
};

// The counts of the evidence, the JSON's alone; the text tells some of them in words.
const auto evidence_figures = [](auto& w, const law_evidence& e) {
  w("partial", {}, e.partial, "");
  w("centric", {}, e.centric, "");
  w("tried", {}, e.tried, "");
  w("mate_missing", {}, e.missing, "");
  w("own_mate", {}, e.own, "");
  w("apart", {}, e.apart, "");
  w("other_kind", {}, e.other_kind, "");
};

// ---- the computation

// A law in single precision, as the twin-matrix file is written.
io::mat3f single(const mat3d& t) {
  io::mat3f f{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) f[i][j] = static_cast<float>(t[i][j]);
  return f;
}

// The reflection file opened on in_unit: its cell and space group are known from here on.
int open_reflections(reflection_input& in) {
  try {
    return in.open(in_unit);
  } catch (io::failure& f) {
    in.name_failure(f);
    throw;
  }
}

// The reflections of the open file, once, as they are read: merged, and the overlap of every
// law counted.
data_set read_data(reflection_input& in, int unit, const crystal& c, bool centric,
                   overlap_counter& overlaps) {
  data_set d;
  d.name = in.shown_name();
  d.merged = std::make_unique<merged_reflections>(
      std::vector<int_matrix>(c.sg.proper.begin(), c.sg.proper.end()),
      std::vector<int_matrix>(c.sg.point_ops.begin(), c.sg.point_ops.end()));
  observations obs;
  try {
    obs = read_and_count(unit, in.hklf4(), in.reporter(), *d.merged, overlaps);
    in.finish(unit, obs.read, obs.terminated);
    if (unit != io::term_in) io::close_keep(unit);
  } catch (io::failure& f) {
    in.name_failure(f);
    throw;
  }
  d.read = obs.read;
  d.wrong = obs.wrong;
  d.reflections = obs.read - obs.wrong;
  // Shells of at least shell_size unique reflections: an estimate from the file's count.
  const int shells = int(std::clamp<long long>(d.reflections / shell_size, 1, shells_wanted));
  d.merged->finish(c.o1, shells);
  d.stats = data_statistics(*d.merged, l_steps(c), centric);
  return d;
}

// The crystal's cell, and the reflection file where one is read, opened on `unit`.
given_cell read_given(const options& o, std::optional<reflection_input>& in, int& unit) {
  const std::string& reflections = o.reflections;
  const std::optional<file_crystal>& file = o.file;
  if (!reflections.empty()) {
    in.emplace(reflections, o.r.strict, o.r.format, hkl_options{o.r.columns, o.r.block});
    unit = open_reflections(*in);
  }
  given_cell cell;
  if (!file || file->kind == cell_file_kind::matrix)
    cell = read_cell(o.o1, o.cell);
  else if (file->kind == cell_file_kind::reflections)
    cell = stated_cell_of(*in);
  else
    cell = cell_of(*file);
  // The cell that the reflection file states is checked against the crystal's, unless it is
  // the file's own.
  if (in && !o.no_cell_check && cell.source != in->name())
    check_stated_cell("find", *in,
                      cell.oriented    ? "O1 (" + o.o1 + ")"
                      : o.cell.empty() ? o.o1
                                       : "--cell",
                      cell.cell, cell.oriented ? &cell.o1 : nullptr);
  return cell;
}

// The laws that show a twin of their own: one that only pairs intensities twinned by another,
// unrelated ones, shows that much α whatever it is (own_twins()).
void keep_own_twins(std::vector<candidate_law>& laws, bool centric) {
  std::vector<const law_evidence*> evidence;
  std::vector<bool> shown;
  for (const candidate_law& l : laws) {
    evidence.push_back(l.evidence ? &*l.evidence : nullptr);
    shown.push_back(l.detected);
  }
  const std::vector<bool> own = own_twins(evidence, shown, centric);
  for (std::size_t k = 0; k < laws.size(); ++k) laws[k].detected = own[k];
}

result compute(const options& o, double max_delta) {
  result r;
  r.max_delta = max_delta;
  // The reflection file is opened before the crystal is made: the cell it states is checked
  // against the crystal's, and the space group it states is the crystal's where none is given.
  std::optional<reflection_input> in;
  int unit = -1;
  r.cell = read_given(o, in, unit);
  const given_cell& cell = r.cell;
  std::optional<space_group> given;
  if (!o.space_group.empty()) given = given_space_group(o.space_group, cell.cell);
  r.sg = choose_space_group(given, cell, in ? &*in : nullptr);
  r.c = read_crystal(cell, r.sg, max_delta, o.force_space_group);
  const crystal& c = r.c;
  r.centric = c.sg.centrosymmetric;
  // P 1 stands for a space group that nobody gave: whether the crystal is centrosymmetric, and
  // the inversion a law, is not known.
  r.laws =
      find_laws(c, max_delta, o.max_index, o.non_merohedral, r.sg.source != group_source::assumed);
  std::vector<mat3d> ts;
  for (const candidate_law& l : r.laws) ts.push_back(l.t);
  overlap_counter overlaps(ts, c.o1);
  if (in) {
    r.data = read_data(*in, unit, c, r.centric, overlaps);
    r.converted = in->converted();
  } else {
    const std::vector<reflection> points =
        lattice_points(c.o1, c.g, c.sg.centring_vectors, r.points_d);
    r.points = points.size();
    overlaps.add(points.size(), [&](std::size_t j) { return points[j]; });
  }
  const std::vector<overlap_count> counts = overlaps.finish();
  for (std::size_t k = 0; k < r.laws.size(); ++k) r.laws[k].overlap = counts[k];
  if (r.data) {
    weigh_evidence(r.laws, *r.data->merged, c.o1, r.centric);
    keep_own_twins(r.laws, r.centric);
  }
  for (candidate_law& l : r.laws) {
    l.written = as_written("law", single(l.t));
    l.description = describe_law(l.written, &c.o1);
  }
  rank(r.laws, r.data.has_value());
  if (o.pick > 0) {
    if (std::size_t(o.pick) > r.laws.size())
      throw error{
          "find: --pick " + std::to_string(o.pick) + ": there " +
              (r.laws.size() == 1 ? "is 1 law" : "are " + std::to_string(r.laws.size()) + " laws"),
          2};
    r.picked = std::size_t(o.pick - 1);
  } else {
    // Not the inversion unless picked: the intensities cannot show it, and SHELXL refines it
    // without a twinned file.
    while (r.picked < r.laws.size() && r.laws[r.picked].kind == law_kind::inversion) ++r.picked;
  }
  return r;
}

// ---- words

std::string alpha_text(double a, double e) {
  return fixed(a, 2) + (std::isfinite(e) ? " ± " + fixed(std::max(e, 0.005), 2) : "");
}

// "1", "1 and 2", "1, 2 and 3".
std::string listed_numbers(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t k = 0; k < items.size(); ++k)
    s += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  return s;
}

// The first law of twin index 1, where there is one.
std::size_t first_of_index_1(const result& r) {
  std::size_t first = 0;
  while (first < r.laws.size() && group_of(r.laws[first]) != 0) ++first;
  return first;
}

// The detected laws that explain the data as well as the first: α within least_alpha, the
// smallest twin fraction the tests tell from none, or two standard errors of the difference.
// The α of a law rises with the structure's own pseudo-symmetry and with the overlap of the
// pairs it takes, by more than its standard error: closer than this the H-test does not
// decide between laws.
std::vector<std::size_t> tied_laws(const result& r) {
  std::vector<std::size_t> out;
  const std::size_t first = first_of_index_1(r);
  if (first == r.laws.size() || !r.laws[first].detected) return out;
  const twin_stats& a = r.laws[first].evidence->all;
  for (std::size_t k = first; k < r.laws.size(); ++k) {
    const candidate_law& l = r.laws[k];
    if (group_of(l) != 0 || !l.detected) continue;
    const twin_stats& b = l.evidence->all;
    const double e = std::hypot(std::isfinite(a.alpha_h_error) ? a.alpha_h_error : 0,
                                std::isfinite(b.alpha_h_error) ? b.alpha_h_error : 0);
    if (std::fabs(a.alpha_h - b.alpha_h) <= std::max(least_alpha, 2 * e)) out.push_back(k);
  }
  return out;
}

// The line in words.
std::string verdict(const result& r, const std::vector<std::size_t>& tied) {
  const std::size_t first = first_of_index_1(r);
  const bool any = first < r.laws.size();
  const std::string none = "no law of twin index 1 within δ ≤ " + shortest(r.max_delta) +
                           "°: no twinning by merohedry or pseudo-merohedry";
  if (!r.data)
    return any ? "laws ranked by their obliquity δ; give a reflection file for the evidence" : none;
  std::string l_note;
  const intensity_stats& all = r.data->stats.all;
  const double l = all.mean_abs_l, untwinned = expected[1].untwinned[r.centric],
               perfect = expected[1].perfect[r.centric];
  // The standard error of ⟨|L|⟩ from the spread of |L|.
  const double l_error =
      all.l_pairs > 0 ? std::sqrt(std::max(0.0, all.mean_l2 - l * l) / double(all.l_pairs)) : 0;
  // Halfway between the untwinned and the perfect twin's ⟨|L|⟩, or nearly.
  if (std::isfinite(l) && l < (r.centric ? 0.57 : 0.44))
    l_note = "; but the L-test (⟨|L|⟩ = " + fixed(l, 3) +
             ") suggests a twin that none of these laws explains";
  // A quarter of the way, and clear of the error: a twin of a few per cent, or of only some
  // of the reflections, lowers it that much.
  else if (std::isfinite(l) && untwinned - l > std::max(0.25 * (untwinned - perfect), 3 * l_error))
    l_note = "; but the L-test leans towards a twin (⟨|L|⟩ = " + fixed(l, 3) + ", untwinned " +
             fixed(untwinned, 3) + ", a perfect twin " + fixed(perfect, 3) + ")";
  if (!any) return none + l_note;
  const candidate_law& top = r.laws[first];
  if (!top.detected) return "no merohedral or pseudo-merohedral twinning detected" + l_note;
  if (tied.size() > 1) {
    std::vector<std::string> numbers, alphas;
    for (std::size_t k : tied) {
      const twin_stats& t = r.laws[k].evidence->all;
      numbers.push_back(std::to_string(k + 1));
      alphas.push_back(alpha_text(t.alpha_h, t.alpha_h_error));
    }
    return "laws " + listed_numbers(numbers) +
           " explain the data alike: α = " + listed_numbers(alphas);
  }
  const twin_stats& t = top.evidence->all;
  std::string s = "law " + std::to_string(first + 1) +
                  " explains the data: α = " + alpha_text(t.alpha_h, t.alpha_h_error);
  // A symmetry of the crystal that the space group leaves out pairs equal intensities too, as a
  // perfect twin does; only their errors keep α below ½.
  if (t.alpha_h >= 0.35) s += " (or the law is a symmetry of the crystal: check the space group)";
  return s;
}

// The notes below the verdict: what the tests cannot tell.
std::vector<std::string> notes_of(const result& r, const std::vector<std::size_t>& tied) {
  std::vector<std::string> notes;
  // Acentric intensities spread as centric ones do: most often a centrosymmetric crystal whose
  // space group was not given, for which every acentric expectation is wrong.
  if (r.data && !r.centric && r.data->stats.all.i2_ratio > 2.6)
    notes.push_back("note: ⟨I²⟩/⟨I⟩² = " + fixed(r.data->stats.all.i2_ratio, 3) +
                    " lies near the centric 3, not the acentric 2: is the space group "
                    "centrosymmetric (--space-group)?");
  if (!r.data) return notes;
  const std::size_t first = first_of_index_1(r);
  if (first == r.laws.size() || !r.laws[first].detected) {
    // The pairs of the tests are those of a law of the lattice: the reflections that a
    // non-merohedral twin's second lattice falls on are too few, and too far apart, for them.
    notes.push_back(
        "note: these tests see twinning by merohedry or pseudo-merohedry only. A "
        "non-merohedral twin shows as a second lattice among the spots (reflections that the "
        "cell leaves unindexed) or in a refinement's misfit (many reflections with Fo² much "
        "above Fc²): give find the refinement's structure-factor list (.fcf) to weigh it.");
    return notes;
  }
  if (tied.size() > 1)
    notes.push_back(
        "note: the intensities cannot tell these laws apart. A refinement decides: refine with "
        "each (TWIN and BASF, or HKLF 5) and compare the fit, or give find the untwinned "
        "refinement's structure-factor list (.fcf).");
  notes.push_back(
      "note: intensity statistics cannot tell twinning from pseudo-symmetry of the structure "
      "(intensities that the law pairs are alike in both); only a refinement can.");
  return notes;
}

// The cell as twin's --cell takes it: the file that states it, or its numbers.
std::string cell_argument(const options& o, const given_cell& c) {
  if (o.file && o.file->kind != cell_file_kind::reflections) return o.o1;
  std::string s;
  for (std::size_t k = 0; k < 6; ++k)
    s += (k > 0 ? " " : "") + (o.file ? shortest(c.cell[k]) : o.cell[k]);
  return s;
}

std::string stem(const std::string& name) { return base_stem(name); }

// The fraction of the points counted whose twin's spot lies within pair_distance.
double paired_fraction(const candidate_law& l) {
  const std::size_t k = std::size_t(
      std::find(law_distances.begin(), law_distances.end(), pair_distance) - law_distances.begin());
  const std::optional<double> f = fraction(l.overlap.within[k], l.overlap.points);
  return f ? *f : 0;
}

// Spots that coincide within pair_distance for this much of the reflections are taken as one
// spot: the law's integer matrix describes the twin.
constexpr double coinciding = 0.95;

next_step next_of(const options& o, const result& r) {
  next_step n;
  n.law = r.picked;
  n.paired = 1;
  const candidate_law& l = r.laws[r.picked];
  const std::string number = std::to_string(r.picked + 1);
  const std::string refl = o.reflections.empty() ? "REFLECTIONS" : o.reflections;
  const bool known = l.evidence && l.detected && std::isfinite(l.evidence->all.alpha_h);
  n.basf = known ? fixed(std::clamp(l.evidence->all.alpha_h, 0.0, 0.5), 2) : "0.3";
  const std::string basf_is = known ? "α from the H-test" : "a start value";
  n.hklf4 = hklf4_of(refl, r.converted);
  if (l.kind == law_kind::inversion) {
    n.twin = twin_instruction_of({l.t});
    n.basf = "0.5";
    n.heading = "law " + number +
                ", the inversion, is refined by SHELXL as the Flack parameter: TWIN alone (or "
                "as below) with BASF, its start value 0.5, on the HKLF 4 data:";
    return n;
  }
  const bool exact = l.description.integral < law_tolerance;
  const double paired = exact ? 1 : paired_fraction(l);
  n.paired = paired;
  const std::string tw =
      "twinpair twin " + refl + " -t " + (o.out.empty() ? "LAW" : o.out) + " -o " +
      (o.reflections.empty() || is_standard(o.reflections) ? "TWINNED.hkl"
                                                           : stem(refl) + "_tw.hkl");
  const std::string basf = known && n.basf != "0.00" ? " --basf " + n.basf : "";
  const std::string o2 = o.o2.empty() ? "O2" : o.o2;
  // The distance mode takes both orientation matrices (O2 = O1·T is --write-o2's), or the cell
  // alone where find had no orientation.
  const std::string distance =
      " --distance " + shortest(pair_distance) +
      (r.cell.oriented ? " --o1 " + o.o1 + " --o2 " + o2 : " --cell " + cell_argument(o, r.cell));
  const std::string needs = r.cell.oriented && o.o2.empty()
                                ? "O2, domain 2's orientation matrix, is written by --write-o2 O2"
                                : "";
  if (l.ideal && (exact || paired >= coinciding)) n.twin = twin_instruction_of({*l.ideal});
  if (n.twin) {
    n.heading = "twin with law " + number + (exact ? ", an integer matrix" : "") +
                ": its spots coincide with their twins' within " + shortest(pair_distance) +
                " Å⁻¹ for " + fixed(100 * paired, 1) + " % of the " +
                (r.data ? "reflections" : "lattice points") + ". SHELXL refines it" +
                (exact ? "" : " with the lattice's integer law") +
                " on the HKLF 4 data (BASF: " + basf_is + "):";
    if (exact) {
      n.command = tw + basf;
    } else {
      n.command = tw + distance + basf;
      n.needs = needs;
    }
  } else {
    n.heading = "twin with law " + number + ": " + fixed(100 * paired, 1) + " % of the " +
                (r.data ? "reflections" : "lattice points") + " lie within " +
                shortest(pair_distance) +
                " Å⁻¹ of their twins' spots, which the distance mode "
                "pairs:";
    n.command = tw + distance + basf;
    n.needs = needs;
  }
  return n;
}

words words_of(const options& o, const result& r) {
  words w;
  w.tied = tied_laws(r);
  w.verdict = verdict(r, w.tied);
  w.notes = notes_of(r, w.tied);
  if (r.picked >= r.laws.size()) return w;
  // With data, a next step only where a law shows a twin, or was picked.
  const std::size_t first = first_of_index_1(r);
  const bool detected = first < r.laws.size() && r.laws[first].detected;
  if (!r.data || detected || o.pick > 0) w.next = next_of(o, r);
  return w;
}

// ---- the JSON object

nlohmann::json law_json(const result& r, std::size_t k) {
  const candidate_law& l = r.laws[k];
  nlohmann::json a = json_of(law_figures, law_row{k + 1, l});
  a["overlap"] = json_of(overlap_figures, l.overlap);
  a["also"] = nlohmann::json::array();
  for (const alternative& x : l.also) a["also"].push_back(json_of(alternative_figures, x));
  a["evidence"] = nullptr;
  if (l.evidence) {
    const law_evidence& e = *l.evidence;
    nlohmann::json ev = json_of(twin_figures, e.all);
    ev.update(json_of(evidence_figures, e));
    ev["detected"] = l.detected;
    ev["shells"] = nlohmann::json::array();
    for (std::size_t s = 0; s < e.shells.size(); ++s) {
      nlohmann::json sh = json_of(twin_figures, e.shells[s]);
      sh.update(json_of(shell_figures, r.data->merged->shells()[s]));
      ev["shells"].push_back(sh);
    }
    a["evidence"] = ev;
  }
  return a;
}

nlohmann::json data_json(const result& r) {
  const data_set& data = *r.data;
  const merged_reflections& m = *data.merged;
  nlohmann::json d;
  d["file"] = data.name;
  d["read"] = data.read;
  d["wrong_format"] = data.wrong;
  d["reflections"] = data.reflections;
  d["unique"] = m.size();
  d["acentric"] = m.acentric();
  d["centric_tests"] = r.centric;
  d["out_of_range"] = m.out_of_range();
  d["all"] = json_of(intensity_figures, intensity_row{"", data.stats.all});
  d["shells"] = nlohmann::json::array();
  for (std::size_t s = 0; s < data.stats.shells.size(); ++s) {
    nlohmann::json sh = json_of(intensity_figures, intensity_row{"", data.stats.shells[s]});
    sh.update(json_of(shell_figures, m.shells()[s]));
    sh["unique"] = m.shells()[s].reflections;
    d["shells"].push_back(sh);
  }
  // A whole number as an integer.
  auto exact = [](double v) { return v == std::floor(v) ? nlohmann::json(int(v)) : value(v); };
  for (const expectation& e : expected) {
    d["expected"]["untwinned"][e.key] = exact(e.untwinned[r.centric]);
    d["expected"]["perfect_twin"][e.key] = exact(e.perfect[r.centric]);
  }
  return d;
}

void print_json(const options& o, const result& r, const words& w) {
  nlohmann::json j;
  crystal_json(j, r.cell, r.c, r.sg, r.max_delta);
  j["max_index"] = o.max_index;
  j["non_merohedral"] = o.non_merohedral;
  j["further_laws_ranked_by"] = r.data ? "overlap" : "obliquity";
  j["distances"] = law_distances;
  j["pair_distance"] = pair_distance;
  if (r.data) {
    j["overlap_over"] = {{"reflections", r.data->name}, {"count", r.data->reflections}};
  } else {
    j["overlap_over"] = {{"lattice_points", r.points}, {"d_min_A", r.points_d}};
  }
  j["laws"] = nlohmann::json::array();
  for (std::size_t k = 0; k < r.laws.size(); ++k) j["laws"].push_back(law_json(r, k));
  j["data"] = r.data ? data_json(r) : nullptr;
  auto text = [](const std::string& s) { return s.empty() ? nullptr : nlohmann::json(s); };
  j["verdict"] = w.verdict;
  j["notes"] = w.notes;
  // The first, under the name it had when there was at most one.
  j["note"] = w.notes.empty() ? nlohmann::json(nullptr) : nlohmann::json(w.notes.front());
  j["tied_laws"] = nlohmann::json::array();
  for (std::size_t k : w.tied) j["tied_laws"].push_back(k + 1);
  j["picked"] = r.picked < r.laws.size() ? nlohmann::json(r.picked + 1) : nlohmann::json(nullptr);
  j["next"] = nullptr;
  j["twin_command"] = nullptr;
  if (w.next) {
    const next_step& n = *w.next;
    nlohmann::json x;
    x["law"] = n.law + 1;
    x["route"] = n.twin ? "TWIN" : "HKLF 5";
    x["hklf"] = n.twin ? 4 : 5;
    x["paired_percent"] = value(std::round(1000 * n.paired) / 10);
    x["alternative"] = n.twin && !n.command.empty() ? "HKLF 5" : nlohmann::json(nullptr);
    x["words"] = n.heading;
    x["twin"] = n.twin ? nlohmann::json(n.twin->line) : nlohmann::json(nullptr);
    x["basf"] = n.basf;
    x["hklf4_file"] = n.twin ? text(n.hklf4.name) : nullptr;
    x["convert_command"] = n.twin ? text(n.hklf4.convert) : nullptr;
    x["needs"] = text(n.needs);
    j["next"] = x;
    j["twin_command"] = text(n.command);
  }
  j["files"] = {{"twin_matrix", text(o.out)}, {"o2", text(o.o2)}};
  say(j.dump(2));
}

// ---- the text

void say_overlaps(const result& r) {
  say("");
  say(r.data ? "the fraction that overlaps its twin, of the " +
                   std::to_string(r.data->reflections) + " reflections of " + r.data->name + ":"
             : "the fraction that overlaps its twin, of the " + std::to_string(r.points) +
                   " lattice points to " + fixed(r.points_d, 2) + " Å:");
  const candidate_law none;
  say(text_of(law_figures, law_row{0, none}, true) + text_of(overlap_figures, none.overlap, true));
  for (std::size_t k = 0; k < r.laws.size(); ++k) {
    const candidate_law& l = r.laws[k];
    say(text_of(law_figures, law_row{k + 1, l}) + text_of(overlap_figures, l.overlap));
    for (const alternative& a : l.also) say(text_of(alternative_figures, a));
  }
  say("perfect: the perfect-overlap test; ≤ D: spots within D Å⁻¹; n: twin index");
  std::string kinds;
  for (const auto& k : kind_names)
    kinds += (kinds.empty() ? "" : ", ") + std::string(k[1]) + " " + k[0] +
             (k[1] == kind_names[0][1] ? " (the lattice has the law to 0.01°, 0.01 %)" : "");
  say(wrapped("kind: " + kinds, "  "));
  if (r.data && std::any_of(r.laws.begin(), r.laws.end(),
                            [](const candidate_law& l) { return group_of(l) == 2; })) {
    say("laws of a higher twin index and non-merohedral ones: by the fraction within " +
        shortest(law_distances.back()) + " Å⁻¹,");
    say("  a hint of which a refinement should try; its structure-factor list (.fcf) ranks them");
  }
}

void say_evidence(const result& r) {
  const auto& shells = r.data->merged->shells();
  const twin_stats none;
  const merged_reflections::shell_range no_range;
  say("");
  say(r.centric ? "H-test on centric pairs h, T⁻¹·h, both measured (no Britton's test):"
                : "H-test and Britton's test on acentric pairs h, T⁻¹·h, both measured:");
  say(right("#", 3) + text_of(twin_figures, none, true));
  for (std::size_t k = 0; k < r.laws.size(); ++k) {
    if (!r.laws[k].evidence) continue;
    const law_evidence& e = *r.laws[k].evidence;
    say(right(std::to_string(k + 1), 3) + text_of(twin_figures, e.all) +
        (r.laws[k].detected ? "  twin" : ""));
    if (e.partial)
      say("     only pairs within " + shortest(pair_distance) + " Å⁻¹: " + std::to_string(e.apart) +
          " of " + std::to_string(e.tried) + " lie further apart");
    if (e.own > 0)
      say("     " + std::to_string(e.own) +
          (e.own == 1 ? " reflection that is its own twin"
                      : " reflections that are their own twins") +
          " left out");
  }
  say("weak: pairs left out, I₁ + I₂ < " + shortest(significant_sum) + "σ(I₁ + I₂)");
  say("twin: α beyond what the law of the largest α gives the pairs it does not relate");
  std::size_t shown = 0;
  for (std::size_t k = 0; k < r.laws.size() && shown < shown_by_shell; ++k) {
    if (!r.laws[k].evidence || r.laws[k].evidence->all.pairs == 0) continue;
    ++shown;
    say("law " + std::to_string(k + 1) + " by resolution:");
    say(text_of(shell_figures, no_range, true) + text_of(twin_figures, none, true, true));
    const law_evidence& e = *r.laws[k].evidence;
    for (std::size_t s = 0; s < e.shells.size(); ++s)
      say(text_of(shell_figures, shells[s]) + text_of(twin_figures, e.shells[s], false, true));
  }
}

void say_data(const result& r) {
  const data_set& d = *r.data;
  const char* kind = r.centric ? "centric" : "acentric";
  const auto& shells = d.merged->shells();
  say("");
  say(std::string("the data set by resolution, ") + kind + " reflections:");
  const merged_reflections::shell_range no_range;
  say(text_of(shell_figures, no_range, true) +
      text_of(intensity_figures, intensity_row{kind, d.stats.all}, true));
  for (std::size_t s = 0; s < d.stats.shells.size(); ++s)
    say(text_of(shell_figures, shells[s]) +
        text_of(intensity_figures, intensity_row{kind, d.stats.shells[s]}));
  say(right("all", 9) + right("", 8) +
      text_of(intensity_figures, intensity_row{kind, d.stats.all}));
  // A whole number without decimals, others to three.
  auto shown = [](double v) {
    std::string s = fixed(v, 3);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  std::string untwinned, perfect;
  for (const expectation& e : expected) {
    untwinned +=
        (untwinned.empty() ? "" : ", ") + std::string(e.head) + " " + shown(e.untwinned[r.centric]);
    perfect += (perfect.empty() ? "" : ", ") + shown(e.perfect[r.centric]);
  }
  say("untwinned: " + untwinned + "; perfect twin: " + perfect);
}

void say_laws(const result& r) {
  for (std::size_t k = 0; k < r.laws.size() && k < shown_in_full; ++k) {
    const candidate_law& l = r.laws[k];
    say("");
    if (l.kind == law_kind::inversion) {
      say("law " + std::to_string(k + 1) + ": the inversion -1, merohedral (a racemic twin)");
      say(
          wrapped("T = -I: every crystal of a non-centrosymmetric space group may be twinned "
                  "by it (a racemic twin). Intensity statistics cannot see it, Friedel's "
                  "opposites being equally strong but for anomalous scattering: it has no "
                  "H-test. SHELXL refines it as the Flack parameter: TWIN alone (the "
                  "inversion) with BASF.",
                  "  ", "  "));
      continue;
    }
    say("law " + std::to_string(k + 1) + ": " + law_name(l) + ", " + kind_name(l.kind) +
        ", twin index " + std::to_string(l.index) +
        (std::isfinite(l.delta) ? ", δ " + fixed(l.delta, 3) + "°" : ""));
    const char* axis[2] = {"row [", "plane ("};
    const char* close[2] = {"]", ")"};
    const int n = l.about_normal ? 1 : 0;
    say(std::string("  ") + axis[n] + integers(l.axis) + close[n] + " with " + axis[1 - n] +
        integers(l.partner) + close[1 - n] + ": |u·h| = " + std::to_string(l.x));
    say("  T, domain 2's indices to domain 1's:");
    say(matrix_rows(l.t, "  "));
    if (l.ideal) {
      say("  the lattice's integer law:");
      say(matrix_rows(*l.ideal, "  "));
    }
    for (const std::string& line : explain(l.description)) say(line);
  }
  if (r.laws.size() > shown_in_full)
    say("\n(laws " + std::to_string(shown_in_full + 1) + " to " + std::to_string(r.laws.size()) +
        " in full: --json)");
}

// The data set's line of the text.
void say_data_set(const result& r) {
  const data_set& d = *r.data;
  say(d.name + ": " + std::to_string(d.read) + " reflections read" +
      (d.wrong > 0 ? " (" + std::to_string(d.wrong) + " of them wrong-format lines)" : "") + ", " +
      std::to_string(d.merged->size()) + " unique in " + r.c.sg.laue + " (" +
      (r.centric ? std::string("all centric: centrosymmetric)")
                 : std::to_string(d.merged->acentric()) + " acentric)"));
}

// What to do next: the heading, the SHELXL lines, the command.
void say_next(const next_step& n) {
  say("");
  say(wrapped(n.heading, ""));
  if (n.twin) {
    say("  " + n.twin->line);
    say("  BASF " + n.basf);
    say("  HKLF 4");
    if (n.hklf4.convert.empty()) {
      say("  with " + n.hklf4.name + " as the HKLF 4 file");
    } else {
      say("  with " + n.hklf4.name + " as the HKLF 4 file, which this writes:");
      say("  " + n.hklf4.convert);
    }
    if (n.command.empty()) return;
    say("or with an HKLF 5 file of every pair (HKLF 5, BASF " + n.basf + "):");
  }
  say("  " + n.command);
  if (!n.needs.empty()) say(wrapped("(" + n.needs + ")", "  ", "  "));
}

void print_text(const options& o, const result& r, const words& w) {
  say_crystal(r.cell.line, r.c, r.sg, r.max_delta);
  if (r.data) say_data_set(r);
  if (r.laws.empty()) {
    say(w.verdict);
    return;
  }
  say_overlaps(r);
  if (r.data) {
    say_evidence(r);
    say_data(r);
  }
  say("");
  say(wrapped(w.verdict, ""));
  for (const std::string& n : w.notes) say(wrapped(n, "  "));
  say_laws(r);
  if (w.next) say_next(*w.next);
  if (!o.out.empty() || !o.o2.empty()) {
    std::string s = "wrote";
    if (!o.out.empty())
      s += " " + o.out + " (the twin matrix of law " + std::to_string(r.picked + 1) + ")";
    if (!o.out.empty() && !o.o2.empty()) s += " and";
    if (!o.o2.empty()) s += " " + o.o2 + " (O2 = O1·T)";
    say(s);
  }
}

// ---- the run

// The usage errors of the options; the largest obliquity.
double check_options(options& o, const CLI::App* app) {
  // With --cell the one positional is the reflection file.
  if (!o.cell.empty()) {
    if (!o.o1.empty() && !o.reflections.empty())
      throw error{"find: give the orientation matrix O1 or --cell, not both", 2};
    o.reflections = o.o1;
    o.o1.clear();
  } else if (o.o1.empty()) {
    throw error{
        "find: give the orientation matrix O1, a file that states the cell (.ins, .res, "
        ".cif, .fcf, .p4p) or the cell (--cell a b c alpha beta gamma)",
        2};
  }
  if (!o.o2.empty() && !o.cell.empty())
    throw error{"find: --write-o2 needs the orientation matrix O1: --cell gives no orientation", 2};
  if (app->count("--pick") > 0 && o.out.empty() && o.o2.empty())
    throw error{"find: --pick chooses the law that -o and --write-o2 write; give one of them", 2};
  if (!o.out.empty() && !o.o2.empty() && same_output(o.out, o.o2))
    throw error{"find: " + o.out + " is named for two outputs", 2};
  const double max_delta = positive_number("find", "--max-obliquity", o.max_obliquity, "angle");
  if (!(max_delta <= 90))
    throw error{"find: --max-obliquity: " + o.max_obliquity + " is not an angle up to 90°", 2};
  return max_delta;
}

// What the first positional is, told by its content: an orientation matrix O1, a file that
// states the cell, or a reflection file that states it, which is then the reflections too
// unless others are named.
void settle_positionals(options& o) {
  if (!o.cell.empty()) return;
  o.file = read_file_crystal("find", o.o1, hkl_options{o.r.columns, o.r.block});
  const cell_file_kind kind = o.file->kind;
  if (kind == cell_file_kind::reflections && !o.reflections.empty())
    throw error{"find: " + o.o1 + " is a reflection file: give it alone, its cell as it " +
                    "states it, or give the cell by another file or --cell",
                2};
  if ((kind == cell_file_kind::reflections ||
       (kind == cell_file_kind::cif && o.file->intensities)) &&
      o.reflections.empty())
    o.reflections = o.o1;
  if (kind != cell_file_kind::matrix && !o.o2.empty())
    throw error{"find: --write-o2 needs the orientation matrix O1: " + o.o1 +
                    " gives a cell, no orientation",
                2};
}

// find on a structure-factor list: --fcf, or the one positional where it is one.
bool run_fcf(options& o, const CLI::App* app) {
  if (o.fcf.empty()) {
    if (!o.cell.empty() || o.o1.empty() || !o.reflections.empty() || !names_structure_factors(o.o1))
      return false;
    o.fcf = o.o1;
  } else if (!o.o1.empty() || !o.reflections.empty() || !o.cell.empty()) {
    throw error{
        "find: --fcf takes the cell and the space group from the list: give no other "
        "cell or reflection file",
        2};
  }
  if (!o.o2.empty())
    throw error{"find: --write-o2 needs the orientation matrix O1: " + o.fcf +
                    " gives a cell, no orientation",
                2};
  if (app->count("--pick") > 0 && o.out.empty())
    throw error{"find: --pick chooses the law that -o writes; give -o", 2};
  const double max_delta = positive_number("find", "--max-obliquity", o.max_obliquity, "angle");
  if (!(max_delta <= 90))
    throw error{"find: --max-obliquity: " + o.max_obliquity + " is not an angle up to 90°", 2};
  fcf_request q;
  q.fcf = o.fcf;
  q.space_group = o.space_group;
  q.out = o.out;
  q.max_delta = max_delta;
  q.max_index = o.max_index;
  q.max_index_nm = o.max_index_nm;
  q.worst = o.worst;
  q.pick = o.pick;
  q.json = o.json;
  q.force = o.force;
  q.force_space_group = o.force_space_group;
  find_from_fcf(q);
  return true;
}

void run(options o, const CLI::App* app) {
  if (run_fcf(o, app)) return;
  if (app->count("--max-index-nm") > 0 || app->count("--worst") > 0)
    throw error{"find: --max-index-nm and --worst weigh a structure-factor list (.fcf)", 2};
  const double max_delta = check_options(o, app);
  settle_positionals(o);
  std::vector<std::string> inputs;
  if (!o.o1.empty()) inputs.push_back(o.o1);
  if (!o.reflections.empty() && !is_standard(o.reflections) && o.reflections != o.o1)
    inputs.push_back(o.reflections);
  std::optional<output> law_file, o2_file;
  if (!o.out.empty()) law_file.emplace(o.out, o.force, inputs);
  if (!o.o2.empty()) o2_file.emplace(o.o2, o.force, inputs);

  const result r = compute(o, max_delta);
  if ((law_file || o2_file) && r.laws.empty())
    throw error{"find: no twin law to write: none within δ ≤ " + shortest(max_delta) + "°"};
  if ((law_file || o2_file) && r.picked == r.laws.size())
    throw error{
        "find: no twin law to write but the inversion, which SHELXL refines as the Flack "
        "parameter without a twinned file; --pick " +
        std::to_string(r.laws.size()) + " writes it all the same"};
  if (law_file) {
    law_file->open(law_unit);
    io::wrtwin(law_unit, -1, single(r.laws[r.picked].t));
  }
  if (o2_file) {
    o2_file->open(o2_unit);
    io::chan(o2_unit).put(matrix_text(m3::product(r.c.o1, r.laws[r.picked].t)));
  }
  const words w = words_of(o, r);
  // The outputs take their names once the summary is out.
  commit_all({law_file ? &*law_file : nullptr, o2_file ? &*o2_file : nullptr}, [&] {
    if (o.json)
      print_json(o, r, w);
    else
      print_text(o, r, w);
  });
}

}  // namespace

command add_find(CLI::App& top) {
  auto o = std::make_shared<options>();
  CLI::App* app = top.add_subcommand("find", "Twin laws of one cell, and the evidence for them");
  app->add_option("O1", o->o1, "orientation matrix, or a file that states the cell");
  app->add_option("REFLECTIONS", o->reflections, "its reflection file (-: standard input)");
  add_reading_options(app, o->r);
  app->add_option("--cell", o->cell, "the cell a b c α β γ (Å, °) instead of O1")
      ->expected(6)
      ->allow_extra_args(false)
      ->type_name("NUM");
  app->add_option("--space-group", o->space_group, "the space group (the file's or P 1 by default)")
      ->type_name("SG");
  app->add_flag("--force-space-group", o->force_space_group,
                "take a space group whose lattice system the cell lacks");
  app->add_option("--max-obliquity", o->max_obliquity, "largest obliquity δ of a law (°)")
      ->capture_default_str()
      ->type_name("DEG");
  app->add_option("--max-index", o->max_index, "largest twin index of a law")
      ->capture_default_str()
      ->check(from_to(1, 12));
  app->add_flag("--non-merohedral", o->non_merohedral,
                "also two-folds about every short row and plane normal");
  app->add_option("--fcf", o->fcf, "a refinement's .fcf (LIST 4, 6 or 8)")->type_name("FILE");
  app->add_option("--max-index-nm", o->max_index_nm,
                  "with a .fcf: two-folds about axes to this index")
      ->capture_default_str()
      ->check(from_to(1, 6));
  app->add_option("--worst", o->worst, "with a .fcf: the worst reflections weighed")
      ->capture_default_str()
      ->check(from_to(1, 10000));
  app->add_option("-o,--output", o->out, "twin-matrix file of the first law")->type_name("FILE");
  app->add_option("--pick", o->pick, "write law N instead of the first")
      ->check(positive())
      ->type_name("N");
  app->add_option("--write-o2", o->o2, "write O2 = O1·T, domain 2's orientation matrix")
      ->type_name("FILE");
  // The former name of --write-o2, for scripts; --o2 names an input everywhere else.
  app->add_option("--o2", o->o2)->group("");
  add_no_cell_check(app, o->no_cell_check);
  add_json(app, o->json, "the results");
  add_force(app, o->force);
  app->footer(
      "The laws of twin index 1 are the cosets of the crystal's rotations in the\n"
      "lattice's (pseudo-)symmetry, found from the two-folds of the reduced cell by\n"
      "Le Page's obliquity δ; --max-index adds pairs of a row [u v w] and a plane\n"
      "(h k l) of a higher twin index. Each law T is the exact two-fold of the cell\n"
      "about its row or plane normal; T = O1⁻¹·O2 maps domain 2's indices onto domain\n"
      "1's, as law writes it. With REFLECTIONS: the fraction that overlaps, and for\n"
      "each law of index 1 the H-test and Britton's test on acentric pairs (equivalents\n"
      "averaged first; centric pairs where the point group is centrosymmetric), with\n"
      "the L-test and ⟨I²⟩/⟨I⟩² of the data set. With a structure-factor list (.fcf,\n"
      "or a CIF holding one as _shelx_fcf_file): every law, and the two-folds about\n"
      "each row and plane normal to --max-index-nm, weighed by the misfit: the worst\n"
      "reflections near the law's nodes against chance, and a twin fraction fitted\n"
      "over all reflections; the verdict names the law that explains the misfit.");
  return {app, [o, app] { run(*o, app); }};
}

}  // namespace tp
