// Opening with the three statuses, closing with keep and delete, the reports of the frame.
#include "common/frame.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/write.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;

namespace {

// The tests below share this one unit, and the expected reports spell it out as "unit 4", so a
// change here must be made in those texts too.
constexpr int unit = 4;

// Gives the report text of a failed open, or an empty string when the open succeeds; in that case
// the unit stays open and the caller has to close it.
std::string open_report(const std::string& name, io::status st) {
  return report_of([&] { io::open(unit, name, st); });
}

// The text ends in "lately reading", which depends on the last transfer noted in the process and
// not on the open itself, so tests that follow a write call io::note_transfer(true) first. An open
// has no format, hence no "last format" line.
std::string open_failure(const std::string& what, const std::string& name) {
  return "open: " + what + "\napparent state: unit 4 named " + name +
         "\nlately reading sequential formatted external IO\n";
}

}  // namespace

TEST(report, lines) {
  // An empty name is shown as "(unnamed)", an empty layout drops the "last format" line, and the
  // final flag picks "reading" or "writing".
  EXPECT_EQ(io::report({"fmt", "end of file", 5, "", "(A)", true}),
            "fmt: end of file\napparent state: unit 5 (unnamed)\nlast format: (A)\n"
            "lately reading sequential formatted external IO\n");
  EXPECT_EQ(io::report({"write", "No space left on device", 8, "out.hkl", "", false}),
            "write: No space left on device\napparent state: unit 8 named out.hkl\n"
            "lately writing sequential formatted external IO\n");
}

TEST(stop, lines) {
  // The text goes between "STOP " and " statement executed" with its own blanks kept, so a single
  // blank gives three in a row. An empty text gives no line at all.
  EXPECT_EQ(io::stop_line(" "), "STOP   statement executed");
  EXPECT_EQ(io::stop_line(" Program stopped due to an error."),
            "STOP  Program stopped due to an error. statement executed");
  EXPECT_EQ(io::stop_line(""), "");
}

class open_close : public ::testing::Test {
 protected:
  scratch dir;
  // The channel outlives the fixture, so it is dropped even when an assertion ended the test
  // early; otherwise the next test would meet a unit still attached. This runs before the scratch
  // member is destroyed.
  void TearDown() override { io::chan(unit).drop(); }
};

TEST_F(open_close, status_old) {
  std::string missing = dir.path("missing");
  // The three trailing blanks are not part of the name: the report shows it without them.
  EXPECT_EQ(open_report(missing + "   ", io::status::old),
            open_failure("No such file or directory", missing));
  EXPECT_FALSE(fs::exists(missing));
  std::string f = dir.put("f", "abc\n");
  EXPECT_EQ(open_report(f, io::status::old), "");
  EXPECT_TRUE(io::chan(unit).writable);
  io::close_keep(unit);
  EXPECT_EQ(dir.get("f"), "abc\n");  // nothing written: nothing cut
}

TEST_F(open_close, status_new) {
  std::string f = dir.put("f", "abc\n");
  EXPECT_EQ(open_report(f, io::status::fresh), open_failure("'new' file exists", f));
  // With true as the last argument, open answers false for a failure instead of reporting it.
  EXPECT_FALSE(io::open(unit, f, io::status::fresh, true));
  EXPECT_EQ(dir.get("f"), "abc\n");
  std::string g = dir.path("g");
  EXPECT_TRUE(io::open(unit, g, io::status::fresh, true));
  io::close_keep(unit);
  EXPECT_TRUE(fs::exists(g));
  EXPECT_EQ(fs::file_size(g), 0u);
  EXPECT_FALSE(io::open(unit, dir.path("no/such/dir/x"), io::status::fresh, true));
  EXPECT_FALSE(io::open(unit, "", io::status::fresh, true));  // a blank name names no file
}

TEST_F(open_close, status_unknown_replaces_at_close) {
  std::string f = dir.put("f", "an older and much longer content\n");
  io::open(unit, f, io::status::unknown);
  // Four bytes replace 33, so without the cut at close the last 29 bytes of the older content
  // would still follow "new".
  io::emit(unit, "new\n", "(A)");
  io::close_keep(unit);
  EXPECT_EQ(dir.get("f"), "new\n");
  io::open(unit, dir.path("created"), io::status::unknown);
  io::close_keep(unit);
  EXPECT_EQ(fs::file_size(dir.path("created")), 0u);
}

