// Runs of the programs that need a signal or a terminal: interrupts, the singular-matrix pause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string domain1 =
    "    0.11807442   -0.03113270    0.03751730\n"
    "    0.07376634    0.05874225   -0.00766554\n"
    "   -0.03875946    0.01695649    0.09543871\n";

// A program running in a scratch directory with the arguments `args`, its standard input fed
// by the test (a pipe, or the terminal side of a pseudo-terminal), its output collected from
// pipes, or with `terminal_output` its standard output on the terminal too, collected as
// `screen`.
class child {
 public:
  child(const std::string& program, const scratch& dir, bool on_terminal = false,
        bool ignore_interrupts = false, bool terminal_output = false,
        const std::vector<std::string>& args = {}) {
    int out_pipe[2], err_pipe[2], in[2] = {-1, -1};
    std::string slave;
    if (on_terminal) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
      slave = ptsname(master_);
    } else if (pipe2(in, O_CLOEXEC) != 0) {
      std::abort();
    }
    // The program must hold no end of the pipes but its own three, or a closed reader would
    // go unnoticed.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int fd0 = on_terminal ? open(slave.c_str(), O_RDWR) : in[0];
      dup2(fd0, 0);
      dup2(terminal_output ? fd0 : out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      // The requests as a program started from a terminal gets them, whatever this test's
      // own start left ignored or blocked (a run in the background ignores SIGINT and SIGQUIT).
      for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(s, SIG_DFL);
      sigset_t unblocked;
      sigemptyset(&unblocked);
      sigprocmask(SIG_SETMASK, &unblocked, nullptr);
      if (ignore_interrupts) ::signal(SIGINT, SIG_IGN);
      if (chdir(dir.path("").c_str()) != 0) _exit(126);
      std::string p = std::string(TWIN_BIN) + "/" + program;
      std::vector<char*> argv{p.data()};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(p.c_str(), argv.data());
      _exit(127);
    }
    if (!on_terminal) {
      close(in[0]);
      input_ = in[1];
    } else {
      input_ = master_;
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, out_, err_})
      if (fd >= 0) close(fd);
  }

  void type(const std::string& s) const {
    if (write(input_, s.data(), s.size()) != ssize_t(s.size())) std::abort();
  }
  void end_input() {
    if (master_ < 0) close(input_);
    if (master_ < 0) input_ = -1;
  }
  void signal(int s) const { kill(pid_, s); }
  // The reader of standard output goes away.
  void close_output() {
    close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

  // Collects output until `text` has appeared on the stream (1: standard output, 2: error,
  // 3: the terminal's screen).
  // Only what arrived after the first `from` characters counts.
  bool await(int stream, const std::string& text, std::size_t from = 0,
             std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string& s = stream == 1 ? out : stream == 2 ? err : screen;
    while (s.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !collect(100)) return false;
    }
    return true;
  }
  // Waits for the end and returns the exit status, or 128 + the signal that ended it.
  int finish() {
    while (collect(100)) {
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Like finish(), but a run still going after `limit` is killed: -1 then.
  int finish_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      collect(10);
    }
    pid_ = -1;
    while (collect(10)) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Standard output becomes a pipe of two pages that nobody reads.
  void hold_output() {
    held_ = true;
    if (fcntl(out_, F_SETPIPE_SZ, 8192) < 0) std::abort();
  }
  // Waits until the program sleeps with its standard output pipe full, that is in a write
  // the pipe holds up.
  bool blocked_on_output(std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int quiet = 0; std::chrono::steady_clock::now() < deadline;) {
      int queued = 0;
      ioctl(out_, FIONREAD, &queued);
      quiet = queued > 4096 && state() == 'S' ? quiet + 1 : 0;
      if (quiet == 5) return true;
      collect(20);
    }
    return false;
  }
  // Waits until the program sleeps: after a prompt has appeared, in the wait for its answer.
  bool asleep(std::chrono::seconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (state() != 'S')
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }
  // The bytes the program has read so far, from any descriptor.
  long long bytes_read() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string key;
    long long n = 0;
    while (io >> key >> n)
      if (key == "rchar:") return n;
    return -1;
  }

  std::string out, err, screen;

 private:
  // Reads what is there; false once both output streams are closed.
  bool collect(int ms) {
    int outfd = held_ ? -1 : out_;
    pollfd p[3] = {{outfd, POLLIN, 0}, {err_, POLLIN, 0}, {master_, POLLIN, 0}};
    int n = master_ >= 0 ? 3 : 2;
    if (outfd < 0 && err_ < 0) return false;
    ::poll(p, nfds_t(n), ms);
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (i == 2) {  // what the terminal shows: its echo of what was typed, and the output
        if (r > 0) screen.append(buf, std::size_t(r));
        continue;
      }
      int& fd = i == 0 ? out_ : err_;
      if (r <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, std::size_t(r));
      }
    }
    return true;
  }
  char state() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::size_t at = stat.rfind(") ");
    return at == std::string::npos ? '?' : stat[at + 2];
  }
  pid_t pid_ = -1;
  int input_ = -1, out_ = -1, err_ = -1, master_ = -1;
  bool held_ = false;
};

