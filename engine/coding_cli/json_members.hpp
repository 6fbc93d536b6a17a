#pragma once
// Member lookups the stream mappers share. A member counts as present whatever its value,
// null included; a text or number of the wrong kind counts as missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"

namespace nuvro::coding_cli {

inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A whole number: an integer literal the reader took as unsigned (a negative one, a fraction or
// an exponent is missing).
inline std::optional<std::uint64_t> whole_value(const Json* m) {
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}
inline std::optional<std::uint64_t> whole_member(const Json& obj, std::string_view key) {
  return whole_value(member(obj, key));
}

// The text of `first` when present, else of `second`; empty when the one found is no text.
inline std::string id_text(const Json& obj, std::string_view first, std::string_view second) {
  const Json* m = member(obj, first);
  if (!m) m = member(obj, second);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A copy of `first` when present, else of `second`, else none.
inline std::optional<Json> copy_member(const Json& obj, std::string_view first, std::string_view second) {
  const Json* m = member(obj, first);
  if (!m) m = member(obj, second);
  return m ? std::optional<Json>(*m) : std::nullopt;
}

}  // namespace nuvro::coding_cli
