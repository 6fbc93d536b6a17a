/*
 * Formats strings, floats and durations as text, and decodes, trims and changes the case of UTF-8.
 * decode_utf8 is the common base: validation, counting, escaping and trimming all step through
 * text with it and inherit its rule that a bad byte costs one step. Float texts first pass
 * non_finite_text, then shortest_digits reduces the value to digits and a point position, which
 * the layout functions turn into text. Durations pick a unit and share fmt_decimal. ICU supplies
 * Unicode properties and non-ASCII case mapping, while ASCII is mostly handled without it.
 */
#include "engine/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace nuvro {

// ---- UTF-8 -----------------------------------------------------------------------------

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length, its payload bits and the smallest code point that length may
  // encode. 0xC0, 0xC1 and bytes above 0xF4 can't start a valid sequence and fall through to the
  // failure case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // Checked before any continuation byte is read, so the loop below stays inside text.
  if (text.size() - pos < len) {
    ++pos;
    return kReplacementChar;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    // Only the lead byte is skipped on failure, so the next call looks at the following byte
    // afresh: E2 82 41 gives U+FFFD, U+FFFD, then 'A'. Skipping the whole length would swallow the
    // 'A'.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit patterns alone let some bad values through: E0 80 80 decodes to 0, below its minimum
  // of 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing bad values first means the branches below only see encodable code points, and what
  // they write passes is_valid_utf8. U+00E9, for example, becomes C3 A9.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    if (decode_utf8(text, pos) == kReplacementChar) {
      // A literal U+FFFD is three bytes; a decoding failure advances by one.
      if (pos - before != 3) return false;
    }
  }
  return true;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++n;
  }
  return n;
}

// ---- quoted form -----------------------------------------------------------------------

