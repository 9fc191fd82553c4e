// twinpair convert: any reflection file twin reads as a classic HKLF 4 file (3I4,2F8.2, ended by
// a line of zero indices), which the classic programs read too.
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "common/read.hpp"
#include "common/write.hpp"
#include "twinpair/inputs.hpp"

namespace tp {

namespace {

struct options {
  std::string out;
  reflection_options r;
  bool force = false, json = false;
};

// The intensity and sigma of a reflection line as the fields hold them, in double: the classic
// F8.0 field of its layout, or the point where it stands.
void values(std::string_view line, const reflection& r, double& i, double& s) {
  auto field = [&](std::size_t from) {
    return from < line.size() ? line.substr(from, 8) : std::string_view();
  };
  if (!io::rdreal(field(12), r.lay == layout::f80 ? 0 : 2, i)) i = r.i;
  if (!io::rdreal(field(20), 2, s)) s = r.s;
}

// Whether v fits an F8.2 field once rounded to two decimals.
bool fits(double v) {
  char buf[64];
  return std::snprintf(buf, sizeof buf, "%.2f", v) <= 8;
}

// Every reflection of the open unit, in order, as `take` gets it.
template <class F>
long long each(int unit, const std::string& name, bool hklf4, const wrong_line& wrong, F&& take,
               bool& terminated) {
  io::channel& src = io::chan(unit);
  std::string_view line;
  long long read = 0;
  terminated = false;
  blank_lines blanks(hklf4);
  while (!src.eof && src.rdraw(80, line)) {
    if (blanks.hold(line)) continue;
    blanks.release(read, wrong);
    reflection r;
    bool own = false;
    linekind kind;
    try {
      kind = read_line(line, hklf4, read + 1, r, own);
    } catch (io::failure& f) {
      if (f.unit < 0) f.name = name;
      throw;
    }
    if (kind == linekind::end) {
      terminated = true;
      break;
    }
    ++read;
    if (kind == linekind::wrong) {
      wrong(line, read);
      continue;
    }
    double i = 0, s = 0;
    const std::string_view text = hklf4 ? without_return(line) : line;
    values(text, r, i, s);
    take(r, i, s, text, read);
  }
  return read;
}

// An HKLF 5 file's groups: every record of a group but the last has a negative component
// number in columns 29-32, the last a positive one, the component whose indices the group's
// measured intensity is filed under. The reflections of one domain are the last records of the
// groups that end with its component; a group that ends with another belongs to that domain
// alone and is left out, since its indices are in that domain's frame.
struct hklf5_groups {
  std::map<int, long long> ends;                   // groups by the component that ends them
  std::map<int, std::pair<double, double>> range;  // the extremes of their I and sigma
  long long overlapped = 0;                        // groups of more than one record
  long long open = 0;                              // records of a group not yet ended
  long long unfinished = 0;                        // records of a last group that never ends
  int chosen = 0;                                  // the component written

