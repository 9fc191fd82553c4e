// Safe output files, matrix inputs and messages of twinpair.
#include "twinpair/face.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // An input named FILE@N is FILE.
  std::string p = split_crystal(a).path, q = split_crystal(b).path;
  return stat(p.c_str(), &x) == 0 && stat(q.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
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

matrix_name split_crystal(const std::string& name) {
  std::size_t at = name.rfind('@');
  struct stat st {};
  if (at == std::string::npos || at == 0 || at + 1 == name.size() ||
      name.find_first_not_of("0123456789", at + 1) != std::string::npos ||
      stat(name.c_str(), &st) == 0)
    return {name, 0};
  int n = 0;
  auto r = std::from_chars(name.data() + at + 1, name.data() + name.size(), n);
  if (r.ec != std::errc() || n < 1)
    throw error{name + ": crystals are counted from 1", 2};
  return {name.substr(0, at), n};
}

namespace {

// Enough of a file to tell its format.
constexpr std::size_t head_size = 1 << 16;

// The first `most` bytes of a file, or all of it; false when it cannot be read. Only a regular
// file is looked into for its format: a pipe read here would be gone for the classic reader.
bool read_bytes(const std::string& path, std::size_t most, std::string& text, int& err,
                bool regular_only) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return false;
  }
  char buf[1 << 16];
  while (text.size() < most) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - text.size()));
    if (n < 0 && errno == EINTR) {
      io::poll();
      continue;
    }
    if (n < 0) {
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  return true;
}

std::string where(const std::string& path, const import_error& e) {
  std::string at = e.line > 0 ? ":" + std::to_string(e.line) : "";
  if (e.line > 0 && e.column > 0) at += ":" + std::to_string(e.column);
  return path + at + ": " + e.what;
}

template <class T>
io::mat3<T> read_matrix(const std::string& name) {
  matrix_name n = split_crystal(name);
  if (std::optional<imported> m = try_import(n)) {
    if (std::string w = cell_warning(*m); !w.empty()) warn(n.path + ": " + w);
    if (m->left_handed)
      warn(n.path + ": the orientation matrix is left-handed (its determinant is negative)");
    io::mat3<T> r{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) r[i][j] = static_cast<T>(m->o[i][j]);
    return r;
  }
  if (n.crystal > 1)
    throw error{n.path + ": there is no crystal " + std::to_string(n.crystal) +
                ": a plain matrix file holds one matrix"};
  io::mat3<T> m;
  io::readmat(matrix_unit, n.path, m);
  return m;
}

}  // namespace

imported import_file(const matrix_name& name, std::optional<source_format> forced) {
  std::string text;
  int err = 0;
  if (!read_bytes(name.path, std::string::npos, text, err, false))
    throw error{name.path + ": " + std::strerror(err)};
  try {
    return import_matrix(text, forced, name.crystal > 0 ? name.crystal : 1);
  } catch (const import_error& e) {
    throw error{where(name.path, e)};
  }
}

std::optional<imported> try_import(const matrix_name& name) {
  std::string text;
  int err = 0;
  if (!read_bytes(name.path, head_size, text, err, true) || !detect_format(text))
    return std::nullopt;
  return import_file(name, std::nullopt);
}

io::mat3f read_matrix_f(const std::string& path) { return read_matrix<float>(path); }
io::mat3d read_matrix_d(const std::string& path) { return read_matrix<double>(path); }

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

error_lines::~error_lines() {
  try {
    flush();
  } catch (...) {  // a request or a closed error stream: nothing more can be said
  }
}

void error_lines::add(const std::string& line) {
  if (!pending_.empty()) pending_ += '\n';
  pending_ += line;
  if (pending_.size() >= 65536) flush();
}

void error_lines::flush() {
  if (pending_.empty()) return;
  std::string lines;
  lines.swap(pending_);
  io::errline(lines);
}

void warn(const std::string& text) { io::errline("twinpair: warning: " + text); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace tp
