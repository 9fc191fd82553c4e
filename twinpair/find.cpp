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
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"
#include "twinpair/lattice.hpp"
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
  reflection_options r;  // how the reflection file is read; its name is `reflections`
  std::vector<std::string> cell;
  int max_index = 1, pick = 0;
  bool non_merohedral = false, json = false, force = false;
  bool no_cell_check = false, force_space_group = false;
};

// ---- what find computes

struct data_set {
  std::string name;
  long long read = 0, wrong = 0, reflections = 0;
  std::unique_ptr<merged_reflections> merged;
  data_evidence stats;
};

struct result {
  std::string source;  // the orientation-matrix file, or "--cell"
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
  std::size_t picked = 0;  // the law that -o and --o2 write
  bool integral = false;   // it is an integer matrix
};

// What the words of the result say, in the text and in the JSON alike.
struct words {
  std::string verdict, note, command;
};

// ---- numbers and text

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
  const char* sense = l.sense > 0 ? "⁺" : l.sense < 0 ? "⁻" : "";
  return std::to_string(l.order) + "-fold" + sense + " " +
         (l.about_normal ? "(" + integers(l.axis) + ")*" : "[" + integers(l.axis) + "]");
}

// The kinds of law, in full and as the table has them.
constexpr const char* kind_names[][2] = {
    {"merohedral", "M"}, {"pseudo-merohedral", "PM"}, {"reticular", "R"}, {"non-merohedral", "NM"}};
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
  r.source = o.cell.empty() ? o.o1 : "--cell";
  const given_cell cell = read_cell(o.o1, o.cell);
  std::optional<space_group> given;
  if (!o.space_group.empty()) given = given_space_group(o.space_group, cell.cell);
  // The reflection file is opened before the crystal is made: the cell it states is checked
  // against the crystal's, and the space group it states is the crystal's where none is given.
  std::optional<reflection_input> in;
  int unit = -1;
  if (!o.reflections.empty()) {
    in.emplace(o.reflections, o.r.strict, o.r.format, hkl_options{o.r.columns, o.r.block});
    unit = open_reflections(*in);
    if (!o.no_cell_check)
      check_stated_cell("find", *in, o.cell.empty() ? "O1 (" + o.o1 + ")" : "--cell", cell.cell,
                        o.cell.empty() ? &cell.o1 : nullptr);
  }
  r.sg = choose_space_group(given, in ? &*in : nullptr, cell.cell);
  r.c = read_crystal(cell, r.sg, max_delta, o.force_space_group);
  const crystal& c = r.c;
  r.centric = c.sg.centrosymmetric;
  r.laws = find_laws(c, max_delta, o.max_index, o.non_merohedral);
  std::vector<mat3d> ts;
  for (const candidate_law& l : r.laws) ts.push_back(l.t);
  overlap_counter overlaps(ts, c.o1);
  if (in) {
    r.data = read_data(*in, unit, c, r.centric, overlaps);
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
  rank(r.laws);
  if (o.pick > 0) {
    if (std::size_t(o.pick) > r.laws.size())
      throw error{
          "find: --pick " + std::to_string(o.pick) + ": there " +
              (r.laws.size() == 1 ? "is 1 law" : "are " + std::to_string(r.laws.size()) + " laws"),
          2};
    r.picked = std::size_t(o.pick - 1);
  }
  r.integral = !r.laws.empty() && r.laws[r.picked].description.integral < law_tolerance;
  return r;
}

// ---- words

std::string alpha_text(double a, double e) {
  return fixed(a, 2) + (std::isfinite(e) ? " ± " + fixed(std::max(e, 0.005), 2) : "");
}

// The line in words.
std::string verdict(const result& r) {
  std::size_t first = 0;
  while (first < r.laws.size() && group_of(r.laws[first]) != 0) ++first;
  const bool any = first < r.laws.size();
  const std::string none = "no law of twin index 1 within δ ≤ " + shortest(r.max_delta) +
                           "°: no twinning by merohedry or pseudo-merohedry";
  if (!r.data)
    return any ? "laws ranked by their obliquity δ; give a reflection file for the evidence" : none;
  std::string l_note;
  const double l = r.data->stats.all.mean_abs_l;
  // Halfway between the untwinned and the perfect twin's ⟨|L|⟩, or nearly.
  if (std::isfinite(l) && l < (r.centric ? 0.57 : 0.44))
    l_note = "; but the L-test (⟨|L|⟩ = " + fixed(l, 3) +
             ") suggests a twin that none of these laws explains";
  if (!any) return none + l_note;
  const candidate_law& top = r.laws[first];
  if (!top.detected) return "no twinning detected" + l_note;
  const twin_stats& t = top.evidence->all;
  std::string s = "law " + std::to_string(first + 1) +
                  " explains the data: α = " + alpha_text(t.alpha_h, t.alpha_h_error);
  // A symmetry of the crystal that the space group leaves out pairs equal intensities too, as a
  // perfect twin does; only their errors keep α below ½.
  if (t.alpha_h >= 0.35) s += " (or the law is a symmetry of the crystal: check the space group)";
  return s;
}

