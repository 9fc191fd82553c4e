// dorvane: the twin law of two orientation matrices.
#include "common/frame.hpp"
#include "dorvane/flow.hpp"

int main() { return io::run(dorvane); }