bool needs_unicode_escape(char32_t c) {
  // Settles ASCII without an ICU lookup. The plain space must be answered here, because its
  // category is U_SPACE_SEPARATOR and the switch would escape it.
  if (c >= 0x20 && c < 0x7F) return false;
  if (c < 0x20 || c == 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // Extending characters such as U+0301 would visually join the character or quote before them, so
  // they are escaped although their category is not in the switch.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

namespace {

void append_unicode_escape(std::string& out, char32_t c) {
  // Eight hex digits hold any 32-bit value, so to_chars cannot run out of room.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

// Appends one character with the debug escapes; `quote` is the delimiter that must be
// escaped (the other quote character is left alone).
void append_escaped_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (needs_unicode_escape(c)) {
    append_unicode_escape(out, c);
    return;
  }
  append_utf8(out, c);
}

}  // namespace

void append_escape_debug(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fast path: a run of printable ASCII that needs no escape.
    std::size_t run = pos;
    // The scan passes over ASCII bytes only, so it stops at the start of a character or of a bad
    // byte, where decode_utf8 can take over. After that one character the scan starts again.
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    append_escaped_char(out, decode_utf8(text, pos), '"');
  }
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escape_debug(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escape_debug(out, text);
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

namespace {
// One body serves both overloads, since spans of std::string and of std::string_view are unrelated
// types. An empty span gives "[]".
template <class T>
std::string quoted_list_impl(std::span<const T> items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
  }
  out += ']';
  return out;
}
}  // namespace

std::string quoted_list(std::span<const std::string> items) { return quoted_list_impl(items); }
std::string quoted_list(std::span<const std::string_view> items) { return quoted_list_impl(items); }

std::string char_debug(char32_t c) {
  std::string out = "'";
  append_escaped_char(out, c, '\'');
  out += '\'';
  return out;
}

// ---- floats ----------------------------------------------------------------------------

namespace {

// Shortest round-trip digits: value = 0.DIGITS x 10^point (point = position of the decimal
// point relative to the first digit).
struct Shortest {
  bool negative = false;
  std::string digits;  // no leading zeros, except "0" for zero
  int point = 0;
};

// Parses the scientific output of to_chars: 1234.5 is written as "1.2345e+03", which gives digits
// "12345" and point 4. The value must be finite, because the parsing relies on the exponent mark;
// callers run non_finite_text first.
template <class F>
Shortest shortest_digits(F value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Shortest out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char ch : s.substr(0, e)) {
    if (ch != '.') out.digits.push_back(ch);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus must go or exp would stay 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Scientific form has one digit before the point and Shortest has none, hence the shift by one.
  out.point = exp + 1;
  if (out.digits == "0") out.point = 1;
  return out;
}

// Decimal layout; `min_frac` fractional digits at least (0 or 1).
std::string layout_decimal(const Shortest& d, int min_frac) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  int frac = 0;
  // The value is below 1: digits "15" with point -3 give "0.", three zeros and "15", that is
  // 0.00015.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
    frac = n - d.point;
  } else if (d.point >= n) {
    // The value is integral: "12" with point 4 is padded to "1200". frac stays 0, so with min_frac
    // 1 the point written here is followed by the zero appended at the end.
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (min_frac > 0) out += '.';
  } else {
    // The point falls inside the digits: "12345" with point 4 is split into "1234.5".
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
    frac = n - d.point;
  }
  if (frac < min_frac) out.append(static_cast<std::size_t>(min_frac - frac), '0');
  return out;
}

std::string layout_exponent(const Shortest& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  // Undoes the shift made in shortest_digits: digits "15" with point -6 give "1.5e-7".
  out += std::to_string(d.point - 1);
  return out;
}

// Fills out and returns true only for NaN and the infinities; otherwise out is untouched and the
// caller goes on to the digits. The sign of a NaN is dropped.
template <class F>
bool non_finite_text(F value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string display_impl(F value, int min_frac) {
  std::string out;
  if (non_finite_text(value, out)) return out;
  return layout_decimal(shortest_digits(value), min_frac);
}

template <class F>
std::string debug_impl(F value) {
  std::string out;
  if (non_finite_text(value, out)) return out;
  const F a = std::fabs(value);
  // The limits are converted to F, so a float is compared with the float nearest to 1e-4. Zero is
  // exempt from the lower limit and takes the decimal layout, which makes negative zero "-0.0".
  if (a != F(0) && (a < F(1e-4) || a >= F(1e16))) return layout_exponent(shortest_digits(value));
  return layout_decimal(shortest_digits(value), 1);
}

}  // namespace

std::string float_display(double value) { return display_impl(value, 0); }
std::string float32_display(float value) { return display_impl(value, 0); }
std::string float_display_point(double value) { return display_impl(value, 1); }
std::string float_debug(double value) { return debug_impl(value); }
std::string float32_debug(float value) { return debug_impl(value); }

std::string float_fixed(double value, int decimals) {
  std::string out;
  if (non_finite_text(value, out)) return out;
  // Correctly rounded, ties to even; 309 integral digits at most, plus sign, point and fraction.
  char buf[400];
  // The clamp keeps the text within buf: sign, 309 digits, point and 60 decimals make 371
  // characters. A negative count acts as 0 and one above 60 as 60.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                         std::clamp(decimals, 0, 60));
  return std::string(buf, r.ptr);
}

// ---- durations -------------------------------------------------------------------------

namespace {

// divisor is the place value of the first fractional digit, a tenth of the unit: 1.5 ms arrives as
// 1, 500000 and 100000. Digits are peeled off by long division until the fraction is used up or
// the limit is reached.
std::string fmt_decimal(std::uint64_t integer_part, std::uint32_t fractional_part,
                        std::uint32_t divisor, std::string_view suffix,
                        std::optional<std::size_t> precision) {
  char buf[9] = {'0', '0', '0', '0', '0', '0', '0', '0', '0'};
  std::size_t pos = 0;
  const std::size_t limit = precision ? std::min<std::size_t>(*precision, 9) : 9;
  while (fractional_part > 0 && pos < limit) {
    buf[pos] = static_cast<char>('0' + fractional_part / divisor);
    fractional_part %= divisor;
    divisor /= 10;
    ++pos;
  }
  bool overflow = false;
  // divisor now stands for the first dropped digit, so this tests for half or more. 1.96 s with
  // precision 1 keeps '9' and has 60000000 left against 50000000; the 9 turns to 0, the carry
  // reaches the integer part and the text is "2.0s".
  if (fractional_part > 0 && fractional_part >= divisor * 5) {
    bool carry = true;
    std::size_t rev = pos;
    while (carry && rev > 0) {
      --rev;
      if (buf[rev] < '9') {
        ++buf[rev];
        carry = false;
      } else {
        buf[rev] = '0';
      }
    }
    // The carry passed every kept digit, or none were kept: 1.5 s with precision 0 comes straight
    // here and becomes "2s".
    if (carry) {
      if (integer_part == std::numeric_limits<std::uint64_t>::max()) {
        // Incrementing would wrap to 0, so the flag makes the output use the literal for the
        // maximum plus one.
        overflow = true;
      } else {
        ++integer_part;
      }
    }
  }
  // buf starts out as zeros, so digits the loop never produced read as '0': 1.5 s with precision 3
  // gives "1.500s". Beyond nine places buf has nothing more, and the padding below adds the rest.
  const std::size_t end = precision ? std::min<std::size_t>(*precision, 9) : pos;
  std::string out = overflow ? std::string("18446744073709551616") : std::to_string(integer_part);
  if (end > 0) {
    out += '.';
    out.append(buf, end);
    const std::size_t width = precision ? *precision : pos;
    if (width > end) out.append(width - end, '0');
  }
  out += suffix;
  return out;
}

}  // namespace

std::string duration_debug(std::uint64_t seconds, std::uint32_t nanos,
                           std::optional<std::size_t> precision) {
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  constexpr std::uint32_t kNanosPerMilli = 1'000'000;
  constexpr std::uint32_t kNanosPerMicro = 1'000;
  // Moves whole seconds out of nanos first, so that the unit choice and the fraction passed on can
  // rely on nanos being below one second.
  if (nanos >= kNanosPerSec) {
    seconds += nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
  }
  if (seconds > 0) return fmt_decimal(seconds, nanos, kNanosPerSec / 10, "s", precision);
  if (nanos >= kNanosPerMilli) {
    return fmt_decimal(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10, "ms",
                       precision);
  }
  if (nanos >= kNanosPerMicro) {
    return fmt_decimal(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10,
                       "\u00b5s", precision);
  }
  // There is no fraction below a nanosecond, so the divisor goes unused; precision only adds
  // zeros, as in "5.00ns" for 5 and 2.
  return fmt_decimal(nanos, 0, 1, "ns", precision);
}

std::string duration_debug(std::chrono::nanoseconds d, std::optional<std::size_t> precision) {
  const auto count = d.count();
  // Must come before the cast, which would turn a negative count into a huge unsigned one.
  if (count <= 0) return duration_debug(0, 0, precision);
  const auto n = static_cast<std::uint64_t>(count);
  return duration_debug(n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000), precision);
}

