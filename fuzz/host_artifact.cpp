// Cached artifact files and slugs: whatever reads writes back in the file form and reads again
// unchanged; a parsed slug put together again parses the same.
#include <string>

#include "engine/host/artifact.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_artifact) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto slug = host::SlugRef::parse(text)) {
    std::string again = slug->kind + ":" + slug->id;
    if (slug->version) again += "@" + *slug->version;
    check(again == text, "a slug is its parts put together");
    auto reparsed = host::SlugRef::parse(again);
    check(reparsed.has_value() && *reparsed == *slug, "a slug put together parses the same");
  }
  auto a = host::artifact_from_text(text);
  if (!a) return 0;
  auto written = host::artifact_to_text(*a);
  if (!written) return 0;  // a path that is not UTF-8
  auto back = host::artifact_from_text(*written);
  check(back.has_value() && *back == *a, "the file form reads back as the same artifact");
  check(!written->ends_with('\n'), "the file ends with its closing bracket");
  return 0;
}
