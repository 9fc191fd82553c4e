// The domains' matrices, numbers as options, and the reflection file of twin and stats.
#include "twinpair/inputs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/read.hpp"
#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "formats/hklfile.hpp"
#include "formats/table.hpp"
#include "twinpair/cellcheck.hpp"
#include "twinpair/cellfile.hpp"
#include "twinpair/sound.hpp"
#include "twinpair/usage.hpp"

using namespace engine;

namespace tp {

namespace {

// A number and nothing else: a sign, digits with a point, and an exponent (1e-2, 1.0d-2, or
// Fortran's 1.0-2); no blank, comma or slash, which the free-form reader takes as the end.
bool one_number(std::string_view s) {
  // i walks once through the text, and the text passes only if i ends at its end. "5", ".5", "5.",
  // "1e-2" and "1.0-2" pass; "1e", ".", "1.2.3" and "1 2" do not.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t n = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    n += digits();
  }
  // n adds the digits on both sides of the point, so one side may be empty but not both: a lone
  // sign or point ends here.
  if (n == 0) return false;
  if (i == s.size()) return true;
  // The letter is optional, which lets Fortran's "1.0-2" through as 1.0 times 10 to the -2. The
  // last test still asks for a digit, so "1e" and "1e+" fail.
  if (std::string_view("eEdD").find(s[i]) != std::string_view::npos) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return digits() > 0 && i == s.size();
}

std::string domain_option(int k) { return "--o" + std::to_string(k); }

// The row of a format that --format names; none for no name.
const reflection_format* named_format(const std::string& name) {
  // Null stands for "not forced": open() then goes by the content of the file.
  if (name.empty()) return nullptr;
  return row_where(reflection_formats(), &reflection_format::name, name);
}

}  // namespace

// CLI11 stores references to the fields of r, so r must outlive the parsing of the command line.
// The same holds for the other functions here that add options.
void add_reflection_options(CLI::App* app, reflection_options& r, const std::string& what) {
  app->add_option("REFLECTIONS", r.file, what)->required();
  add_reading_options(app, r);
}

void add_reading_options(CLI::App* app, reflection_options& r) {
  app->add_option("--format", r.format, "REFLECTIONS' format, not as the content tells")
      ->check(one_of(reflection_input::formats()))
      ->type_name("F");
  app->add_option("--columns", r.columns, "an MTZ's intensity and sigma (four: Friedel mates)")
      ->type_name("I,SIGI");
  app->add_option("--block", r.block, "a CIF's data block to read")->type_name("NAME");
  app->add_flag("--strict", r.strict, "refuse lines after the terminating record");
}

std::string reflection_files() {
  // The formats that are converted, then the plain text that all the others are.
  std::vector<std::string> words = column_of(reflection_formats(), &reflection_format::words,
                                             [](const reflection_format& f) { return !f.plain; });
  // Takes the plain text's words from the first row of the table, so that row must be a plain
  // format. The constructor of reflection_input relies on the same order for its default.
  words.emplace_back(reflection_formats().front().plain);
  return listed(words, " or ") + " file";
}

void add_domain_options(CLI::App* app, domain_options& d) {
  // Each -t takes one file, and repeated ones add up in the order given: "-t a -t b" makes a the
  // law of domain 2 and b that of domain 3. With more than one value per -t, the reflection file
  // after it could be taken for a further law.
  app->add_option("-t,--twin", d.twins, "twin-matrix file, one per further domain")
      ->required()
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // d.o is indexed by the domain's number, so slot 0 has no option. The matrices read from these
  // files are stored from 0, one lower.
  app->add_option("--o1", d.o[1], "orientation-matrix file of the first domain")->type_name("FILE");
  app->add_option("--o2", d.o[2], "orientation-matrix file of the second domain")
      ->type_name("FILE");
  // Takes one value for a file or six for the numbers. Two to five pass the parser and are refused
  // in read_given_cell().
  app->add_option("--cell", d.cell, "the cell a b c α β γ or a file, in place of --o1 --o2")
      ->expected(1, 6)
      ->allow_extra_args(false)
      ->type_name("NUM|FILE");
  // An empty group name hides an option from the help in CLI11; --o3 and higher work but are not
  // listed.
  for (int k = 3; k <= most_domains; ++k)
    app->add_option(domain_option(k), d.o[std::size_t(k)])->group("");
  add_no_lattice_check(app, d.no_lattice_check);
  add_no_cell_check(app, d.no_cell_check);
}