const std::string first_prompt = "  [<CR>] or enter new file name: ";

}  // namespace

TEST(interrupt, at_a_prompt) {
  struct {
    int sig;
    const char* err;
    int status;
  } cases[] = {{SIGINT, "Interrupt\n", 1},
               {SIGTERM, "Killed\n", 1},
               {SIGQUIT, "Quit signal\n", 128 + SIGQUIT},
               {SIGHUP, "Killed\n", 1}};  // a hangup is a termination request
  for (const auto& c : cases) {
    scratch dir;
    child p("dorvane", dir);
    ASSERT_TRUE(p.await(1, first_prompt));
    p.signal(c.sig);
    EXPECT_EQ(p.finish(), c.status) << c.err;
    EXPECT_EQ(p.err, c.err);
    EXPECT_FALSE(fs::exists(dir.path("brelk.dat")));
  }
}

TEST(interrupt, left_ignored_when_ignored_at_start) {
  scratch dir;
  child p("dorvane", dir, false, true);
  ASSERT_TRUE(p.await(1, first_prompt));
  p.signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  p.type("\n");
  ASSERT_TRUE(p.await(1, "orientation matrix [.dat] : "));
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.err, "Killed\n");
  EXPECT_TRUE(fs::exists(dir.path("brelk.dat")));  // created, empty, and closed
}

TEST(interrupt, in_the_reflection_loop_leaves_whole_groups) {
  scratch dir;
  dir.put("brelk.dat", "1 0 0\n0 1 0\n0.5 0 -1\n");
  {
    std::ofstream f(dir.path("big.hkl"));
    char line[64];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f   1\n", i % 81 - 40, i % 7,
                    (i / 7) % 81 - 40, (i % 9999) * 1.5, 1.25);
      f << line;
    }
  }
  for (auto [sig, message] : {std::pair{SIGINT, "Interrupt\n"}, std::pair{SIGTERM, "Killed\n"},
                              std::pair{SIGHUP, "Killed\n"}}) {
    std::filesystem::remove(dir.path("out.hkl"));
    child p("brelk_r", dir);
    p.type("big\nout\n\n\n");
    ASSERT_TRUE(p.await(1, "the reflection indices [brelk.dat]: "));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!fs::exists(dir.path("out.hkl")) || fs::file_size(dir.path("out.hkl")) == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    p.signal(sig);
    int status = p.finish();
    if (status == 0) GTEST_SKIP() << "the run ended before the signal arrived";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.err, message);
    const std::string out = dir.get("out.hkl");
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.size() % 33, 0u);  // whole records only
    // Every twin record is followed by its base record.
    for (std::size_t at = 0; at < out.size(); at += 33) {
      ASSERT_EQ(out[at + 32], '\n');
      if (out.compare(at + 28, 4, "  -2") == 0) {
        ASSERT_LT(at + 33, out.size()) << "a twin record without its base record";
        ASSERT_EQ(out.compare(at + 33 + 28, 4, "   1"), 0);
      }
    }
  }
}

