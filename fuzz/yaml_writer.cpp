// The quoting block writer: every JSON value it writes reads back as the same value, and the
// host's lenient reading of that text agrees.
#include <string>

#include "engine/base/json.hpp"
#include "engine/base/yaml.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml_writer.hpp"
#include "fuzz/fuzz.hpp"

#include <yaml-cpp/yaml.h>

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(yaml_writer) {
  const std::string_view text = fuzz::as_text(data, size);
  // The input is a JSON value; every string in it is a candidate for quoting.
  const auto value = json_parse(text);
  if (!value) {
    // Or a plain string on its own.
    if (!is_valid_utf8(text)) return 0;
    const Json s = std::string(text);
    const auto written = yaml::write_block(s);
    check(written.has_value(), "a UTF-8 string is always written");
    const auto back = yaml::parse_to_json(*written);
    check(back.has_value() && json_strict_equal(*back, s), "a written string reads back as itself");
    return 0;
  }
  const auto written = yaml::write_block(*value);
  if (!written) return 0;  // nesting beyond the reader's limit, or bytes that are not UTF-8
  const auto back = yaml::parse_to_json(*written);
  check(back.has_value(), "written YAML parses");
  check(json_strict_equal(*back, *value), "written YAML reads back as the same value");
  auto doc = yaml::load_document(*written);
  check(doc.has_value(), "written YAML loads as one document");
  const auto lenient = yaml::to_json_lenient(*doc->root, doc->node_budget);
  check(lenient.has_value() && json_strict_equal(*lenient, *value), "the lenient reading agrees");
  return 0;
}
