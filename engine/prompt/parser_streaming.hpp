#pragma once
// Best-effort reading of a JSON answer while it streams in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::prompt {

// The value readable from a partial JSON text: the whole text, else the prefix up to the last
// complete top-level container, else the text with the open braces and then the open brackets
// closed. Open strings are not closed, so a cut string gives nothing rather than a wrong value.
std::optional<Json> parse_partial_json(std::string_view text);

namespace detail {

// What the reads above need to know of a text, gathered byte by byte so that a stream reads
// each byte once. Two counts: the strict one (escapes skip the next byte) tells which reads
// must fail; the loose one (a quote after a backslash never closes a string) finds the last
// complete top-level container and how many closers to append.
struct PartialJsonScan {
  std::string stack;  // strict: '{' and '[' in order of opening
  bool in_string = false;
  bool escaped = false;
  bool broken = false;  // strict: a closer that does not match; no later byte counts
  bool loose_in_string = false;
  char prev = '\0';
  std::int64_t brackets = 0, braces = 0;
  std::size_t last_end = 0;  // offset just past the last complete top-level container; 0: none
  std::size_t scanned = 0;   // bytes of the text read so far

  // Reads the bytes of `text` past `scanned` (`text` only grows between calls).
  void scan(std::string_view text);
  bool complete() const { return !broken && !in_string && stack.empty(); }
  // Whether `braces` "}" and then `brackets` "]" close exactly what is open.
  bool closed_by(std::size_t braces, std::size_t brackets) const;
};

// Where the text past `from` without surrounding white space begins and ends in `text`.
std::pair<std::size_t, std::size_t> trimmed_range(std::string_view text, std::size_t from);

// The reads in order: the whole text, the prefix up to the last complete top-level container,
// the text with the open braces and then the open brackets closed. `scan` has read `text`, so
// a read that must fail is not tried. `whole` reads the text when it is one value, `prefix` the
// prefix (a stream keeps its result), `closed` the text with closers appended.
template <class Whole, class Prefix, class Closed>
auto read_partial(const PartialJsonScan& scan, std::size_t start, std::size_t end, Whole&& whole, Prefix&& prefix,
                  Closed&& closed) -> decltype(whole()) {
  if (start == end) return std::nullopt;
  if (scan.complete()) {
    if (auto value = whole()) return value;
  }
  // A read of the very same text as above would fail the same way, so it is skipped.
  if (scan.last_end != 0 && scan.last_end != end) {
    if (auto value = prefix(scan.last_end)) return value;
  }
  if (scan.braces <= 0 && scan.brackets <= 0) return std::nullopt;
  const auto add_braces = static_cast<std::size_t>(std::max<std::int64_t>(scan.braces, 0));
  const auto add_brackets = static_cast<std::size_t>(std::max<std::int64_t>(scan.brackets, 0));
  if (!scan.closed_by(add_braces, add_brackets)) return std::nullopt;
  return closed();
}

// The text of a stream read once, as the strict reader would read it: the values that are complete
// are built once, and the containers still open keep what they hold so far, so reading the text
// with its open containers closed costs the open containers, not the text.
//
// `Tree` builds the values: `Value`, `Object` and `Array` types; `scalar(Json)`; `object()`,
// `put(Object&, std::string, Value)`, `close(Object&)`, `object_with(Object&, const std::string*
// key, const Value* member)` (the value of an open object with one more member, which may replace
// one); the same for arrays with `array()`, `push`, `close`, `array_with(Array&, const Value*)`;
// `from_json(Json)` for a value read whole; `hand_out(const Value&)`, what a caller gets.
template <class Tree>
class GrowingJson {
 public:
  using Value = typename Tree::Value;

  std::size_t origin() const { return origin_; }
  // Forgets everything and reads from `origin` on.
  void restart(std::size_t origin) {
    stack_.clear();
    root_.reset();
    token_ = Token::none;
    broken_ = false;
    hold_ = npos;
    origin_ = pos_ = origin;
  }

