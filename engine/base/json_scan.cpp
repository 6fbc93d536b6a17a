/*
 * Reads JSON text in place with one forward cursor, handing values straight to the caller without
 * building a tree. A container is opened with enter, then stepped with next_member or next_item,
 * and the caller must consume the value after each Item before stepping again. The steps, the
 * string reader and the number reader share pos_, while depth_ rises in enter and falls at the
 * closing bracket. Failure is a bare false or Step::Fail with no message, and the cursor may stop
 * part way, so a failed scan cannot simply be resumed.
 */
#include "engine/base/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace nuvro {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 must be tested before the value is shifted into a code unit, as hex4 does.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Meant for after the outermost value: blanks may follow it, but other text makes this false.
bool JsonScanner::at_end() {
  skip_ws();
  return pos_ == text_.size();
}

// With depth_ already at 127 the bracket is refused before anything is consumed, which also bounds
// the nesting of recursive readers.
bool JsonScanner::enter(char open) {
  if (peek_value() != open || depth_ == kJsonMaxDepth) return false;
  ++pos_;
  ++depth_;
  return true;
}

// The caller sets first to true before the first call and leaves it alone afterwards. The key may
// view key_, which the next key needing decoding overwrites, even one in a nested object, so use
// or copy it before reading on.
JsonScanner::Step JsonScanner::next_member(bool& first, std::string_view& key) {
  skip_ws();
  if (pos_ == text_.size()) return Step::Fail;
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return Step::End;
  }
  // The closing brace was tested before the comma, so `{"a":1,}` fails: after the comma only a
  // quote is accepted.
  if (!first) {
    if (c != ',') return Step::Fail;
    ++pos_;
    skip_ws();
    if (pos_ == text_.size()) return Step::Fail;
    c = text_[pos_];
  }
  first = false;
  if (c != '"') return Step::Fail;
  ++pos_;
  // Keys are nearly always plain: a view of the text serves them.
  const std::size_t start = pos_;
  bool plain = true;
  while (pos_ < text_.size()) {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    // An escape needs decoding, a control byte must fail and a byte past ASCII needs the UTF-8
    // check, so all three go to string_body.
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
      plain = b == '"';
      break;
    }
    ++pos_;
  }
  // Text that ends inside the key leaves plain true, hence the second test; string_body then
  // reports the failure.
  if (plain && pos_ < text_.size()) {
    key = text_.substr(start, pos_ - start);
    ++pos_;
  } else {
    pos_ = start;
    key_.clear();
    if (!string_body(key_)) return Step::Fail;
    key = key_;
  }
  skip_ws();
  if (pos_ == text_.size() || text_[pos_] != ':') return Step::Fail;
  ++pos_;
  return Step::Item;
}

JsonScanner::Step JsonScanner::next_item(bool& first) {
  skip_ws();
  if (pos_ == text_.size()) return Step::Fail;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return Step::End;
  }
  if (!first) {
    if (text_[pos_] != ',') return Step::Fail;
    ++pos_;
    skip_ws();
    // A bracket straight after a comma must be refused here, because Item would otherwise be
    // returned with no value to read.
    if (pos_ == text_.size() || text_[pos_] == ']') return Step::Fail;
  }
  first = false;
  return Step::Item;
}

bool JsonScanner::string(std::string& out) {
  if (peek_value() != '"') return false;
  ++pos_;
  out.clear();
  return string_body(out);
}

// Starts just past the opening quote and appends to out, which callers clear first because the
// UTF-8 check covers all of it. Unescaped runs are copied whole, and start moves past each escape
// so its source bytes are not copied.
bool JsonScanner::string_body(std::string& out) {
  std::size_t start = pos_;
  bool high = false;  // a raw byte past ASCII: the whole decoded text is checked at the end
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++pos_;
    }
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_];
    out.append(text_.data() + start, pos_ - start);
    ++pos_;
    if (c == '"') return !high || json_valid_utf8(out);
    if (c != '\\' || !escape(out)) return false;
    start = pos_;
  }
}

bool JsonScanner::escape(std::string& out) {
  if (pos_ == text_.size()) return false;
  const char c = text_[pos_++];
  if (const char e = json_short_escape(c)) {
    out.push_back(e);
    return true;
  }
  if (c != 'u') return false;
  std::uint32_t n = 0;
  // A low surrogate cannot come first, so it is refused before the pair is looked for.
  if (!hex4(n) || (n >= 0xDC00 && n <= 0xDFFF)) return false;
  if (n >= 0xD800 && n <= 0xDBFF) {
    // Only a pair of escapes makes a code point past the first plane.
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    pos_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half gives ten bits: D83D and DE00 leave 0x3D and 0x200, which join to 0xF600 and
    // become 0x1F600.
    n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
  }
  append_utf8(out, static_cast<char32_t>(n));
  return true;
}

