// The words of twinpair's usage errors, from what CLI11 could not place and why it stopped.
#include "twinpair/usage.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace tp {

namespace {

std::string_view stem(std::string_view w) {
  std::size_t i = w.find_first_not_of('-');
  return i == std::string_view::npos ? std::string_view{} : w.substr(i);
}

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// "a", "a or b", "a, b or c" (with "and" for a list that is not a choice).
std::string listed(const std::vector<std::string>& names, const std::string& last) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += i + 1 == names.size() ? " " + last + " " : ", ";
    s += names[i];
  }
  return s;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& names) {
  std::vector<std::string> near = nearest(word, names);
  if (near.empty()) return {};
  for (std::string& n : near) n = in_quotes(n);
  return "; did you mean " + listed(near, "or") + "?";
}

std::string display_name(const CLI::App& app) {
  std::string s = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent())
    s.insert(0, p->get_name() + " ");
  return s;
}

// A word the parser takes for an option, by the parser's own rule: a lone "-" is an
// ordinary argument, and so is a negative number where no option has a digit for its name.
bool option_like(const CLI::App& app, const std::string& w) {
  std::string name, value;
  if (CLI::detail::split_long(w, name, value)) return true;
  if (!CLI::detail::split_short(w, name, value)) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0])))
    return app.get_option_no_throw("-" + name) != nullptr;
  return true;
}

// The word as the user gave the option: without "=value".
std::string option_word(const std::string& w) {
  if (w.compare(0, 2, "--") == 0) return w.substr(0, w.find('='));
  return w;
}

bool known_option(const CLI::App& app, const std::string& w) {
  std::string name, value;
  if (CLI::detail::split_long(w, name, value)) return app.get_option_no_throw("--" + name);
  if (CLI::detail::split_short(w, name, value)) return app.get_option_no_throw("-" + name);
  return false;
}

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_group().empty()) continue;  // hidden
    for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
  }
  return names;
}

std::vector<std::string> subcommand_names(const CLI::App& top) {
  std::vector<std::string> names;
  for (const CLI::App* s : top.get_subcommands([](const CLI::App*) { return true; }))
    if (!s->get_name().empty()) names.push_back(s->get_name());
  return names;
}

std::string unknown_option(const CLI::App& app, const std::string& w) {
  std::string word = option_word(w);
  std::string s = display_name(app) + ": unknown option " + in_quotes(word);
  std::string near = suggestion(word, option_names(app));
  // A subcommand's message is followed by its usage line; the program's has no other pointer.
  if (near.empty() && app.get_parent() == nullptr)
    return s + " (see " + app.get_name() + " --help)";
  return s + near;
}

// The option that a message of the parser names, as "NAME: ...", "NAME is ..." or
// "...: NAME = ...".
const CLI::Option* named_option(const CLI::App& app, const std::string& what) {
  for (const CLI::Option* o : app.get_options()) {
    std::string n = o->get_name();
    if (n.empty()) continue;
    if (what.compare(0, n.size() + 2, n + ": ") == 0 ||
        what.compare(0, n.size() + 1, n + " ") == 0 ||
        what.find(": " + n + " = ") != std::string::npos)
      return o;
  }
  return nullptr;
}

// The parser's message for the errors that no word of the command line explains.
std::string translated(const CLI::App& app, const CLI::ParseError& e) {
  const std::string what = e.what();
  const CLI::Option* o = named_option(app, what);
  if (o != nullptr) {
    std::string n = o->get_name();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) return n + " is required";
    // The validators speak twinpair's words: "NAME: what is wrong with the value".
    if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) return e.what();
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
      std::string value = o->results().empty() ? std::string() : o->results().back();
      return n + ": " + in_quotes(value) + " is not a valid value";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      int most = o->get_items_expected_max(), least = o->get_items_expected_min();
      int given = static_cast<int>(o->count());
      if (o->get_positional())
        return n + " takes " + std::to_string(least) + " arguments, not " + std::to_string(given);
      if (most == 0) return n + " takes no value";
      if (given == 0) return n + " needs a value";
      if (most == 1) return n + " is given more than once";
      return n + " takes " + std::to_string(least) + " values, not " + std::to_string(given);
    }
  }
  // Anything else (requires, excludes) reads well enough once it starts in lower case.
  std::string s = what;
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

CLI::Validator positive() {
  return {[](std::string& v) -> std::string {
            double x = 0;
            if (CLI::detail::lexical_cast(v, x) && x > 0) return {};
            return in_quotes(v) + " is not a positive number";
          },
          "POSITIVE"};
}

CLI::Validator from_to(int least, int most) {
  const std::string lo = std::to_string(least), hi = std::to_string(most);
  return {[=](std::string& v) -> std::string {
            int x = 0;
            if (CLI::detail::lexical_cast(v, x) && x >= least && x <= most) return {};
            return in_quotes(v) + " is not a number from " + lo + " to " + hi;
          },
          "INT in [" + lo + " - " + hi + "]"};
}

CLI::Validator one_of(const std::vector<std::string>& names) {
  std::string set;
  for (const std::string& n : names) set += (set.empty() ? "" : ",") + n;
  return {[names](std::string& v) -> std::string {
            if (std::find(names.begin(), names.end(), v) != names.end()) return {};
            return in_quotes(v) + " is not one of " + listed(names, "or");
          },
          "{" + set + "}"};
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: a swap of neighbours looks two rows back.
  std::vector<std::size_t> back(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], back[j - 2] + 1);
    }
    std::swap(back, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
  std::string_view w = stem(word);
  if (w.empty()) return {};
  // Two slips at most, and no more than half the word: one letter is no clue to another. A
  // dash too many or too few is one of the slips, unless the name is right as it stands.
  std::size_t most = std::min<std::size_t>(2, w.size() / 2);
  std::vector<std::string> best;
  std::size_t best_d = 0;
  for (const std::string& n : names) {
    std::string_view s = stem(n);
    std::size_t d = edit_distance(word, n);
    if (s != w && d > most && s.substr(0, w.size()) != w) continue;
    if (best.empty() || d < best_d) {
      best = {n};
      best_d = d;
    } else if (d == best_d && std::find(best.begin(), best.end(), n) == best.end()) {
      best.push_back(n);
    }
  }
  return best;
}

