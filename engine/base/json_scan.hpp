#pragma once
// A forward cursor over JSON text, for readers that take a few well-known message shapes
// straight from the text instead of building a tree first.
//
// Every step accepts only what json_parse accepts and yields the same values (strings decoded
// the same way, numbers in the same three kinds). Where the text is anything else, or something
// the cursor does not take on (a number out of range), the step returns false and the reader
// gives up: it then reads the text with the tree reader, which reports the failure with its
// own message and position. A reader that gives up never has to know why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvro {

// A number as the tree reader keeps it: non-negative integers unsigned, negative ones signed,
// everything with a fraction or exponent (and "-0", and integers beyond 64 bits) a double.
struct JsonScanNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  // As a double, the way an integer is converted when read as one.
  double as_double() const {
    switch (kind) {
      case Kind::Unsigned: return static_cast<double>(u);
      case Kind::Signed: return static_cast<double>(i);
      case Kind::Float: return d;
    }
    return d;
  }
};

// Marks member `i` of a record read; false when it was read before (the tree reader reports
// the duplicate).
inline bool first_time(std::uint32_t& seen, std::size_t i) {
  const std::uint32_t bit = std::uint32_t{1} << i;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

class JsonScanner {
 public:
  enum class Step : std::uint8_t { Item, End, Fail };

  explicit JsonScanner(std::string_view text) : text_(text) {}

  // The byte the next value starts with, after whitespace; '\0' at the end.
  char peek_value() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // '{' or '[' of the next value; the container's members or items follow.
  bool enter_object() { return enter('{'); }
  bool enter_array() { return enter('['); }
  // The next member of the object entered: its key (valid until the next key is read) and
  // the cursor before its value; End after the closing brace. `first` is true before the
  // object's first member and kept up to date.
  Step next_member(bool& first, std::string_view& key);
  // The next item of the array entered: the cursor before it; End after the closing bracket.
  Step next_item(bool& first);

  // The next value is an object: `member(key)` is called for each of its members and reads
  // the member's value; false as soon as a step or a call fails.
  template <class F>
  bool each_member(F&& member) {
    return enter_object() && members(true, member);
  }
  // The same for an object already entered, `first` as for next_member: its members from here.
  template <class F>
  bool members(bool first, F&& member) {
    std::string_view key;
    for (;;) {
      switch (next_member(first, key)) {
        case Step::End: return true;
        case Step::Fail: return false;
        case Step::Item:
          if (!member(key)) return false;
      }
    }
  }
  // The next value is an array: `item()` is called for each of its items and reads it.
  template <class F>
  bool each_item(F&& item) {
    if (!enter_array()) return false;
    bool first = true;
    for (;;) {
      switch (next_item(first)) {
        case Step::End: return true;
        case Step::Fail: return false;
        case Step::Item:
          if (!item()) return false;
      }
    }
  }

  // Values. Each reads one whole value of that kind, or fails.
  bool string(std::string& out);
  bool number(JsonScanNumber& out);
  bool boolean(bool& out);
  // null, leaving the cursor where it was when the next value is something else.
  bool null_if_next();
  // Any number, narrowed to float as the tree reader narrows it: through double.
  bool f32(float& out);
  // A JSON integer from 0 to `max` only.
  bool uint_at_most(std::uint64_t max, std::uint64_t& out);
  // null (left empty) or the value.
  bool opt_string(std::optional<std::string>& out);
  bool opt_f32(std::optional<float>& out);
  // Any value, checked as the tree reader checks it.
  bool skip_value();

  // Only whitespace is left.
  bool at_end();

 private:
  bool enter(char open);
  // Compact text has no whitespace between tokens: one look settles it.
  void skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  }
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  // pos_ just past the opening quote; the decoded text is appended to out.
  bool string_body(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& n);
  bool literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string skipped_;
};

}  // namespace nuvro
