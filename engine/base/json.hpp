#pragma once
// The engine's JSON value, its strict reader and its writers.
//
// `Json` keeps object members in ascending byte order of the key (std::map); putting a key that
// is already there replaces its value. Numbers are one of three kinds: unsigned 64-bit
// (non-negative integers), signed 64-bit (negative integers only) or a finite double. The
// reader puts numbers written with a fraction or exponent, and integers beyond 64 bits, into
// the double kind.
//
// `JsonOrdered` keeps members in insertion order. It serves two purposes: records written field
// by field (json_dump writes members in the order they were put), and text read member by member
// (json_parse_ordered keeps the text order and every repeated key, so a record reader can report
// the repetition).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/error.hpp"

namespace nuvro {

using Json = nlohmann::json;
using JsonOrdered = nlohmann::ordered_json;

// Nesting of arrays and objects the reader accepts; one level more fails.
inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonParseOptions {
  // Fail with "duplicate field `k`" when an object holds the key k twice, instead of keeping
  // the last value.
  bool reject_duplicate_keys = false;
};

// Reads exactly one JSON value. Only blank, tab, line feed and carriage return may surround it.
// Errors carry the reader's message and the 1-based line and column (in bytes) where it stopped.
std::expected<Json, JsonError> json_parse(std::string_view text, const JsonParseOptions& options = {});

// As json_parse, but every object keeps its members in text order, repeated keys included.
std::expected<JsonOrdered, JsonError> json_parse_ordered(std::string_view text);

// Compact text: no whitespace, members in stored order, UTF-8 written as is; only '"', '\\'
// and control characters are escaped. Doubles in their shortest round-trip form, integral ones
// with ".0" (1.0, 0.001, 1e20, 1.5e-7); a non-finite double, which JSON cannot hold, as null.
// Bytes that are not UTF-8 are written as U+FFFD.
std::string json_dump(const Json& value);
std::string json_dump(const JsonOrdered& value);
// Appends the compact text to out.
void json_dump_to(std::string& out, const Json& value);
void json_dump_to(std::string& out, const JsonOrdered& value);

// Pretty text: two spaces of indentation per level, ": " after each key, empty arrays and
// objects as [] and {}, no line end after the last bracket.
std::string json_dump_pretty(const Json& value);
std::string json_dump_pretty(const JsonOrdered& value);

// Equality in which an integer never equals a double (1 != 1.0). Integers compare by value
// whatever their stored kind; doubles compare numerically (0.0 == -0.0).
bool json_strict_equal(const Json& a, const Json& b);

// Sorts the members of every object; of a repeated key the last value wins.
Json json_from_ordered(const JsonOrdered& value);
// The same value with members in the Json type's sorted order. Linear in the size of the value
// (putting members one by one into an ordered object searches it for each key).
JsonOrdered json_to_ordered(const Json& value);

// Where byte `index` of `text` lies as the reader counts it: line 1-based, column = bytes
// consumed on that line (so the byte just consumed is at that column).
JsonError json_error_at(std::string_view text, std::size_t index, std::string message);

// Whether the bytes are UTF-8 as the reader requires of every string it reads (no overlong
// forms, surrogates or values past U+10FFFF).
bool json_valid_utf8(std::string_view s);
// What a one-letter escape after a backslash stands for ("n" → newline, ...); 0 for "u" and for
// letters that are no escape.
inline char json_short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace nuvro
