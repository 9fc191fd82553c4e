// twinpair: twin laws and twinned reflection files from the command line, for scripts and
// batch work, on the engine of dorvane and brelk_r.
#include <new>

#include "twinpair/face.hpp"
#include "twinpair/usage.hpp"

#ifndef TWIN_VERSION
#define TWIN_VERSION "unknown"
#endif

namespace {

// Exit statuses: 0 success, 1 a failure of the data or of a file (or of memory), 2 a usage
// error, 128 + the signal after an interrupt (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int fail(const std::string& message, int status) {
  try {
    io::errline("twinpair: " + message);
  } catch (...) {
  }
  return status;
}

// A usage error: its lines as they stand, each whole.
int usage_fail(const std::vector<std::string>& lines) {
  try {
    for (const std::string& l : lines) io::errline(l);
  } catch (...) {
  }
  return 2;
}

// Standard output reaches its reader before the run ends with `status`: a failed write of it
// turns success into a failure, and a request that arrives meanwhile ends the run as an
// interrupt.
int finish(int status) {
  try {
    io::chan(io::term_out).flush();
  } catch (const io::failure& f) {
    io::chan(io::term_out).drop();
    return status != 0 ? status : fail(tp::tell(f), 1);
  } catch (const io::interrupted& i) {
    io::chan(io::term_out).drop();
    return fail("interrupted", 128 + i.sig);
  }
  return status;
}

// Ends a failed run: the results so far, then the message.
int fail_after_output(const std::string& message, int status) {
  int s = finish(status);
  return s == status ? fail(message, status) : s;
}

int twinpair(int argc, char** argv) {
  CLI::App app{"twin laws and twinned reflection files of twinned crystals", "twinpair"};
  app.set_version_flag("--version", "twinpair " TWIN_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->column_width(26);
  std::vector<tp::command> commands = {
      tp::add_law(app),   tp::add_twin(app),    tp::add_check(app), tp::add_import(app),
      tp::add_stats(app), tp::add_convert(app), tp::add_find(app)};
  std::vector<std::string> words(argv + 1, argv + argc);
  // The bash completion asks the program for its options, so that the two cannot differ.
  if (words.size() == 1 && words[0] == "--completion-table") {
    tp::say(tp::completion_table(app));
    return finish(0);
  }
  // "twinpair help [SUBCOMMAND]" is the help of the program or of the subcommand, as --help.
  if (!words.empty() && words[0] == "help") {
    if (words.size() > 2) {
      std::string extra;
      for (std::size_t i = 2; i < words.size(); ++i)
        extra += (i > 2 ? (i + 1 == words.size() ? " and '" : ", '") : "'") + words[i] + "'";
      return usage_fail({std::string("twinpair help: unexpected argument") +
                             (words.size() > 3 ? "s " : " ") + extra,
                         "usage: twinpair help [SUBCOMMAND]"});
    }
    std::string name = words.size() == 2 ? words[1] : "help";
    if (name == "help" || name == "--help" || name == "-h") {
      words = {"--help"};
    } else if (app.get_subcommands([&](CLI::App* s) { return s->check_name(name); }).empty()) {
      return usage_fail({tp::not_a_subcommand(app, name)});
    } else {
      words = {name, "--help"};
    }
  }
  // A lone "-" (standard input or output) is an ordinary argument to CLI11: neither an option
  // nor dropped, as a positional and as an option's value alike.
  std::vector<const char*> args = {argv[0]};
  for (const std::string& w : words) args.push_back(w.c_str());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usage_fail(tp::usage_error(app, words, e));
  }
  try {
    for (const tp::command& c : commands)
      if (c.app->parsed()) c.run();
  } catch (const tp::error& e) {
    return fail_after_output(e.message, e.status);
  } catch (const io::failure& f) {
    return fail_after_output(tp::tell(f), 1);
  } catch (const io::interrupted& i) {
    // The outputs' temporary files went as the run unwound; nothing was replaced.
    return fail("interrupted", 128 + i.sig);
  } catch (const std::bad_alloc&) {
    // No fault of the run's input or of the program: the memory or the address space it may
    // take ran out. As above, nothing was replaced.
    return fail_after_output("out of memory", 1);
  }
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    io::start();
    return twinpair(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("out of memory", 1);  // even the buffers of the standard streams
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what(), 1);
  } catch (...) {
    return fail("internal error", 1);
  }
}
