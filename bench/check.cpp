// The reflection loop by its general path alone, to check the shortcuts of brelk_r against:
// brelk_check REFLECTIONS TWIN_MATRIX OUTPUT [O1 O2 DISTANCE]
// writes the twinned file and the two counts, one per line, to standard output, then the
// share of the lines that the canonical-line shortcut takes, and why it declines the others.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/write.hpp"
#include "engine/fast.hpp"
#include "engine/loop.hpp"

using namespace engine;

namespace {

int argc_;
char** argv_;

void check() {
  settings s;
  io::readmat(1, argv_[2], s.t);
  if (argc_ == 7) {
    s.distance_mode = true;
    io::readmat(9, argv_[4], s.o1);
    io::readmat(9, argv_[5], s.o2);
    s.distance = std::strtod(argv_[6], nullptr);
  }
  auto ignore = [](std::string_view, long long) {};
  io::open(7, argv_[1], io::status::old);
  io::open(8, argv_[3], io::status::unknown);
  counts n = reflection_loop(7, 8, s, ignore, false);
  io::wrtrec(io::term_out, "(I22)", {n.read});
  io::wrtrec(io::term_out, "(I22)", {n.additional});

  // The same lines again, for the shortcut's share and the rules that turn lines away.
  io::open(7, argv_[1], io::status::old);
  const char* names[] = {"length",     "layout",   "character",  "digit gap",
                         "sign gap",   "part end", "decimals",   "leading zero",
                         "minus zero", "end",      "unsupported"};
  long long declined[std::size(names)] = {}, taken = 0, lines = 0;
  std::string_view line;
  while (lines <= n.read && io::chan(7).rdraw(80, line)) {
    ++lines;
    layout lay;
    unsigned rules = shortcut_violations(line, lay);
    taken += rules == 0;
    for (std::size_t r = 0; r < std::size(names); ++r) declined[r] += (rules >> r) & 1;
  }
  std::string share =
      "shortcut: " + std::to_string(taken) + " of " + std::to_string(lines) + " lines; declined by";
  for (std::size_t r = 0; r < std::size(names); ++r)
    if (declined[r] > 0) share += " " + std::string(names[r]) + " " + std::to_string(declined[r]);
  io::wrtext(io::term_out, {share});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: brelk_check REFLECTIONS TWIN OUTPUT [O1 O2 DISTANCE]\n");
    return 2;
  }
  argc_ = argc;
  argv_ = argv;
  return io::run(check);
}
