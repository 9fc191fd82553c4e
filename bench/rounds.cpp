// Times programs round by round on one processor: rounds ROUNDS CPU SPEC
// SPEC holds one command a line, its fields separated by tabs: a name, the file for standard
// input, the file for standard output (created afresh, as a shell's redirection does), the file
// to remove before and after each run ("-": none), the program and its arguments. Each round
// runs every command once, starting one command further on than the round before, and prints a
// line per run: round, name, wall seconds, the peak resident memory of the program in KiB.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct command {
  std::string name, in, out, fresh;
  std::vector<std::string> argv;
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rounds: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The child: its files, then the program itself, with no shell between.
[[noreturn]] void start(const command& c) {
  int in = ::open(c.in.c_str(), O_RDONLY);
  int out = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
    _exit(126);
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// One run: the time from the fork to the end of the wait, and the program's own peak RSS.
void run(const command& c, int round) {
  if (c.fresh != "-" && ::unlink(c.fresh.c_str()) != 0 && errno != ENOENT) die(c.fresh);
  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) start(c);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4");
  double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "rounds: %s ended with status %d\n", c.name.c_str(), status);
    std::exit(1);
  }
  // Removed at once, outside the timed span, the file's pages are dropped rather than written
  // back to the disk while the runs that follow are timed.
  if (c.fresh != "-" && ::unlink(c.fresh.c_str()) != 0 && errno != ENOENT) die(c.fresh);
  std::printf("%d\t%s\t%.6f\t%ld\n", round, c.name.c_str(), t, ru.ru_maxrss);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rounds ROUNDS CPU SPEC\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  // The children inherit the processor.
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(std::atoi(argv[2]), &cpu);
  if (sched_setaffinity(0, sizeof cpu, &cpu) != 0) die("sched_setaffinity");
  std::vector<command> cmds;
  std::ifstream spec(argv[3]);
  for (std::string line; std::getline(spec, line);) {
    std::vector<std::string> f = split(line);
    if (f.size() < 5) {
      std::fprintf(stderr, "rounds: %s: a line with fewer than five fields\n", argv[3]);
      return 2;
    }
    cmds.push_back({f[0], f[1], f[2], f[3], {f.begin() + 4, f.end()}});
  }
  if (cmds.empty()) {
    std::fprintf(stderr, "rounds: %s: no command\n", argv[3]);
    return 2;
  }
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < cmds.size(); ++k) run(cmds[(k + std::size_t(r)) % cmds.size()], r);
}
