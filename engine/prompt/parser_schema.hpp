#pragma once
// Parsers that constrain a reply beyond syntax: a JSON value checked against the top level of a
// schema, any JSON value with the schema as instructions only, and one word out of a list.
#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/parser.hpp"

namespace nuvro::prompt {

// "Respond with JSON matching this schema:" and the schema, pretty, between fences.
std::string schema_instructions(const Json& schema);

// Checks `value` against the schema's top-level "type" (and "required" of an object) only.
Result<void> check_schema_top_level(const Json& schema, const Json& value);

class JsonSchemaParser final : public Parser<Json> {
 public:
  explicit JsonSchemaParser(Json schema) : schema_(std::move(schema)) {}
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  // Rendered anew at every call.
  std::string format_instructions() const override;
  const Json& schema() const { return schema_; }

 private:
  Json schema_;
};

// Reads any JSON value; the schema only shapes the instructions, rendered once when made.
class SchemaParser final : public Parser<Json> {
 public:
  explicit SchemaParser(const Json& schema) : hint_(schema_instructions(schema)) {}
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override { return hint_; }

 private:
  std::string hint_;
};

// The first variant equal to the trimmed reply with ASCII letters folded, as listed.
Result<std::string> match_variant(const std::vector<std::string>& variants, std::string_view raw);

class EnumParser final : public Parser<std::string> {
 public:
  explicit EnumParser(std::vector<std::string> variants) : variants_(std::move(variants)) {}
  boost::asio::awaitable<Result<std::string>> parse(std::string_view raw) const override;
  std::string format_instructions() const override;

 private:
  std::vector<std::string> variants_;
};

}  // namespace nuvro::prompt