namespace {

void singular_inputs(const scratch& dir) {
  dir.put("sing.dat", "1 2 3\n0 0 0\n0 1 0\n");
  dir.put("domain1.dat", domain1);
}

const std::string pause_line = "PAUSE   Singular matrix! statement executed\n";

}  // namespace

TEST(singular_pause, resumed_by_signal_15) {
  for (int sig : {SIGTERM, SIGHUP}) {  // a hangup counts as signal 15
    SCOPED_TRACE(strsignal(sig));
    scratch dir;
    singular_inputs(dir);
    child p("dorvane", dir);
    p.type("\nsing\ndomain1\n\n");
    p.end_input();
    const std::string ask =
        "To resume execution, execute a   kill -15 " + std::to_string(p.pid()) + "   command\n";
    ASSERT_TRUE(p.await(2, ask));
    p.signal(sig);
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.err,
              pause_line + ask + "Execution resumes after PAUSE.\nSTOP   statement executed\n");
    EXPECT_EQ(fs::file_size(dir.path("brelk.dat")), 183u);
  }
}

TEST(singular_pause, at_a_terminal) {
  const std::string ask = "To resume execution, type go.  Other input will terminate the job.\n";
  struct {
    const char* typed;
    std::string err;
    std::uintmax_t twin_size;
  } cases[] = {
      {"go\n", pause_line + ask + "Execution resumes after PAUSE.\nSTOP   statement executed\n",
       183},
      {"gone\n", pause_line + ask + "STOP\n", 0},
      {"\n", pause_line + ask + "STOP\n", 0},
  };
  for (const auto& c : cases) {
    scratch dir;
    singular_inputs(dir);
    child p("dorvane", dir, true);
    p.type("\nsing\ndomain1\n\n");
    ASSERT_TRUE(p.await(2, ask));
    p.type(c.typed);
    EXPECT_EQ(p.finish(), 0) << c.typed;
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(fs::file_size(dir.path("brelk.dat")), c.twin_size);
    // The listing holds what was written before the pause, and the file is closed whole.
    EXPECT_NE(dir.get("dorvane.out").find("Direct cell parameters"), std::string::npos);
  }
}

TEST(write_failure, on_standard_output) {
  scratch dir;
  dir.put("domain1.dat", domain1);
  const std::string cmd = "cd '" + dir.path("") + "' && printf '\\ndomain1\\ndomain1\\n\\n' | " +
                          TWIN_BIN + "/dorvane > /dev/full 2> err";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(dir.get("err"),
            "write: No space left on device\napparent state: unit 6 (unnamed)\n"
            "lately writing sequential formatted external IO\n");
}

