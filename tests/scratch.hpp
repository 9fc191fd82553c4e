// Helpers of the tests: a scratch directory for tests that touch the file system, removed
// afterwards, and a shell command run in it; edits of a file's bytes; the report of a failure;
// a child with little address space.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/frame.hpp"

class scratch {
 public:
  scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "twin-test-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    dir_ = t;
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  std::string get(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  std::filesystem::path dir_;
};

// What a shell command run by run() did: its exit status (-1 when it did not exit), and what it
// wrote to standard output and standard error.
struct run_result {
  int status;
  std::string out, err;
};

// Runs a shell command in `dir`, with the standard input of the test.
inline run_result run(const scratch& dir, const std::string& command) {
  std::string full = "cd '" + dir.path("") + "' && { " + command + "; } > .out 2> .err";
  int st = std::system(full.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, dir.get(".out"), dir.get(".err")};
}

// One edit of a file's bytes, for damaged copies of sample files. An edit that finds nothing to
// change gives "edit not applied", which no reader takes, so that a stale edit shows.
using edit = std::function<std::string(std::string)>;

inline edit replace(const std::string& from, const std::string& to) {
  return [from, to](std::string s) {
    std::size_t at = s.find(from);
    return at == std::string::npos ? std::string("edit not applied")
                                   : s.replace(at, from.size(), to);
  };
}

// Drops the line that holds `containing`, with its line end.
inline edit drop_line(const std::string& containing) {
  return [containing](std::string s) {
    std::size_t at = s.find(containing);
    if (at == std::string::npos) return std::string("edit not applied");
    std::size_t start = s.rfind('\n', at) + 1, end = s.find('\n', at);
    return s.erase(start, end - start + 1);
  };
}

inline edit cut(std::size_t bytes) {
  return [bytes](const std::string& s) { return s.substr(0, bytes); };
}

inline edit first_lines(int n) {
  return [n](const std::string& s) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = s.find('\n', at) + 1;
    return s.substr(0, at);
  };
}

// Runs `f` and returns the report of the failure it throws ("" when it throws none).
template <class F>
std::string report_of(F&& f) {
  try {
    f();
  } catch (const io::failure& e) {
    return io::report(e);
  }
  return "";
}

// Runs `body` in a forked child whose address space has room for `more_mib` MiB beyond what it
// takes at the start, and returns the child's exit status: what `body` returns, 3 when the
// limit cannot be set; -1 when the child did not end by exiting.
template <class F>
int in_address_space(long more_mib, F&& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    long kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;)
      if (key == "VmSize:") status >> kib;
    const rlim_t room = rlim_t(kib + more_mib * 1024) * 1024;
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    _exit(body());
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}
