// The run frame: channels, opening and closing, stop, run-time error report, interrupts.
#include "common/frame.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace io {

volatile std::sig_atomic_t g_pending = 0;  // the signal that ends the run, once it arrives

namespace {

std::array<channel, 32> g_chan;
bool g_last_reading = true;

volatile std::sig_atomic_t g_term_seen = 0;   // a termination request arrived
volatile std::sig_atomic_t g_term_inert = 0;  // after a pause, signal 15 only resumes

// Set once the run ends (files being closed, a report or a stop line written). From then on
// a request no longer ends the run a second time: it makes every write that would wait for a
// slow or absent reader give up, so the end always comes.
bool g_ending = false;

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

extern "C" void on_signal(int s) {
  // A hangup is a termination request like any other: the run ends with the same report, and
  // files being written are closed or dropped instead of left as they stand. It keeps its own
  // number, so that a status of 128 + the signal tells a shell what ended the run: 129, not
  // the 143 of SIGTERM.
  if (s == SIGTERM || s == SIGHUP) {
    g_term_seen = 1;
    if (g_term_inert) return;
  }
  if (g_pending == 0) g_pending = s;
}

void catch_signal(int s) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // One handler at a time, so that of requests that arrive together the first one counts.
  sa.sa_mask = ending_signals();
  sa.sa_flags = 0;  // no restart: a blocked read returns so that the request is seen
  sigaction(s, &sa, nullptr);
}

// A program started with a signal ignored keeps ignoring it.
void setup_signals() {
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler != SIG_IGN) catch_signal(s);
  }
  // A reader that goes away would end the process on the spot, with no report and with the
  // buffered records lost and an older, longer output file left behind its new records.
  // Ignored, the write fails and is reported like any other.
  signal(SIGPIPE, SIG_IGN);
  // The same for the file-size limit, which would leave the file cut inside a record.
  signal(SIGXFSZ, SIG_IGN);
}

// Waits until `fd` is ready for `events`; false when a request makes it give up. The ending
// signals stay blocked from the look at the request to the wait, which lets them in, so none
// can come between the two unseen. A request that comes with the readiness (a signal and the
// end of the input together, as when the writer of the answers dies with the same Ctrl-C) is
// only let in as the wait returns, and still wins: the read would otherwise meet the end of
// the file and report that instead. Once the run is ending, a request means no more waiting:
// the descriptor is only asked whether it is ready at once.
bool wait_ready(int fd, short events) {
  sigset_t set = ending_signals(), old;
  for (;;) {
    sigprocmask(SIG_BLOCK, &set, &old);
    bool request = g_pending != 0;
    int r = 0, err = 0;
    if (!request || g_ending) {
      pollfd p{fd, events, 0};
      const timespec now{0, 0};
      r = ppoll(&p, 1, request ? &now : nullptr, &old);
      err = errno;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (g_pending != 0 && !g_ending) return false;
    if (r > 0) return true;
    if (request || r == 0) return false;
    if (err != EINTR) return true;  // the transfer itself meets the fault
  }
}

medium medium_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return medium::other;
  if (S_ISREG(st.st_mode)) return medium::file;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return medium::pipe;
  return medium::other;
}

constexpr int gave_way = -1;

// Writes all of `s` to the descriptor; returns 0, the error code, or gave_way when a request
// made it stop waiting. `done` receives how much was written.
int write_all(int fd, medium m, std::string_view s, std::size_t& done) {
  done = 0;
  while (done < s.size()) {
    std::size_t n = s.size() - done;
    // A pipe nobody reads would keep a write waiting for good, and a write cut short by a
    // signal would only be tried again: the descriptor is waited on first. A ready pipe takes
    // PIPE_BUF bytes without blocking; more could block again.
    if (m != medium::file) {
      if (!wait_ready(fd, POLLOUT)) return gave_way;
      if (m == medium::pipe && n > PIPE_BUF) n = PIPE_BUF;
    }
    ssize_t r = ::write(fd, s.data() + done, n);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    done += static_cast<std::size_t>(r);
  }
  return 0;
}

void raw_err(std::string_view s) {
  std::size_t done = 0;
  if (write_all(2, medium_of(2), s, done) == gave_way && !g_ending) poll();
}