// ---- Unicode ---------------------------------------------------------------------------

namespace {

bool all_ascii(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Calls the char overload, which leaves bytes outside A-Z alone, so multi-byte sequences survive
  // and the length stays the same.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII case changes never alter the length, so differing sizes settle the answer and the loop
  // can index both views. Non-ASCII bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower_full(std::string_view text) {
  // For pure ASCII the root locale gives the same mapping, so the round trip through UTF-16 is
  // spared.
  if (all_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Naming the root locale keeps the result independent of the process default; under Turkish
  // rules 'I' would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper_full(std::string_view text) {
  if (all_ascii(text)) return ascii_upper(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decoding moves next, not pos, so pos still marks the first character to keep when the loop
    // breaks. A malformed byte decodes to U+FFFD, which is not white space, and ends the trimming.
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Continuation bytes are stepped over, going back four bytes at most, the longest UTF-8
    // sequence. For a trailing U+00A0 (C2 A0) start moves from A0 to C2.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    // The decoded character has to end exactly at end. In 'a' followed by a stray 0x80, start
    // lands on 'a' and pos stops one byte short.
    if (pos != end) {
      // Not a well-formed character ending here: treat the last byte on its own.
      start = end - 1;
      // A malformed trailing byte is not white space, so it is kept along with everything before
      // it.
      if (static_cast<unsigned char>(text[start]) >= 0x80) break;
      if (!is_white_space(static_cast<unsigned char>(text[start]))) break;
      end = start;
      continue;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  // The result is a view into the caller's text and is valid only as long as that storage; text
  // made up entirely of white space gives an empty view.
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace nuvro
