#pragma once
// Text helpers shared by every area: the quoted form used in representations and
// messages, the float and duration texts that representations and errors show, and the
// Unicode operations (full lower-casing, White_Space trimming) the engine relies on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvro {

// ---- quoted form -------------------------------------------------------------------

// The text between double quotes, escaped as a debug string literal: \" \\ \t \r \n \0,
// and \u{hex} (lower-case, no leading zeros) for characters of the general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs (U+0020 excepted) and for every Grapheme_Extend
// character. Everything else, non-ASCII letters and the single quote included, stays.
// Bytes that are not valid UTF-8 are shown as U+FFFD.
std::string quoted(std::string_view text);
// Exact-match overloads so that an unqualified call with a std::string or a literal never
// picks std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
void append_quoted(std::string& out, std::string_view text);

// The same escapes without the surrounding quotes.
std::string escape_debug(std::string_view text);
void append_escape_debug(std::string& out, std::string_view text);

// "[" + quoted items joined by ", " + "]".
std::string quoted_list(std::span<const std::string> items);
std::string quoted_list(std::span<const std::string_view> items);

// A character between single quotes with the escapes above; here the single quote is
// escaped and the double quote is not: 'a', '\'', '"', '\n', '\u{301}'.
std::string char_debug(char32_t c);

// True when the quoted form writes `c` as \u{...} (before the named escapes are
// considered): the categories and the Grapheme_Extend property listed above.
bool needs_unicode_escape(char32_t c);

// ---- floats --------------------------------------------------------------------------
// All forms use the shortest digits that read back as the same value (of the given
// width). Not-a-number is "NaN", infinities are "inf" and "-inf"; negative zero keeps
// its sign.

// Plain decimal, never an exponent, integral values without a point:
// 1.0 -> "1", 0.5 -> "0.5", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001".
std::string float_display(double value);
std::string float32_display(float value);

// Like float_display, but an integral value gets ".0": 1.0 -> "1.0", 1e20 ->
// "100000000000000000000.0". This is the form of "floating point `...`" in reader errors.
std::string float_display_point(double value);

// Debug form: decimal with at least one fractional digit ("1.0", "0.5", "0.0001") while
// 1e-4 <= |v| < 1e16 (or v is zero), otherwise exponent form ("1e16", "1.5e-7", "1e100").
std::string float_debug(double value);
std::string float32_debug(float value);

// Exactly `decimals` fractional digits of the value's exact binary expansion, rounded to the
// nearest, an exact tie to the even neighbour: (0.125, 2) -> "0.12", (2.5, 0) -> "2".
std::string float_fixed(double value, int decimals);

// ---- durations -----------------------------------------------------------------------

// Debug form of a duration: seconds when at least one second ("1.5s", "2s", "120s"),
// else milliseconds ("250ms", "1.5ms"), else microseconds ("1.5µs", U+00B5), else
// nanoseconds ("0ns"); the fraction keeps its exact digits without trailing zeros.
// With `precision` the fraction has exactly that many digits (at most 9 significant,
// zero-padded beyond), rounded half up; rounding never changes the unit ("1000.0ms").
std::string duration_debug(std::uint64_t seconds, std::uint32_t nanos,
                           std::optional<std::size_t> precision = std::nullopt);
// A negative duration is shown as zero, since a duration cannot be negative here.
std::string duration_debug(std::chrono::nanoseconds d,
                           std::optional<std::size_t> precision = std::nullopt);

// ---- Unicode ---------------------------------------------------------------------------

// Full lower-casing by the root locale (no language-specific rules): multi-character
// mappings and the final-sigma rule apply.
std::string lower_full(std::string_view text);
// Full upper-casing by the root locale ("ß" -> "SS").
std::string upper_full(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool ascii_iequals(std::string_view a, std::string_view b);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Trim White_Space characters from both ends, the start or the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// ---- UTF-8 -----------------------------------------------------------------------------

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. An invalid or truncated
// sequence, an overlong form or an encoded surrogate yields U+FFFD and advances by one
// byte. `pos` must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos);
// Appends the UTF-8 encoding of `c` (U+FFFD for a surrogate or a value beyond U+10FFFF).
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);
// Number of characters (code points); each invalid byte counts as one.
std::size_t utf8_char_count(std::string_view text);

}  // namespace nuvro
