// twinpair: twin laws and twinned reflection files from the command line, for scripts and
// batch work, on the engine of dorvane and brelk_r.
#include "twinpair/face.hpp"

#ifndef TWIN_VERSION
#define TWIN_VERSION "unknown"
#endif

namespace {

// Exit statuses: 0 success, 1 a failure of the data or of a file, 2 a usage error, 128 + the
// signal after an interrupt (130 for SIGINT).
int fail(const std::string& message, int status) {
  try {
    io::errline("twinpair: " + message);
  } catch (...) {
  }
  return status;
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
  std::vector<tp::command> commands = {tp::add_law(app), tp::add_twin(app), tp::add_check(app),
                                       tp::add_import(app),
                                       tp::add_stats(app)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return fail(std::string(e.what()) + " (see twinpair --help)", 2);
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
  }
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  io::start();
  try {
    return twinpair(argc, argv);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what(), 1);
  } catch (...) {
    return fail("internal error", 1);
  }
}
