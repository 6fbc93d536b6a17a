// Prompt templates: the first line is a template text, the rest a JSON object of variables.
// Rendering ends and never fails; with no variables the text comes back unchanged; a name whose
// placeholder is not in the text leaves the result as it would be without it; chat rendering of
// the text and a placeholder over every variable gives the string render first; string values
// rendered from borrowed text, in reverse order, give the same as the map.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/prompt/template.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(template) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view text = input.substr(0, nl);
  prompt::VarMap vars;
  if (nl != std::string_view::npos) {
    auto parsed = json_parse(input.substr(nl + 1));
    if (parsed && parsed->is_object()) vars = std::move(parsed->get_ref<Json::object_t&>());
  }
  check(prompt::render_string(text, {}) == std::string(text), "no variables leave the text unchanged");
  const std::string out = prompt::render_string(text, vars);

  prompt::VarMap with_unused = vars;
  // Letters only, so a value holding the placeholder shows it verbatim in the dump too.
  std::string seen(text);
  for (const auto& [name, value] : vars) seen += name + json_dump(value);
  std::string unused = "unused";
  while (seen.find(unused) != std::string::npos) unused += 'x';
  with_unused.emplace(unused, Json("value"));
  check(prompt::render_string(text, with_unused) == out, "a variable without its placeholder changes nothing");

  std::vector<prompt::TextVar> texts;
  for (const auto& [name, value] : vars)
    if (value.is_string()) texts.push_back({name, value.get_ref<const std::string&>()});
  if (texts.size() == vars.size()) {
    std::ranges::reverse(texts);
    check(prompt::render_text_vars(text, texts) == out, "borrowed string values render as the map");
  }

  for (const auto& [name, value] : vars) {
    prompt::ChatPromptTemplate chat({prompt::MessageTemplate::user(std::string(text)),
                                     prompt::MessageTemplate::placeholder(name)});
    auto messages = chat.render(vars);
    check(!messages.empty() && messages[0].content == out, "the chat render fills text like the string render");
    check(messages.size() == 1 + (value.is_array() ? value.size() : 0), "one message per array element");
  }
  return 0;
}