bool is_directory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

failure write_failure(const channel& c, int err) {
  return failure::of_write(c, "write", std::strerror(err));
}

}  // namespace

failure failure::of_read(const channel& c, std::string op, std::string what,
                         std::string_view layout, failure_kind k) {
  failure f{std::move(op), std::move(what), c.unit, c.name, std::string(layout), true};
  f.kind = k;
  return f;
}

failure failure::of_write(const channel& c, std::string op, std::string what,
                          std::string_view layout, failure_kind k) {
  failure f{std::move(op), std::move(what), c.unit, c.name, std::string(layout), false};
  f.kind = k;
  return f;
}

failure failure::of_text(std::string op, std::string what, std::string_view layout, int column,
                         failure_kind k) {
  failure f{std::move(op), std::move(what), -1, "", std::string(layout), true};
  f.column = column;
  f.kind = k;
  return f;
}

failure failure::of_open(int unit, std::string name, std::string what, bool reading) {
  return {"open", std::move(what), unit, std::move(name), "", reading};
}

std::string report(const failure& f) {
  std::string r = f.op + ": " + f.what + "\n";
  if (f.unit < 0) {
    r += "apparent state: internal I/O\n";
  } else {
    r += "apparent state: unit " + std::to_string(f.unit) + " ";
    r += f.name.empty() ? std::string("(unnamed)") : "named " + f.name;
    r += "\n";
  }
  if (!f.layout.empty()) r += "last format: " + f.layout + "\n";
  r += std::string("lately ") + (f.reading ? "reading" : "writing") + " sequential formatted " +
       (f.unit < 0 ? "internal" : "external") + " IO\n";
  return r;
}

std::string stop_line(std::string_view t) {
  if (t.empty()) return {};
  return "STOP " + std::string(t) + " statement executed";
}

void stop(std::string_view t) { throw stop_request{stop_line(t)}; }

channel& chan(int unit) { return g_chan.at(static_cast<std::size_t>(unit)); }

void channel::attach(int unit_no, int fdes, std::string nm, bool can_write) {
  unit = unit_no;
  fd = fdes;
  name = std::move(nm);
  writable = can_write;
  last_write = false;
  eof = false;
  at_end_ = false;
  ipos_ = iend_ = 0;
  olen_ = 0;
  medium_ = medium_of(fd);
  if (medium_ == medium::file) opos_ = line_end_ = reserved_ = lseek(fd, 0, SEEK_CUR);
  std::size_t cap = medium_ == medium::file ? piece + bufsize : bufsize;
  if (writable && ocap_ < cap) {
    obuf_ = std::make_unique<char[]>(cap);
    ocap_ = cap;
  }
  // A file's piece goes out once the buffer holds it and a little more, so that little is
  // all that is moved to the buffer's start; a larger append still fits behind a piece.
  ohigh_ = medium_ == medium::file ? piece + 4096 : bufsize;
}

bool channel::fill() {
  if (at_end_ || fd < 0) return false;
  if (!ibuf_) ibuf_ = std::make_unique<char[]>(bufsize);
  for (;;) {
    // An over-long line, an endless device or a pipe that keeps sending can hold a read
    // here for good, so every buffer starts with a look at the requests; a terminal, pipe or
    // device is waited on with the requests let in, as it may keep the read waiting.
    if (medium_ == medium::file)
      poll_requests();
    else
      wait_input(fd);
    ssize_t r = ::read(fd, ibuf_.get(), bufsize);
    if (r < 0 && errno == EINTR) {
      poll();
      continue;
    }
    if (r < 0 && errno == EAGAIN) continue;
    // Only the end of the file is the end of the data: a read that fails is reported, or the
    // run would go on as if the file were complete.
    if (r < 0) throw failure::of_read(*this, "read", std::strerror(errno), {});
    if (r == 0) {
      at_end_ = true;
      return false;
    }
    ipos_ = 0;
    iend_ = static_cast<std::size_t>(r);
    return true;
  }
}

