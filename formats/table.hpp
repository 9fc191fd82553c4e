// Tables of kinds of things, a row a kind and a column a thing about it (its name, its words,
// its reader), and what is looked up in them: the row whose column holds a value, and a column
// as a list in words. A kind's names and words are then written once, in its row, where a switch
// a column would repeat the kinds. Header-only and C++17, for the readers of formats/ and the
// faces alike.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The first row of `rows` whose `column` (a pointer to a member) equals `key`; null when none
// does.
template <class Rows, class Column, class Key>
auto row_where(const Rows& rows, Column column, const Key& key) -> decltype(&*std::begin(rows)) {
  for (const auto& r : rows)
    if (r.*column == key) return &r;
  return nullptr;
}

// The `value` column of that row; none when no row has the key.
template <class Rows, class Column, class Key, class Value>
auto value_where(const Rows& rows, Column column, const Key& key, Value value)
    -> std::optional<std::decay_t<decltype((*std::begin(rows)).*value)>> {
  if (const auto* r = row_where(rows, column, key)) return (*r).*value;
  return std::nullopt;
}

// The values of a column, in the order of the rows; with `keep`, only those of the rows it
// keeps.
template <class Rows, class Column, class Keep>
std::vector<std::string> column_of(const Rows& rows, Column column, Keep keep) {
  std::vector<std::string> values;
  for (const auto& r : rows)
    if (keep(r)) values.emplace_back(r.*column);
  return values;
}

template <class Rows, class Column>
std::vector<std::string> column_of(const Rows& rows, Column column) {
  return column_of(rows, column, [](const auto&) { return true; });
}

// Words as a list: "a, b, c" and `last` before the last of them, " or d" or ", or d".
inline std::string listed(const std::vector<std::string>& words, std::string_view last) {
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += i + 1 == words.size() ? std::string(last) : std::string(", ");
    s += words[i];
  }
  return s;
}
