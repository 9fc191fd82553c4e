// Helpers of the tests: a scratch directory for tests that touch the file system, removed
// afterwards; the report of a failure; a child with little address space.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