CLI::App* add_twinning_subcommand(CLI::App& top, const std::string& name,
                                  const std::string& description, reflection_options& r,
                                  domain_options& d) {
  CLI::App* app = top.add_subcommand(name, description);
  add_reflection_options(app, r, "domain 1's reflection file (-: standard input)");
  add_domain_options(app, d);
  return app;
}

namespace {

bool names_matrices(const domain_options& d) {
  for (const std::string& f : d.o)
    if (!f.empty()) return true;
  return false;
}

// The cell of --cell: six numbers, or a file that states it.
cell6 read_given_cell(const domain_options& d, const std::string& sub, std::string& source) {
  // The number of values decides how they are read: six are the cell, one is a file. source is set
  // to what later messages should call the cell's origin, the option or the file's name.
  if (d.cell.size() == 6) {
    source = "--cell";
    return cell_numbers(sub, d.cell);
  }
  if (d.cell.size() != 1)
    throw error{sub + ": --cell takes a b c alpha beta gamma (Å, °) or a file that states the cell",
                2};
  source = d.cell[0];
  return cell_of_file(sub, d.cell[0]).cell;
}

}  // namespace

bool names_geometry(const domain_options& d) { return names_matrices(d) || !d.cell.empty(); }

// Compares the cell stated with the reflections to the one the distances are measured in: that of
// --cell or, without it, the direct cell of O1. The second case reads d.o[0], so the domains must
// have been read with their geometry.
void check_domain_cell(const std::string& sub, const reflection_input& in, const domain_options& o,
                       const domains& d) {
  if (o.no_cell_check) return;
  if (!o.cell.empty())
    check_stated_cell(sub, in, d.cell_source, d.cell, nullptr);
  else
    check_stated_cell(sub, in, "O1 (" + o.o[1] + ")", direct_cell(d.o[0]), &d.o[0]);
}

