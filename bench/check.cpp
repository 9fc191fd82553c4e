// The reflection loop by its general path alone, to check the shortcuts of brelk_r against:
// brelk_check REFLECTIONS TWIN_MATRIX OUTPUT [O1 O2 DISTANCE]
// writes the twinned file and the two counts, one per line, to standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/loop.hpp"
#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/write.hpp"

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
  io::open(7, argv_[1], io::status::old);
  io::open(8, argv_[3], io::status::unknown);
  counts n = reflection_loop(7, 8, s, [](std::string_view, long long) {}, false);
  io::wrtrec(io::term_out, "(I22)", {n.read});
  io::wrtrec(io::term_out, "(I22)", {n.additional});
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