  // A record in file order; whether it ends a group.
  bool add(int m, double i, double s) {
    if (m < 0) {
      ++open;
      return false;
    }
    overlapped += open > 0;
    open = 0;
    ++ends[m];
    auto [at, fresh] = range.try_emplace(m, std::min(i, s), std::max(i, s));
    if (!fresh)
      at->second = {std::min({at->second.first, i, s}), std::max({at->second.second, i, s})};
    return true;
  }
  // After the first pass: the component that ends the most groups (the lower on a tie).
  void choose() {
    unfinished = open;
    long long most = 0;
    for (const auto& [m, n] : ends)
      if (n > most) most = n, chosen = m;
  }
  long long groups() const {
    long long n = 0;
    for (const auto& e : ends) n += e.second;
    return n;
  }
};

// What convert says of an HKLF 5 file, a line each.
std::vector<std::string> hklf5_lines(const hklf5_groups& g, const std::string& file) {
  auto count = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::vector<std::string> lines = {
      "read SHELX HKLF 5 from " + file + ": " + count(g.groups(), "group", "groups") +
      " of records, " + std::to_string(g.overlapped) + " of them overlaps of several domains"};
  lines.push_back("written: the last record of each of the " +
                  count(g.ends.at(g.chosen), "group", "groups") + " that end with component " +
                  std::to_string(g.chosen) +
                  ", the reflections of its domain; an overlap's intensity is that of all its "
                  "domains together");
  std::string others;
  long long left = 0;
  for (const auto& [m, n] : g.ends)
    if (m != g.chosen) {
      others += (others.empty() ? "" : ", ") + std::string("component ") + std::to_string(m) +
                ": " + std::to_string(n);
      left += n;
    }
  if (left > 0)
    lines.push_back(count(left, "group", "groups") +
                    " of another domain alone left out, its indices in that domain's frame (" +
                    others + ")");
  if (g.unfinished > 0)
    lines.push_back(count(g.unfinished, "record", "records") +
                    " of a last group that no record of positive component ends left out");
  return lines;
}

void run(const options& o) {
  if (is_standard(o.r.file)) throw error{"convert: name the reflection file: it is read twice", 2};
  reflection_input in(o.r);
  in.allow_hklf5();
  const bool hklf5 = in.hklf5();
  hklf5_groups groups;
  std::optional<output> out;
  const bool to_stdout = is_standard(o.out);
  if (to_stdout && o.json)
    throw error{"convert: --json and -o - would both write to standard output", 2};
  if (!to_stdout) out.emplace(o.out, o.force, std::vector<std::string>{o.r.file});

  // The first pass finds the one scale at which every intensity and sigma fits F8.2: 1, or the
  // largest power of ten below 1 (the readers of the other formats choose theirs alike).
  double most = 0, least = 0;
  bool terminated = false;
  int unit = in.open(in_unit);
  long long read = 0;
  // Records without a component are no HKLF 5 records.
  const wrong_line wrong = in.reporter();
  try {
    read = each(
        unit, in.shown_name(), in.hklf4(), wrong,
        [&](const reflection&, double i, double s, std::string_view line, long long number) {
          if (!hklf5) {
            most = std::max({most, i, s});
            least = std::min({least, i, s});
          } else if (const int m = hklf5_component(line); m == 0) {
            wrong(line, number);
          } else {
            groups.add(m, i, s);
          }
        },
        terminated);
    in.finish(unit, read, terminated);
    if (hklf5) {
      groups.choose();
      if (groups.ends.empty())
        throw error{in.shown_name() +
                    ": no group of HKLF 5 records ends (no record of a "
                    "positive component in columns 29-32)"};
      std::tie(least, most) = groups.range.at(groups.chosen);
    }
  } catch (io::failure& f) {
    in.name_failure(f);
    throw;
  }
  io::close_keep(unit);
  double scale = in.scale();
  int tenths = 0;
  while (tenths < 30 && !(fits(most * scale) && fits(least * scale))) {
    ++tenths;
    scale = in.scale() * std::pow(10.0, -tenths);
  }
  if (!(fits(most * scale) && fits(least * scale)))
    throw error{o.r.file + ": an intensity or sigma is too large to scale into F8.2"};

  int dst = io::term_out;
  if (out) {
    out->open(out_unit);
    dst = out_unit;
  }
  long long written = 0;
  std::string rec;
  unit = in.open(in_unit);
  // Its reports were told by the first pass.
  each(
      unit, in.shown_name(), in.hklf4(), [](std::string_view, long long) {},
      [&](const reflection& r, double i, double s, std::string_view line, long long) {
        if (hklf5) {
          const int m = hklf5_component(line);
          if (m <= 0 || m != groups.chosen) return;
        }
        rec.clear();
        io::fmtrec(rec, "(3I4,2F8.2)",
                   {r.h, r.k, r.l, i * (scale / in.scale()), s * (scale / in.scale())});
        io::emit(dst, rec, "(3I4,2F8.2)");
        ++written;
      },
      terminated);
  io::close_keep(unit);
  io::emit(dst, "   0   0   0    0.00    0.00\n", "(3I4,2F8.2)");
  commit_all({out ? &*out : nullptr}, [&] {
    char factor[32];
    std::snprintf(factor, sizeof factor, "%g", scale);
    if (o.json) {
      nlohmann::json j = {{"input",
                           {{"file", o.r.file},
                            {"format", in.format_read()},
                            {"note", in.note()},
                            {"read", read},
                            {"wrong_format", in.wrong()}}},
                          {"output", o.out},
                          {"reflections", written},
                          {"scale", scale}};
      if (hklf5) {
        nlohmann::json left = nlohmann::json::object();
        for (const auto& [m, n] : groups.ends)
          if (m != groups.chosen) left[std::to_string(m)] = n;
        j["hklf5"] = {{"groups", groups.groups()},
                      {"overlapped", groups.overlapped},
                      {"component", groups.chosen},
                      {"left_out", left},
                      {"unfinished_records", groups.unfinished}};
      }
      say(j.dump(2));
      return;
    }
    auto tell_user = to_stdout ? [](const std::string& line) { io::errline("twinpair: " + line); }
                               : [](const std::string& line) { say(line); };
    if (!in.note().empty()) tell_user(in.note());
    if (hklf5)
      for (const std::string& line : hklf5_lines(groups, o.r.file)) tell_user(line);
    tell_user(std::to_string(written) + " reflections written to " +
              (to_stdout ? std::string("standard output") : o.out) + " (3I4,2F8.2)" +
              (scale != 1 ? std::string(", intensities and sigmas multiplied by ") + factor : ""));
  });
}

}  // namespace

command add_convert(CLI::App& top) {
  auto o = std::make_shared<options>();
  CLI::App* app = top.add_subcommand("convert", "Any reflection file as a classic HKLF 4 file");
  add_reflection_options(app, o->r, reflection_files());
  app->add_option("-o,--output", o->out, "classic HKLF 4 file to write (-: standard output)")
      ->required();
  add_force(app, o->force);
  add_json(app, o->json);
  app->footer(
      "Every reflection as a line of 3I4,2F8.2, then the line of zero indices that ends\n"
      "the data. Intensities and sigmas that do not all fit F8.2 are multiplied by one\n"
      "power of ten, which the summary gives; negative intensities are kept.\n"
      "--format hklf5 reads a twinned file's groups of records and writes the last\n"
      "record of each, the reflections of the domain that most groups end with.");
  return {app, [o] { run(*o); }};
}

}  // namespace tp
