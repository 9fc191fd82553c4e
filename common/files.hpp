// The file-name dialogue: default extensions, input-file questions with their existence
// check, and output files opened after the overwrite question.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace io {

constexpr std::size_t namelen = 60;

// A 60-character file-name field holding `s`.
std::string namefield(std::string_view s);
bool blank(std::string_view field);
// The name up to its first blank; a field without blanks is the name whole.
std::string_view firstword(std::string_view field);

void defext(std::string& name, std::string_view ext);
void unblank(std::string& name);

// Asks until an existing file is named. `question` writes the question, its last line a
// prompt; `ext` and `dflt` may be empty.
std::string askinp(const std::function<void()>& question, std::string_view ext,
                   std::string_view dflt);

// Mode 2: creates an output file on `unit`, asking before an existing one is replaced.
bool filopn(int unit, int mode, const std::string& name);

// A file the run holds open on `unit` that a new output must not be; naming it ends the run
// with the "open" report `what`.
struct held_file {
  int unit = -1;
  std::string_view what;
};

// The output-file question: `name` holds the default and receives the answer.
bool askout(std::string_view heading, std::string& name, int unit, const held_file& held = {});

}  // namespace io