// Reads the laws and, if geometry is asked for, one orientation per domain, either from --cell or
// from --o1 and so on. In the result o[0] is domain 1, while t[0] is the law of domain 2, so the
// two lists are one apart. names collects the files read.
domains read_domains(const domain_options& d, const std::string& sub, bool geometry) {
  const int further = int(d.twins.size());
  // This limit must be tested before the loops below, which index d.o up to the number of domains.
  if (further + 1 > most_domains)
    throw error{sub + ": at most " + std::to_string(most_domains - 1) +
                    " twin-matrix files (-t), one per further domain",
                2};
  const int count = further + 1;
  if (!d.cell.empty() && names_matrices(d))
    throw error{sub + ": give the orientation matrices (--o1, --o2, …) or --cell, not both", 2};
  // With a cell alone, the first orientation is some matrix with the cell's metric, and each
  // further one is O1·T. The absolute setting does not matter, as lengths and distances depend on
  // the metric only. Since the orientations are derived from the laws, the comparison of the two
  // at the end is not needed, and the function returns early.
  if (geometry && !d.cell.empty()) {
    domains out;
    out.names = d.twins;
    const cell6 cell = read_given_cell(d, sub, out.cell_source);
    // Only a single value is a file's name; six numbers add nothing to the files read.
    if (d.cell.size() == 1) out.names.push_back(d.cell[0]);
    out.cell = cell;
    out.o.push_back(orientation_of(cell_metric(cell)));
    for (const std::string& name : d.twins) {
      out.t.push_back(read_matrix_d(name));
      check_law(name, out.t.back());
      out.o.push_back(m3::product(out.o[0], out.t.back()));
      if (!d.no_lattice_check)
        check_one_lattice(out.cell_source, out.o[0], "O1·T (" + name + ")", out.o.back());
    }
    return out;
  }
  if (geometry) {
    // Two laws make three domains, so --o1 to --o3 are all required; the first gap is named in the
    // message.
    for (int k = 1; k <= count; ++k)
      if (d.o[std::size_t(k)].empty())
        throw error{
            sub + ": " + domain_option(k) + " is missing: " + std::to_string(further) +
                (further == 1 ? " twin-matrix file (-t) needs" : " twin-matrix files (-t) need") +
                " the orientation matrices --o1 to " + domain_option(count),
            2};
  }
  // With geometry only the options past the last domain are surplus: one law and a given --o3 end
  // here. Without geometry the check starts at 1 and refuses any orientation matrix.
  for (int k = geometry ? count + 1 : 1; k <= most_domains; ++k)
    if (!d.o[std::size_t(k)].empty())
      throw error{
          sub + ": " + domain_option(k) + " has no domain: " + std::to_string(further) +
              (further == 1 ? " twin-matrix file (-t) gives" : " twin-matrix files (-t) give") +
              " " + std::to_string(count) + " domains",
          2};
  domains out;
  out.names = d.twins;
  if (geometry) {
    for (int k = 1; k <= count; ++k) {
      const std::string& name = d.o[std::size_t(k)];
      out.o.push_back(read_matrix_d(name));
      check_orientation(name, out.o.back());
      out.names.push_back(name);
    }
    // Each further domain is compared with the first, not with its neighbour. d.o counts from 1
    // and out.o from 0, hence the k - 1.
    if (!d.no_lattice_check)
      for (int k = 2; k <= count; ++k)
        check_one_lattice(d.o[1], out.o[0], d.o[std::size_t(k)], out.o[std::size_t(k - 1)]);
  }
  for (const std::string& name : d.twins) {
    out.t.push_back(read_matrix_d(name));
    check_law(name, out.t.back());
  }
  // A law from other matrices than the ones given would put the twin where the distances are
  // not measured: said, since a user may mean it.
  for (std::size_t k = 1; geometry && k < out.o.size(); ++k) {
    // O2 = O1·T gives T = O1⁻¹·O2, the law that the orientations imply. For k = 1 this uses
    // out.o[1], which is domain 2, and compares it with the first law, out.t[0].
    const io::mat3d t = m3::product(m3::inverse(out.o[0]), out.o[k]);
    double most = 0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        most = std::max(most, std::fabs(t[i][j] - out.t[k - 1][i][j]));
    // The largest difference of any element counts: 0.5000 against 0.5004 is taken as rounding,
    // 0.5000 against 0.5030 brings the warning. The run goes on with both as given.
    if (!(most <= 1e-3))
      warn(d.twins[k - 1] + " is not O1⁻¹·O" + std::to_string(k + 1) + " of " + d.o[1] + " and " +
           d.o[k + 1] + " (an element differs by " + fixed(most, 4) +
           "): the twin indices come from " + d.twins[k - 1] + ", the distances from the matrices");
  }
  return out;
}

// The laws are inverted because the mate of h is T⁻¹h. Domain 2 has fields of its own and the
// later ones go into more, so d.t must hold at least one law. Law k belongs to the orientation k +
// 1. Without orientations the matrices in more are zero, so distance mode needs domains read with
// geometry.
settings law_settings(const domains& d, bool distance_mode, double distance) {
  settings s;
  s.distance_mode = distance_mode;
  s.distance = distance;
  s.t = m3::inverse(d.t[0]);
  if (!d.o.empty()) {
    s.o1 = d.o[0];
    s.o2 = d.o[1];
  }
  for (std::size_t k = 1; k < d.t.size(); ++k)
    s.more.push_back({m3::inverse(d.t[k]), d.o.empty() ? io::mat3d{} : d.o[k + 1]});
  return s;
}

