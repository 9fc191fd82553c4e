// What the fuzz targets share: in-memory files on channels, and a hard stop on a mismatch.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/frame.hpp"

namespace fuzz {

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline int memfile(std::string_view bytes) {
  int fd = memfd_create("fuzz", 0);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    std::abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string contents(int fd) {
  std::string s;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
  return s;
}

// The terminal output of the code under test goes nowhere.
inline void quiet_terminal() {
  static int null = open("/dev/null", O_WRONLY);
  if (!io::chan(io::term_out).open()) io::chan(io::term_out).attach(io::term_out, null, "", true);
}

[[noreturn]] inline void mismatch(const std::string& what) {
  std::fprintf(stderr, "mismatch: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzz
