/*
 * Parses JSON text into nlohmann values and writes such values back as text, with its own error
 * messages, number layout and handling of repeated keys. One Reader template serves both value
 * types: parse_value picks a parser from the first byte, and arrays and objects call it again for
 * their contents, all sharing one position, one depth and one error. A failing step records the
 * error and returns false, and each caller passes that false up to run. On the way out, write
 * walks the value recursively and appends to one string. The rest compares values strictly and
 * converts between the sorted and the ordered type.
 */
#include "engine/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nuvro {

JsonError json_error_at(std::string_view text, std::size_t index, std::string message) {
  index = std::min(index, text.size());
  const std::string_view consumed = text.substr(0, index);
  const std::size_t last_nl = consumed.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const auto lines = static_cast<std::uint64_t>(std::count(consumed.begin(), consumed.begin() + line_start, '\n'));
  return JsonError{std::move(message), 1 + lines, static_cast<std::uint64_t>(index - line_start)};
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  // Range allowed for the second byte. Four lead bytes narrow it below; further bytes may take the
  // full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Below 0xA0 the value would fit in two bytes (overlong); with 0xED, above 0x9F it would be a
    // surrogate, U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // Below 0x90 the value would fit in three bytes; with 0xF4, above 0x8F it would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this keeps the reads below in
  // bounds.
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the call, as they need no look at their neighbours.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `cp` must be a code point of at most 0x10FFFF and no surrogate; the escape parser sees to both.
// Example: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// -1 marks a character that is no hex digit, so callers must test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over bytes. Positions follow one rule throughout: an error found on a byte
// already consumed is reported at pos_, one found while only peeking at pos_ + 1, so the column
// names the offending byte in both cases.
template <class J, bool kKeepRepeats>
class Reader {
 public:
  // The reader keeps a view, so the text must outlive it. Position and depth are not reset, so one
  // reader serves one run.
  Reader(std::string_view text, bool reject_duplicates) : text_(text), reject_duplicates_(reject_duplicates) {}

  std::expected<J, JsonError> run() {
    J value;
    // The root may be any value, a bare number or string included; after it only whitespace may
    // follow.
    if (!parse_value(value)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (pos_ < text_.size()) {
      fail_peek(kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return value;
  }

 private:
  // Returns false so that a parser can record the error and leave in one statement. The line and
  // column are worked out here, on failure only, so parsing itself keeps nothing but an index.
  bool fail_at(std::size_t index, std::string_view message) {
    error_ = json_error_at(text_, index, std::string(message));
    return false;
  }
  bool fail(std::string_view message) { return fail_at(pos_, message); }
  // The clamp keeps an error at the end of the text on the end and not one past it.
  bool fail_peek(std::string_view message) { return fail_at(std::min(text_.size(), pos_ + 1), message); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs a byte at pos_: callers test at_end() first, or use peek_or_null.
  char peek() const { return text_[pos_]; }
  // The null matches no digit, sign, point or exponent letter, so the number parser's loops stop
  // at the end of the text without a test of their own.
  char peek_or_null() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // After a false return `out` may be half filled and depth_ is not restored; that is harmless
  // because the first error ends the run.
  bool parse_value(J& out) {
    skip_whitespace();
    if (at_end()) return fail_peek(kEofValue);
    switch (peek()) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
        // The sign is consumed here, and parse_number steps back over it when it hands the text to
        // from_chars.
        ++pos_;
        return parse_number(false, out);
      case '"': {
        ++pos_;
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        // Tested before the bracket is consumed. Arrays and objects share the count, so it bounds
        // the recursion, and with it the stack, whatever their mix: kJsonMaxDepth open containers
        // are accepted, one more is not.
        if (depth_ == kJsonMaxDepth) return fail_peek(kRecursionLimit);
        ++pos_;
        ++depth_;
        if (!parse_array(out)) return false;
        --depth_;
        return true;
      case '{':
        if (depth_ == kJsonMaxDepth) return fail_peek(kRecursionLimit);
        ++pos_;
        ++depth_;
        if (!parse_object(out)) return false;
        --depth_;
        return true;
      default:
        if (is_digit(peek())) return parse_number(true, out);
        return fail_peek(kExpectedValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail(kEofValue);
      // The byte is consumed before it is compared. For "nux" the mismatch is found with pos_ at
      // 3, so the error names column 3.
      if (text_[pos_++] != expected) return fail(kExpectedIdent);
    }
    return true;
  }

  // pos_ is on the first digit; for a negative number the '-' is already consumed.
  bool parse_number(bool positive, J& out) {
    // Start of the number with its sign, for the conversion to double further down.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) return fail(kEofValue);
    const char first = text_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      // JSON allows no leading zero: "01" is refused, while "0", "0.5" and "0e1" go on.
      if (is_digit(peek_or_null())) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        // Tests whether one more digit still fits before multiplying. After 1844674407370955161 a
        // 5 fits, giving the largest 64-bit value, and a 6 does not. From then on the digits are
        // only passed over, and the number is read as a double.
        if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
        if (!is_float) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      return fail(kInvalidNumber);
    }
    const std::size_t int_end = pos_;

    if (peek_or_null() == '.') {
      is_float = true;
      ++pos_;
      const std::size_t frac_start = pos_;
      while (is_digit(peek_or_null())) ++pos_;
      // At least one digit must follow the point. "1." at the end of the text counts as cut short,
      // "1.x" as an invalid number.
      if (pos_ == frac_start) return fail_peek(at_end() ? kEofValue : kInvalidNumber);
    }
    const std::size_t mantissa_end = pos_;
    std::int64_t exponent = 0;
    bool exponent_overflow = false;
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++pos_;
      bool negative_exp = false;
      if (peek_or_null() == '+') {
        ++pos_;
      } else if (peek_or_null() == '-') {
        negative_exp = true;
        ++pos_;
      }
      if (at_end()) return fail(kEofValue);
      const char c = text_[pos_++];
      if (!is_digit(c)) return fail(kInvalidNumber);
      exponent = c - '0';
      while (is_digit(peek_or_null())) {
        ++pos_;
        // Once the exponent is out of range its remaining digits are consumed but no longer added
        // up, so the 64-bit value cannot overflow.
        if (exponent_overflow) continue;
        exponent = exponent * 10 + (text_[pos_ - 1] - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // A huge positive exponent on a non-zero mantissa cannot be held; stop right there.
          if (!negative_exp && mantissa_has_nonzero(start, mantissa_end)) return fail(kNumberOutOfRange);
          // What gets here is zero or too close to it for a double: "0e99999999999" and
          // "1e-99999999999" both end as 0.0, with the sign kept.
          exponent_overflow = true;
        }
      }
      if (negative_exp) exponent = -exponent;
      if (exponent_overflow) {
        out = positive ? 0.0 : -0.0;
        return true;
      }
    }

    // Integers keep their exact value: non-negative ones are stored unsigned and negative ones
    // signed, so the kind tells the sign.
    if (!is_float) {
      if (positive) {
        out = significand;
      } else if (significand == 0) {
        // As a double, the sign of "-0" survives being written out again.
        out = -0.0;  // "-0" has no integer form: the negative kind holds negative values only
      } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The subtraction wraps modulo 2^64, so a significand of 9223372036854775808 gives the
        // smallest int64_t, which a negation of the signed value could not reach.
        out = static_cast<std::int64_t>(0 - significand);
      } else {
        // Below the smallest int64_t: falls through to the conversion to double.
        is_float = true;
      }
      if (!is_float) return true;
    }

    double d = 0;
    // Works on the original text, so digits beyond 64 bits still count in the rounding, and it
    // does not depend on the locale.
    const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports values that are too large and too small with the same code. Only the
      // large ones are errors; the small ones become a signed zero.
      if (decimal_magnitude(start, int_end, mantissa_end, exponent) >= 0) return fail(kNumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      return fail(kNumberOutOfRange);
    }
    out = d;
    return true;
  }

  bool mantissa_has_nonzero(std::size_t start, std::size_t end) const {
    for (std::size_t i = start; i < end; ++i)
      if (text_[i] >= '1' && text_[i] <= '9') return true;
    return false;
  }

  // Power of ten of the leading non-zero digit: >= 0 means the value is at least 1, so a value
  // the double cannot hold overflowed; below 0 it underflowed.
  std::int64_t decimal_magnitude(std::size_t start, std::size_t int_end, std::size_t mantissa_end,
                                 std::int64_t exponent) const {
    std::int64_t place = 0;  // position relative to the decimal point: 0 = first digit after it
    std::size_t i = start;
    if (text_[i] == '-') ++i;
    const auto int_digits = static_cast<std::int64_t>(int_end - i);
    // Counts leading zeros on both sides of the point. For "0.00025e-400" there are 4, so the
    // power is 1 - 1 - 4 - 400 = -404, an underflow; for "12e400" it is 2 - 1 - 0 + 400 = 401, an
    // overflow.
    for (; i < mantissa_end; ++i) {
      if (text_[i] == '.') continue;
      if (text_[i] != '0') break;
      ++place;
    }
    // first non-zero digit index `place` among all digits; its power is int_digits - 1 - place
    return int_digits - 1 - place + exponent;
  }

  // pos_ is just past the opening quote.
  bool parse_string(std::string& out) {
    // Start of the run not yet copied. Plain bytes are appended a run at a time, at an escape or
    // at the closing quote.
    std::size_t start = pos_;
    for (;;) {
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        // Bytes from 0x80 up pass here unchecked; their encoding is tested once, when the string
        // is complete.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return fail(kEofString);
      const char c = text_[pos_];
      if (c == '"') {
        out.append(text_.data() + start, pos_ - start);
        ++pos_;
        // Covers raw bytes and decoded escapes together. The error is placed after the closing
        // quote and not at the bad byte.
        if (!valid_utf8(out)) return fail(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(text_.data() + start, pos_ - start);
        ++pos_;
        if (!parse_escape(out)) return false;
        // The next run starts behind the escape, whose decoded form is already in `out`.
        start = pos_;
        continue;
      }
      ++pos_;
      return fail(kControlChar);
    }
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail(kEofString);
    const char c = text_[pos_++];
    if (const char e = json_short_escape(c)) {
      out.push_back(e);
      return true;
    }
    if (c == 'u') return parse_unicode_escape(out);
    return fail(kInvalidEscape);
  }

  bool decode_hex(std::uint32_t& n) {
    // pos_ is at most the text's size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail(kEofString);
    }
    // All four bytes are taken before they are checked, so a bad digit is reported after them.
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(text_[pos_++]);
      ok = ok && v >= 0;
      // The mask keeps a -1 from spreading ones over the other digits; the result is dropped
      // anyway once `ok` is false.
      n = (n << 4) | static_cast<std::uint32_t>(v & 0xF);
    }
    return ok || fail(kInvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!decode_hex(n)) return false;
    // A trailing surrogate cannot come first; it gets the same message as a leading one without
    // its partner.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (at_end()) return fail(kEofString);
    if (text_[pos_++] != '\\') return fail(kUnexpectedEndOfHex);
    if (at_end()) return fail(kEofString);
    if (text_[pos_++] != 'u') return fail(kUnexpectedEndOfHex);
    std::uint32_t n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // pos_ is just past '['.
  bool parse_array(J& out) {
    out = J::array();
    // Refers to the list inside `out`, so elements are added in place without a lookup of the type
    // for each one.
    auto& items = out.template get_ref<typename J::array_t&>();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_peek(kEofList);
      const char c = peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (first) {
        // No comma is due before the first element. In "[,1]" the comma reaches parse_value, which
        // reports "expected value".
        first = false;
      } else if (c == ',') {
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_peek(kEofValue);
        // Checked here so that "[1,]" gets its own message and not "expected value".
        if (peek() == ']') return fail_peek(kTrailingComma);
      } else {
        return fail_peek(kExpectedListCommaOrEnd);
      }
      // The slot is made first and parsed in place, which saves a move. The reference stays valid
      // because nested values grow their own lists, not this one.
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
  }

  // pos_ is just past '{'.
  bool parse_object(J& out) {
    out = J::object();
    auto& members = out.template get_ref<typename J::object_t&>();
    if constexpr (kKeepRepeats) {
      // depth_ was already raised for this object, so nested objects use other lists than their
      // parent. The resize may move the outer lists, so no reference to one may be held across
      // parse_value.
      if (scratch_.size() <= depth_) scratch_.resize(depth_ + 1);
      scratch_[depth_].clear();
    }
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_peek(kEofObject);
      char c = peek();
      if (c == '}') {
        ++pos_;
        if constexpr (kKeepRepeats) move_members_in(members);
        return true;
      }
      // With `first` still set, a leading comma takes the next branch and is then refused as a key
      // that is not a string.
      if (c == ',' && !first) {
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_peek(kEofValue);
        c = peek();
        if (c == '}') return fail_peek(kTrailingComma);
      } else if (first) {
        first = false;
      } else {
        return fail_peek(kExpectedObjectCommaOrEnd);
      }
      if (c != '"') return fail_peek(kKeyMustBeString);
      ++pos_;
      std::string key;
      if (!parse_string(key)) return false;
      // Tested before the value is read, so the error points just past the repeated key.
      if (reject_duplicates_ && contains(members, key)) return fail("duplicate field `" + key + "`");

      skip_whitespace();
      if (at_end()) return fail_peek(kEofObject);
      if (peek() != ':') return fail_peek(kExpectedColon);
      ++pos_;

      J value;
      if (!parse_value(value)) return false;
      if constexpr (kKeepRepeats) {
        // Indexed afresh, since reading the value may have resized scratch_; depth_ is back at
        // this object's level by now.
        scratch_[depth_].emplace_back(std::move(key), std::move(value));
      } else {
        // A repeated key takes the later value.
        members.insert_or_assign(std::move(key), std::move(value));
      }
    }
  }

  bool contains(const typename J::object_t& members, const std::string& key) const {
    // In this mode `members` stays empty until the closing brace, so the scratch list is the one
    // to search.
    if constexpr (kKeepRepeats) {
      const auto& read = scratch_[depth_];
      return std::any_of(read.begin(), read.end(), [&](const auto& m) { return m.first == key; });
    } else {
      return members.find(key) != members.end();
    }
  }

  // The members read so far gather in this depth's scratch list and move into the object once,
  // at its end: growing the object's own list would copy every (const) key and allocate again
  // at each doubling. The ordered map's own de-duplication is bypassed: readers need to see a
  // repeated key.
  void move_members_in(typename J::object_t& members) {
    auto& read = scratch_[depth_];
    // The ordered map derives from a vector of pairs; through that base emplace_back adds without
    // looking for the key.
    auto& list = static_cast<typename J::object_t::Container&>(members);
    list.reserve(read.size());
    for (auto& [k, v] : read) list.emplace_back(std::move(k), std::move(v));
    // Clearing keeps the capacity, so the next object at this depth need not allocate the list
    // again.
    read.clear();
  }

  // Per object depth, the members of the object being read there (ordered reading only).
  std::vector<std::vector<std::pair<std::string, J>>> scratch_;

  std::string_view text_;
  bool reject_duplicates_;
  // Index of the next byte not yet consumed.
  std::size_t pos_ = 0;
  // Number of arrays and objects open around pos_.
  std::size_t depth_ = 0;
  JsonError error_;
};

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// Shortest round-trip digits in the layout the reader messages use too: plain decimal while the
// value's decimal exponent stays within (-5, 16], scientific outside ("1e20", "1.5e-7"), and an
// integral plain value keeps ".0".
void append_double(std::string& out, double v) {
  // Zero has no leading non-zero digit to place a point by. It equals -0.0 in a comparison, so the
  // sign must come from signbit.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double; the
  // code below only moves the point.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is read as part of the
  // number.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  // 1500 arrives as "1.5e+03": digits "15", kk = 4, k = 2, written as "15" + "00" + ".0". The ".0"
  // makes it read back as a double and not as an integer.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, so it is split into
    // "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits "15" and kk = -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent is that of the first digit, kk - 1: for 1.5e-7, kk is -6. 1e16 has kk = 17 and
    // lands here, while 1e15 is still written out in full.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += fmt::format("{}", kk - 1);
  }
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  auto flush = [&] { out.append(s.data() + run, i - run); };
  // Read through a pointer: strings here can be megabytes of base64 audio, and an indexed
  // string_view is a call per byte where the tests run unoptimised.
  const auto* const bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  while (i < size) {
    const unsigned char c = bytes[i];
    // Plain ASCII, 0x7F included, stays in the pending run and is copied by the next flush.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      // A bad byte is replaced by U+FFFD and reading resumes at the very next byte, so the output
      // is valid UTF-8 even when the input is not.
      flush();
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    // The pending run must go out before the escape, and `run` must then start behind the escaped
    // byte, or it would be written twice.
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

// Appends `v` to `out`. An indent of 0 means compact output without spaces or line breaks; `level`
// is the nesting depth, used for indentation alone. The recursion is as deep as the value and has
// no limit of its own.
template <class J>
void write(std::string& out, const J& v, int indent, int level) {
  using nlohmann::detail::value_t;
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<std::uint64_t>());
      return;
    case value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<std::int64_t>());
      return;
    case value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no form for NaN or infinity, so they are written as null and do not read back as
      // numbers.
      if (std::isfinite(d)) {
        append_double(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case value_t::string:
      append_escaped(out, v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::binary: {
      // Not produced by the reader; written as the array of its bytes.
      const auto& bytes = v.template get_ref<const typename J::binary_t&>();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(bytes[i]));
      }
      out.push_back(']');
      return;
    }
    case value_t::array: {
      const auto& items = v.template get_ref<const typename J::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        write(out, item, indent, level + 1);
      }
      // An empty array stays "[]" in indented output too; the closing bracket gets its own line
      // only after elements.
      if (indent && !items.empty()) newline(level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = v.template get_ref<const typename J::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        append_escaped(out, key);
        // The space after the colon belongs to the indented form only.
        out += indent ? ": " : ":";
        write(out, value, indent, level + 1);
      }
      if (indent && !members.empty()) newline(level);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  std::string out;
  out.reserve(128);
  write(out, v, indent, 0);
  return out;
}

}  // namespace

bool json_valid_utf8(std::string_view s) { return valid_utf8(s); }

std::expected<Json, JsonError> json_parse(std::string_view text, const JsonParseOptions& options) {
  // Without reject_duplicate_keys, the last of several equal keys wins.
  return Reader<Json, false>(text, options.reject_duplicate_keys).run();
}

std::expected<JsonOrdered, JsonError> json_parse_ordered(std::string_view text) {
  // Repeated keys all stay in the result, in the order of the text, so a lookup by key may not
  // show every member.
  return Reader<JsonOrdered, true>(text, false).run();
}

std::string json_dump(const Json& value) { return dump(value, 0); }
std::string json_dump(const JsonOrdered& value) { return dump(value, 0); }
// Adds to what `out` already holds, so a value can be written into the middle of a longer text.
void json_dump_to(std::string& out, const Json& value) { write(out, value, 0, 0); }
void json_dump_to(std::string& out, const JsonOrdered& value) { write(out, value, 0, 0); }
std::string json_dump_pretty(const Json& value) { return dump(value, 2); }
std::string json_dump_pretty(const JsonOrdered& value) { return dump(value, 2); }

// Integers compare by value whether stored signed or unsigned, but an integer never equals a
// double: 1 and 1.0 differ.
bool json_strict_equal(const Json& a, const Json& b) {
  using nlohmann::detail::value_t;
  const auto is_int = [](value_t t) { return t == value_t::number_unsigned || t == value_t::number_integer; };
  if (is_int(a.type()) && is_int(b.type())) {
    // The signs are compared first, because as uint64_t a stored -1 would equal
    // 18446744073709551615.
    const bool a_neg = a.type() == value_t::number_integer && a.get<std::int64_t>() < 0;
    const bool b_neg = b.type() == value_t::number_integer && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // A discarded value counts as null, just as the writer treats it.
  const auto kind = [](value_t t) { return t == value_t::discarded ? value_t::null : t; };
  if (kind(a.type()) != kind(b.type())) return false;
  switch (a.type()) {
    case value_t::number_float:
      // Plain double comparison: 0.0 equals -0.0, and NaN differs from itself.
      return a.get<double>() == b.get<double>();
    case value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_strict_equal(x[i], y[i])) return false;
      return true;
    }
    case value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Walking both in step is right as long as the object type iterates in key order; with
      // insertion order, equal members in another order would count as different.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_strict_equal(i->second, j->second)) return false;
      return true;
    }
    case value_t::null:
    case value_t::discarded:
      return true;
    default:
      // Both have the same type here, so the library's comparison has no numbers of different
      // kinds to convert.
      return a == b;
  }
}

