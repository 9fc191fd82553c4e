// Safe output files, matrix inputs and messages of twinpair.
#include "twinpair/face.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/shown.hpp"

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

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  // An input named FILE@N is FILE.
  return io::same_file(split_crystal(a).path, split_crystal(b).path);
}

output::output(std::string path, bool force, const std::vector<std::string>& inputs)
    : path_(std::move(path)), force_(force) {
  if (path_.empty()) throw error{"an output file needs a name", 2};
  for (const std::string& in : inputs)
    if (same_file(path_, in)) throw error{path_ + ": the output would replace the input " + in};
  struct stat st {};
  // The name itself: a link to a device or to a file elsewhere is not replaced by a new file.
  if (lstat(path_.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw error{path_ + ": is a symbolic link; name the file it leads to"};
    if (!S_ISREG(st.st_mode)) throw error{path_ + ": exists and is not a regular file"};
    if (!force) throw error{path_ + ": exists; use --force to replace it"};
    exists_ = true;
    mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw error{path_ + ": " + std::strerror(errno)};
  } else if (stat(folder_of(path_).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Said before any work: the file could not be made at the end.
    throw error{path_ + ": there is no folder " + folder_of(path_)};
  }
}

output::~output() {
  if (unit_ >= 0) io::chan(unit_).drop();
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

namespace {

// A temporary name in the folder of `path` that fits the system's limit on a name: the final
// name with ".tp-XXXXXX" around it, or as much of it as fits.
std::string temp_name(const std::string& path) {
  std::string folder = folder_of(path), base = base_of(path);
  long most = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (most <= 0) most = 255;
  const std::size_t room =
      std::size_t(most) - std::string(".").size() - std::string(".tp-XXXXXX").size();
  if (base.size() > room) base.resize(room);
  return folder + "/." + base + ".tp-XXXXXX";
}

// The unnamed file's name in /proc, by which it is linked into its folder.
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void output::open(int unit) {
  // The mode a new file would get, or the mode of the file it replaces.
  mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = exists_ ? mode_t(mode_) : mode_t(0666 & ~mask);
  int fd = ::open(folder_of(path_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Linked through /proc: without it the file could not be given a name.
  if (fd >= 0 && ::access(proc_name(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::string t = temp_name(path_);
    fd = mkstemp(t.data());
    if (fd < 0)
      throw error{path_ + ": cannot create a file in " + folder_of(path_) + ": " +
                  std::strerror(errno)};
    temp_ = t;
  }
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    throw error{path_ + ": " + std::strerror(err)};
  }
  unit_ = unit;
  // The unnamed file stays open under a second descriptor until it is linked.
  if (temp_.empty()) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
      int err = errno;
      ::close(fd);
      throw error{path_ + ": " + std::strerror(err)};
    }
  }
  io::chan(unit).attach(unit, fd, path_, true);
}

void output::complete() {
  if (done_) return;
  if (unit_ < 0) throw std::logic_error("an output completed before it was opened");
  io::chan(unit_).close_keep();
  unit_ = -1;
  done_ = true;
}

void output::place() {
  complete();
  // Nothing may end the run between giving the file its name and forgetting the temporary.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  int r = 0, err = 0;
  if (temp_.empty() && !force_) {
    // A link cannot replace a file: one that appeared meanwhile is kept.
    r = ::linkat(AT_FDCWD, proc_name(fd_).c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    err = errno;
  } else {
    if (temp_.empty()) {
      // Replacing takes a name first, which the rename then moves over the old file.
      std::string t = temp_name(path_);
      for (int tries = 0; tries < 100; ++tries) {
        std::string n = t;
        int probe = mkstemp(n.data());
        if (probe < 0) break;
        ::close(probe);
        ::unlink(n.c_str());
        if (::linkat(AT_FDCWD, proc_name(fd_).c_str(), AT_FDCWD, n.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
          temp_ = n;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (temp_.empty()) {
        r = -1;
        err = errno;
      }
    }
    if (r == 0) {
      if (force_) {
        r = ::rename(temp_.c_str(), path_.c_str());
      } else {
        r = ::link(temp_.c_str(), path_.c_str());
        if (r == 0) ::unlink(temp_.c_str());
      }
      err = errno;
      if (r == 0) temp_.clear();
    }
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) {
    if (err == EEXIST) throw error{path_ + ": exists; use --force to replace it"};
    throw error{path_ + ": " + std::strerror(err)};
  }
}

namespace {

// The outputs' names as a sentence lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<output*>& all) {
  std::string s;
  for (std::size_t k = 0; k < all.size(); ++k)
    s += (k == 0 ? "" : k + 1 == all.size() ? " and " : ", ") + all[k]->path();
  return s;
}

}  // namespace

void commit_all(const std::vector<output*>& outputs, const std::function<void()>& summary) {
  std::vector<output*> all;
  for (output* o : outputs)
    if (o != nullptr) all.push_back(o);
  if (all.empty()) return summary();
  for (output* o : all) o->complete();
  try {
    summary();
    io::chan(io::term_out).flush();
  } catch (const io::failure& f) {
    if (f.unit != io::term_out) throw;
    // The message says what became of the outputs, which the summary may have named as written.
    throw error{tell(f) + "; " + listed(all) + (all.size() == 1 ? " was" : " were") +
                " not written"};
  }
  // One run's files together: a second run waits here until the first has placed all of its.
  int lock = ::open(folder_of(all.front()->path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) io::poll();
  }
  try {
    for (output* o : all) o->place();
  } catch (...) {
    if (lock >= 0) ::close(lock);
    throw;
  }
  if (lock >= 0) ::close(lock);
}

bool same_output(const std::string& a, const std::string& b) {
  if (a == b || same_file(a, b)) return true;
  auto resolved = [](const std::string& p) {
    char* r = realpath(folder_of(p).c_str(), nullptr);
    if (r == nullptr) return p;
    std::string s = std::string(r) + "/" + base_of(p);
    std::free(r);
    return s;
  };
  return resolved(a) == resolved(b);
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
  if (r.ec == std::errc::result_out_of_range)
    throw error{name + ": the crystal number " + name.substr(at + 1) + " is too large", 2};
  if (r.ec != std::errc() || n < 1) throw error{name + ": crystals are counted from 1", 2};
  return {name.substr(0, at), n};
}

namespace {

// Enough of a file to tell its format.
constexpr std::size_t head_size = 1 << 16;

// The first `most` bytes of a file, or, with `whole`, all of it as long as it holds no more
// (`over` when it does: a regular file's size tells that before a byte is read); false when it
// cannot be read. The reading stops at a NUL byte, which no text file holds (import_matrix
// tells where it stands), so that /dev/zero is not read to the limit. A request to stop ends
// it between two reads, and one that comes while a pipe is waited on too. Only a regular file
// is looked into for its format: a pipe read here would be gone for the classic reader.
bool read_bytes(const std::string& path, std::size_t most, bool whole, std::string& text, int& err,
                bool& over, bool regular_only) {
  text.clear();
  over = false;
  struct stat st {};
  // A pipe that is only looked at is not opened: its writer would meet a reader that goes.
  if (regular_only && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    err = errno;
    return false;
  }
  // Opening a pipe waits for its writer; a request ends the wait.
  int fd = -1;
  do {
    io::poll();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closing{fd};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    return false;
  }
  bool regular = S_ISREG(st.st_mode);
  if (whole && regular && std::uint64_t(st.st_size) > most) {
    over = true;
    return true;
  }
  // One byte more than `most` tells a file that holds more.
  const std::size_t wanted = whole ? most + 1 : most;
  char buf[1 << 16];
  while (text.size() < wanted) {
    io::poll();
    if (!regular) io::wait_input(fd);
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, wanted - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    if (std::memchr(buf, 0, std::size_t(n)) != nullptr) break;
  }
  io::poll();
  over = whole && text.size() > most;
  return true;
}

std::string where(const std::string& path, const import_error& e) {
  std::string at = e.line > 0 ? ":" + std::to_string(e.line) : "";
  if (e.line > 0 && e.column > 0) at += ":" + std::to_string(e.column);
  return path + at + ": " + e.what;
}

// An import error with its file, and for a file that bears the marks of two formats the way
// to choose one: --format for `import`, which the others have not.
std::string told(const std::string& path, const import_error& e, bool with_format) {
  std::string choose, labels;
  for (source_format f : e.formats) {
    choose += std::string(choose.empty() ? "; say which with --format " : " or --format ") +
              std::string(format_label(f));
    labels += (labels.empty() ? "" : "|") + std::string(format_label(f));
  }
  if (!e.formats.empty() && !with_format)
    choose = "; make a plain matrix file of the one meant with twinpair import --format " + labels +
             " " + path + " -o MATRIX";
  return where(path, e) + choose;
}

// The file read whole, up to the limit, and imported; a request to stop is heard in between.
imported import_whole(const matrix_name& name, std::optional<source_format> forced, bool check_cell,
                      bool with_format) {
  std::string text;
  int err = 0;
  bool over = false;
  if (!read_bytes(name.path, import_size_limit, true, text, err, over, false))
    throw error{name.path + ": " + std::strerror(err)};
  if (over)
    throw error{name.path + ": larger than " + std::string(import_size_words) +
                ", the most that is read of a file of orientation matrices"};
  try {
    return import_matrix(text, forced, name.crystal > 0 ? name.crystal : 1, check_cell, io::poll);
  } catch (const import_error& e) {
    throw error{told(name.path, e, with_format)};
  }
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

imported import_file(const matrix_name& name, std::optional<source_format> forced,
                     bool check_cell) {
  return import_whole(name, forced, check_cell, true);
}

std::optional<imported> try_import(const matrix_name& name) {
  std::string text;
  int err = 0;
  bool over = false;
  try {
    if (!read_bytes(name.path, head_size, false, text, err, over, true) || !detect_format(text))
      return std::nullopt;
  } catch (const import_error& e) {
    throw error{told(name.path, e, false)};
  }
  return import_whole(name, std::nullopt, true, false);
}

io::mat3f read_matrix_f(const std::string& path) { return read_matrix<float>(path); }
io::mat3d read_matrix_d(const std::string& path) { return read_matrix<double>(path); }

namespace {

// The faults of a number in a matrix file, said with the row that was being read.
struct number_fault_words {
  io::failure_kind kind;
  const char* words;
};
constexpr number_fault_words number_faults[] = {
    {io::failure_kind::missing_element,
     "a matrix element is left empty (a comma or slash in place of a number)"},
    {io::failure_kind::invalid_number, "not a number"},
    {io::failure_kind::bad_exponent, "a bad exponent"},
    {io::failure_kind::bad_repeat, "a bad repeat count"}};

std::string number_fault(io::failure_kind kind) {
  for (const number_fault_words& n : number_faults)
    if (n.kind == kind) return n.words;
  return {};
}

}  // namespace

std::string tell(const io::failure& f) {
  std::string where = f.name.empty() ? "standard output" : f.name;
  if (f.line > 0) where += ":" + std::to_string(f.line);
  if (f.line > 0 && f.column > 0) where += ":" + std::to_string(f.column);
  // A matrix file's faults say which row was being read.
  const std::string row = f.row > 0 ? " (row " + std::to_string(f.row) + " of the matrix)" : "";
  std::string what;
  switch (f.kind) {
    case io::failure_kind::bad_character:
      what = "not part of a number";
      if (f.column > 0 && std::size_t(f.column) <= f.text.size()) {
        const std::string c(1, f.text[std::size_t(f.column) - 1]);
        // A printable character in quotes, even a backslash; any other byte as the messages
        // show bytes.
        const bool printable = c[0] >= 32 && c[0] < 127;
        what = (printable ? "'" + c + "'" : io::escaped(c)) + " is not part of a number";
      }
      break;
    case io::failure_kind::end_of_file:
      what = f.row > 0 ? "the file ends before row " + std::to_string(f.row) +
                             " of the matrix: each of three lines gives a row of three numbers, "
                             "and what follows the third number on a line is not read"
                       : "unexpected end of file";
      break;
    case io::failure_kind::missing_element:
    case io::failure_kind::invalid_number:
    case io::failure_kind::bad_exponent:
    case io::failure_kind::bad_repeat:
      what = number_fault(f.kind) + row;
      break;
    case io::failure_kind::not_writable:
      what = "cannot be written";
      break;
    case io::failure_kind::system:
      what = f.what;  // the system's message for the open, read or write that failed
      break;
  }
  return where + ": " + what;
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

void add_force(CLI::App* app, bool& force) {
  app->add_flag("--force", force, "replace existing output files");
}

void add_json(CLI::App* app, bool& json, const std::string& what) {
  app->add_flag("--json", json, "print " + what + " as one JSON object");
}

void add_no_lattice_check(CLI::App* app, bool& unchecked) {
  app->add_flag("--no-lattice-check", unchecked,
                "take the matrices as one lattice whatever their cells");
}

void add_no_cell_check(CLI::App* app, bool& unchecked) {
  app->add_flag("--no-cell-check", unchecked, "take O1 whatever cell the reflection file states");
}

void warn(const std::string& text) { io::errline("twinpair: warning: " + text); }

}  // namespace tp
