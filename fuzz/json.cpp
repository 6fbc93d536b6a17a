// The JSON reader and its writers: whatever reads back as itself through each writer, and the
// text-order reader agrees with the plain one.
#include "engine/base/json.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(json) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto plain = json_parse(text);
  const auto ordered = json_parse_ordered(text);
  // Past the early return only plain has been tested, so the later uses of *ordered rely on this
  // agreement.
  check(plain.has_value() == ordered.has_value(), "both readers accept or both refuse");
  if (!plain) {
    check(plain.error() == ordered.error(), "both readers give the same error");
    return 0;
  }
  // Key order is lost in the conversion: {"b":1,"a":2} and {"a":2,"b":1} come out equal.
  check(json_strict_equal(json_from_ordered(*ordered), *plain), "sorted text order equals the plain value");

  for (const std::string& written : {json_dump(*plain), json_dump_pretty(*plain)}) {
    const auto back = json_parse(written);
    check(back.has_value(), "written text reads back");
    check(json_strict_equal(*back, *plain), "written text reads back as the same value");
  }
  const std::string compact = json_dump(*ordered);
  const auto back = json_parse_ordered(compact);
  // This compares the ordered values directly, without converting them to the sorted form first.
  check(back.has_value() && *back == *ordered, "text order and repeated keys survive writing");
  check(json_dump(*back) == compact, "writing is stable");

  const auto strict = json_parse(text, {.reject_duplicate_keys = true});
  // A refusal passes, since {"a":1,"a":2} may read above and still be turned down here; only a
  // value that does read is compared.
  check(!strict || json_strict_equal(*strict, *plain), "refusing repeated keys changes nothing else");
  return 0;
}