// one_number() must come first, because the free-form reader would stop at a slash or comma and
// take "5/2" for 5. A failure of that reader gets the same message as text that is no number.
double positive_number(const std::string& sub, const std::string& option, const std::string& text,
                       const std::string& what) {
  double v = 0;
  bool read = one_number(text);
  if (read) {
    try {
      v = io::rdnumber(text);
    } catch (const io::failure&) {
      read = false;
    }
  }
  if (!read) throw error{sub + ": " + option + ": '" + text + "' is not a number", 2};
  // The negated comparison refuses zero, negative values and anything that is not a number; an
  // infinite value needs the second test.
  if (!(v > 0) || !std::isfinite(v))
    throw error{sub + ": " + option + ": " + text + " is not a positive " + what, 2};
  return v;
}

namespace {

// An item of a list that is no number: a list by blanks or semicolons is named as such.
[[noreturn]] void refuse_item(const std::string& sub, const std::string& option,
                              const std::string& text, const std::string& item) {
  // An empty item comes from an empty text, a doubled comma or one at either end. There is nothing
  // to quote then, so the whole text is shown with an example.
  if (item.empty())
    throw error{sub + ": " + option + ": '" + text +
                    "': give the numbers separated by commas, as 0.005,0.01,0.02",
                2};
  throw error{
      sub + ": " + option + ": '" + item + "' is not a number" +
          (item.find_first_of(" \t;") != std::string::npos ? " (separate the numbers by commas)"
                                                           : ""),
      2};
}

}  // namespace

