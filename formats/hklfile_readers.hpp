// Inside the formats library: the reader of each reflection format and the sign of its content
// (formats/hklfile_FORMAT.cpp), and the reading of the text that they share (hklfile_text.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/hklfile.hpp"

namespace gemmi {
struct SpaceGroup;
}

namespace hkl_reading {

// ---- The readers, a file each; their signs are as reflection_format's `begins`.

hkl_data read_xds_ascii(const std::string& content, const hkl_options& options);
bool xds_ascii_begins(std::string_view head);

hkl_data read_mtz(const std::string& content, const hkl_options& options);
bool mtz_begins(std::string_view head);

hkl_data read_cif(const std::string& content, const hkl_options& options);
cif_crystal cif_crystal_of(const std::string& content, const hkl_options& options);
bool cif_begins(std::string_view head);
std::optional<fcf_list> fcf_list_of(const std::string& content);

// ---- The text (hklfile_text.cpp).

[[noreturn]] void fail(std::string what, long long line = 0);

// A value from the file as it may be quoted in a message: at most 40 characters, anything
// unprintable (a binary file's bytes) as '?'.
std::string shown(std::string_view s);
std::string general(double v);  // to nine digits

bool starts_with(std::string_view s, std::string_view p);
std::string lower(std::string_view s);
bool blank(char c);
std::string_view trimmed(std::string_view s);

// A whole token as a finite number; from_chars takes no leading '+', and reads "inf" and
// "nan", which no file here means.
bool to_number(std::string_view s, double& v);
bool to_index(std::string_view s, int& v);
// A number read as a Miller index: whole and within int.
bool whole(double v, int& out);

// The lines of a text with their numbers from 1; '\r' before '\n' is dropped.
struct line_reader {
  std::string_view rest;
  long long number = 0;
  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    return true;
  }
};

// At most `most` words of a line; one more than that tells the caller there are too many.
std::vector<std::string_view> words(std::string_view line, std::size_t most);

// The Hermann-Mauguin symbol; empty for none.
std::string hm_of(const gemmi::SpaceGroup* sg);

// A reflection into the rows; one of index 0 0 0 only counted.
void add_row(hkl_data& d, int h, int k, int l, double i, double sigma);

// What a file given as another format is, in words for the message: " (it is an MTZ file)".
std::string what_it_is(std::string_view content);

// A text format's file must hold no NUL byte: binary data would otherwise be read as
// garbled lines, or pass as a CIF's words.
void check_text(std::string_view content);

}  // namespace hkl_reading