  // Reads `text` up to `end` (bytes past it are white space that may still change meaning).
  void read(Tree& tree, std::string_view text, std::size_t end) {
    while (pos_ < end && !broken_ && hold_ == npos) {
      // String content up to the next quote or backslash changes nothing.
      if (token_ == Token::string && !escaped_) {
        while (pos_ < end && text[pos_] != '"' && text[pos_] != '\\') ++pos_;
        if (pos_ == end) break;
      }
      step(tree, text, pos_++);
    }
  }

  // The value of the text up to `end` when it is one JSON value.
  std::optional<Value> whole(Tree& tree, std::string_view text, std::size_t end) {
    if (!usable(end) || !stack_.empty()) return std::nullopt;
    if (root_) return tree.hand_out(*root_);
    if (token_ != Token::bare) return std::nullopt;
    auto last = bare_value(tree, text, end);
    if (!last) return std::nullopt;
    return std::move(*last);
  }

  // The value of the text up to `end` with every open container closed.
  std::optional<Value> closed(Tree& tree, std::string_view text, std::size_t end) {
    if (!usable(end) || stack_.empty()) return std::nullopt;
    Frame& top = stack_.back();
    std::optional<Value> member;
    if (token_ == Token::bare) {
      member = bare_value(tree, text, end);
      if (!member) return std::nullopt;
    } else if (token_ != Token::none || !(top.state == State::first || top.state == State::after_value)) {
      return std::nullopt;
    }
    std::optional<Value> value;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      Frame& f = stack_[i];
      const Value* m = member ? &*member : nullptr;
      value = f.object ? tree.object_with(f.members, m ? &f.key : nullptr, m) : tree.array_with(f.items, m);
      member = std::move(value);
    }
    return member;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;
  // first: just opened; key: after a comma in an object; colon: after a key; value: a value is
  // due (after a colon, or a comma in an array); after_value: a comma or the closer is due.
  enum class State : std::uint8_t { first, key, colon, value, after_value };
  enum class Token : std::uint8_t { none, string, bare };
  struct Frame {
    bool object = false;
    State state = State::first;
    std::string key;
    typename Tree::Object members{};
    typename Tree::Array items{};
  };

  // The text so far can be read: nothing refused, and no byte the reader refuses before `end`
  // (a held byte past `end` is trimmed white space).
  bool usable(std::size_t end) const { return !broken_ && token_ != Token::string && (hold_ == npos || end <= hold_) && pos_ >= end; }

  bool value_due() const {
    if (stack_.empty()) return !root_;
    const Frame& f = stack_.back();
    return f.object ? f.state == State::value : f.state == State::first || f.state == State::value;
  }

  // A number or literal running to `end`, as the reader reads it there.
  std::optional<Value> bare_value(Tree& tree, std::string_view text, std::size_t end) {
    auto v = read_token(text.substr(token_start_, end - token_start_));
    if (!v) return std::nullopt;
    return tree.scalar(std::move(*v));
  }

  // A whole token as the reader reads it; the common forms (plain ASCII strings, small
  // non-negative integers, the three words) without starting the reader.
  static std::optional<Json> read_token(std::string_view t) {
    if (t.size() >= 2 && t.front() == '"') {
      bool plain = true;
      for (std::size_t i = 1; i + 1 < t.size() && plain; ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        plain = b >= 0x20 && b < 0x7F && b != '\\';
      }
      if (plain) return Json(std::string(t.substr(1, t.size() - 2)));
    } else if (!t.empty() && t.size() <= 18 && t[0] >= '0' && t[0] <= '9' && (t[0] != '0' || t.size() == 1)) {
      std::uint64_t n = 0;
      bool digits = true;
      for (char c : t) {
        digits = digits && c >= '0' && c <= '9';
        n = n * 10 + std::uint64_t(c - '0');
      }
      if (digits) return Json(n);
    } else if (t == "true" || t == "false") {
      return Json(t == "true");
    } else if (t == "null") {
      return Json(nullptr);
    }
    auto v = json_parse(t);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  void complete(Tree& tree, Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.object) tree.put(f.members, std::move(f.key), std::move(v));
    else tree.push(f.items, std::move(v));
    f.state = State::after_value;
  }