std::vector<double> positive_list(const std::string& sub, const std::string& option,
                                  const std::string& text) {
  std::vector<double> out;
  std::size_t at = 0;
  // Cuts at each comma: in "0.005,0.01" the first is at 5, so the next item starts at 6 and runs
  // to the end. A comma at the very end leaves one more, empty item, which is refused and not
  // ignored.
  for (;;) {
    std::size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    if (item.empty() || !one_number(item)) refuse_item(sub, option, text, item);
    out.push_back(positive_number(sub, option, item));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// The parameter name is moved into name_, so shown_ is made from the member. Members are
// initialised in the order of their declaration, so name_ has to be declared before shown_ in the
// class.
reflection_input::reflection_input(std::string name, bool strict, const std::string& format,
                                   hkl_options how)
    : name_(std::move(name)),
      shown_(is_standard(name_) ? "standard input" : name_),
      strict_(strict),
      format_(format),
      how_(std::move(how)),
      forced_(named_format(format)) {
  // Plain text is read as the first format reads it unless --format names another.
  const reflection_format& plain =
      forced_ != nullptr && forced_->plain != nullptr ? *forced_ : reflection_formats().front();
  // Values for plain text, which also hold at first when --format names a converted format; open()
  // replaces kind_ once such a file has been read.
  hklf4_ = plain.hklf4;
  kind_ = plain.plain;
}

const std::vector<std::string>& reflection_input::formats() {
  static const std::vector<std::string> f =
      column_of(reflection_formats(), &reflection_format::name);
  return f;
}

namespace {

// The first bytes of a regular file, to tell its format; empty for anything else, which is
// read as HKLF 4 text. Only a regular file is opened here, and without waiting: a FIFO opened
// and closed again would have waited for its writer and then left it without a reader, whose
// next write would fail before the run opens the FIFO to read it.
std::string head_of(const std::string& path) {
  std::string head;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return head;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return head;
  struct stat st {};
  // The name may have come to stand for something else since stat(), so the type is asked again of
  // the descriptor that is now open.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One read of up to 4096 bytes. A short file leaves a shorter head, and a failed read an empty
    // one, which passes for plain text.
    head.resize(1 << 12);
    ssize_t n = ::read(fd, head.data(), head.size());
    head.resize(n > 0 ? std::size_t(n) : 0);
  }
  ::close(fd);
  return head;
}

}  // namespace

// Returns the unit to read from, which is not the given one for standard input. Other files are
// connected to the given unit, directly if they are plain text or through a memory file if they
// were converted. The conversion is kept in text_, so a second call does not read the source
// again.
int reflection_input::open(int unit) {
  if (hklf5() && !hklf5_allowed_)
    throw error{shown_ +
                ": --format hklf5 names a twinned file, which twinpair convert reads: it writes "
                "the reflections of the file's domain as HKLF 4"};
  // Standard input is taken as plain text without a look at its content. A format that must be
  // converted is read by the file's name and so cannot come this way.
  if (is_standard(name_)) {
    if (forced_ != nullptr && forced_->plain == nullptr)
      throw error{"standard input: --format " + format_ + " reads a file: name it"};
    return io::term_in;
  }
  if (!converted_) {
    const reflection_format* f = forced_;
    // The content is asked only if --format is absent, so a forced format skips the refusal of
    // HKLF 5 text as well; that is why the message can offer --format shelx. A recognised format
    // is settled first, and the search for a twin record runs only on the rest.
    if (format_.empty()) {
      const std::string head = head_of(name_);
      if (std::optional<hkl_format> told = detect_hkl_format(head)) {
        f = &reflection_format_of(*told);
      } else if (const long long line = hklf5_line(head); line > 0) {
        // Read as HKLF 4, every twin record of such a file would pass for a reflection.
        throw error{name_ + ":" + std::to_string(line) +
                    ": an HKLF 5 file (a twin record: a negative component in columns 29-32), "
                    "not the reflections of one domain: give its HKLF 4 file" +
                    (hklf5_allowed_ ? std::string(", or --format hklf5 to write the reflections "
                                                  "of its domain as HKLF 4")
                                    : ", or make one of the reflections of its domain with "
                                      "twinpair convert --format hklf5") +
                    " (--format shelx reads it as HKLF 4 all the same)"};
      }
    }
    // A row without words for plain text is a format that needs converting. With f null or plain,
    // the file is opened as it is further down.
    if (f != nullptr && f->plain == nullptr) {
      hkl_data d;
      try {
        d = read_hkl(name_, f->format, how_);
        text_ = classic_text(d, scale_);
      } catch (const hkl_error& e) {
        throw error{name_ + (e.line > 0 ? ":" + std::to_string(e.line) : "") + ": " + e.what};
      }
      // Set only after reading and converting have both succeeded; a file that threw does not
      // count as converted.
      converted_ = true;
      kind_ = d.kind;
      cell_ = d.cell;
      space_group_ = d.space_group;
      // An embedded HKLF 4 file is read as one; its lines are reported by the file's numbers.
      if (d.rows.empty() && !d.hklf4_text.empty()) {
        shown_ = name_ + " (its _shelx_hkl_file)";
        hklf4_ = f->hklf4;
        text_line_ = d.text_line;
      }
      note_ = "read " + d.kind + " from " + name_;
      if (d.rejected > 0)
        note_ += "; " + std::to_string(d.rejected) +
                 (d.rejected == 1 ? " reflection" : " reflections") +
                 " without a usable intensity or sigma left out";
      for (const std::string& n : d.notes) note_ += "; " + n;
      if (d.origin > 0) note_ += "; " + std::to_string(d.origin) + " of index 0 0 0 left out";
      // A scale other than 1 changes the numbers the user will find in the output, so the note
      // states the factor.
      if (scale_ != 1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", scale_);
        note_ += std::string("; intensities and sigmas multiplied by ") + buf +
                 " to fit the F8.2 fields";
      }
    }
  }
  if (!converted_) {
    io::open(unit, name_, io::status::old);
    return unit;
  }
  // The converted lines through a file of the memory, read as any file is.
  int fd = memfd_create("reflections", MFD_CLOEXEC);
  if (fd < 0) throw error{name_ + ": " + std::strerror(errno)};
  std::size_t done = 0;
  // write() may take only part of the text, so the loop goes on from done. An interruption by a
  // signal is no failure and is tried again.
  while (done < text_.size()) {
    ssize_t n = ::write(fd, text_.data() + done, text_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close() may change errno, so the reason is saved before the descriptor is given up.
      int err = errno;
      ::close(fd);
      throw error{name_ + ": " + std::strerror(err)};
    }
    done += std::size_t(n);
  }
  // Writing has left the position at the end of the memory file; without this step the first read
  // would find no lines.
  lseek(fd, 0, SEEK_SET);
  io::chan(unit).attach(unit, fd, name_, false);
  return unit;
}

// The returned function holds this object's address, so the object must stay in place as long as
// the reader may call it. Messages are gathered in reports_ and come out in finish().
wrong_line reflection_input::reporter() {
  return [this](std::string_view line, long long number) {
    // The count goes on past the limit while the messages stop, because finish() needs the full
    // number for the lines not shown and to tell whether any line was good.
    if (++wrong_ > shown_wrong_lines) return;
    // A line of an embedded text by the file's number: "x.cif:812 (its _shelx_hkl_file)".
    const std::string at = text_line_ > 0 ? name_ + ":" + std::to_string(text_line_ + number - 1) +
                                                " (its _shelx_hkl_file)"
                                          : shown_ + ":" + std::to_string(number);
    reports_.add("twinpair: " + at + ": wrong reflection format: " + io::escaped(line));
  };
}

void reflection_input::name_failure(io::failure& f) const {
  // A failure without a unit of its own, or on standard input, gets the name the user knows; other
  // units keep theirs.
  if (f.unit < 0 || f.unit == io::term_in) f.name = shown_;
}

// To be called once the reading is over, with the unit still open just behind the last line read.
// The reports are flushed first, so the wrong lines are shown before an error that ends the run.
void reflection_input::finish(int unit, long long read, bool terminated) {
  if (wrong_ > shown_wrong_lines)
    reports_.add("twinpair: " + shown_ + ": " + std::to_string(wrong_ - shown_wrong_lines) +
                 " more wrong-format lines not shown (" + std::to_string(wrong_) + " in all)");
  reports_.flush();
  if (terminated) {
    // What follows the terminating record is not read as reflections; a file joined from
    // several would otherwise lose all but the first without a word.
    io::channel& src = io::chan(unit);
    std::string_view line;
    long long rest = 0;
    // Blank lines there are no lines of data, as at the end of any HKLF 4 file.
    while (!src.eof && src.rdraw(80, line)) rest += !(hklf4_ && is_blank(line));
    if (rest > 0) {
      const std::string at = text_line_ > 0 ? name_ + ":" + std::to_string(text_line_ + read) +
                                                  " (its _shelx_hkl_file)"
                                            : shown_ + ":" + std::to_string(read + 1);
      std::string what =
          at + ": " + std::to_string(rest) + (rest == 1 ? " line follows" : " lines follow") +
          " the terminating record (0 0 0) and " + (rest == 1 ? "is" : "are") + " not read";
      if (strict_) throw error{what};
      warn(what + " (--strict makes this an error)");
    }
  }
  // read includes the wrong lines, so the difference is the number of good ones, and a single one
  // is enough. Five lines read with five wrong go on to the error.
  if (read - wrong_ > 0) return;
  // Tells apart three ways to end with nothing: a terminating record at the very start, a file
  // without lines, and lines of which none fits the format.
  std::string why = terminated && read == 0 ? "the first line is the terminating record (0 0 0)"
                    : read == 0
                        ? "the file is empty"
                        : std::to_string(read) + (read == 1 ? " line, not" : " lines, none") +
                              " in the reflection format: h, k, l in columns 1-12 (3I4), the "
                              "intensity and sigma in 13-28 (2F8.2 or F8.0,F8.2)";
  throw error{shown_ + ": no reflection read (" + why + ")"};
}

}  // namespace tp