bool channel::rdraw_rest(std::size_t n, std::string_view& line) {
  if (ipos_ == iend_ && !fill()) return false;
  const char* p = ibuf_.get() + ipos_;
  const char* e = ibuf_.get() + iend_;
  if (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(e - p))) {
    auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
    line = std::string_view(p, len < n ? len : n);
    ipos_ += len + 1;
    return true;
  }
  // The line runs past the buffer: keep its first n characters, skip the rest.
  line_.clear();
  for (;;) {
    auto avail = static_cast<std::size_t>(e - p);
    std::size_t take = n - line_.size() < avail ? n - line_.size() : avail;
    line_.append(p, take);
    ipos_ = iend_;
    if (!fill()) break;  // a last line without its line end is still a line
    p = ibuf_.get();
    e = p + iend_;
    if (const void* nl = std::memchr(p, '\n', iend_)) {
      auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
      std::size_t room = n - line_.size();
      line_.append(p, len < room ? len : room);
      ipos_ = len + 1;
      break;
    }
  }
  line = line_;
  return true;
}

// A file's offsets advance by what reached it.
void channel::note_written(std::string_view written) {
  if (medium_ != medium::file) return;
  std::size_t nl = written.rfind('\n');
  if (nl != std::string_view::npos) line_end_ = opos_ + static_cast<long long>(nl + 1);
  opos_ += static_cast<long long>(written.size());
}

// A file that takes only part of a write (a full device, the file-size limit) is cut after
// the last whole line that reached it, so that no record is left half written.
void channel::write_failed(int err, std::string_view written) {
  olen_ = 0;
  note_written(written);
  if (medium_ == medium::file && ftruncate(fd, line_end_) == 0) lseek(fd, line_end_, SEEK_SET);
  throw write_failure(*this, err);
}

void channel::put(std::string_view s) {
  last_write = true;
  if (s.size() >= bufsize) {
    flush();
    std::size_t done = 0;
    int err = write_all(fd, medium_, s, done);
    if (err == gave_way && !g_ending) poll();
    if (err != 0 && err != gave_way) write_failed(err, s.substr(0, done));
    note_written(s.substr(0, done));
    return;
  }
  if (olen_ + s.size() > ohigh_) drain();
  std::memcpy(obuf_.get() + olen_, s.data(), s.size());
  olen_ += s.size();
}

// Writes the buffer's first n bytes and keeps the rest at its start.
void channel::write_head(std::size_t n) {
  std::size_t done = 0;
  int err = write_all(fd, medium_, std::string_view(obuf_.get(), n), done);
  if (err != 0 && err != gave_way) write_failed(err, std::string_view(obuf_.get(), done));
  note_written(std::string_view(obuf_.get(), done));
  std::memmove(obuf_.get(), obuf_.get() + done, olen_ - done);
  olen_ -= done;
  if (err == 0) return;
  // A request while the driver runs ends the run, whose end tries the rest once more; at the
  // end, what the descriptor does not take at once is left out.
  if (!g_ending) poll();
  olen_ = 0;
}

void channel::flush() {
  if (olen_ > 0) write_head(olen_);
}

// Space for a file that grows by pieces is reserved a few MiB ahead of its end: the system
// then finds the blocks of a write already there instead of reserving them page by page, which
// costs it a third of the time of the writes. The space behind the end is let go when the file
// is cut at its end on closing or after a failed write; a system that cannot reserve only
// loses the gain.
void channel::reserve_ahead(std::size_t n) {
#if defined(FALLOC_FL_KEEP_SIZE)
  constexpr long long ahead = 1 << 22;
  const long long end = opos_ + static_cast<long long>(n);
  if (end <= reserved_) return;
  const long long from = reserved_ > opos_ ? reserved_ : opos_;
  reserved_ = fallocate(fd, FALLOC_FL_KEEP_SIZE, from, end - from + ahead) == 0
                  ? end + ahead
                  : std::numeric_limits<long long>::max();  // no more tries
#else
  (void)n;
#endif
}

// Room in a full buffer: a file's whole pieces go out, anything else's whole buffer.
void channel::drain() {
  if (medium_ != medium::file) return flush();
  const long long end = opos_ + static_cast<long long>(olen_);
  const auto whole = static_cast<std::size_t>(end - end % static_cast<long long>(piece) - opos_);
  if (whole == 0 || whole > olen_) return flush();
  reserve_ahead(whole);
  write_head(whole);
}

