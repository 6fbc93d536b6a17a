// The reply readers of the output parsers: fence stripping, the JSON reply, tag pairs, key-value
// lines, comma lists and the enum match, each with the property its result must keep.
#include <string>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/prompt/parser.hpp"
#include "engine/prompt/parser_schema.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::prompt;
using nuvro::fuzz::check;

namespace {

bool is_trimmed(std::string_view s) { return trim_white_space(s) == s; }

}  // namespace

NUVRO_FUZZ_TARGET(output_parsers) {
  const std::string_view raw = fuzz::as_text(data, size);

  const std::string stripped = strip_code_fence(raw);
  check(stripped.size() <= raw.size(), "fence stripping never adds text");
  if (!trim_white_space(raw).starts_with("```")) check(stripped == trim_white_space(raw), "no fence: the trimmed reply");

  auto reply = read_json_reply(raw);
  auto direct = json_parse(stripped);
  check(reply.has_value() == direct.has_value(), "the reply reads as its stripped text");
  if (reply) {
    check(json_strict_equal(*reply, *direct), "the same value");
    // The top-level check never fails a schema without a string "type".
    check(check_schema_top_level(Json::object(), *reply).has_value(), "an empty schema accepts");
  } else {
    check(reply.error().kind() == CoreError::Kind::Tool && reply.error().payload().starts_with("json parse: "),
          "a tool error with the reader's text");
  }

  if (auto tags = read_xml_tags(raw)) {
    check(!tags->empty(), "a found tag gives a member");
    for (const auto& [name, value] : tags->items()) {
      check(value.is_string() && is_trimmed(value.get_ref<const std::string&>()), "trimmed text values");
      check(raw.find("<" + name + ">") != std::string_view::npos &&
                raw.find("</" + name + ">") != std::string_view::npos,
            "each member comes from an opening and a closing tag");
    }
  }

  if (auto lines = read_key_value_lines(raw)) {
    for (const auto& [key, value] : lines->items()) {
      check(!key.empty() && is_trimmed(key) && key.find(':') == std::string::npos && !key.starts_with('#'),
            "keys are trimmed, non-empty, before the first colon");
      check(value.is_string() && is_trimmed(value.get_ref<const std::string&>()), "trimmed text values");
    }
  }

  const std::vector<std::string> items = read_comma_list(raw);
  for (const auto& item : items) {
    check(!item.empty() && is_trimmed(item) && item.find(',') == std::string::npos, "trimmed pieces between commas");
  }

  // The first line of the input as the one variant, the rest as the reply.
  const std::size_t nl = raw.find('\n');
  if (nl != std::string_view::npos) {
    const std::vector<std::string> variants{std::string(raw.substr(0, nl))};
    auto matched = match_variant(variants, raw.substr(nl + 1));
    if (matched) {
      check(ascii_iequals(*matched, trim_white_space(raw.substr(nl + 1))), "the match equals the trimmed reply");
    } else {
      check(matched.error().payload().find(" not one of ") != std::string::npos, "the refusal names the variants");
    }
  }
  return 0;
}
