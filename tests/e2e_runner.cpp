// End-to-end cases kept as data. Each folder cases/<program>/<case>/ holds
//   stdin            the answers fed to standard input (missing: no input at all)
//   stdout, stderr   the exact expected terminal output
//   status           the expected exit status
//   in/              files copied into a fresh directory in which the program runs
//   out/             files the run must leave there, byte for byte
// After the run the directory holds exactly the files of in/ and out/: a file of out/ must
// have its content, any other file of in/ must be unchanged, and nothing else may exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Every regular file below `root`, by relative path; directories as entries ending in '/'.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> t;
  if (!fs::exists(root)) return t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would resolve a link, and a link that dangled before the run
    // and names a file it created would seem to be another file afterwards.
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = slurp(e.path());
  }
  return t;
}

// A line with its blanks and control characters made visible.
std::string visible(const std::string& s) {
  std::string v;
  for (unsigned char c : s) {
    if (c == ' ')
      v += "\xc2\xb7";  // a middle dot
    else if (c < 32 || c >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      v += b;
    } else {
      v += char(c);
    }
  }
  return v;
}

// Where two texts part, shown line by line.
std::string difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string x, y;
  for (int n = 1;; ++n) {
    bool ha = bool(std::getline(a, x)), hb = bool(std::getline(b, y));
    if (!ha && !hb) return "texts differ only in the final line end";
    if (!ha || !hb || x != y) {
      std::ostringstream o;
      o << "first difference in line " << n
        << "\n  expected: " << (ha ? "[" + visible(x) + "]" : "(no line)")
        << "\n  actual:   " << (hb ? "[" + visible(y) + "]" : "(no line)");
      return o.str();
    }
  }
}

struct result {
  std::string out, err;
  int status = -1;
};

result run_in(const fs::path& program, const fs::path& dir, const fs::path& input,
              const fs::path& logs) {
  const fs::path out = logs / "stdout", err = logs / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int in = fs::exists(input) ? open(input.c_str(), O_RDONLY) : open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  result r;
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.err = "(killed after 30 s)";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ofstream(logs / "status") << r.status << "\n";
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

struct named_case {
  fs::path dir;
  std::string program, name;
};

void PrintTo(const named_case& c, std::ostream* os) { *os << c.program << "/" << c.name; }

std::vector<named_case> all_cases() {
  std::vector<named_case> v;
  for (const auto& prog : fs::directory_iterator(TWIN_CASES))
    if (prog.is_directory())
      for (const auto& c : fs::directory_iterator(prog.path()))
        if (c.is_directory())
          v.push_back({c.path(), prog.path().filename().string(), c.path().filename().string()});
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.dir < b.dir; });
  return v;
}

class e2e : public ::testing::TestWithParam<named_case> {};

TEST_P(e2e, run) {
  const named_case& c = GetParam();
  const fs::path actual = fs::path(TWIN_ACTUAL) / c.program / c.name;
  fs::remove_all(actual);
  fs::create_directories(actual / "files");
  const fs::path work = actual / "files";
  if (fs::exists(c.dir / "in"))
    fs::copy(c.dir / "in", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto before = tree(work);

  result r = run_in(fs::path(TWIN_BIN) / c.program, work, c.dir / "stdin", actual);

  const std::string where = " (actual output kept in " + actual.string() + ")";
  EXPECT_EQ(std::to_string(r.status) + "\n", slurp(c.dir / "status")) << "exit status" << where;
  for (const char* s : {"stdout", "stderr"}) {
    const std::string want = slurp(c.dir / s), got = s[3] == 'o' ? r.out : r.err;
    EXPECT_TRUE(want == got) << s << ": " << difference(want, got) << where;
  }
  auto expected = before;
  for (const auto& [name, bytes] : tree(c.dir / "out")) expected[name] = bytes;
  const auto left = tree(work);
  for (const auto& [name, bytes] : expected) {
    auto it = left.find(name);
    if (it == left.end())
      ADD_FAILURE() << "file " << name << " was expected but is missing" << where;
    else
      EXPECT_TRUE(it->second == bytes)
          << "file " << name << ": " << difference(bytes, it->second) << where;
  }
  for (const auto& [name, bytes] : left)
    if (!expected.count(name)) ADD_FAILURE() << "unexpected file " << name << where;
}

INSTANTIATE_TEST_SUITE_P(cases, e2e, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<named_case>& i) {
                           std::string n = i.param.program + "_" + i.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
