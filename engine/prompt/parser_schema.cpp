/*
 * Parses replies that must meet more than JSON syntax. One parser reads JSON and then checks its
 * outermost type and required fields, another accepts any JSON and uses the schema only as
 * instructions, and a third matches the reply against a list of words. Nested values and property
 * types are not checked against the schema.
 */
#include "engine/prompt/parser_schema.hpp"

#include <cstdint>
#include <limits>

#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

// True when the value fits a signed 64-bit integer. Unsigned values are tested first because they
// can exceed that range: 9223372036854775807 passes and 9223372036854775808 does not. A number
// stored as floating point, such as 1.0, is refused.
bool is_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

Result<void> check_required(const Json& schema, const Json& value) {
  auto req = schema.find("required");
  if (req == schema.end() || !req->is_array()) return {};
  for (const Json& entry : *req) {
    std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
    // Only the key's presence counts, so a field set to null satisfies the requirement. The first
    // missing name ends the check.
    if (!value.contains(name)) {
      return fail(CoreError::tool("missing required field '" + name + "'"));
    }
  }
  return {};
}

}  // namespace

std::string schema_instructions(const Json& schema) {
  return "Respond with JSON matching this schema:\n```\n" + json_dump_pretty(schema) + "\n```";
}

Result<void> check_schema_top_level(const Json& schema, const Json& value) {
  if (!schema.is_object()) return {};
  auto type = schema.find("type");
  // A schema without a single type name accepts any value. A list of types does so as well, and
  // then "required" is not looked at either.
  if (type == schema.end() || !type->is_string()) return {};
  const auto& t = type->get_ref<const std::string&>();
  if (t == "object") {
    if (!value.is_object()) return fail(CoreError::tool("expected object"));
    return check_required(schema, value);
  }
  if (t == "array" && !value.is_array()) return fail(CoreError::tool("expected array"));
  if (t == "string" && !value.is_string()) return fail(CoreError::tool("expected string"));
  if (t == "integer" && !is_i64(value)) return fail(CoreError::tool("expected integer"));
  // Type names not tested above, such as "number" or "boolean", accept any value.
  return {};
}

boost::asio::awaitable<Result<Json>> JsonSchemaParser::parse(std::string_view raw) const {
  auto value = read_json_reply(raw);
  if (!value) co_return value;
  if (auto ok = check_schema_top_level(schema_, *value); !ok) co_return fail(std::move(ok.error()));
  co_return value;
}

std::string JsonSchemaParser::format_instructions() const { return schema_instructions(schema_); }

boost::asio::awaitable<Result<Json>> SchemaParser::parse(std::string_view raw) const {
  // Parses directly instead of through read_json_reply, so that the error carries this parser's
  // own prefix.
  auto value = json_parse(strip_code_fence(raw));
  if (!value) co_return fail(CoreError::tool("schema parse: " + value.error().text()));
  co_return std::move(*value);
}

Result<std::string> match_variant(const std::vector<std::string>& variants, std::string_view raw) {
  std::string_view reply = trim_white_space(raw);
  for (const auto& v : variants) {
    // With "Yes" and "No" listed, the reply " yes " returns "Yes", so callers get the listed
    // spelling.
    if (ascii_iequals(v, reply)) return v;
  }
  return fail(CoreError::tool(quoted(reply) + " not one of " + quoted_list(variants)));
}

boost::asio::awaitable<Result<std::string>> EnumParser::parse(std::string_view raw) const {
  co_return match_variant(variants_, raw);
}

std::string EnumParser::format_instructions() const {
  std::string out = "Reply with exactly one of: ";
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    if (i > 0) out += ", ";
    out += variants_[i];
  }
  return out;
}

}  // namespace nuvro::prompt
