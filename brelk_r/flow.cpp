// The generator dialogue: file questions, overlap mode, twin law, the loop, the summary.
#include "brelk_r/flow.hpp"

#include <string>

#include "common/files.hpp"
#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/read.hpp"
#include "common/write.hpp"
#include "engine/listing.hpp"
#include "engine/loop.hpp"

using namespace engine;

using namespace io;

namespace {

// Asks on the terminal for the reflection files, the overlap mode and the matrices, gathers the
// answers in one settings object and hands it with the open units to reflection_loop. The loop
// reports wrong-format lines back through a callback and returns the counts for the closing
// summary. Both reflection files stay open from their questions until the loop has finished.
constexpr int in_unit = 7, out_unit = 8, orient_unit = 9, twin_unit = 1;

// Writing the output over the input being read would destroy it: the same file under any
// name (links included) is refused before the output is opened.
void refuse_same_file(std::string_view out) {
  if (io::same_file(in_unit, out))
    throw failure::of_open(out_unit, std::string(rtrim(out)),
                           "output file is the input reflection file", true);
}

double ask_distance() {
  wrtext(term_out, {});
  wrtrec(term_out, "('  Enter distance [A^-1] below which overlap should')", {});
  prompt(term_out, "  be assumed. Default is 0.01 [A^-1]: ");
  std::string a = rdline(term_in, 80);
  // An empty answer takes the single-precision 0.01, which widens to about 0.0099999998; the F8.5
  // echo still shows it as 0.01000.
  double d = blank(a) ? double(0.01f) : rdnumber(a);
  wrtrec(term_out, "('  Reflections are treated as overlapping when')", {});
  wrtrec(term_out, "('  the distance between them is less than',F8.5,' A^-1.')", {d});
  wrtext(term_out, {});
  return d;
}

// Passed to askinp, which repeats the question until an existing file is named.
void orientation_question(bool first) {
  if (first) wrtext(term_out, {});
  wrtrec(term_out, "('  File containing the orientation matrix ')", {});
  prompt(term_out, first ? "  of the first domain: " : "  of the second domain: ");
}

void echo_twin_law(const mat3d& t) {
  wrtext(term_out, {});
  wrtext(term_out, {});
  wrtext(term_out, {" The reflections of the second component are"});
  wrtext(term_out, {" generated according to the following equations:"});
  wrtext(term_out, {});
  // Row r holds the factors of h, k and l for the r-th twin index, so a first row of -1 0 0 gives
  // -h.
  for (int r = 0; r < 3; ++r) wrtrec(term_out, index_equations[r], {t[r][0], t[r][1], t[r][2]});
}

}  // namespace

void brelk() {
  wrtext(term_out, {});
  wrtext(term_out, {});
  wrtext(term_out, {});
  prompt(term_out, "  Input reflection file [.hkl]  : ");
  std::string in = rdline(term_in, namelen);
  defext(in, ".hkl");
  prompt(term_out, "  Output reflection file [.hkl] : ");
  std::string out = rdline(term_in, namelen);
  defext(out, ".hkl");
  // The input has to be open on its unit before the next call, which compares the output name with
  // the file held there.
  open(in_unit, in, status::old);
  refuse_same_file(out);
  open(out_unit, out, status::unknown);

  wrtext(term_out, {});
  wrtext(term_out, {" If the reflections affected by twinning show"});
  wrtext(term_out, {" perfect overlap hit [return]."});
  wrtext(term_out, {" If the reflections affected by twinning do not"});
  prompt(term_out, "  show perfect overlap enter [N]: ");
  settings s;
  // Any first character other than a blank selects distance mode, not just N.
  s.distance_mode = rdline(term_in, 1)[0] != ' ';

  if (s.distance_mode) {
    s.distance = ask_distance();
    std::string n1 = askinp([] { orientation_question(true); }, ".dat", "");
    readmat(orient_unit, n1, s.o1);
    wrtext(term_out, {});
    std::string n2 = askinp([] { orientation_question(false); }, ".dat", "");
    // The second matrix reuses the unit of the first, so the two are read strictly in turn.
    readmat(orient_unit, n2, s.o2);
    wrtext(term_out, {});
  }

  std::string tn = askinp(
      [] {
        wrtext(term_out, {});
        wrtext(term_out, {" Enter file containing the twin matrix to transform"});
        prompt(term_out, "  the reflection indices [brelk.dat]: ");
      },
      "", "brelk.dat");
  readmat(twin_unit, tn, s.t);
  echo_twin_law(s.t);

  std::string shown;
  counts n = reflection_loop(in_unit, out_unit, s, [&shown](std::string_view line, long long) {
    shown.assign(line);
    // Pads a short line with blanks and cuts a longer one, so that 80 columns are always shown.
    shown.resize(80, ' ');
    wrtext(term_out, {" WRONG REFLECTION FORMAT : "});
    wrtext(term_out, {shown});
  });
  close_keep(in_unit);
  close_keep(out_unit);

  wrtext(term_out, {});
  wrtrec(term_out, "('  Number reflections read from file: ',I22)", {n.read});
  wrtext(term_out, {});
  wrtrec(term_out, "('  Number of additional reflections written to file: ',I6)", {n.additional});
  wrtext(term_out, {});
}
