// How the faces describe what the engine computes: a twin law, whose description the engine
// makes (engine/describe.hpp) and face.hpp's explain() and to_json() put into words; and the
// figures of a table, each described once for the text and the JSON. A figure function tells
// every figure of a row to a writer, with its key in the JSON object, its column in the text
// and its value in each; json_of() walks it with the writer of a JSON object, text_of() with
// that of a line of the table (or of its heads).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/describe.hpp"

namespace tp::table {

using namespace engine;

// s left-justified in `width` columns.
std::string left(const std::string& s, std::size_t width);
// v with `decimals` decimals; "-" for a v that is not finite, which the JSON has as null.
std::string number(double v, int decimals);
nlohmann::json value(double v);

// An integer vector, as integers: "1 0 -2" and [1, 0, -2].
std::string integers(const vec3d& v);
nlohmann::json vector_json(const vec3d& v);
// A matrix: rows of three numbers with nine decimals, each row after `indent`, and no minus
// sign on a zero in either.
std::string matrix_rows(const io::mat3d& m, const std::string& indent);
nlohmann::json matrix_json(const io::mat3d& m);

// A figure's column in the text: its head (none: the JSON's alone) and width, right-aligned
// or, where the width is negative, left-aligned; the tables by resolution show it where
// `by_shell`.
struct column {
  std::string head;
  int width = 0;
  bool by_shell = true;
};

// The writers that a row's figures are told to: the figure's key in the JSON object (none:
// the text's alone), its column, its value in the JSON and in the text.
class json_row {
 public:
  void operator()(const char* key, const column&, nlohmann::json v, const std::string&) {
    if (key != nullptr) j[key] = std::move(v);
  }
  nlohmann::json j = nlohmann::json::object();
};
class text_row {
 public:
  // The heads of the table's columns, or a row of it; of a table by resolution.
  explicit text_row(bool heads, bool shells = false) : heads_(heads), shells_(shells) {}
  void operator()(const char*, const column& c, const nlohmann::json&, const std::string& text);
  std::string line;

 private:
  bool heads_, shells_;
};

// The figures of row r, as `figures` tells them, in a JSON object and in a line of the text.
template <class F, class R>
nlohmann::json json_of(F figures, const R& r) {
  json_row w;
  figures(w, r);
  return w.j;
}
template <class F, class R>
std::string text_of(F figures, const R& r, bool heads = false, bool shells = false) {
  text_row w(heads, shells);
  figures(w, r);
  return w.line;
}

// A count; a number to three decimals; an estimate with its standard error, which the text
// shows in the estimate's column, 16 wide.
template <class W>
void count(W& w, const char* key, const column& c, long long n) {
  w(key, c, n, std::to_string(n));
}
template <class W>
void decimal(W& w, const char* key, const column& c, double v) {
  w(key, c, value(v), number(v, 3));
}
template <class W>
void estimate(W& w, const char* key, const char* error_key, const std::string& head, double v,
              double e) {
  w(key, {head, 16}, value(v), number(v, 3) + " ± " + number(e, 3));
  w(error_key, {}, value(e), "");
}

}  // namespace tp::table
