// Reflection files in the forms that data-reduction and refinement programs write: XDS_ASCII.HKL,
// MTZ, mmCIF and core CIF reflection loops, and a CIF that carries a SHELX HKLF 4 file. Each is
// read into h k l I sigma rows, which classic_text writes in the classic fixed-column form that
// twin and stats read (3I4,2F8.2, ended by a line of zero indices).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// shelx, classic and hklf5 are plain text in fixed columns (HKLF 4, 3I4,2F8.2 or 3I4,F8.0,F8.2,
// and HKLF 5: a twinned file's groups of records, each with its component in columns 29-32);
// the others are the formats read here.
enum class hkl_format { shelx, classic, hklf5, xds_ascii, mtz, cif };

struct hkl_data;

// How a file is read where it leaves a choice. `columns` names an MTZ's intensity and sigma
// columns as "I,SIGI" (labels, case as in the file); empty takes what the file has by default.
// `block` names the data block of a CIF to read, with or without its "data_", in any case;
// empty: the first that holds intensities.
// Formats without such a choice ignore them.
struct hkl_options {
  std::string columns, block;
};

// The formats of reflection files, a row each, in the order in which --format lists them
// (formats/hklfile.cpp); the first is what plain text is read as without --format. Everything
// that names a format or tells it by its content is built from its row.
struct reflection_format {
  hkl_format format;
  const char* name;   // on the command line, --format NAME: "mtz"
  const char* words;  // in words: "MTZ"; for plain text, the kind that read_hkl gives
  const char* one;    // a file of it, in a sentence: "an MTZ file"; "" where no content tells it
  // Plain text, which the reflection loop reads line by line: the format as the summaries name
  // it ("HKLF 4", "classic"); null for a format that `read` converts.
  const char* plain;
  bool hklf4;  // its lines read as HKLF 4 lines too, not in the classic layouts alone
  // How the content tells it, from the first kilobytes of the file; null: never by its content.
  bool (*begins)(std::string_view head);
  // The reader of the whole file, as read_hkl says (the options as there); null for plain
  // text, which read_hkl gives as it is.
  hkl_data (*read)(const std::string& content, const hkl_options& options);
};
const std::vector<reflection_format>& reflection_formats();

// The row of a format, and the format of a name ("shelx", "classic", "xds", "mtz", "cif"): none
// for another name.
const reflection_format& reflection_format_of(hkl_format f);
std::optional<hkl_format> hkl_format_named(std::string_view name);

// The format by content: MTZ by its magic "MTZ " at byte 0, XDS_ASCII by a first line that
// begins with "!FORMAT=XDS_ASCII", a CIF by a data_ block header as its first word (after blank
// lines and # comments). None for anything else, plain SHELX HKLF 4 and classic text among it.
// `head` may be only the first kilobytes of a file.
std::optional<hkl_format> detect_hkl_format(std::string_view head);

// The number of the first line of `head` (the first kilobytes of a plain-text file) that is a
// record of an HKLF 5 file: h, k and l in columns 1-12 and a negative component in columns
// 29-32, which marks a twin record that is not the last of its group. 0 where there is none
// before the terminating record (three zero indices).
long long hklf5_line(std::string_view head);

// The component number of an HKLF 5 record, in columns 29-32 of `line`; 0 where they hold none.
int hklf5_component(std::string_view line);

struct hkl_row {
  int h = 0, k = 0, l = 0;
  double i = 0, sigma = 0;
};

