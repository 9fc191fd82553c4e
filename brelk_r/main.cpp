// brelk_r: the twinned reflection file of a twinned crystal.
#include "brelk_r/flow.hpp"
#include "common/frame.hpp"

int main() { return io::run(brelk); }
