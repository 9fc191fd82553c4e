// DIALS: the orientation matrix of a crystal of an experiment list (JSON), O = D⁻¹ of its
// real-space axes, read from the events of nlohmann's parser without building the document.
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "formats/import_readers.hpp"

namespace importing {

std::string dials_begins(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return "";
  return "'{' on line " + std::to_string(place_of(text, first).first);
}

namespace {

// The text as nlohmann's parser reads it: byte by byte through this iterator, which records
// how far the parser has read, for the lines of the messages, and calls `heed` every 64 KiB.
struct json_reach {
  const char* begin;
  const char* at;  // one past the last byte read
  import_heed heed;
};

class json_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  json_iterator(const char* p, json_reach* r) : p_(p), r_(r) {}
  reference operator*() const { return *p_; }
  json_iterator& operator++() {
    r_->at = ++p_;
    if (((p_ - r_->begin) & 0xffff) == 0 && r_->heed != nullptr) r_->heed();
    return *this;
  }
  json_iterator operator++(int) {
    json_iterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const json_iterator& o) const { return p_ == o.p_; }
  bool operator!=(const json_iterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  json_reach* r_;
};

// What a DIALS reader takes from the events of the parser: the "crystal" list of the top
// object, its length, and the three axes of the crystal asked for. The document is never
// built, so that its memory does not grow with the file; the first fault of its content is
// kept and told once the whole text has proved to be JSON.
class dials_events : public nlohmann::json::json_sax_t {
 public:
  dials_events(std::string_view text, const json_reach& reach, int wanted)
      : text_(text), reach_(reach), wanted_(wanted) {}

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("true or false"); }
  bool number_integer(number_integer_t v) override { return number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return value("a string"); }
  bool binary(binary_t&) override { return value("binary data"); }
  bool start_object(std::size_t) override {
    value("an object");
    if (depth_ == 2 && in_list_ && crystals_ == wanted_) in_wanted_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2) in_wanted_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    value("a list");
    if (depth_ == 3 && in_wanted_ && axis_ >= 0 && !axis_open_) axis_open_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_list_ = false;
    if (depth_ == 3 && axis_open_) close_axis();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && k == "crystal") {
      if (list_line_ > 0)
        fault("a second \"crystal\" list; the first is line " + std::to_string(list_line_));
      else
        list_line_ = line();
      expect_list_ = true;
    } else if (depth_ == 3 && in_wanted_) {
      for (int i = 0; i < 3; ++i)
        if (k == keys[i]) {
          if (axis_line_[i] > 0)
            fault(which() + ": a second \"" + keys[i] + "\"; the first is line " +
                  std::to_string(axis_line_[i]));
          else
            axis_line_[i] = line();
          axis_ = i;
          axis_values_ = 0;
          axis_kind_.clear();
        }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    // `position` counts the bytes read, the one that does not fit last; a number's overflow
    // is told where the number begins.
    std::size_t at = position > 0 ? position - 1 : 0;
    if (e.id == 406) at = position > token.size() ? position - token.size() : 0;
    auto [l, c] = place_of(text_, at);
    if (e.id == 406)  // a number beyond the range of a double
      fail(shown(token) + " lies outside the range of numbers (1e-308 to 1e308 in size)", l, c);
    if (position > text_.size())
      fail("not valid JSON: the file ends before the JSON text does", l, c);
    // The token as far as the parser read it, which ends at the byte that does not fit.
    std::string_view t = token;
    if (t.size() > 40) t = t.substr(t.size() - 40);
    fail("not valid JSON: " + shown(t) + " does not belong there", l, c);
  }

  // After the parse: the axes of the crystal asked for, or what is wrong.
  gemmi::Mat33 axes(imported& m) const {
    if (first_fault_) throw *first_fault_;
    if (list_line_ == 0 || !list_seen_) fail("no \"crystal\" list: not a DIALS experiment list");
    m.crystals = crystals_;
    if (crystals_ == 0) fail("the \"crystal\" list is empty", list_line_);
    if (wanted_ > crystals_)
      fail("there is no crystal " + std::to_string(wanted_) + ": the file holds " +
           std::to_string(crystals_) + (crystals_ == 1 ? " crystal" : " crystals"));
    for (int i = 0; i < 3; ++i)
      if (axis_line_[i] == 0) fail(which() + ": no \"" + keys[i] + "\"", wanted_line_);
    return d_;
  }

 private:
  static constexpr const char* keys[3] = {"real_space_a", "real_space_b", "real_space_c"};

  int line() const { return place_of(text_, std::size_t(reach_.at - reach_.begin)).first; }
  std::string which() const { return "crystal " + std::to_string(wanted_); }
  void fault(std::string what, int at = 0) {
    if (!first_fault_) first_fault_ = import_error{std::move(what), at > 0 ? at : line()};
  }

  // The start of every value, at the depth of the container that holds it.
  bool value(const char* kind) {
    if (depth_ == 1 && expect_list_) {
      // The crystals are the values of this list, one level further in.
      list_seen_ = in_list_ = std::string_view(kind) == "a list";
      expect_list_ = false;
    } else if (depth_ == 2 && in_list_) {
      if (++crystals_ == wanted_) wanted_line_ = line();
    } else if (depth_ == 3 && in_wanted_ && axis_ >= 0 && !axis_open_) {
      if (std::string_view(kind) != "a list") {
        axis_kind_ = std::string("it is ") + kind;
        close_axis();
      }
    } else if (depth_ == 4 && axis_open_) {
      ++axis_values_;
      if (std::string_view(kind) != "a number" && axis_kind_.empty())
        axis_kind_ = "its value " + std::to_string(axis_values_) + " is " + kind;
    }
    return true;
  }
  bool number(double v) {
    if (depth_ == 4 && axis_open_ && axis_values_ < 3) d_[axis_][axis_values_] = v;
    return value("a number");
  }
  void close_axis() {
    if (axis_kind_.empty() && axis_values_ != 3)
      axis_kind_ = "it holds " + std::to_string(axis_values_) + " values";
    if (!axis_kind_.empty())
      fault(which() + ": \"" + keys[axis_] + "\" is not three numbers: " + axis_kind_,
            axis_line_[axis_]);
    axis_ = -1;
    axis_open_ = false;
  }

  std::string_view text_;
  const json_reach& reach_;
  int wanted_;
  int depth_ = 0;
  bool expect_list_ = false, list_seen_ = false, in_list_ = false, in_wanted_ = false;
  int list_line_ = 0, wanted_line_ = 0, crystals_ = 0;
  int axis_ = -1, axis_values_ = 0;
  bool axis_open_ = false;
  std::string axis_kind_;
  int axis_line_[3] = {0, 0, 0};
  gemmi::Mat33 d_;
  std::optional<import_error> first_fault_;
};

}  // namespace

// DIALS experiment lists: the direct axes of each crystal model in Å.
imported read_dials(std::string_view text, int crystal, bool check, import_heed heed) {
  json_reach reach{text.data(), text.data(), heed};
  dials_events events(text, reach, crystal);
  nlohmann::json::sax_parse(json_iterator(text.data(), &reach),
                            json_iterator(text.data() + text.size(), &reach), &events);
  imported m;
  m.format = source_format::dials;
  m.kind = format_words(m.format);
  gemmi::Mat33 d = events.axes(m);
  m.crystal = crystal;
  m.o = from_direct(d);
  m.scale = "O = D⁻¹, D the rows real_space_a, b, c in Å (no scale)";
  finish(m, check);
  return m;
}

}  // namespace importing