void channel::close_keep() {
  if (fd < 0) return;
  flush();
  if (last_write && medium_ == medium::file) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(fd, pos) != 0) throw write_failure(*this, errno);
  }
  int r = ::close(fd);
  int err = errno;
  fd = -1;
  if (r != 0 && err != EINTR) throw write_failure(*this, err);
}

void channel::close_delete() {
  if (fd < 0) return;
  olen_ = 0;
  ::close(fd);
  fd = -1;
  // Only a regular file is removed; a link is judged by what it points to.
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name.c_str());
}

void channel::drop() {
  olen_ = 0;
  if (fd >= 0 && unit != term_in && unit != term_out) ::close(fd);
  if (unit != term_in && unit != term_out) fd = -1;
}

bool exists(std::string_view name) {
  std::string n(rtrim(name));
  if (n.empty() || n.find('\0') != std::string::npos) return false;
  struct stat st {};
  return stat(n.c_str(), &st) == 0;
}

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

namespace {

// The file a name leads to, as the system knows it; false for a name the system cannot take
// (a NUL inside it would make it a shorter, different name) or a missing file.
bool stat_of(std::string_view name, struct stat& st) {
  const std::string n(name);
  return n.find('\0') == std::string::npos && stat(n.c_str(), &st) == 0;
}

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool same_file(int unit, std::string_view name) {
  const channel& c = chan(unit);
  struct stat a {};
  struct stat b {};
  return c.open() && fstat(c.fd, &a) == 0 && stat_of(rtrim(name), b) && same(a, b);
}

bool same_file(std::string_view a, std::string_view b) {
  struct stat x {};
  struct stat y {};
  return stat_of(a, x) && stat_of(b, y) && same(x, y);
}

void note_transfer(bool reading) { g_last_reading = reading; }

bool open(int unit, std::string_view name, status st, bool give_back) {
  channel& c = chan(unit);
  if (c.open()) c.close_keep();
  std::string n(rtrim(name));
  int err = 0;  // -1: the frame's own "'new' file exists"
  int fd = -1;
  bool can_write = true;
  struct stat sb {};
  if (n.find('\0') != std::string::npos) {
    err = EINVAL;  // the system would see a shorter, different name
  } else if (st == status::old) {
    if (stat(n.c_str(), &sb) != 0) err = errno;
  } else if (st == status::fresh) {
    if (lstat(n.c_str(), &sb) == 0) {
      err = -1;
    } else {
      fd = ::open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) err = errno == EEXIST ? -1 : errno;
    }
  }
  if (err == 0 && fd < 0 && st == status::old && !S_ISREG(sb.st_mode)) {
    // A pipe opened for writing too would have the run for its own writer, and the reads
    // would never see the end of the data; a device or a terminal is opened for reading alone
    // as well. The opening does not wait for a pipe's writer, nor does the overwrite
    // question's look at an existing name: the first read waits, and hears requests.
    fd = ::open(n.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) err = errno;
    int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    can_write = false;
  }
  if (err == 0 && fd < 0) {
    fd = ::open(n.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
      can_write = false;
    }
    if (fd < 0) {
      fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      can_write = true;
    }
    if (fd < 0) err = errno;
  }
  // A directory opens for reading, but no read of it succeeds: a file opened to be read is
  // refused at once, before the run opens anything for writing. The overwrite question's look
  // for an existing name (give_back) still finds it.
  if (err == 0 && st == status::old && !give_back && is_directory(fd)) {
    ::close(fd);
    err = EISDIR;
  }
  if (err != 0) {
    if (give_back) return false;
    std::string what = err == -1 ? "'new' file exists" : std::strerror(err);
    throw failure::of_open(unit, n, what, g_last_reading);
  }
  c.attach(unit, fd, n, can_write);
  return true;
}

void close_keep(int unit) { chan(unit).close_keep(); }
void close_delete(int unit) { chan(unit).close_delete(); }

void close_all() {
  for (channel& c : g_chan)
    if (c.open() && c.unit != term_in && c.unit != term_out) c.close_keep();
}