TEST(terminal, both_dialogues_typed_at_a_terminal) {
  // Each prompt must be on the screen while the program waits, and the answer typed behind it
  // (the terminal echoes it on the prompt line) must be taken.
  scratch dir;
  dir.put("domain1.dat", domain1);
  dir.put("refl.hkl", "   1   2   3   10.00    1.00\n   0   0   0    0.00    0.00\n");
  struct step {
    const char* prompt;
    const char* answer;
  };
  auto converse = [&](const char* program, std::initializer_list<step> steps) {
    child p(program, dir, true, false, true);
    std::size_t seen = 0;
    for (const step& s : steps) {
      if (!p.await(3, s.prompt, seen))
        return testing::AssertionFailure() << "no prompt " << s.prompt;
      std::size_t at = p.screen.find(s.prompt, seen);
      p.type(std::string(s.answer) + "\n");
      if (!p.await(3, std::string(s.prompt) + s.answer, at))
        return testing::AssertionFailure() << "answer not on the prompt line: " << s.answer;
      seen = at + std::strlen(s.prompt);
    }
    int status = p.finish();
    if (status != 0) return testing::AssertionFailure() << program << " ended with " << status;
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(converse("dorvane", {{"  [<CR>] or enter new file name: ", ""},
                                   {"  File containing 1. orientation matrix [.dat] : ", "domain1"},
                                   {"  File containing 2. orientation matrix [.dat] : ", "domain1"},
                                   {"  [<CR>] or enter new file name: ", ""}}));
  EXPECT_EQ(fs::file_size(dir.path("brelk.dat")), 183u);
  EXPECT_TRUE(converse("brelk_r", {{"  Input reflection file [.hkl]  : ", "refl"},
                                   {"  Output reflection file [.hkl] : ", "twinned"},
                                   {"  show perfect overlap enter [N]: ", ""},
                                   {"  the reflection indices [brelk.dat]: ", ""}}));
  EXPECT_EQ(dir.get("twinned.hkl"),
            "   1   2   3   10.00    1.00  -2\n   1   2   3   10.00    1.00   1\n");
}

namespace {

// Runs `command` through the shell in `dir`, with the programs' folder on its PATH; returns
// the exit status, or 128 + the signal that ended the shell's last command.
int shell(const scratch& dir, const std::string& command) {
  const std::string cmd =
      "cd '" + dir.path("") + "' && PATH='" + TWIN_BIN + "':$PATH && " + command;
  int st = std::system(cmd.c_str());
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return WEXITSTATUS(st);
}

const std::string identity = "1 0 0\n0 1 0\n0 0 1\n";
const std::string two_lines = "   1   2   3   10.00    1.00\n   0   0   0    0.00    0.00\n";
const std::string two_lines_twinned =
    "   1   2   3   10.00    1.00  -2\n   1   2   3   10.00    1.00   1\n";

}  // namespace

TEST(standard_descriptors, a_closed_one_is_taken_by_no_file) {
  // The first file a run opens would get the lowest free descriptor: with standard error
  // closed the report would go into it, with standard output closed the dialogue.
  struct {
    const char* command;
    int status;
    const char* file;  // a file the run must leave with these bytes
    std::string bytes;
  } cases[] = {
      // The report of the bad matrix would overwrite the start of the reflection file.
      {"printf 'in.hkl\\nout.hkl\\n\\nbad.dat\\n' | brelk_r >/dev/null 2>&-", 1, "in.hkl",
       two_lines},
      // The twin-matrix file, created first, would receive the report.
      {"printf '\\nbad\\n' | dorvane >/dev/null 2>&-", 1, "brelk.dat", ""},
      {"printf 'in.hkl\\nout.hkl\\n\\n\\n' | brelk_r >&- 2>err", 0, "out.hkl", two_lines_twinned},
      {"printf '\\nbad\\n' | dorvane >&- 2>err", 1, "err",
       "invalid number: incomprehensible list input\napparent state: unit 1 named bad.dat\n"
       "last format: list io\nlately reading sequential formatted external IO\n"},
      // Closed input reads as empty input.
      {"dorvane <&- >/dev/null 2>err", 1, "err",
       "fmt: end of file\napparent state: unit 5 (unnamed)\nlast format: (A)\n"
       "lately reading sequential formatted external IO\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    scratch dir;
    dir.put("in.hkl", two_lines);
    dir.put("brelk.dat", identity);
    dir.put("bad.dat", "abc\n");
    if (std::string(c.command).find("dorvane") != std::string::npos)
      fs::remove(dir.path("brelk.dat"));
    EXPECT_EQ(shell(dir, c.command), c.status);
    EXPECT_EQ(dir.get(c.file), c.bytes);
  }
}

namespace {

// Reflection lines, every other one of neither layout, so that the loop writes to the terminal
// as it goes; and the twinned records the identity makes of them.
void mixed_reflections(const scratch& dir, int n, std::string& twinned) {
  std::ofstream f(dir.path("big.hkl"));
  char line[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f", i % 81 - 40, i % 7 + 1, i % 11,
                  (i % 9999) * 1.5, 1.25);
    f << line << "\nwrong\n";
    twinned += line + std::string("  -2\n") + line + "   1\n";
  }
}

// The bytes of disk space a file holds.
long long allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

}  // namespace

TEST(output_file, holds_no_space_behind_its_end) {
  // A twinned file of many pieces has space reserved ahead of its end while it grows; a
  // complete run and a run cut short by the file-size limit both let go of what is left.
  scratch dir;
  dir.put("brelk.dat", identity);
  std::string twinned;
  mixed_reflections(dir, 100000, twinned);
  for (const char* limit : {"unlimited", "8000"}) {
    SCOPED_TRACE(limit);
    shell(dir, std::string("(ulimit -f ") + limit +
                   "; printf 'big\\nout\\n\\n\\n' | brelk_r >/dev/null 2>err)");
    const long long size = static_cast<long long>(dir.get("out.hkl").size());
    EXPECT_GT(size, 3000000);
    EXPECT_LE(allocated(dir.path("out.hkl")), size + 65536);
    fs::remove(dir.path("out.hkl"));
  }
}

TEST(write_failure, reader_of_standard_output_goes_away) {
  scratch dir;
  dir.put("brelk.dat", identity);
  std::string twinned;
  mixed_reflections(dir, 100000, twinned);
  // An older, longer output file, none of which may stay behind the new records.
  dir.put("out.hkl", std::string(twinned.size() + 100000, 'o'));
  child p("brelk_r", dir);
  p.type("big\nout\n\n\n");
  ASSERT_TRUE(p.await(1, "the reflection indices [brelk.dat]: "));
  p.close_output();
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.err,
            "write: Broken pipe\napparent state: unit 6 (unnamed)\n"
            "lately writing sequential formatted external IO\n");
  // The loop has run for a full buffer of terminal output before any write can fail.
  const std::string out = dir.get("out.hkl");
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.size() % 66, 0u) << "whole groups only";
  EXPECT_TRUE(twinned.compare(0, out.size(), out) == 0) << "the records written, then nothing";
}