std::string usage_line(const CLI::App& sub) {
  std::string s = "usage: " + display_name(sub);
  bool optional = false;
  for (const CLI::Option* o : sub.get_options()) {
    if (o->get_group().empty()) continue;
    if (o->get_positional()) {
      std::string n = o->get_name(true);
      if (o->get_items_expected_max() > 1 && n.find(' ') == std::string::npos) n += "...";
      s += " " + (o->get_required() ? n : "[" + n + "]");
    }
  }
  for (const CLI::Option* o : sub.get_options()) {
    if (o->get_group().empty() || o->get_positional()) continue;
    if (!o->get_required()) {
      optional = optional || o != sub.get_help_ptr();
      continue;
    }
    s += " " +
         (o->get_snames().empty() ? "--" + o->get_lnames().front() : "-" + o->get_snames().front());
    if (o->get_items_expected_max() > 0) {
      // The type without its validators; CLI11 calls a string TEXT, and every string that
      // twinpair takes as a required option is a file name.
      std::string type = o->get_type_name();
      type.resize(std::min(type.size(), type.find(':')));
      s += " " + (type == "TEXT" || type.empty() ? std::string("FILE") : type);
    }
  }
  return optional ? s + " [options]" : s;
}

std::string not_a_subcommand(const CLI::App& top, const std::string& word) {
  std::vector<std::string> names = subcommand_names(top);
  std::string s = top.get_name() + ": " + in_quotes(word) + " is not a subcommand";
  std::vector<std::string> candidates = names;
  candidates.push_back("help");
  std::string near = suggestion(word, candidates);
  if (!near.empty()) return s + near;
  return s + "; the subcommands are " + listed(names, "and");
}

std::vector<std::string> usage_error(CLI::App& top, const std::vector<std::string>& words,
                                     const CLI::ParseError& e) {
  // The subcommand that took the arguments after it; one that failed in the middle of its
  // arguments has begun all the same.
  CLI::App* sub = nullptr;
  for (CLI::App* s : top.get_subcommands([](CLI::App* a) { return a->parsed(); })) {
    sub = s;
    break;
  }
  // The words that the program itself could not place, before the subcommand, come first:
  // what follows may well be meant for another subcommand. The words before the subcommand
  // are the program's own options and these.
  std::vector<std::string> left = top.remaining();
  std::size_t before = left.size();
  if (sub != nullptr) {
    std::size_t at = 0, own = 0;
    while (at < words.size() && !sub->check_name(words[at])) {
      if (known_option(top, words[at])) ++own;
      ++at;
    }
    before = std::min(left.size(), at - own);
  }
  if (before > 0) {
    const std::string& w = left.front();
    if (option_like(top, w)) return {unknown_option(top, w)};
    return {not_a_subcommand(top, w)};
  }
  if (sub == nullptr) {
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)
      return {top.get_name() + ": a subcommand is needed; the subcommands are " +
              listed(subcommand_names(top), "and") + " (see " + top.get_name() + " --help)"};
    return {top.get_name() + ": " + translated(top, e) + " (see " + top.get_name() + " --help)"};
  }

  // Words the subcommand could not place, in the order given; after "--" all are positional.
  std::vector<std::string> extra;
  bool positional = false;
  std::string message;
  for (const std::string& w : sub->remaining()) {
    if (w == "--" && !positional) {
      positional = true;
    } else if (!positional && option_like(*sub, w)) {
      // An unknown option is the likelier slip: its value is then an extra argument.
      message = unknown_option(*sub, w);
      break;
    } else {
      extra.push_back(in_quotes(w));
    }
  }
  // The parser hands back to the program what follows a "--" that the subcommand had no
  // positional for: ordinary arguments, however they look.
  for (auto w = left.begin() + static_cast<std::ptrdiff_t>(before); w != left.end(); ++w)
    extra.push_back(in_quotes(*w));
  if (message.empty() && !extra.empty())
    message = display_name(*sub) + ": unexpected argument" + (extra.size() > 1 ? "s " : " ") +
              listed(extra, "and");
  if (message.empty()) message = display_name(*sub) + ": " + translated(*sub, e);
  return {message, usage_line(*sub)};
}

std::string completion_table(const CLI::App& top) {
  std::string out;
  for (const CLI::App* sub : top.get_subcommands({})) {
    out += sub->get_name();
    for (const CLI::Option* o : sub->get_options()) {
      if (o->get_positional()) continue;
      std::string kind;
      if (o->get_expected_min() > 0) {
        const std::string type = o->get_type_name();
        const std::size_t choice = type.find(":{");
        if (choice != std::string::npos)
          kind = type.substr(choice);
        else if (type.rfind("FILE", 0) == 0 || type.rfind("TEXT", 0) == 0)
          kind = ":file";
        else
          kind = ":value";
      }
      for (const std::string& n : o->get_snames()) out.append(" -").append(n).append(kind);
      for (const std::string& n : o->get_lnames()) out.append(" --").append(n).append(kind);
    }
    out += "\n";
  }
  return out;
}

}  // namespace tp
