// The run frame: numbered channels over buffered file descriptors, opening and closing
// files, the stop, the run-time error report and the handling of interrupts.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace io {

// Set by the signal handler; the run ends at the next read or write that sees it.
extern volatile std::sig_atomic_t g_pending;
// Throws when an interrupt, termination or quit request has arrived (a hangup is a
// termination request).
void poll();

constexpr int term_in = 5;
constexpr int term_out = 6;

class channel;

// What went wrong, for a program that tells failures in words of its own: the classic report
// shows `op` and `what`, which stay as they are; a kind never depends on their wording.
enum class failure_kind {
  system,           // the system refused an open, a read or a write: `what` is its message
  end_of_file,      // the data ended before the values that were asked for
  bad_character,    // a character that a numeric field may not hold
  invalid_number,   // a free-form value that is no number
  bad_exponent,     // a number whose exponent is malformed
  bad_repeat,       // a repeat count that is no positive whole number
  missing_element,  // a matrix element left empty: a null value or a slash
  not_writable,     // a write to a file opened for reading only
};

// A run-time error: thrown by the record layer and the engine, reported once by the program
// that runs them. Built by the named constructors below, one for each kind of transfer.
struct failure {
  std::string op;      // what failed, the report's first words: "open", "write", "fmt", "list in"
  std::string what;    // why, in the report's words: "end of file", a system message
  int unit = -1;       // -1: a text field was being read (internal I/O)
  std::string name;    // empty for the terminal
  std::string layout;  // empty: no read or write with a layout of its own was in progress
  bool reading = true;
  // Where the fault stands, each from 1, 0 when unknown: the character of a text field, and the
  // line of the file. The run-time report does not show them.
  int column = 0;
  long long line = 0;
  std::string text{};  // the text field of a failed internal read
  failure_kind kind = failure_kind::system;
  int row = 0;  // the row of a matrix being read, from 1; 0 when not known

  static failure of_read(const channel& c, std::string op, std::string what,
                         std::string_view layout, failure_kind k = failure_kind::system);
  static failure of_write(const channel& c, std::string op, std::string what,
                          std::string_view layout = {}, failure_kind k = failure_kind::system);
  static failure of_text(std::string op, std::string what, std::string_view layout = {},
                         int column = 0, failure_kind k = failure_kind::system);
  // `reading`: the direction of the last transfer before the opening.
  static failure of_open(int unit, std::string name, std::string what, bool reading);
};

// The report lines, each ended by a line feed.
std::string report(const failure& f);

// A stop: `line` is written to the error stream after every channel is closed (empty: nothing).
struct stop_request {
  std::string line;
};

// The line a stop with text `t` writes; empty for an empty text.
std::string stop_line(std::string_view t);

[[noreturn]] void stop(std::string_view t);

enum class status { old, fresh, unknown };

// What a descriptor leads to, for how a read or write on it may have to wait: a regular file
// never keeps it long, a pipe or socket may keep it for good, and so may a terminal or device.
enum class medium { file, pipe, other };

class channel {
 public:
  int unit = 0;
  int fd = -1;
  std::string name;  // as opened, without trailing blanks; empty for the terminal
  bool writable = false;
  bool last_write = false;
  bool eof = false;  // the end of the file has been met

  bool open() const { return fd >= 0; }

  // One line without its line end, cut after `n` characters; false at the end of the file
  // (no character left). The view lives until the next read of this channel.
  bool rdraw(std::size_t n, std::string_view& line) {
    poll_requests();
    if (ipos_ < iend_) {  // the common case, a whole line in the buffer, inline
      const char* p = ibuf_.get() + ipos_;
      if (const char* nl = find_line_end(p, iend_ - ipos_)) {
        auto len = static_cast<std::size_t>(nl - p);
        line = std::string_view(p, len < n ? len : n);
        ipos_ += len + 1;
        return true;
      }
    }
    return rdraw_rest(n, line);
  }
  // The input buffer's bytes not yet read, for a reader that takes whole lines from it by
  // skip() rather than by rdraw(): empty once they are used up, until rdraw() reads more.
  // The view lives until the next read of this channel.
  std::string_view pending() {
    poll_requests();
    return {ibuf_.get() + ipos_, iend_ - ipos_};
  }
  // Takes n bytes of pending(), which must hold them.
  void skip(std::size_t n) { ipos_ += n; }
  // One character, '\n' for a line end, -1 at the end of the file.
  int getc() { return ipos_ < iend_ || fill() ? static_cast<unsigned char>(ibuf_[ipos_++]) : -1; }
  int peekc() { return ipos_ < iend_ || fill() ? static_cast<unsigned char>(ibuf_[ipos_]) : -1; }

