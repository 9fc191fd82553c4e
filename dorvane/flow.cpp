// The twin-law dialogue: the file questions, the law, the summary.
#include "dorvane/flow.hpp"

#include <string>

#include "common/files.hpp"
#include "common/frame.hpp"
#include "common/matfile.hpp"
#include "common/write.hpp"
#include "engine/law.hpp"

using namespace engine;

using namespace io;

namespace {

constexpr int list_unit = 1;  // also the orientation-matrix files, one after the other
constexpr int twin_unit = 11;

// Each call borrows list_unit only briefly: readmat opens the file, takes three rows of three
// numbers and closes it, so the next file can use the same unit. A null value or a slash inside a
// row throws, so o is returned only when all nine elements were given.
mat3f orientation(std::string_view question) {
  std::string name = askinp([question] { prompt(term_out, question); }, ".dat", "");
  mat3f o;
  readmat(list_unit, name, o);
  return o;
}

void error_stop() { stop(" Program stopped due to an error."); }

void singular() { pause(" Singular matrix!"); }

}  // namespace

void dorvane() {
  wrtext(term_out, {});
  wrtext(term_out, {" This program reads two orientation matrices from "});
  wrtext(term_out, {" two different files and evaluates the twin law."});
  wrtext(term_out, {});

  std::string twin = namefield("brelk.dat");
  if (!askout(" Output file for twin law: ", twin, twin_unit)) error_stop();

  mat3f o1 = orientation("  File containing 1. orientation matrix [.dat] : ");
  mat3f o2 = orientation("  File containing 2. orientation matrix [.dat] : ");
  wrtext(term_out, {" "});

  // The listing comes after both matrices because it shares list_unit with their files; asked for
  // earlier, it would still hold the unit when readmat opens on it.
  std::string list = namefield("dorvane.out");
  if (!askout(" Output file name for listing: ", list, list_unit,
              {twin_unit, "listing file is the twin-matrix file"}))
    error_stop();
  // singular goes in as a callback, which keeps the wording of that message here with the rest of
  // the dialogue.
  evaluate_law(o1, o2, {list_unit, twin_unit}, singular);

  // Both files reach the disk before the summary says where they went.
  chan(list_unit).flush();
  chan(twin_unit).flush();
  wrtext(term_out, {});
  wrtext(term_out, {" List output written to: ", firstword(list)});
  wrtext(term_out, {});
  wrtext(term_out, {" Twin matrix written to: ", firstword(twin)});
  wrtext(term_out, {});
  close_keep(list_unit);
  close_keep(twin_unit);
  stop(" ");
}
