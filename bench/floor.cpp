// The floor of the reflection loop's time: floor IN OUT BYTES PIECE [AHEAD] reads IN as the
// channel does, in 64 KiB reads, and writes BYTES bytes to a new OUT, as the input goes by and
// in writes of PIECE bytes at offsets that are multiples of PIECE (the last one shorter), with
// space reserved AHEAD bytes beyond the end when it is given: the system's share of a run,
// with no work between the reads and the writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t in_piece = 1 << 16;

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: floor IN OUT BYTES PIECE [AHEAD]\n");
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) {
    std::perror("floor");
    return 1;
  }
  const double bytes = std::strtod(argv[3], nullptr);
  const std::size_t piece = std::strtoul(argv[4], nullptr, 10);
  const double ahead = argc == 6 ? std::strtod(argv[5], nullptr) : 0;
  double reserved = 0;
  const off_t in_size = lseek(in, 0, SEEK_END);
  lseek(in, 0, SEEK_SET);
  auto ibuf = std::make_unique<char[]>(in_piece);
  auto obuf = std::make_unique<char[]>(piece);
  std::memset(obuf.get(), ' ', piece);
  double seen = 0, written = 0;
  for (;;) {
    ssize_t r = ::read(in, ibuf.get(), in_piece);
    if (r < 0) {
      std::perror("floor");
      return 1;
    }
    seen += double(r);
    // The output that this much input gives, in whole pieces until the end.
    double due = r == 0 ? bytes : bytes * seen / double(in_size);
    while (written + double(piece) <= due || (r == 0 && written < due)) {
      std::size_t n = std::size_t(due - written < double(piece) ? due - written : double(piece));
      if (ahead > 0 && written + double(n) > reserved) {
        fallocate(out, FALLOC_FL_KEEP_SIZE, off_t(reserved),
                  off_t(written + double(n) + ahead - reserved));
        reserved = written + double(n) + ahead;
      }
      if (!write_all(out, obuf.get(), n)) {
        std::perror("floor");
        return 1;
      }
      written += double(n);
    }
    if (r == 0) break;
  }
  return ::close(out) == 0 ? 0 : 1;
}