TEST(write_failure, file_size_limit) {
  scratch dir;
  dir.put("brelk.dat", identity);
  std::string twinned;
  mixed_reflections(dir, 5000, twinned);
  // Limits below the output, in the 512-byte blocks of sh's ulimit. 100 falls inside a record
  // and inside the first write; 512, 256 KiB, is where the first write ends, inside a record,
  // so the write that fails takes nothing and the cut goes back into the write before it.
  for (const char* blocks : {"100", "512"}) {
    SCOPED_TRACE(blocks);
    EXPECT_EQ(shell(dir, std::string("(ulimit -f ") + blocks +
                             "; printf 'big\\nout\\n\\n\\n' | brelk_r >/dev/null 2>err)"),
              1);
    EXPECT_EQ(dir.get("err"),
              "write: File too large\napparent state: unit 8 named out.hkl\n"
              "lately writing sequential formatted external IO\n");
    const std::string out = dir.get("out.hkl");
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), twinned.size());
    EXPECT_EQ(out.size() % 33, 0u) << "whole records only";
    EXPECT_TRUE(twinned.compare(0, out.size(), out) == 0);
    fs::remove(dir.path("out.hkl"));
  }
}

TEST(read_failure, of_standard_input_is_no_end_of_input) {
  scratch dir;
  EXPECT_EQ(shell(dir, "dorvane < . >/dev/null 2>err"), 1);
  EXPECT_EQ(dir.get("err"),
            "read: Is a directory\napparent state: unit 5 (unnamed)\n"
            "lately reading sequential formatted external IO\n");
}

