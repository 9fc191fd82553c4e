// The project's compile options keep a·b + c from contracting into a fused multiply-add even
// where the processor has one: built with -mfma on top of those options, this probe computes
// a·b + c with a = b = 1 + 2^-30 and c = -(1 + 2^-29), which is 0 with a rounded product and
// 2^-60 when fused. Without FMA in the processor it cannot run, and says so (status 77: skipped).
#include <cmath>
#include <cstdio>

int main() {
  if (!__builtin_cpu_supports("fma")) {
    std::puts("skipped: the processor has no fused multiply-add");
    return 77;
  }
  volatile double a = 1 + std::ldexp(1.0, -30), c = -(1 + std::ldexp(1.0, -29));
  double b = a;
  double r = a * b + c;
  if (r != 0) {
    std::printf("a·b + c gave %g, not 0: the product was fused\n", r);
    return 1;
  }
  return 0;
}
