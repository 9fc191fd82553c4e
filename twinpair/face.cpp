// Safe output files, matrix inputs and messages of twinpair.
#include "twinpair/face.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tp {

namespace {

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The matrix files are read on this channel, one after the other.
constexpr int matrix_unit = 9;

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

output::output(std::string path, bool force, const std::vector<std::string>& inputs)
    : path_(std::move(path)) {
  if (path_.empty()) throw error{"an output file needs a name", 2};
  for (const std::string& in : inputs)
    if (same_file(path_, in)) throw error{path_ + ": the output would replace the input " + in};
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw error{path_ + ": exists and is not a regular file"};
    if (!force) throw error{path_ + ": exists; use --force to replace it"};
    exists_ = true;
    mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw error{path_ + ": " + std::strerror(errno)};
  }
}

output::~output() {
  if (temp_.empty()) return;
  if (unit_ >= 0) io::chan(unit_).drop();
  ::unlink(temp_.c_str());
}

void output::open(int unit) {
  std::string t = folder_of(path_) + "/." + base_of(path_) + ".XXXXXX";
  int fd = mkstemp(t.data());
  if (fd < 0) throw error{path_ + ": cannot create a file in " + folder_of(path_) + ": " +
                          std::strerror(errno)};
  temp_ = t;
  unit_ = unit;
  // The mode a new file would get, or the mode of the file it replaces.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, exists_ ? mode_t(mode_) : mode_t(0666 & ~mask)) != 0) {
    ::close(fd);
    throw error{path_ + ": " + std::strerror(errno)};
  }
  io::chan(unit).attach(unit, fd, path_, true);
}

void output::commit() {
  io::chan(unit_).close_keep();
  unit_ = -1;
  // Nothing may end the run between the rename and forgetting the temporary name.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  int r = ::rename(temp_.c_str(), path_.c_str());
  int err = errno;
  if (r == 0) temp_.clear();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) throw error{path_ + ": " + std::strerror(err)};
}

io::mat3f read_matrix_f(const std::string& path) {
  io::mat3f m;
  io::readmat(matrix_unit, path, m);
  return m;
}

io::mat3d read_matrix_d(const std::string& path) {
  io::mat3d m;
  io::readmat(matrix_unit, path, m);
  return m;
}

std::string tell(const io::failure& f) {
  std::string where = f.name.empty() ? "standard output" : f.name;
  if (f.line > 0) where += ":" + std::to_string(f.line);
  if (f.column > 0) where += ":" + std::to_string(f.column);
  std::string what;
  if (f.op == "fmt" && f.what == "read unexpected character") {
    what = "not part of a number";
    if (f.column > 0 && std::size_t(f.column) <= f.text.size()) {
      unsigned char c = static_cast<unsigned char>(f.text[std::size_t(f.column) - 1]);
      char shown[8];
      if (c >= 32 && c < 127)
        std::snprintf(shown, sizeof shown, "'%c'", c);
      else
        std::snprintf(shown, sizeof shown, "\\x%02x", c);
      what = shown + std::string(" is not part of a number");
    }
  } else if (f.what == "end of file") {
    what = f.op == "list in" ? "the file ends before its nine numbers" : "unexpected end of file";
  } else if (f.what == "matrix element missing") {
    what = "a matrix element is left empty (a comma or slash in place of a number)";
  } else if (f.op == "invalid number") {
    what = "not a number";
  } else if (f.op == "exponent field") {
    what = "a bad exponent";
  } else if (f.op == "bad repetition count") {
    what = "a bad repeat count";
  } else if (f.op == "write start") {
    what = "cannot be written";
  } else {
    what = f.what;  // a system message: the open, read or write that failed
  }
  return where + ": " + what;
}

std::string shown(std::string_view line) {
  std::string s;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      s += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

void say(const std::string& text) {
  io::channel& out = io::chan(io::term_out);
  io::note_transfer(false);
  out.put(text);
  out.put("\n");
}

void warn(const std::string& text) { io::errline("twinpair: warning: " + text); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace tp