namespace {

// A process that writes line ends into `fifo` until it is killed.
pid_t endless_line_ends(const std::string& fifo) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    static char block[65536];
    std::memset(block, '\n', sizeof block);
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    _exit(0);
  }
  return pid;
}

}  // namespace

TEST(interrupt, heard_inside_one_endless_read) {
  // None of these reads ever comes back to a line end or to the dialogue, and none of them
  // blocks, so the request is seen only if each buffer looks for it.
  struct {
    const char* what;
    const char* answers;
    int sig;
    const char* report;
  } cases[] = {
      {"a device as the reflection file", "/dev/./zero\nout\n\n\n", SIGTERM, "Killed\n"},
      {"one line of a terabyte", "long\nout\n\n\n", SIGINT, "Interrupt\n"},
      {"a twin-matrix file of line ends without end", "in\nout\n\ntwin.dat\n", SIGTERM, "Killed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    dir.put("brelk.dat", identity);
    dir.put("in.hkl", two_lines);
    {
      std::ofstream(dir.path("long.hkl")) << "   1";
      fs::resize_file(dir.path("long.hkl"), std::uintmax_t(1) << 40);  // sparse: no disk
    }
    ASSERT_EQ(mkfifo(dir.path("twin.dat").c_str(), 0600), 0);
    pid_t writer = endless_line_ends(dir.path("twin.dat"));
    child p("brelk_r", dir);
    p.type(c.answers);
    // Well inside the read: far more than the dialogue and the matrix files hold.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (p.bytes_read() < (64 << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(p.bytes_read(), 64 << 20);
    p.signal(c.sig);
    // Half a second is the aim; the bound leaves room for a loaded machine.
    EXPECT_EQ(p.finish_within(5s), 1);
    EXPECT_EQ(p.err, c.report);
    EXPECT_EQ(dir.get("out.hkl"), "");  // opened, closed, nothing written
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
  }
}

TEST(interrupt, heard_while_standard_output_is_blocked) {
  // Standard output is a pipe that nobody reads, too small for the first full buffer of the
  // loop's output, and for the smaller output of a short loop, which goes out at the end of
  // the run: a request must end the wait, and a second one must not hang the end.
  const std::string bad = "   1   2   3   1O.00    1.00\n";
  struct {
    const char* what;
    int lines;
    bool bad_last;
    std::vector<int> sigs;
    const char* report;
  } cases[] = {
      {"in the loop", 100000, false, {SIGINT}, "Interrupt\n"},
      {"in the loop, twice", 100000, false, {SIGINT, SIGTERM}, "Interrupt\n"},
      {"at the normal end", 100, false, {SIGTERM}, "Killed\n"},
      {"at a report",
       100,
       true,
       {SIGTERM},
       "fmt: read unexpected character\napparent state: internal I/O\n"
       "last format: (3I4,2F8.2,I4)\nlately reading sequential formatted internal IO\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    dir.put("brelk.dat", identity);
    std::string twinned;
    mixed_reflections(dir, c.lines, twinned);
    if (c.bad_last) std::ofstream(dir.path("big.hkl"), std::ios::app) << bad;
    child p("brelk_r", dir);
    p.hold_output();
    p.type("big\nout\n\n\n");
    ASSERT_TRUE(p.blocked_on_output());
    for (int sig : c.sigs) p.signal(sig);
    EXPECT_EQ(p.finish_within(5s), 1);
    EXPECT_EQ(p.err, c.report);
    const std::string out = dir.get("out.hkl");
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.size() % 66, 0u) << "whole groups only";
    if (c.lines < 1000) {
      EXPECT_TRUE(out == twinned);  // the loop had ended
    }
  }
}

namespace {

// A process that writes `bytes` into `fifo` and ends.
pid_t feed(const std::string& fifo, const std::string& bytes) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
      ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
      if (r <= 0) _exit(1);
      done += std::size_t(r);
    }
    _exit(fd >= 0 ? 0 : 1);
  }
  return pid;
}

}  // namespace

