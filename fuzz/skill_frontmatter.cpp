// SKILL.md frontmatter: whatever a skill's name, id and keyword are, the frontmatter reads back
// as exactly the keys written, with those same strings.
#include <string>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"
#include "engine/coding_cli/documents.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(skill_frontmatter) {
  const std::string_view text = fuzz::as_text(data, size);
  if (!is_valid_utf8(text)) return 0;
  coding_cli::SkillSnapshot s{std::string(text), std::string(text), "body", {std::string(text)}, 3, {}};
  const std::string md = coding_cli::render_skill_md(s);
  const auto end = md.find("\n---\n", 3);
  check(md.starts_with("---\n") && end != std::string::npos, "the frontmatter is closed");
  auto front = yaml::parse_to_json(std::string_view(md).substr(4, end - 3));
  check(front.has_value(), "the frontmatter parses");
  check(front->is_object() && front->size() == 4 && (*front)["priority"] == Json(3), "only the keys written");
  check((*front)["name"] == Json(std::string(text)) && (*front)["id"] == Json(std::string(text)), "values read back");
  check((*front)["keywords"] == Json::array({std::string(text)}), "list items read back");
  return 0;
}