  // Appends bytes to the output buffer; the buffer never splits what one call appends unless
  // the piece is larger than the buffer itself.
  void put(std::string_view s);
  void flush();
  // Room for n bytes (at most the buffer size) at the end of the output buffer, which
  // commit() then takes in: a piece built in place.
  char* room(std::size_t n) {
    if (olen_ + n > ohigh_) drain();
    return obuf_.get() + olen_;
  }
  void commit(std::size_t n) {
    olen_ += n;
    last_write = true;
  }
  bool line_flush = false;  // terminal output that a person watches

  void attach(int unit_no, int fdes, std::string nm, bool can_write);
  void close_keep();
  void close_delete();
  void drop();  // forget buffered output after a failure, close without checks

 private:
  bool fill();
  bool rdraw_rest(std::size_t n, std::string_view& line);
  void drain();
  void reserve_ahead(std::size_t n);
  void write_head(std::size_t n);
  void note_written(std::string_view written);
  [[noreturn]] void write_failed(int err, std::string_view written);
  // The first line feed of the n bytes at p, or null. Short lines, the usual ones, are
  // looked at 48 bytes at once without a call or a loop.
  static const char* find_line_end(const char* p, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 48) {
      const __m128i nl = _mm_set1_epi8('\n');
      auto at = [&](std::size_t k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))) << (16 * k);
      };
      if (std::uint64_t m = at(0) | at(1) | at(2)) return p + __builtin_ctzll(m);
      return static_cast<const char*>(std::memchr(p + 48, '\n', n - 48));
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', n));
  }
  static void poll_requests() {
    if (g_pending != 0) poll();
  }
  static constexpr std::size_t bufsize = 1 << 16;
  std::unique_ptr<char[]> ibuf_;
  std::size_t ipos_ = 0, iend_ = 0;
  bool at_end_ = false;
  // A file's output goes out in pieces of this size at offsets that are multiples of it, the
  // rest kept in the buffer: the system takes such writes in whole pages, and smaller writes,
  // or writes that end inside a page, cost it more (a fifth to a half more in the benchmark's
  // floor); 512 KiB pieces gave the loop no more.
  static constexpr std::size_t piece = 1 << 18;
  std::unique_ptr<char[]> obuf_;
  std::size_t olen_ = 0;
  std::size_t ocap_ = 0;    // the buffer's size: for a file a piece and one more append
  std::size_t ohigh_ = 0;   // the fill that an append may not pass without a write first
  long long opos_ = 0;      // a file's offset of the buffer's first byte
  long long line_end_ = 0;  // a file's offset after the last line end written to it
  long long reserved_ = 0;  // a file's offset up to which space is reserved ahead
  medium medium_ = medium::file;
  std::string line_;  // a line that spans two buffer fills
};

channel& chan(int unit);

// Opens `name` (trailing blanks ignored) on `unit`. A failure throws the "open" report, or
// returns false when `give_back` is set. An existing file (status::old) that is not a regular
// file, a pipe or a device, is opened for reading only and without waiting for a writer.
bool open(int unit, std::string_view name, status st, bool give_back = false);
void close_keep(int unit);
void close_delete(int unit);
void close_all();

// Whether a file of that name exists (a blank name never does).
bool exists(std::string_view name);
// Whether `name` (trailing blanks ignored) denotes the file open on `unit`, under any name.
bool same_file(int unit, std::string_view name);
// Whether two names denote one existing file (the same device and inode: links too).
bool same_file(std::string_view a, std::string_view b);

// A file-name field without its trailing blanks.
std::string_view rtrim(std::string_view s);

// The direction of the last transfer, shown in the report of a failed opening.
void note_transfer(bool reading);

// A line to the error stream; terminal output is flushed first so the two keep their order.
void errline(std::string_view s);

// Blocks until `fd` can be read or a signal arrives (then poll() throws).
void wait_input(int fd);

// The singular-matrix pause: resumes, or ends the run as a stop.
void pause(std::string_view message);

// An interrupt, termination or quit request that ends the run: thrown by the reads and writes
// that see it.
struct interrupted {
  int sig;  // as it arrived: a hangup stays SIGHUP, though it ends the run as SIGTERM does
};

// Sets up signals and the terminal channels: what a program does before it uses the engine.
void start();

// Starts, runs the driver, ends the run with the classic stop, report or interrupt lines;
// returns the exit status.
int run(void (*driver)());

}  // namespace io
