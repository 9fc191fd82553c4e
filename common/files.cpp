// The file-name dialogue.
#include "common/files.hpp"

#include <algorithm>

#include "common/frame.hpp"
#include "common/read.hpp"
#include "common/write.hpp"

namespace io {

// Handles file names as blank-padded fields of namelen columns, which the helpers edit in place
// without changing their width. Input names are asked for until the file exists. Output names go
// through askout, which tests them against the held file before filopn removes an old file and
// opens a new one.
std::string namefield(std::string_view s) {
  std::string f(s.substr(0, namelen));
  f.resize(namelen, ' ');
  return f;
}

bool blank(std::string_view field) {
  return field.find_first_not_of(' ') == std::string_view::npos;
}

// Without a blank, find gives npos and substr returns the whole field; a leading blank gives an
// empty word.
std::string_view firstword(std::string_view field) { return field.substr(0, field.find(' ')); }

void defext(std::string& name, std::string_view ext) {
  if (name.find('.') != std::string::npos) return;
  std::size_t p = name.find(' ');
  // A field without room for the whole extension keeps the part that fits.
  for (std::size_t k = 0; p != std::string::npos && k < ext.size() && p + k < name.size(); ++k)
    name[p + k] = ext[k];
}

// Closes up inner blanks too: "my out" becomes "myout", and the freed columns return as blanks at
// the end.
void unblank(std::string& name) {
  std::size_t n = name.size();
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  name.resize(n, ' ');
}

std::string askinp(const std::function<void()>& question, std::string_view ext,
                   std::string_view dflt) {
  for (;;) {
    question();
    std::string f = rdline(term_in, namelen);
    // The default goes in before the extension, so a default without a point is extended like a
    // typed name.
    if (!dflt.empty() && blank(f)) f = namefield(dflt);
    if (!ext.empty()) defext(f, ext);
    if (exists(f)) return f;
    wrtrec(term_out, "(' File not found: ',A)", {f});
  }
}

bool filopn(int unit, int /*mode*/, const std::string& name) {
  if (open(unit, name, status::old, true)) {
    wrtext(term_out, {" File already exists! Delete it? Y/N [<CR>=Y] "});
    char a = rdline(term_in, 1)[0];
    if (a != 'Y' && a != 'y' && a != 'J' && a != 'j' && a != ' ') {
      // A refusal keeps the old file and frees the unit for the next name.
      close_keep(unit);
      return false;
    }
    close_delete(unit);
  }
  if (open(unit, name, status::fresh, true)) return true;
  wrtext(term_out, {" ERROR opening file: ", name});
  return false;
}

namespace {

// Checked before the overwrite question, whose yes would remove the held file while the run
// still writes to it.
void refuse_held(const held_file& held, int unit, const std::string& name) {
  if (held.unit >= 0 && same_file(held.unit, name))
    throw failure::of_open(unit, name.substr(0, name.find_last_not_of(' ') + 1),
                           std::string(held.what), false);
}

}  // namespace

bool askout(std::string_view heading, std::string& name, int unit, const held_file& held) {
  wrtrec(term_out, "(1X,A,A)", {heading, name});
  prompt(term_out, "  [<CR>] or enter new file name: ");
  std::string answer = rdline(term_in, namelen);
  if (!blank(answer)) name = answer;
  // Done before the held-file test, so that the name tested is the one filopn opens.
  unblank(name);
  refuse_held(held, unit, name);
  if (filopn(unit, 2, name)) return true;
  wrtext(term_out, {" Enter new file name: "});
  name = rdline(term_in, namelen);
  unblank(name);
  refuse_held(held, unit, name);
  // There is one retry only; a second failure goes back to the caller as false.
  return filopn(unit, 2, name);
}

}  // namespace io