bool JsonScanner::hex4(std::uint32_t& n) {
  if (text_.size() - pos_ < 4) return false;
  n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_digit(text_[pos_++]);
    if (v < 0) return false;
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// Digits gather in significand with exp10 as the power of ten, so 12.5e3 becomes 125 with exponent
// 2. The text decides the kind: 1 is Unsigned, but 1.0 and 1e0 are Float.
bool JsonScanner::number(JsonScanNumber& out) {
  const char lead = peek_value();
  if (lead != '-' && !is_digit(lead)) return false;
  const std::size_t start = pos_;
  const bool negative = lead == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return false;
  std::uint64_t significand = 0;
  bool fits = true;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone, so 01 fails while 0.1 and 0e1 go on.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return false;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits and a
      // 6 does not. Once fits is false the digits are only stepped over, and from_chars rereads
      // them from start.
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return false;
  }
  bool integral = true;
  int exp10 = 0;  // of the significand's last digit
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    const std::size_t frac = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) {
        significand = significand * 10 + digit;
        --exp10;
      }
      ++pos_;
    }
    if (pos_ == frac) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    bool negative_exp = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) negative_exp = text_[pos_++] == '-';
    const std::size_t digits = pos_;
    int e = 0;
    // Nine digits at most enter e, which keeps it within int; the rest are still consumed so the
    // length test sees them.
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_)
      if (pos_ - digits < 9) e = e * 10 + (text_[pos_] - '0');
    // Exponents past what the tree reader reads through from_chars are left to it.
    if (pos_ == digits || pos_ - digits > 9) return false;
    exp10 += negative_exp ? -e : e;
  }
  if (integral && fits) {
    if (!negative) {
      out.kind = JsonScanNumber::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    // The limit is 2^63, one more than the largest positive value, so the minimum int64 stays an
    // integer. Negating in unsigned arithmetic avoids signed overflow there.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = JsonScanNumber::Kind::Signed;
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }
  // "-0", fractions, exponents and integers past 64 bits are doubles. A significand and a power
  // of ten that are both exact doubles give the correctly rounded value in one multiplication
  // or division, as from_chars would; the rest goes through from_chars, and out of range is
  // left to the tree reader.
  if (fits && significand <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double d = static_cast<double>(significand);
    // 1.25 arrives as 125 with exponent -2 and is divided by 100; multiplying by an inexact 0.01
    // could round twice.
    d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
    out.kind = JsonScanNumber::Kind::Float;
    out.d = negative ? -d : d;
    return true;
  }
  double d = 0;
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != text_.data() + pos_ || std::isinf(d)) return false;
  out.kind = JsonScanNumber::Kind::Float;
  out.d = d;
  return true;
}

// Moves only on a full match. The byte after the word is not examined, so the x in `truex` is left
// for the next structural step to refuse.
bool JsonScanner::literal(std::string_view word) {
  if (text_.size() - pos_ < word.size() || text_.compare(pos_, word.size(), word) != 0) return false;
  pos_ += word.size();
  return true;
}

// out is written before the word is matched, so it counts only when this returns true.
bool JsonScanner::boolean(bool& out) {
  switch (peek_value()) {
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    default: return false;
  }
}

bool JsonScanner::null_if_next() { return peek_value() == 'n' && literal("null"); }

bool JsonScanner::f32(float& out) {
  JsonScanNumber n;
  if (!number(n)) return false;
  out = static_cast<float>(n.as_double());
  return true;
}

// max is inclusive. The kind test refuses 3.0, 1e2 and -0 as well as negatives, and out is
// unchanged on failure.
bool JsonScanner::uint_at_most(std::uint64_t max, std::uint64_t& out) {
  JsonScanNumber n;
  if (!number(n) || n.kind != JsonScanNumber::Kind::Unsigned || n.u > max) return false;
  out = n.u;
  return true;
}

// A null leaves out as it was, so the caller starts with an empty optional; emplace runs only when
// no null was read.
bool JsonScanner::opt_string(std::optional<std::string>& out) { return null_if_next() || string(out.emplace()); }

bool JsonScanner::opt_f32(std::optional<float>& out) {
  if (null_if_next()) return true;
  float f = 0;
  if (!f32(f)) return false;
  out = f;
  return true;
}

// Skipped values are still fully checked: strings are decoded into the scratch skipped_, and
// numbers meet the same limits as in number. Nested values recurse through the lambdas.
bool JsonScanner::skip_value() {
  switch (peek_value()) {
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    case '"': return string(skipped_);
    case '[': return each_item([this] { return skip_value(); });
    case '{': return each_member([this](std::string_view) { return skip_value(); });
    default: {
      JsonScanNumber n;
      return number(n);
    }
  }
}

}  // namespace nuvro
