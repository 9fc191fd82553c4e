// twinpair find FILE.fcf: every candidate law of the list's cell (those of its lattice's
// pseudo-symmetry, the reticular ones, and the two-folds about every short row and plane
// normal) weighed by the misfit of the refinement (engine/misfit.hpp), ranked, and the verdict
// with the next step; as text or one JSON object.
#include "twinpair/find_fcf.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "engine/laws.hpp"
#include "engine/mat3.hpp"
#include "engine/misfit.hpp"
#include "twinpair/cellfile.hpp"
#include "twinpair/describe.hpp"
#include "twinpair/face.hpp"
#include "twinpair/lattice.hpp"
#include "twinpair/shelxl.hpp"
#include "twinpair/sound.hpp"

using namespace engine;

namespace tp {

namespace {

using io::mat3d;
using namespace table;

// A law explains the misfit when the twinned fit lowers wR2 by at least this share, its α is
// clear of least_alpha by three standard errors, and (where the law overlaps only some of the
// reflections, so that the geometry can tell) the worst reflections lie near its nodes with
// a chance probability below least_probability. Chosen on untwinned and detwinned lists,
// where the best wrong law lowers wR2 by a few per cent at most.
constexpr double least_drop = 0.05, least_alpha = 0.02, least_probability = 1e-3;
// Where chance alone puts this share of the worst reflections near a node (a law of the
// lattice, whose nodes nearly all coincide), the geometry cannot decide.
constexpr double geometry_blind = 0.5;
// Laws whose twinned wR2 lie within this share of the best law's drop explain it alike.
constexpr double same_fit = 0.1;
// The share of the reflections paired within the fit's distance above which an integer law
// describes the twin and TWIN refines it on the HKLF 4 data.
constexpr double coinciding = 0.95;
// The text table stops after this many rows and then names the ranks it leaves out: with 20 laws
// the last line reads "laws 16 to 20: --json". The JSON output has no such limit.
constexpr std::size_t shown_laws = 15;

// One law with its evidence and the two findings that judge() draws from it. rank_laws() sorts on
// explains, so judge() must have run on an entry before the list is sorted.
struct weighed {
  candidate_law law;
  misfit_evidence e;
  bool explains = false;
  bool blind = false;  // the geometry cannot decide
};

// The whole file as bytes, line ends untouched. The message takes errno directly after the failed
// open, so no other call may come between the two.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error{"find: " + path + ": " + std::strerror(errno)};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text broken at blanks into lines of at most 80 columns, the later ones indented.
std::string wrapped_words(const std::string& text) {
  auto width = [](const std::string& t) {
    std::size_t n = 0;
    // Counts characters, not bytes: a UTF-8 continuation byte has the top bits 10 and is skipped.
    // "Å⁻¹" takes seven bytes but counts as three columns, so lines with such units are not broken
    // too early.
    for (unsigned char ch : t) n += (ch & 0xC0) != 0x80;
    return n;
  };
  std::istringstream in(text);
  std::string word, out, line;
  while (in >> word) {
    // The blank before the word is counted as well: a line of 75 columns still takes a word of 4
    // and breaks before one of 5. A word longer than 80 columns is not split but put on a line of
    // its own, and the test for an empty line keeps a blank line from coming out before it.
    if (!line.empty() && width(line) + 1 + width(word) > 80) {
      out += line + "\n";
      line = "  ";
    }
    // No blank is added after nothing or after the bare indent, so later lines start exactly two
    // columns in.
    line += (line.empty() || line == "  " ? "" : " ") + word;
  }
  return out + line;
}

std::string lower(std::string s) {
  // tolower() is undefined for negative values other than EOF, which a plain char can hold for
  // bytes above 127; the cast keeps those bytes in range.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Narrows a law to single precision for as_written() and the twin-matrix writer. The weighing
// takes the double matrix, so the rounding here does not reach the fits.
io::mat3f single(const mat3d& t) {
  io::mat3f f{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) f[i][j] = static_cast<float>(t[i][j]);
  return f;
}

// Square brackets mark a direct-lattice row as the axis, parentheses with a star a plane normal.
// The sign after "-fold" gives the sense of the rotation and is left out when sense is 0.
std::string law_name(const candidate_law& l) {
  const char* sense = l.sense > 0 ? "⁺" : l.sense < 0 ? "⁻" : "";
  return std::to_string(l.order) + "-fold" + sense + " " +
         (l.about_normal ? "(" + integers(l.axis) + ")*" : "[" + integers(l.axis) + "]");
}

// The enumerator's value is the index, so this array and the one in kind_words() must keep the
// order of law_kind. A new kind needs an entry in both, or the read runs past the end.
const char* kind_of(law_kind k) {
  constexpr const char* names[] = {"M", "PM", "R", "NM", "INV"};
  return names[int(k)];
}
const char* kind_words(law_kind k) {
  constexpr const char* names[] = {"merohedral", "pseudo-merohedral", "reticular", "non-merohedral",
                                   "inversion"};
  return names[int(k)];
}

// From 0.001 up three decimals are enough; smaller values would lose their digits there and go to
// scientific form, 0.0004 as 4.0e-04. A value of zero is printed as a plain 0.
std::string probability_text(double p) {
  if (p >= 0.001) return fixed(p, 3);
  if (p <= 0) return "0";
  std::ostringstream s;
  s.precision(1);
  s << std::scientific << p;
  return s.str();
}

// The error is raised to at least 0.0005, since a smaller one would show as ± 0.000 and look like
// an exact value. Where the fit gives no finite error, the ± part is left out.
std::string alpha_text(const twin_fit& f) {
  return fixed(f.alpha, 3) +
         (std::isfinite(f.alpha_error) ? " ± " + fixed(std::max(f.alpha_error, 0.0005), 3) : "");
}

// The .fcf's stem: the HKLF 4 file refined with it is named after it.
std::string hkl_name(const std::string& fcf) { return base_stem(fcf) + ".hkl"; }

// What the ranking and the decision leave for the two kinds of output. tied and picked are
// positions in laws counted from 0, valid only for the ranked order; what the user sees is one
// higher. An empty heading means that there is no next step; otherwise twin or command holds it.
struct outcome {
  std::size_t reflections = 0;
  std::vector<weighed> laws;  // ranked
  std::vector<std::size_t> tied;
  bool twinned = false;
  std::string verdict;
  std::size_t picked = 0;
  // The next step for the picked law.
  std::string heading, command;
  std::optional<twin_instruction> twin;
  std::string basf;
};

// Explaining laws come first, the lowest twinned wR2 leading. The others follow by chance
// probability and then by the mean distance of the images from a node, smaller first. The stable
// sort leaves full ties in the order in which find_laws() gave them.
void rank_laws(std::vector<weighed>& w) {
  std::stable_sort(w.begin(), w.end(), [](const weighed& a, const weighed& b) {
    if (a.explains != b.explains) return a.explains;
    if (a.explains) return a.e.fit().wr2_twinned < b.e.fit().wr2_twinned;
    if (a.e.probability != b.e.probability) return a.e.probability < b.e.probability;
    return a.e.merit < b.e.merit;
  });
}

// Sets blind and explains from the evidence. A wR2 of 0.20 must fall below 0.19; α = 0.10 with an
// error of 0.02 leaves 0.04 and passes, with an error of 0.03 it leaves 0.01 and fails. An α or
// error that is infinite or not a number fails the comparison, so such a fit explains nothing.
void judge(weighed& w, std::size_t worst) {
  const twin_fit& f = w.e.fit();
  const worst_near& widest = w.e.near.back();
  // The widest distance gives chance the most hits, so it settles whether geometry can tell: 18
  // expected of 30 is a share of 0.6 and blind, 15 of 30 is not. Without worst reflections the
  // first test also avoids a division by zero.
  w.blind = worst == 0 || widest.expected / double(worst) > geometry_blind;
  w.explains = f.wr2_twinned < (1 - least_drop) * f.wr2_untwinned &&
               f.alpha - 3 * f.alpha_error > least_alpha &&
               (w.blind || w.e.probability < least_probability);
}

// Writes the advice for out.picked, which must be a valid position. Two routes exist: a TWIN
// instruction on the data as they are, or a command that makes an HKLF 5 file of the pairs.
void next_step(outcome& out, const fcf_request& q) {
  const weighed& w = out.laws[out.picked];
  const twin_fit& f = w.e.fit();
  const std::string number = std::to_string(out.picked + 1);
  out.basf = fixed(std::clamp(f.alpha, 0.0, 0.5), 2);
  const bool known = w.explains || f.alpha > 0;
  // A law picked by hand may have a fitted α of zero or less, or none at all. That is no usable
  // start, so 0.3 replaces it and the heading calls it a start value instead of the fit's result.
  if (!known) out.basf = "0.3";
  const std::string basf_is = known ? "α from the fit" : "a start value";
  const double paired = double(f.paired) / double(std::max<std::size_t>(1, out.reflections));
  const std::string hkl = hkl_name(q.fcf);
  // TWIN needs an integer matrix, a law of group 0 and enough pairs: 1900 of 2000 reflections
  // reach the limit, 1899 do not. When one of these fails, out.twin stays empty and the code goes
  // on to the HKLF 5 route.
  if (w.law.ideal && group_of(w.law) == 0 && paired >= coinciding)
    out.twin = twin_instruction_of({*w.law.ideal});
  if (out.twin) {
    out.heading = "twin with law " + number + ": its integer law pairs " + fixed(100 * paired, 1) +
                  " % of the reflections within " + shortest(f.distance) +
                  " Å⁻¹. SHELXL refines it on the HKLF 4 data (" + hkl +
                  ", the file refined; BASF: " + basf_is + "):";
    return;
  }
  out.heading = "twin with law " + number + ": " + fixed(100 * paired, 1) +
                " % of the reflections have a mate within " + shortest(f.distance) +
                " Å⁻¹; an HKLF 5 file of the pairs, from the HKLF 4 file refined (" + hkl +
                " here; BASF: " + basf_is + "):";
  // Without -o no law file is written, so the word LAW holds the place of a name the user must
  // fill in. For x.fcf the command reads x.hkl and writes x_tw.hkl, at the distance at which the
  // fit paired the reflections.
  out.command = "twinpair twin " + hkl + " -t " + (q.out.empty() ? "LAW" : q.out) + " -o " +
                base_stem(q.fcf) + "_tw.hkl --distance " + shortest(f.distance) + " --cell " +
                q.fcf + " --basf " + out.basf;
}

// Turns the ranked laws into a verdict, the set of equal laws and a pick. It relies on
// rank_laws(): if the first law does not explain the misfit, none does.
void decide(outcome& out, const fcf_request& q) {
  std::vector<weighed>& laws = out.laws;
  out.twinned = !laws.empty() && laws.front().explains;
  if (out.twinned) {
    const twin_fit& best = laws.front().e.fit();
    const double drop = best.wr2_untwinned - best.wr2_twinned;
    // The margin is a share of the best law's gain, not of wR2 itself. With 0.20 untwinned and
    // 0.10 for the best law the gain is 0.10, so a law at 0.108 ties and one at 0.115 does not.
    // The best law meets its own test, which is why only more than one entry counts as a tie.
    for (std::size_t k = 0; k < laws.size(); ++k)
      if (laws[k].explains && laws[k].e.fit().wr2_twinned - best.wr2_twinned <= same_fit * drop)
        out.tied.push_back(k);
  }
  if (!out.twinned) {
    out.verdict = laws.empty() ? "no law to weigh"
                               : "no law explains the misfit: no twin law lowers wR2 by " +
                                     fixed(100 * least_drop, 0) +
                                     " % with a twin fraction clear of zero (the best, law 1, to " +
                                     fixed(laws.front().e.fit().wr2_twinned, 4) + " from " +
                                     fixed(laws.front().e.fit().wr2_untwinned, 4) + ")";
  } else if (out.tied.size() > 1) {
    std::string list;
    // Joins the ranks as in a sentence: three tied laws give "1, 2 and 3", two give "1 and 2".
    for (std::size_t k = 0; k < out.tied.size(); ++k)
      list += (k == 0                     ? ""
               : k + 1 == out.tied.size() ? " and "
                                          : ", ") +
              std::to_string(out.tied[k] + 1);
    out.verdict = "laws " + list +
                  " explain the misfit alike, within errors: their twinned fits are equivalent "
                  "(law 1: α = " +
                  alpha_text(laws.front().e.fit()) + ", wR2 " +
                  fixed(laws.front().e.fit().wr2_untwinned, 4) + " → " +
                  fixed(laws.front().e.fit().wr2_twinned, 4) + "); a refinement with each decides";
  } else {
    const twin_fit& f = laws.front().e.fit();
    out.verdict = "law 1 explains the misfit: α = " + alpha_text(f) + ", wR2 " +
                  fixed(f.wr2_untwinned, 4) + " → " + fixed(f.wr2_twinned, 4);
  }
  // A pick counts from 1, and 0 means that none was made. It is checked against the list before it
  // becomes a position, and it overrides law 1 even if the picked law explains nothing.
  if (q.pick > 0) {
    if (std::size_t(q.pick) > laws.size())
      throw error{"find: --pick " + std::to_string(q.pick) + ": there are " +
                      std::to_string(laws.size()) + " laws",
                  2};
    out.picked = std::size_t(q.pick - 1);
  }
  // Without an explaining law advice is given only for a law the user picked. The test for an
  // empty list keeps next_step() from indexing into nothing.
  if (!laws.empty() && (out.twinned || q.pick > 0)) next_step(out, q);
}

nlohmann::json fit_json(const twin_fit& f) {
  return {{"alpha", value(f.alpha)},
          {"alpha_error", value(f.alpha_error)},
          {"scale", value(f.scale)},
          {"wr2_untwinned", value(f.wr2_untwinned)},
          {"wr2_twinned", value(f.wr2_twinned)},
          {"distance", f.distance},
          {"paired", f.paired},
          {"f_ratio", value(f.f_ratio)}};
}

// The rank is passed in counted from 1, as in the text table. Unlike the table, which prints "-",
// the probability is written for a blind law too; "decides" tells whether it took part in the
// judgement.
nlohmann::json law_json(const weighed& w, std::size_t rank) {
  const candidate_law& l = w.law;
  nlohmann::json a;
  a["rank"] = rank;
  a["name"] = law_name(l);
  a["kind"] = kind_words(l.kind);
  a["obliquity_deg"] = value(l.delta);
  a["twin_index"] = l.index;
  a["matrix"] = matrix_json(l.t);
  a["integer_matrix"] = l.ideal ? matrix_json(*l.ideal) : nullptr;
  a["description"] = to_json(l.description);
  a["fit"] = fit_json(w.e.fit());
  a["fits"] = nlohmann::json::array();
  for (const twin_fit& f : w.e.fits) a["fits"].push_back(fit_json(f));
  nlohmann::json near = nlohmann::json::array();
  for (const worst_near& n : w.e.near)
    near.push_back({{"distance", n.distance},
                    {"near", n.near},
                    {"expected", value(n.expected)},
                    {"probability", value(n.probability)}});
  a["geometry"] = {{"worst_near", near},
                   {"probability", value(w.e.probability)},
                   {"decides", !w.blind},
                   {"figure_of_merit", value(w.e.merit)}};
  a["explains"] = w.explains;
  return a;
}

}  // namespace

// Looks at the content, not the file's name. The text is put in lower case first, so the tags
// below must be written in lower case to be found.
bool names_structure_factors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = lower(s.str());
  // A CIF: its first word a data block, a comment or a loop.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // A file of blanks only has no first character, so that case must be tested before text[first]
  // is read. Anything that does not open with # or data_ is turned down before the tags are
  // searched.
  if (first == std::string::npos || (text[first] != '#' && text.compare(first, 5, "data_") != 0))
    return false;
  for (const char* tag : {"_shelx_refln_list_code", "_shelx_fcf_file", "_refln_f_squared_calc"})
    if (text.find(tag) != std::string::npos) return true;
  return false;
}

// Runs the search in a fixed order: read the list, check its cell, build the crystal, weigh and
// judge each law, rank, decide, and only then open the law file and print. Ranks and the pick mean
// nothing before the sort, so the file must be written after decide().
void find_from_fcf(const fcf_request& q) {
  const std::string text = read_all(q.fcf);
  std::optional<fcf_list> list;
  try {
    list = read_fcf(text);
  } catch (const hkl_error& e) {
    throw error{"find: " + q.fcf + (e.line > 0 ? ":" + std::to_string(e.line) : "") + ": " +
                e.what};
  }
  if (!list) throw error{"find: " + q.fcf + ": holds no structure-factor list"};
  if (!list->cell)
    throw error{"find: " + q.fcf +
                ": the structure-factor list states no cell (_cell_length_a ...)"};
  const std::array<double, 6>& cell = *list->cell;
  // Written as negated comparisons so that a value that is not a number is refused too. The
  // determinant catches angles that are fine one by one but close no cell, such as 60, 60 and
  // 150°, where one angle exceeds the sum of the others.
  for (std::size_t k = 0; k < 6; ++k)
    if (!(cell[k] > 0) || (k >= 3 && !(cell[k] < 180)) || !(m3::determinant(cell_metric(cell)) > 0))
      throw error{"find: " + q.fcf + ": the list's cell is none"};
  // The list's cell is dressed as one read from a CIF, so that the steps from cell_of() on work as
  // they do for a cell file.
  file_crystal fc;
  fc.file = q.fcf;
  fc.kind = cell_file_kind::cif;
  fc.words = "LIST " + (list->list_code ? std::to_string(list->list_code) : std::string("?")) +
             " _cell of data_" + list->block;
  fc.cell = cell;
  fc.space_group = list->space_group;
  const given_cell gc = cell_of(fc);
  std::optional<space_group> given;
  if (!q.space_group.empty()) given = given_space_group(q.space_group, gc.cell);
  const space_group_choice sg = choose_space_group(given, gc, nullptr);
  const crystal c = read_crystal(gc, sg, q.max_delta, q.force_space_group);

  // The inversion is none of these: Friedel's opposites are merged in the list.
  std::vector<candidate_law> laws =
      find_laws(c, q.max_delta, q.max_index, true, false, q.max_index_nm);
  std::vector<sf_reflection> rows;
  rows.reserve(list->rows.size());
  // The members are filled by position, Fc² before Fo². As both are plain numbers, a swap would
  // compile and exchange the calculated and observed values in the fits.
  for (const fcf_row& r : list->rows) rows.push_back({r.h, r.fc2, r.fo2, r.sigma});
  std::optional<misfit> m;
  try {
    m.emplace(rows, c.o1, c.on_indices, c.sg.centring_vectors, std::size_t(q.worst));
  } catch (const std::length_error& e) {
    throw error{"find: " + q.fcf + ": " + e.what()};
  }
  if (m->size() < 2) throw error{"find: " + q.fcf + ": fewer than two reflections with σ > 0"};
  outcome out;
  out.reflections = m->size();
  for (candidate_law& l : laws) {
    // The description is made from the rounded matrix, while weigh() below takes l.t in full
    // precision. Both fields must be set before the law is copied into its weighed entry.
    l.written = as_written("law", single(l.t));
    l.description = describe_law(l.written, &c.o1);
    weighed w{l, m->weigh(l.t)};
    judge(w, m->worst().size());
    out.laws.push_back(std::move(w));
  }
  rank_laws(out.laws);
  decide(out, q);

  std::optional<output> law_file;
  if (!q.out.empty()) {
    // With no laws picked is still 0, and the write below would index an empty list. Otherwise the
    // file gets the picked law, which is law 1 by default, even when the verdict is that no law
    // explains the misfit.
    if (out.laws.empty()) throw error{"find: no twin law to write"};
    law_file.emplace(q.out, q.force, std::vector<std::string>{q.fcf});
    law_file->open(law_unit);
    io::wrtwin(law_unit, -1, single(out.laws[out.picked].law.t));
  }
  const std::string what =
      q.fcf + ": a structure-factor list (LIST " +
      (list->list_code ? std::to_string(list->list_code) : std::string("not stated")) + ")" +
      (list->embedded ? " held as _shelx_fcf_file" : "") + ", " + std::to_string(m->size()) +
      " reflections" +
      (m->left_out() ? " (" + std::to_string(m->left_out()) + " left out: σ ≤ 0 or Fc² < 0)" : "") +
      ", wR2 " + fixed(m->wr2(), 4) + " (weights 1/σ², scale " + fixed(m->scale(), 4) + ")";
  // law_file is null without -o. The callback prints either the JSON object or the text; the
  // return after the JSON keeps text lines out of the output, which must stay one object.
  commit_all({law_file ? &*law_file : nullptr}, [&] {
    if (q.json) {
      nlohmann::json j;
      crystal_json(j, gc, c, sg, q.max_delta);
      j["structure_factors"] = {
          {"file", q.fcf},
          {"list", list->list_code ? nlohmann::json(list->list_code) : nlohmann::json(nullptr)},
          {"embedded", list->embedded},
          {"reflections", m->size()},
          {"left_out", m->left_out()},
          {"wr2", value(m->wr2())},
          {"scale", value(m->scale())}};
      nlohmann::json worst = nlohmann::json::array();
      // worst() holds positions among the misfit's own rows, which row() and z() take; they are
      // not positions in the list as read, since some reflections may have been left out.
      for (std::size_t i : m->worst()) {
        const sf_reflection& r = m->row(i);
        worst.push_back({{"h", r.h}, {"z", value(m->z(i))}});
      }
      j["worst"] = worst;
      j["distances"] = misfit_distances;
      j["laws"] = nlohmann::json::array();
      for (std::size_t k = 0; k < out.laws.size(); ++k)
        j["laws"].push_back(law_json(out.laws[k], k + 1));
      j["twinned"] = out.twinned;
      j["verdict"] = out.verdict;
      j["tied_laws"] = nlohmann::json::array();
      for (std::size_t k : out.tied) j["tied_laws"].push_back(k + 1);
      j["picked"] = out.laws.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.picked + 1);
      j["next"] = nullptr;
      // The heading is set only by next_step(), so "next" stays null when there is no advice. Of
      // "twin" and "command" the one that belongs to the other route is null.
      if (!out.heading.empty())
        j["next"] = {{"law", out.picked + 1},
                     {"route", out.twin ? "TWIN" : "HKLF 5"},
                     {"words", out.heading},
                     {"twin", out.twin ? nlohmann::json(out.twin->line) : nlohmann::json(nullptr)},
                     {"basf", out.basf},
                     {"command",
                      out.command.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.command)}};
      j["files"] = {
          {"twin_matrix", q.out.empty() ? nlohmann::json(nullptr) : nlohmann::json(q.out)}};
      say(j.dump(2));
      return;
    }
    say(what);
    say_crystal(gc.line, c, sg, q.max_delta);
    if (!m->worst().empty())
      say("the " + std::to_string(m->worst().size()) +
          " worst reflections: z = (Fo² − kFc²)/σ from " + fixed(m->z(m->worst().front()), 1) +
          " down to " + fixed(m->z(m->worst().back()), 1));
    say("");
    say(std::to_string(out.laws.size()) + " laws weighed by the misfit:");
    // The widths here and in the rows below must change together: 3, 20, 5 and 8, then 9 for each
    // distance, then 9, 7, 15 and 8. The rows take their distance columns from near, which must
    // follow misfit_distances in number and order.
    std::string head =
        right("#", 3) + "  " + left("law", 20) + right("kind", 5) + right("δ (°)", 8);
    for (double d : misfit_distances) head += right("≤" + shortest(d), 9);
    head += right("P", 9) + right("FOM", 7) + right("α", 15) + right("wR2", 8);
    say(head);
    for (std::size_t k = 0; k < out.laws.size() && k < shown_laws; ++k) {
      const weighed& w = out.laws[k];
      std::string line = right(std::to_string(k + 1), 3) + "  " + left(law_name(w.law), 20) +
                         right(kind_of(w.law.kind), 5) + right(number(w.law.delta, 3), 8);
      for (const worst_near& n : w.e.near)
        line += right(std::to_string(n.near) + "/" + fixed(n.expected, 1), 9);
      line += right(w.blind ? "-" : probability_text(w.e.probability), 9) +
              right(fixed(w.e.merit, 2), 7) + right(alpha_text(w.e.fit()), 15) +
              right(fixed(w.e.fit().wr2_twinned, 4), 8) + (w.explains ? "  twin" : "");
      say(line);
    }
    if (out.laws.size() > shown_laws)
      say("(laws " + std::to_string(shown_laws + 1) + " to " + std::to_string(out.laws.size()) +
          ": --json)");
    say("≤D: the worst reflections whose image T⁻¹h lies within D Å⁻¹ of an allowed node, / the");
    say("  number chance gives at their resolutions; P: the binomial probability of as many by");
    say("  chance (-: the law's nodes nearly all coincide, the geometry cannot tell); FOM: 1000");
    say("  × the mean distance of their images from a node (Å⁻¹); α: the twin fraction fitted");
    say("  over all reflections, wR2 twinned; twin: the law explains the misfit");
    say("");
    say(wrapped_words(out.verdict));
    if (!out.laws.empty()) {
      // Without an explaining or picked law the details are those of law 1, the head of the
      // ranking.
      const std::size_t k = out.twinned || q.pick > 0 ? out.picked : 0;
      const weighed& w = out.laws[k];
      say("");
      say("law " + std::to_string(k + 1) + ": " + law_name(w.law) + ", " + kind_words(w.law.kind) +
          ", twin index " + std::to_string(w.law.index) +
          (std::isfinite(w.law.delta) ? ", δ " + fixed(w.law.delta, 3) + "°" : ""));
      say("  T, domain 2's indices to domain 1's (the mate of h is T⁻¹h):");
      say(matrix_rows(w.law.t, "  "));
      for (const std::string& line : explain(w.law.description)) say(line);
    }
    if (!out.heading.empty()) {
      say("");
      say(wrapped_words(out.heading));
      // The TWIN route prints the three instructions for the refinement; the other prints the
      // command that makes the HKLF 5 file.
      if (out.twin) {
        say("  " + out.twin->line);
        say("  BASF " + out.basf);
        say("  HKLF 4");
      } else {
        say("  " + out.command);
      }
    }
    if (!q.out.empty())
      say("wrote " + q.out + " (the twin matrix of law " + std::to_string(out.picked + 1) + ")");
  });
}

}  // namespace tp