// Order is lost, and of repeated keys the last one stays, as insert_or_assign overwrites in the
// order of the source.
Json json_from_ordered(const JsonOrdered& value) {
  if (value.is_object()) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, v] : value.get_ref<const JsonOrdered::object_t&>())
      members.insert_or_assign(key, json_from_ordered(v));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    const auto& src = value.get_ref<const JsonOrdered::array_t&>();
    items.reserve(src.size());
    for (const auto& v : src) items.push_back(json_from_ordered(v));
    return out;
  }
  // Neither an object nor an array, so the library's conversion between its value types has no
  // members to reorder or merge.
  return Json(value);
}

// Members come out in the order in which the source iterates, not in that of any text it was once
// parsed from.
JsonOrdered json_to_ordered(const Json& value) {
  if (value.is_object()) {
    JsonOrdered out = JsonOrdered::object();
    // The keys are unique already: appended without the ordered map's search.
    auto& members = static_cast<JsonOrdered::object_t::Container&>(out.get_ref<JsonOrdered::object_t&>());
    const auto& src = value.get_ref<const Json::object_t&>();
    // Reserving avoids regrowth, which would copy each key, as the pairs hold them const.
    members.reserve(src.size());
    for (const auto& [key, v] : src) members.emplace_back(key, json_to_ordered(v));
    return out;
  }
  if (value.is_array()) {
    JsonOrdered out = JsonOrdered::array();
    auto& items = out.get_ref<JsonOrdered::array_t&>();
    const auto& src = value.get_ref<const Json::array_t&>();
    items.reserve(src.size());
    for (const auto& v : src) items.push_back(json_to_ordered(v));
    return out;
  }
  return JsonOrdered(value);
}

}  // namespace nuvro
