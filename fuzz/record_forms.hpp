#pragma once
// Records read from the sorted tree and in text order must agree: the same record, or a failure
// in both (the same failure where the members already stand in key order).
#include <optional>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "fuzz/fuzz.hpp"

namespace nuvro::fuzz {

struct BothForms {
  Json sorted;
  JsonOrdered ordered;
  bool same_order = false;
};

// Both forms of `text`, or nothing when it is not JSON. A repeated key is only visible in text
// order; such values are read differently by design, so they are left out.
inline std::optional<BothForms> both_forms(std::string_view text) {
  auto sorted = json_parse(text, {.reject_duplicate_keys = true});
  if (!sorted) return std::nullopt;
  auto ordered = json_parse_ordered(text);
  check(ordered.has_value(), "the text-order reader accepts what the plain one does");
  const bool same = json_dump(json_from_ordered(*ordered)) == json_dump(*ordered);
  return BothForms{std::move(*sorted), std::move(*ordered), same};
}

template <class Read>
void agree(const BothForms& forms, Read read) {
  const auto a = read(forms.sorted, ReadMode::Value);
  const auto b = read(forms.ordered, ReadMode::Value);
  check(a.has_value() == b.has_value(), "both forms read or both fail");
  if (a) {
    check(*a == *b, "both forms read the same record");
  } else if (forms.same_order) {
    check(a.error() == b.error(), "both forms fail alike");
  }
}

}  // namespace nuvro::fuzz