TEST(pipe_input, reflection_file_read_to_its_end) {
  // A reflection file that is a pipe: the run is no writer of its own, so it sees the end of
  // the data and ends as it does with the same bytes in a regular file.
  scratch plain, piped;
  std::string twinned;
  mixed_reflections(plain, 20000, twinned);  // several pipe buffers, and output as it goes
  for (const scratch* d : {&plain, &piped}) d->put("brelk.dat", identity);
  ASSERT_EQ(mkfifo(piped.path("big.hkl").c_str(), 0600), 0);
  pid_t writer = feed(piped.path("big.hkl"), plain.get("big.hkl"));
  child a("brelk_r", plain), b("brelk_r", piped);
  for (child* p : {&a, &b}) {
    p->type("big\nout\n\n\n");
    p->end_input();
  }
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish_within(10s), 0);  // -1: still waiting for the end
  // Compared whole, not shown: the listing and the file are long.
  EXPECT_TRUE(b.out == a.out) << b.out.size() << " bytes of listing for " << a.out.size();
  EXPECT_EQ(b.err, a.err);
  EXPECT_TRUE(plain.get("out.hkl") == twinned);
  EXPECT_TRUE(piped.get("out.hkl") == twinned) << piped.get("out.hkl").size() << " bytes";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

TEST(pipe_input, an_output_name_that_is_a_pipe_is_asked_about_not_waited_on) {
  // The overwrite question opens an existing name to look at it: a pipe that nobody writes
  // must not keep that opening waiting. Answered no, the dialogue goes on as it does for a
  // regular file of that name.
  scratch fifo, plain;
  for (const scratch* d : {&fifo, &plain}) d->put("domain1.dat", domain1);
  ASSERT_EQ(mkfifo(fifo.path("pipe.dat").c_str(), 0600), 0);
  plain.put("pipe.dat", "x\n");
  const std::string run =
      "printf 'pipe.dat\\nn\\nbrelk.dat\\ndomain1\\ndomain1\\n\\n' | timeout 10 dorvane > out 2> "
      "err";
  EXPECT_EQ(shell(plain, run), 0);
  EXPECT_EQ(shell(fifo, run), 0);
  for (const char* f : {"out", "err", "brelk.dat", "dorvane.out"})
    EXPECT_EQ(fifo.get(f), plain.get(f)) << f;
  EXPECT_EQ(plain.get("pipe.dat"), "x\n");
  EXPECT_NE(plain.get("out").find("File already exists!"), std::string::npos);
}

TEST(interrupt, with_the_end_of_input_at_a_prompt) {
  // A request and the end of standard input that arrive together, before the program runs
  // again (Ctrl-C on "answers | program", whose writer dies with it): the wait for the answer
  // reports the input ready, and the request must still win over the end of file.
  const struct {
    const char* program;
    const char* prompt;
  } programs[] = {{"dorvane", "  [<CR>] or enter new file name: "},
                  {"brelk_r", "  Input reflection file [.hkl]  : "}};
  const struct {
    int sig;
    const char* err;
    int status;
  } requests[] = {{SIGINT, "Interrupt\n", 1},
                  {SIGTERM, "Killed\n", 1},
                  {SIGQUIT, "Quit signal\n", 128 + SIGQUIT},
                  {SIGHUP, "Killed\n", 1}};
  scratch dir;
  for (const auto& g : programs) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(g.program) + " " + strsignal(r.sig));
      int wrong = 0;
      std::string first;
      for (int round = 0; round < 100; ++round) {
        child p(g.program, dir);
        ASSERT_TRUE(p.await(1, g.prompt));
        ASSERT_TRUE(p.asleep());
        p.signal(r.sig);
        p.end_input();
        int status = p.finish();
        if (status != r.status || p.err != r.err) {
          if (wrong++ == 0) first = "status " + std::to_string(status) + ", " + p.err;
        }
      }
      EXPECT_EQ(wrong, 0) << "of 100 rounds; the first: " << first;
      fs::remove(dir.path("brelk.dat"));
    }
  }
}

