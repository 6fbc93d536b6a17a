#include "engine/base/yaml_writer.hpp"

#include <cmath>
#include <cstdio>

#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"

namespace nuvro::yaml {

namespace {

constexpr std::size_t kMaxDepth = kJsonMaxDepth;
// Bytes of a written key that stay below the 1024-character limit on implicit keys however
// the line is counted (the key's own line, quotes and escapes included).
constexpr std::size_t kMaxImplicitKey = 1000;

// Characters YAML prints as they are (its c-printable set, less the BOM and the line
// separators a reader may take for line breaks).
bool printable(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool indicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

void append_hex(std::string& out, char prefix, char32_t c, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", prefix, digits, static_cast<unsigned>(c));
  out += buf;
}

void append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (printable(c)) append_utf8(out, c);
    else if (c < 0x100) append_hex(out, 'x', c, 2);
    else if (c < 0x10000) append_hex(out, 'u', c, 4);
    else append_hex(out, 'U', c, 8);
  }
  out += '"';
}

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return float_debug(v);
}

template <class J>
class Writer {
 public:
  std::expected<std::string, std::string> run(const J& value) {
    if (is_collection(value) && !empty_collection(value)) {
      if (!block(value, 0, 0)) return std::unexpected(error_);
    } else {
      if (!scalar(value, out_)) return std::unexpected(error_);
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  static bool is_collection(const J& v) { return v.is_object() || v.is_array(); }
  static bool empty_collection(const J& v) { return v.empty(); }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool text(std::string_view s, std::string& out) {
    if (!is_valid_utf8(s)) return fail("string is not valid UTF-8");
    out += string_scalar_text(s);
    return true;
  }

  // A scalar, or an empty collection in flow form.
  bool scalar(const J& v, std::string& out) {
    switch (v.type()) {
      case J::value_t::null: out += "null"; return true;
      case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
      case J::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return true;
      case J::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return true;
      case J::value_t::number_float: out += float_text(v.template get<double>()); return true;
      case J::value_t::string: return text(v.template get_ref<const std::string&>(), out);
      case J::value_t::object: out += "{}"; return true;
      case J::value_t::array: out += "[]"; return true;
      default: return fail("value has no YAML form");
    }
  }

  // A non-empty collection whose lines start at `indent` blanks.
  bool block(const J& v, std::size_t indent, std::size_t depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    const std::string pad(indent, ' ');
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key;
        if (!text(it.key(), key)) return false;
        out_ += pad;
        if (key.size() > kMaxImplicitKey) {
          // Readers take at most 1024 characters as an implicit key: a longer one is explicit.
          out_ += "? " + key + "\n" + pad;
        } else {
          out_ += key;
        }
        out_ += ':';
        if (!value_after(*it, indent, depth)) return false;
      }
    } else {
      for (const auto& item : v) {
        out_ += pad;
        out_ += '-';
        if (!value_after(item, indent, depth)) return false;
      }
    }
    return true;
  }

  // What follows "key:" or "-": a scalar on the same line, or a nested block below it.
  bool value_after(const J& v, std::size_t indent, std::size_t depth) {
    if (is_collection(v) && !empty_collection(v)) {
      out_ += '\n';
      return block(v, indent + 2, depth + 1);
    }
    out_ += ' ';
    if (!scalar(v, out_)) return false;
    out_ += '\n';
    return true;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

bool plain_safe(std::string_view text) {
  if (text.empty()) return false;
  if (!std::holds_alternative<std::string>(resolve_plain(text))) return false;
  if (indicator(text.front()) || text.front() == ' ' || text.back() == ' ') return false;
  if (text.back() == ':') return false;
  if (text.starts_with("...") || text.starts_with("<<")) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  // Flow indicators only matter inside flow collections, but some readers stop at them anywhere.
  if (text.find_first_of(",[]{}") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    if (!printable(decode_utf8(text, i))) return false;
  }
  return true;
}

std::string string_scalar_text(std::string_view text) {
  if (plain_safe(text)) return std::string(text);
  std::string out;
  append_double_quoted(out, text);
  return out;
}

std::expected<std::string, std::string> write_block(const JsonOrdered& value) {
  return Writer<JsonOrdered>().run(value);
}

std::expected<std::string, std::string> write_block(const Json& value) { return Writer<Json>().run(value); }

std::string scalar_text(const Scalar& scalar) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return float_text(v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else return std::to_string(v);
      },
      scalar);
}

}  // namespace nuvro::yaml