TEST_F(open_close, a_directory_to_be_read) {
  // It would open for reading and read as an empty file.
  io::note_transfer(true);
  std::string d = dir.path("d");
  fs::create_directory(d);
  EXPECT_EQ(open_report(d, io::status::old), open_failure("Is a directory", d));
  // A refused open must leave the unit closed, not attached to the directory.
  EXPECT_FALSE(io::chan(unit).open());
}

TEST_F(open_close, a_dangling_link) {
  // A new file is never created through a link; an existing-or-new one is.
  io::note_transfer(true);
  std::string link = dir.path("link"), target = dir.path("target");
  fs::create_symlink(target, link);
  EXPECT_EQ(open_report(link, io::status::fresh), open_failure("'new' file exists", link));
  // fs::exists follows the link, so this shows that the refused open did not create the target.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(open_report(link, io::status::unknown), "");
  io::close_keep(unit);
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(open_close, read_only_file) {
  // A directory opens for reading only, whoever runs the test.
  std::string f = dir.path("ro");
  fs::create_directory(f);
  io::open(unit, f, io::status::unknown);
  // The open itself succeeds; the refusal comes only when a write starts, which is why the report
  // below carries the format of that write.
  EXPECT_FALSE(io::chan(unit).writable);
  EXPECT_EQ(report_of([] {
              io::wrtrec(unit, "(2I4)", {1, 2});
            }),
            "write start: can't write file\napparent state: unit 4 named " + f +
                "\nlast format: (2I4)\nlately writing sequential formatted external IO\n");
  io::close_keep(unit);
  EXPECT_TRUE(fs::is_directory(f));
}

TEST_F(open_close, delete_removes_only_regular_files) {
  std::string f = dir.put("f", "x");
  io::open(unit, f, io::status::old);
  io::close_delete(unit);
  EXPECT_FALSE(fs::exists(f));

  // A directory is opened only by the overwrite question's look for an existing name.
  fs::create_directory(dir.path("d"));
  // ASSERT ends the test here on failure, since closing with delete means nothing on a unit that
  // did not open.
  ASSERT_TRUE(io::open(unit, dir.path("d"), io::status::old, true));
  io::close_delete(unit);
  EXPECT_TRUE(fs::is_directory(dir.path("d")));

  // A device is neither a directory nor a regular file, and a user with enough rights could really
  // remove its name.
  io::open(unit, "/dev/null", io::status::old);
  io::close_delete(unit);
  EXPECT_TRUE(fs::exists("/dev/null"));

  std::string target = dir.put("target", "x");
  fs::create_symlink(target, dir.path("link"));
  io::open(unit, dir.path("link"), io::status::old);
  io::close_delete(unit);
  // The link points to a regular file, so the name goes; what it pointed to stays.
  EXPECT_FALSE(fs::is_symlink(dir.path("link")));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(open_close, write_failure_is_reported) {
  io::open(unit, "/dev/full", io::status::unknown);
  std::string r = report_of([] {
    // The device accepts the open and fails the write with "No space left on device". Output may
    // be held back until the close, so both calls sit inside report_of and the failure is caught
    // wherever it appears.
    io::emit(unit, "twin\n", "(3F20.9)");
    io::close_keep(unit);
  });
  EXPECT_EQ(r,
            "write: No space left on device\napparent state: unit 4 named /dev/full\n"
            "lately writing sequential formatted external IO\n");
}

TEST_F(open_close, names_with_nul_bytes_never_reach_the_system) {
  std::string f = dir.put("a", "x");
  // Taken as a C string this name would end at the NUL and mean the existing file "a", so exists
  // would say yes and the open would succeed. The report must show the full name, NUL included.
  std::string n = f + std::string(1, '\0') + "b";
  io::note_transfer(true);
  EXPECT_FALSE(io::exists(n));
  EXPECT_EQ(open_report(n, io::status::old), open_failure("Invalid argument", n));
}
