// CSV documents: every document's text is the text column of its line, stored again in its
// metadata, and ids name the path and a line number below the number of lines.
#include <string>

#include "engine/base/text.hpp"
#include "engine/knowledge/loaders.hpp"
#include "engine/knowledge/splitters.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(csv_documents) {
  std::string_view text = fuzz::as_text(data, size);
  const auto lines = knowledge::split_lines(text);
  auto docs = knowledge::parse_csv_documents("f.csv", text, "text");
  if (!docs) {
    check(docs.error().payload() == "text field text missing", "the only failure is the field");
    return 0;
  }
  for (const auto& d : *docs) {
    check(d.id.starts_with("f.csv#"), "ids name the path");
    const auto n = std::stoull(d.id.substr(6));
    check(n + 1 < lines.size(), "the line number is a data line");
    check(d.metadata.is_object() && d.metadata.contains("text"), "metadata holds every column");
    check(d.text.find(',') == std::string::npos, "a field never holds a comma");
  }
  return 0;
}
