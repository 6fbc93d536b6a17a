#pragma once
// Block-style YAML text of JSON values, for files a person edits and this engine reads back.
// A string (value or key) is written plain only when the reader would give back that same
// string; otherwise it is double-quoted with escapes: when it would type as something else
// ("2", "true", "", "0x1F", "null"), or change the structure (a line break, ": ", " #", a
// leading indicator, surrounding blanks), or holds a character YAML does not print.
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"

namespace nuvro::yaml {

// The text, ending in a line feed: mappings as "key: value" lines in the value's own member
// order, sequences as "- item" lines, nested collections indented by two blanks, empty ones
// as {} and []. Errors: "string is not valid UTF-8", "recursion limit exceeded" (nesting
// beyond what the reader accepts).
std::expected<std::string, std::string> write_block(const JsonOrdered& value);
std::expected<std::string, std::string> write_block(const Json& value);

// True when `text` may stand as a plain scalar and read back as the same string.
bool plain_safe(std::string_view text);
// The scalar as written: plain when plain_safe, else double-quoted.
std::string string_scalar_text(std::string_view text);

}  // namespace nuvro::yaml
