// Usage errors of twinpair's command line: what a failed parse tells the user, in twinpair's
// own words, with the nearest name when a word looks like a slip of the keyboard.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tp {

// The number of insertions, deletions, substitutions and swaps of neighbours that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The names that `word` was probably meant to be: those nearest to it by edit distance, when
// that is small for the length of the word without its leading dashes, or of which it is the
// start; a name that differs only in its dashes (-distance, --distance) is always close.
// Empty when none is close.
std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& names);

// The usage line of a subcommand, from its declarations: its positionals and required options,
// e.g. "usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]".
std::string usage_line(const CLI::App& sub);

// The message of a word that names no subcommand of `top`.
std::string not_a_subcommand(const CLI::App& top, const std::string& word);

// The lines that tell why the parse of `words` (the arguments after the program's name) by
// `top` failed with `e`; each line is whole, "twinpair ..." or "usage: ...".
std::vector<std::string> usage_error(CLI::App& top, const std::vector<std::string>& words,
                                     const CLI::ParseError& e);

// Validators of option values whose complaints are in twinpair's words, so that a usage error
// says them as they are: "'0' is not a positive number", "'13' is not a number from 1 to 12",
// "'foo' is not one of xds, dials, cif or p4p". Each shows in the help as CLI11's own would.
CLI::Validator positive();
CLI::Validator from_to(int least, int most);
CLI::Validator one_of(const std::vector<std::string>& names);

// The options of every subcommand as the bash completion reads them, from the declarations
// themselves: a line a subcommand, its name and then each option's names, each followed by
// ":file" (it takes a file name), ":value" (a value that is no file), ":{a,b,c}" (a choice) or
// nothing (a flag).
std::string completion_table(const CLI::App& top);

}  // namespace tp