void errline(std::string_view s) {
  chan(term_out).flush();
  raw_err(std::string(s) + "\n");
}

void poll() {
  // Whoever catches the request ends the run: from here on a request makes waits give up
  // rather than throw again while the end writes its lines.
  if (g_pending != 0) {
    g_ending = true;
    throw interrupted{g_pending};
  }
}

void wait_input(int fd) {
  if (!wait_ready(fd, POLLIN)) poll();
}

void pause(std::string_view message) {
  errline("PAUSE  " + std::string(message) + " statement executed");
  if (isatty(0)) {
    errline("To resume execution, type go.  Other input will terminate the job.");
    channel& in = chan(term_in);
    note_transfer(true);
    if (!(in.getc() == 'g' && in.getc() == 'o' && in.getc() == '\n')) throw stop_request{"STOP"};
  } else {
    // Block signal 15 before the line that asks for it, so that it cannot come too early; a
    // hangup, which counts as signal 15, too.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    sigprocmask(SIG_BLOCK, &term, &old);
    g_term_inert = 1;
    catch_signal(SIGTERM);
    g_term_seen = 0;
    errline("To resume execution, execute a   kill -15 " + std::to_string(getpid()) + "   command");
    sigset_t wait = old;
    sigdelset(&wait, SIGTERM);
    while (g_term_seen == 0) {
      sigsuspend(&wait);
      if (g_pending != 0) sigprocmask(SIG_SETMASK, &old, nullptr);
      poll();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  errline("Execution resumes after PAUSE.");
}

namespace {

void close_quietly() {
  for (channel& c : g_chan) {
    if (!c.open()) continue;
    try {
      if (c.unit == term_out)
        c.flush();
      else if (c.unit != term_in)
        c.close_keep();
    } catch (const failure&) {
      c.drop();
    }
  }
}

int fail(const failure& f) {
  g_ending = true;
  try {
    chan(term_out).flush();
  } catch (const failure&) {
    chan(term_out).drop();
  }
  raw_err(report(f));
  close_quietly();
  return 1;
}

int end_interrupted(int sig);

// Every file is closed before the stop line, so that a failed close is reported instead of
// a stop line that claims a complete run.
int finish(const stop_request& s) {
  g_ending = true;
  try {
    close_all();
    chan(term_out).flush();
  } catch (const failure& f) {
    return fail(f);
  }
  // A request that came while the output was going out ends the run as it asks.
  if (g_pending != 0) return end_interrupted(g_pending);
  if (!s.line.empty()) raw_err(s.line + "\n");
  return 0;
}

int end_interrupted(int sig) {
  g_ending = true;
  try {
    errline(sig == SIGINT                     ? "Interrupt"
            : sig == SIGTERM || sig == SIGHUP ? "Killed"
                                              : "Quit signal");
    close_all();
    chan(term_out).flush();
  } catch (const failure& f) {
    return fail(f);
  }
  if (sig == SIGQUIT) {
    signal(SIGQUIT, SIG_DFL);
    sigset_t q;
    sigemptyset(&q);
    sigaddset(&q, SIGQUIT);
    sigprocmask(SIG_UNBLOCK, &q, nullptr);
    raise(SIGQUIT);
    std::abort();
  }
  return 1;
}

// A closed standard descriptor would be taken by the first file the run opens, and the
// dialogue, the reports or the answers would go to or come from that file. Each one found
// closed is opened on /dev/null; the lower ones are open by then, so open() gives that one.
bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

}  // namespace

void start() {
  // Without /dev/null nothing can stand in for a closed descriptor, and nowhere is safe to
  // report that.
  if (!fill_standard_descriptors()) std::_Exit(1);
  setup_signals();
  chan(term_in).attach(term_in, 0, "", false);
  chan(term_out).attach(term_out, 1, "", true);
  chan(term_out).line_flush = isatty(1) != 0;
}

int run(void (*driver)()) {
  start();
  try {
    driver();
    return finish(stop_request{});
  } catch (const stop_request& s) {
    return finish(s);
  } catch (const failure& f) {
    return fail(f);
  } catch (const interrupted& i) {
    return end_interrupted(i.sig);
  }
}

}  // namespace io
