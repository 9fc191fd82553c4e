// dorvane's computations and listing on arbitrary bytes as its two orientation-matrix files
// (split at the first NUL byte; without one both files hold the same bytes): every input ends
// in a report of the matrix reader or in a listing of 59 lines, each with its fixed texts and
// fields of their fixed widths, and a twin-matrix file that holds the listing's three rows of T.
#include <cstdint>
#include <string>
#include <vector>

#include "common/matfile.hpp"
#include "engine/law.hpp"
#include "fuzz_support.hpp"

using namespace engine;

namespace {

using io::mat3f;

// Unit 1 serves twice: both matrix files are read through it first, and the listing is attached to
// it only once those reads are over.
constexpr int list_unit = 1, twin_unit = 11;

// Gives the bytes to the matrix reader as a file. The reader takes a path, so the memory file is
// named through /proc/self/fd and its descriptor must stay open until the read ends. False means
// that the read ended in a report, and m is then not to be used.
bool read(std::string_view bytes, mat3f& m) {
  int fd = fuzz::memfile(bytes);
  bool ok = true;
  try {
    io::readmat(list_unit, "/proc/self/fd/" + std::to_string(fd), m);
  } catch (const io::failure& f) {
    // A report must name the matrix unit and come either from list-directed input or from a read
    // operation; one that satisfies only half of this is a finding.
    if (f.unit != list_unit || (f.layout != "list io" && f.op != "read"))
      fuzz::mismatch("report of a matrix read: " + io::report(f));
    // The same process goes on to further inputs, so a unit left over from a failed read must not
    // stay attached for the next one.
    io::chan(list_unit).drop();
    ok = false;
  }
  close(fd);
  return ok;
}

// One line of the listing: literal text, with {w.d} standing for an Fw.d field.
bool matches(std::string_view line, std::string_view shape) {
  // Two cursors run side by side: p through the shape, at through the line. A literal moves both
  // by one character, a field moves p past its brace and at by w columns.
  std::size_t at = 0;
  for (std::size_t p = 0; p < shape.size(); ++p) {
    if (shape[p] != '{') {
      if (at >= line.size() || line[at++] != shape[p]) return false;
      continue;
    }
    std::size_t close = shape.find('}', p);
    // stoi stops at the point, so {20.9} gives w = 20. The decimals are taken from the single
    // character before the closing brace, so a shape can ask for at most 9.
    int w = std::stoi(std::string(shape.substr(p + 1)));
    int d = shape[close - 1] - '0';
    p = close;
    if (at + std::size_t(w) > line.size()) return false;
    std::string_view f = line.substr(at, std::size_t(w));
    at += std::size_t(w);
    // A field full of asterisks is a number too wide for its columns, and passes.
    if (f.find_first_not_of('*') == std::string_view::npos) continue;
    std::size_t b = f.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    // Only leading blanks are cut. A trailing blank stays in t and fails the tests below, so
    // numbers must be right-justified.
    std::string_view t = f.substr(b);
    if (t == "NaN" || t == "Inf" || t == "-Inf" || (w >= 8 && t == "Infinity") ||
        (w >= 9 && t == "-Infinity"))
      continue;
    if (t[0] == '-') t.remove_prefix(1);
    // At least one digit before the point, unless the field is full (".50" in F3.2).
    if (t.size() < std::size_t(d) + 1 || t[t.size() - std::size_t(d) - 1] != '.') return false;
    // The point is located from the right: " 1.000" in {6.3} leaves t = "1.000", whose point is at
    // 5 - 3 - 1 = 1, with whole "1" and dec "000".
    std::string_view whole = t.substr(0, t.size() - std::size_t(d) - 1);
    std::string_view dec = t.substr(t.size() - std::size_t(d));
    if (whole.find_first_not_of("0123456789") != std::string_view::npos ||
        dec.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    // The widths used in this listing all exceed d + 2, so even "-.500" leaves a blank in {6.3}
    // and is refused.
    if (whole.empty() && b != 0) return false;
  }
  // Text left over after the shape is used up is a mismatch too.
  return at == line.size();
}

// The order of the entries is the order of the listing's lines, and the final check relies on
// their positions.
std::vector<std::string> listing_shape() {
  const std::string row = "{20.9}{20.9}{20.9}";
  std::vector<std::string> s = {"",
                                "  Matrix 1: ",
                                row,
                                row,
                                row,
                                "",
                                "  Matrix 2: ",
                                row,
                                row,
                                row,
                                "",
                                "",
                                "  Reciprocal metric tensor 1:  ",
                                row,
                                row,
                                row,
                                "",
                                "  Reciprocal metric tensor 2:  ",
                                row,
                                row,
                                row,
                                "",
                                "",
                                "  Reciprocal cell parameters:           Direct cell parameters: ",
                                "       Matrix 1      Matrix 2            Matrix 1      Matrix 2 ",
                                ""};
  for (int k = 0; k < 7; ++k) s.push_back(" {14.6}{14.6}      {14.6}{14.6}");
  for (std::string l : {"", "", "  Twin matrix for transforming the reflection indices (h,k,l)",
                        "  and the direct cell parameters (a,b,c):", ""})
    s.push_back(l);
  // These rows are T: 26 + 7 + 5 = 38 lines precede them, so they have indices 38 to 40, which the
  // comparison with the twin-matrix file uses. Adding or removing a line above moves them.
  for (int k = 0; k < 3; ++k) s.push_back(row);
  s.push_back("");
  for (const char* x : {"h", "k", "l"})
    s.push_back(std::string("  ") + x + "(twin) =  ({6.3} * h)  +  ({6.3} * k)  +  ({6.3} * l)");
  for (std::string l : {"", "", "  Twin matrix for transforming the atom coordinates (x,y,z)",
                        "  and the reciprocal cell parameters (ar,br,cr):", ""})
    s.push_back(l);
  for (int k = 0; k < 3; ++k) s.push_back(row);
  s.push_back("");
  for (const char* x : {"ar", "br", "cr"})
    s.push_back(std::string("  ") + x + "(twin) =  ({6.3} * ar)  +  ({6.3} * br)  +  ({6.3} * cr)");
  s.push_back("");
  s.push_back("");
  return s;
}

// Splits at line ends without keeping them. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    v.push_back(text.substr(at, nl - at));
  if (at != text.size()) fuzz::mismatch("a last line without its line end");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_terminal();
  static const std::vector<std::string> shape = listing_shape();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t cut = bytes.find('\0');
  std::string_view file1 = bytes.substr(0, cut);
  // Only the first NUL separates: A NUL B NUL C gives A and then B NUL C, the later NUL staying in
  // the second file.
  std::string_view file2 = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
  mat3f o1, o2;
  if (!read(file1, o1) || !read(file2, o2)) return 0;

  int list = fuzz::memfile(""), twin = fuzz::memfile("");
  io::chan(twin_unit).attach(twin_unit, twin, "brelk.dat", true);
  io::chan(list_unit).attach(list_unit, list, "dorvane.out", true);
  // A row of zeros is told to the hook and the inversion goes on, as after a resumed pause.
  evaluate_law(o1, o2, {list_unit, twin_unit}, [] {});
  // What the channels still hold must reach the memory files before contents reads them back
  // through their descriptors; the channels are dropped only after that.
  io::chan(list_unit).flush();
  io::chan(twin_unit).flush();
  const std::vector<std::string> got = lines(fuzz::contents(list));
  const std::string twin_file = fuzz::contents(twin);
  io::chan(list_unit).drop();
  io::chan(twin_unit).drop();

  // The count is tested first because the loop below indexes shape by the listing's positions and
  // the last check reads up to got[40].
  if (got.size() != shape.size())
    fuzz::mismatch("a listing of " + std::to_string(got.size()) + " lines");
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!matches(got[i], shape[i]))
      fuzz::mismatch("listing line " + std::to_string(i + 1) + " [" + got[i] + "]");
  // The whole file is compared, so an extra line or a missing last line end is a difference as
  // well.
  if (twin_file != got[38] + "\n" + got[39] + "\n" + got[40] + "\n")
    fuzz::mismatch("the twin-matrix file is not the listing's T");
  return 0;
}