std::string stem(const std::string& name) {
  std::size_t slash = name.rfind('/'), dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return name.substr(0, dot);
  return name;
}

// The twin command line for the law: the distance mode where the law is no integer matrix.
std::string twin_command(const options& o, const candidate_law& l, bool integral) {
  const std::string refl = o.reflections.empty() ? "REFLECTIONS" : o.reflections;
  std::string s = "twinpair twin " + refl + " -t " + (o.out.empty() ? "LAW" : o.out) + " -o " +
                  (o.reflections.empty() || is_standard(o.reflections) ? "TWINNED.hkl"
                                                                       : stem(refl) + "_tw.hkl");
  if (!integral && o.cell.empty())
    s += " --distance " + shortest(pair_distance) + " --o1 " + o.o1 + " --o2 " +
         (o.o2.empty() ? "O2" : o.o2);
  if (l.evidence && std::isfinite(l.evidence->all.alpha_h)) {
    const double a = std::clamp(l.evidence->all.alpha_h, 0.0, 0.5);
    if (fixed(a, 2) != "0.00") s += " --basf " + fixed(a, 2);
  }
  return s;
}

words words_of(const options& o, const result& r) {
  words w;
  w.verdict = verdict(r);
  if (!r.laws.empty()) w.command = twin_command(o, r.laws[r.picked], r.integral);
  // Acentric intensities spread as centric ones do: most often a centrosymmetric crystal whose
  // space group was not given, for which every acentric expectation is wrong.
  if (r.data && !r.centric && r.data->stats.all.i2_ratio > 2.6)
    w.note = "note: ⟨I²⟩/⟨I⟩² = " + fixed(r.data->stats.all.i2_ratio, 3) +
             " lies near the centric 3, not the acentric 2: is the space group centrosymmetric "
             "(--space-group)?";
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
  crystal_json(j, r.source, r.c, r.sg, r.max_delta);
  j["max_index"] = o.max_index;
  j["non_merohedral"] = o.non_merohedral;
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
  j["note"] = text(w.note);
  j["picked"] = r.laws.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.picked + 1);
  j["twin_command"] = text(w.command);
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
    kinds += (kinds.empty() ? "" : ", ") + std::string(k[1]) + " " + k[0];
  say("kind: " + kinds);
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

void print_text(const options& o, const result& r, const words& w) {
  say_crystal(o.cell.empty() ? r.source : "cell", r.c, r.sg, r.max_delta);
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
  say(w.verdict);
  if (!w.note.empty()) say(w.note);
  say_laws(r);
  say("");
  say("twin with law " + std::to_string(r.picked + 1) + ":");
  say("  " + w.command);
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
    throw error{"find: give the orientation matrix O1 or the cell (--cell a b c alpha beta gamma)",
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

void run(options o, const CLI::App* app) {
  const double max_delta = check_options(o, app);
  std::vector<std::string> inputs;
  if (!o.o1.empty()) inputs.push_back(o.o1);
  if (!o.reflections.empty() && !is_standard(o.reflections)) inputs.push_back(o.reflections);
  std::optional<output> law_file, o2_file;
  if (!o.out.empty()) law_file.emplace(o.out, o.force, inputs);
  if (!o.o2.empty()) o2_file.emplace(o.o2, o.force, inputs);

  const result r = compute(o, max_delta);
  if ((law_file || o2_file) && r.laws.empty())
    throw error{"find: no twin law to write: none within δ ≤ " + shortest(max_delta) + "°"};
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
  app->add_option("O1", o->o1, "orientation-matrix file of the crystal");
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
      "the L-test and ⟨I²⟩/⟨I⟩² of the data set.");
  return {app, [o, app] { run(*o, app); }};
}

}  // namespace tp