  static bool delimiter(char c) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':': case '[': case ']': case '{': case '}': case '"':
        return true;
      default:
        return false;
    }
  }
  // White space to the trimming but not to the reader, and bytes of characters beyond ASCII:
  // outside a string they make the text unreadable unless they end up in the trimmed tail.
  static bool held(char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\v' || c == '\f'; }

  void step(Tree& tree, std::string_view text, std::size_t i) {
    const char c = text[i];
    if (token_ == Token::string) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') {
        token_ = Token::none;
        auto s = read_token(text.substr(token_start_, i + 1 - token_start_));
        if (!s) {
          broken_ = true;
          return;
        }
        if (key_) {
          Frame& f = stack_.back();
          f.key = std::move(s->get_ref<std::string&>());
          f.state = State::colon;
        } else {
          complete(tree, tree.scalar(std::move(*s)));
        }
      }
      return;
    }
    if (token_ == Token::bare) {
      if (held(c)) {
        hold_ = i;
        --pos_;  // read it again once it is known to be trailing white space
        return;
      }
      if (!delimiter(c)) return;
      token_ = Token::none;
      auto v = read_token(text.substr(token_start_, i - token_start_));
      if (!v) {
        broken_ = true;
        return;
      }
      complete(tree, tree.scalar(std::move(*v)));
    }
    if (held(c)) {
      hold_ = i;
      --pos_;
      return;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        return;
      case '"':
        if (value_due()) key_ = false;
        else if (!stack_.empty() && stack_.back().object &&
                 (stack_.back().state == State::first || stack_.back().state == State::key))
          key_ = true;
        else break;
        token_ = Token::string;
        escaped_ = false;
        token_start_ = i;
        return;
      case '{':
      case '[':
        if (!value_due() || stack_.size() == kJsonMaxDepth) break;
        stack_.emplace_back();
        stack_.back().object = c == '{';
        if (c == '{') stack_.back().members = tree.object();
        else stack_.back().items = tree.array();
        return;
      case '}':
      case ']': {
        if (stack_.empty()) break;
        Frame& f = stack_.back();
        if (f.object != (c == '}') || !(f.state == State::first || f.state == State::after_value)) break;
        Value v = f.object ? tree.close(f.members) : tree.close(f.items);
        stack_.pop_back();
        complete(tree, std::move(v));
        return;
      }
      case ',':
        if (stack_.empty() || stack_.back().state != State::after_value) break;
        stack_.back().state = stack_.back().object ? State::key : State::value;
        return;
      case ':':
        if (stack_.empty() || !stack_.back().object || stack_.back().state != State::colon) break;
        stack_.back().state = State::value;
        return;
      default:
        if (!value_due()) break;
        token_ = Token::bare;
        token_start_ = i;
        return;
    }
    broken_ = true;
  }

  std::vector<Frame> stack_;
  std::optional<Value> root_;
  Token token_ = Token::none;
  bool escaped_ = false;
  bool key_ = false;     // the open string is a key
  bool broken_ = false;  // the reader refuses the text read so far, whatever follows
  std::size_t token_start_ = 0;
  std::size_t hold_ = npos;  // a byte that is refused unless it lies in the trimmed tail
  std::size_t origin_ = 0, pos_ = 0;
};

