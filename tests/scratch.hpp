// A scratch directory for tests that touch the file system, removed afterwards.
#pragma once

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