#if defined(TWIN_TWINPAIR)

namespace {

// The worked example's reflections, its two orientation matrices and the law dorvane makes of
// them.
void example_inputs(const scratch& dir) {
  for (const char* f : {"thpp.hkl", "domain1.dat", "domain2.dat"})
    fs::copy_file(fs::path(TWIN_SOURCE) / "examples" / f, dir.path(f));
  ASSERT_EQ(shell(dir, "printf '\\ndomain1\\ndomain2\\n\\n' | dorvane > /dev/null 2>&1"), 0);
  ASSERT_FALSE(dir.get("brelk.dat").empty());
}

// The files of `dir` whose names begin with a dot: the temporary outputs.
std::vector<std::string> hidden_files(const scratch& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path("")))
    if (e.path().filename().string().front() == '.') names.push_back(e.path().filename());
  return names;
}

// Whether process `pid` holds an output open that has no name yet (O_TMPFILE), or a temporary
// one where the system makes such files with a name.
bool writes_unnamed(pid_t pid, const scratch& dir) {
  if (!hidden_files(dir).empty()) return true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0)
      return true;
  }
  return false;
}

}  // namespace

TEST(pipe_input, twinpair_reads_a_process_substitution_to_its_end) {
  scratch dir;
  example_inputs(dir);
  ASSERT_EQ(shell(dir,
                  "head -n 100 thpp.hkl > head.hkl && "
                  "twinpair twin head.hkl -t brelk.dat -o file.hkl > /dev/null 2>&1"),
            0);
  // A run that never sees the end would hang the test; the bound makes it fail instead.
  EXPECT_EQ(shell(dir,
                  "timeout 10 bash -c 'twinpair twin <(head -n 100 thpp.hkl) -t brelk.dat"
                  " -o piped.hkl' > /dev/null 2> err"),
            0)
      << dir.get("err");
  EXPECT_FALSE(dir.get("file.hkl").empty());
  EXPECT_EQ(dir.get("piped.hkl"), dir.get("file.hkl"));
}

TEST(interrupt, twinpair_mid_run_replaces_nothing) {
  // A hangup ends the run as a termination request does: the temporary output goes, the older
  // file stays; only the status, 128 + the signal as shells count it, tells the two apart. The
  // reflections come through a pipe that the test keeps open, so the run is surely still
  // reading when the signal comes.
  std::string head;
  {
    std::ifstream f(fs::path(TWIN_SOURCE) / "examples" / "thpp.hkl");
    std::string line;
    for (int i = 0; i < 1000 && std::getline(f, line); ++i) head += line + "\n";
  }
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& [sig, status] : cases) {
    SCOPED_TRACE(strsignal(sig));
    scratch dir;
    example_inputs(dir);
    dir.put("out.hkl", "an older file\n");
    ASSERT_EQ(mkfifo(dir.path("slow.hkl").c_str(), 0600), 0);
    child p("twinpair", dir, false, false, false,
            {"twin", "slow.hkl", "-t", "brelk.dat", "-o", "out.hkl", "--force"});
    // Opened once the run reads the pipe, so that a run that fails first cannot hang the test.
    int w = -1;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((w = open(dir.path("slow.hkl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(w, 0);
    fcntl(w, F_SETFL, fcntl(w, F_GETFL) & ~O_NONBLOCK);
    ASSERT_EQ(write(w, head.data(), head.size()), ssize_t(head.size()));
    while (!writes_unnamed(p.pid(), dir) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(writes_unnamed(p.pid(), dir)) << "the run has begun its output";
    p.signal(sig);
    EXPECT_EQ(p.finish_within(10s), status);
    EXPECT_EQ(p.err, "twinpair: interrupted\n");
    close(w);
    EXPECT_EQ(dir.get("out.hkl"), "an older file\n");
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
  }
}

#endif