// Values as engine JSON.
struct JsonTree {
  using Value = Json;
  using Object = Json;
  using Array = Json;
  Json scalar(Json&& v) { return std::move(v); }
  Json object() { return Json::object(); }
  Json array() { return Json::array(); }
  void put(Json& o, std::string&& key, Json&& v) { o[std::move(key)] = std::move(v); }
  void push(Json& a, Json&& v) { a.push_back(std::move(v)); }
  Json close(Json& c) { return std::move(c); }
  Json object_with(const Json& o, const std::string* key, const Json* v) {
    Json out = o;
    if (key) out[*key] = *v;
    return out;
  }
  Json array_with(const Json& a, const Json* v) {
    Json out = a;
    if (v) out.push_back(*v);
    return out;
  }
  Json from_json(Json&& v) { return std::move(v); }
  Json hand_out(const Json& v) { return v; }
};

}  // namespace detail

// One stream: collects chunks and reads the text so far after each, as parse_partial_json would,
// in time proportional to the new bytes and the open containers (beyond handing out the value).
// `Tree` builds the values (detail::GrowingJson); not thread-safe: one caller per stream.
template <class Tree>
class BasicStreamingPartialJsonParser {
 public:
  using Value = typename Tree::Value;

  BasicStreamingPartialJsonParser() = default;
  explicit BasicStreamingPartialJsonParser(Tree tree) : tree_(std::move(tree)) {}

  bool finished() const { return !buffer_.has_value(); }
  // The text so far (empty once finished).
  std::string_view text() const { return buffer_ ? std::string_view(*buffer_) : std::string_view(); }
  Tree& tree() { return tree_; }
  // Appends `chunk` and reads the buffer so far; nothing when no value is readable yet.
  // Once finished it appends nothing and yields nothing.
  std::optional<Value> feed(std::string_view chunk) {
    if (!buffer_) return std::nullopt;
    buffer_->append(chunk);
    return read();
  }
  // Appends `chunk` without reading.
  void append(std::string_view chunk) {
    if (buffer_) buffer_->append(chunk);
  }
  // Takes the buffer, finishing the stream whatever the outcome, and reads it.
  Result<Value> finish() {
    if (!buffer_) return fail(CoreError::tool("streaming json: no parseable content"));
    auto value = read();
    buffer_.reset();
    if (value) return std::move(*value);
    return fail(CoreError::tool("streaming json: no parseable content"));
  }
  // Takes the buffer without reading, finishing the stream.
  std::string take() {
    std::string out = buffer_ ? std::move(*buffer_) : std::string();
    buffer_.reset();
    return out;
  }

 private:
  std::optional<Value> read() {
    const std::string_view text = *buffer_;
    scan_.scan(text);
    // Leading white space can only grow while the buffer could still end inside a character.
    if (!start_fixed_) {
      start_ = detail::trimmed_range(text, 0).first;
      start_fixed_ = text.size() - start_ >= 4;
    }
    const std::size_t end = detail::trimmed_range(text, start_).second;
    if (growing_.origin() != start_) growing_.restart(start_);
    growing_.read(tree_, text, end);
    const auto whole = [&]() { return growing_.whole(tree_, text, end); };
    const auto prefix = [&](std::size_t last_end) -> std::optional<Value> {
      // The prefix only changes when a later container completes, so it is read once.
      if (prefix_end_ != last_end) {
        prefix_end_ = last_end;
        prefix_value_.reset();
        if (auto value = json_parse(text.substr(start_, last_end - start_)))
          prefix_value_ = tree_.from_json(std::move(*value));
      }
      if (!prefix_value_) return std::nullopt;
      return tree_.hand_out(*prefix_value_);
    };
    const auto closed = [&]() { return growing_.closed(tree_, text, end); };
    return detail::read_partial(scan_, start_, end, whole, prefix, closed);
  }

  Tree tree_{};
  std::optional<std::string> buffer_ = std::string();
  detail::PartialJsonScan scan_;
  detail::GrowingJson<Tree> growing_;
  std::size_t start_ = 0;  // where the text past leading white space begins
  bool start_fixed_ = false;
  std::size_t prefix_end_ = 0;  // the prefix last read, and its value
  std::optional<Value> prefix_value_;
};

using StreamingPartialJsonParser = BasicStreamingPartialJsonParser<detail::JsonTree>;

}  // namespace nuvro::prompt