struct hkl_data {
  std::vector<hkl_row> rows;  // in file order
  // Instead of rows: text to be read as an HKLF 4 file; the text of a CIF's _shelx_hkl_file
  // (each line ended by '\n'), or the whole file for hkl_format::shelx and ::classic.
  std::string hklf4_text;
  // The file's line of hklf4_text's first line, for messages about its lines; 0 where there is
  // none (or the text is the whole file, whose lines are its own).
  long long text_line = 0;
  std::string kind;  // the format in words, e.g. "MTZ (merged, IMEAN/SIGIMEAN)"
  std::optional<std::array<double, 6>> cell;  // a b c in Å, alpha beta gamma in degrees
  std::string space_group;  // Hermann-Mauguin, as gemmi spells it where it knows the name
  bool merged = false;
  // Reflections left out: a negative sigma (XDS's mark of a rejected or misfit reflection), a
  // missing intensity or sigma (MTZ's NaN, CIF's ? and .).
  long long rejected = 0;
  // Reflections of index 0 0 0, left out: in the classic form such a line ends the data.
  long long origin = 0;
  // What else the reader did that the user should know, each a clause of the summary, e.g.
  // "block r4jglsf read"; in the order done.
  std::vector<std::string> notes;
};

// What is wrong with the file, in words of its own (never a library's message); `line` > 0
// where the fault is on one line of a text file.
struct hkl_error {
  std::string what;
  long long line = 0;
};

// The reflections of the file at `path`, read as format `f` with `options` (see hkl_options;
// an MTZ without `columns` gives the first pair of I/SIGI and IMEAN/SIGIMEAN that it has).
// An unmerged MTZ's indices
// are turned back from the asymmetric unit to the measured ones by M/ISYM, as XDS_ASCII.HKL and
// HKLF 4 files give them. Throws hkl_error when the file cannot be read, is damaged or cut
// short, is not of format `f`, or lacks intensities.
hkl_data read_hkl(const std::string& path, hkl_format f, const hkl_options& options);
// The same for the whole content of a file, already read.
hkl_data read_hkl_text(std::string content, hkl_format f, const hkl_options& options);

// The rows as a classic HKLF 4 text: one "%4d%4d%4d%8.2f%8.2f" line each, then the end record
// "   0   0   0    0.00    0.00". Every I and sigma is multiplied by `scale`, set here: 1 when
// all fit F8.2 as written, otherwise the largest power of ten below 1 at which all do (rounded
// to two decimals: at most 99999.99, at least -9999.99). A power of ten keeps the digits as they
// were, and one factor for all keeps the ratios that the statistics use. Negative intensities
// are kept. Data with hklf4_text and no rows give that text unchanged and scale 1. Throws
// hkl_error naming the reflection when an index does not fit I4 (-999 to 9999), or a value is
// not finite.
std::string classic_text(const hkl_data& d, double& scale);

// The cell and the space group that a CIF states, as the reflection reader takes them: of the
// block that `options.block` names, else of the first with intensities, else of the first that
// states a cell (a model's); `intensities` where that block holds them too. No cell where no
// block states one. Throws hkl_error as read_hkl does for a file that is no valid CIF.
struct cif_crystal {
  std::optional<std::array<double, 6>> cell;
  std::string space_group, block;
  bool intensities = false;
};
cif_crystal read_cif_crystal(const std::string& content, const hkl_options& options);

// A refinement's structure-factor list, as SHELXL writes it (.fcf, LIST 4, 6 or 8): for each
// reflection Fc² and Fo² on the scale of Fc², with σ(Fo²); the cell and space group of its
// block. `embedded` where the list is the text field _shelx_fcf_file of another CIF.
struct fcf_row {
  std::array<int, 3> h{};
  double fc2 = 0, fo2 = 0, sigma = 0;
};
struct fcf_list {
  int list_code = 0;  // 4, 6 or 8; 0 where the file does not say and its items tell it
  std::string block;
  bool embedded = false;
  std::optional<std::array<double, 6>> cell;
  std::string space_group;
  std::vector<fcf_row> rows;
};
// The structure-factor list of a CIF's content; none where the content is no CIF or holds no
// such list (no _shelx_refln_list_code, _shelx_fcf_file, nor a reflection loop with both Fo²
// and Fc or Fc²). Throws hkl_error for a list that is damaged, of a kind without Fc² and Fo²,
// or without a single usable reflection.
std::optional<fcf_list> read_fcf(const std::string& content);
