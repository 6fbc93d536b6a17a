// Semantic versions: what parses is shown as it was written and reads back as itself, and the
// order over the versions of one input (one per line) is total and agrees with precedence.
#include <compare>
#include <string>
#include <vector>

#include "engine/base/semver.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

NUVRO_FUZZ_TARGET(semver) {
  std::string_view text = fuzz::as_text(data, size);
  std::vector<Version> versions;
  while (versions.size() < 4) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto v = parse_version(line)) {
      const std::string shown = v->to_string();
      check(shown == line, "a strict version is shown as written");
      const auto back = parse_version(shown);
      check(back.has_value() && *back == *v, "the shown text reads back as the same version");
      versions.push_back(std::move(*v));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (const Version& a : versions) {
    check((a <=> a) == 0, "reflexive");
    for (const Version& b : versions) {
      const auto ab = a <=> b;
      check(ab == reversed(b <=> a), "antisymmetric");
      check((ab == 0) == (a == b), "only equal versions are equivalent");
      const auto pa = compare_precedence(a, b);
      check(pa == 0 || pa == ab, "the order refines precedence");
      check(pa == reversed(compare_precedence(b, a)), "precedence is antisymmetric");
      for (const Version& c : versions) {
        if (ab <= 0 && (b <=> c) <= 0) check((a <=> c) <= 0, "transitive");
        if (pa <= 0 && compare_precedence(b, c) <= 0) check(compare_precedence(a, c) <= 0, "precedence is transitive");
      }
    }
  }
  return 0;
}
