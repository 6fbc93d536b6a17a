#pragma once
// Small readers the agent-SDK record readers share.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::agent_sdk::pieces {

inline ReadResult<std::string> str(const Json& v) { return read_string(v); }
inline ReadResult<std::optional<std::string>> opt_str(const Json& v) { return read_optional(v, &str); }
inline ReadResult<std::vector<std::string>> str_list(const Json& v) { return read_list(v, &str); }
inline ReadResult<std::map<std::string, std::string>> str_map(const Json& v) { return read_map(v, &str); }

// A plain enumeration whose values are numbered in the order of `names`.
template <class E>
ReadResult<E> read_named(const Json& v, std::span<const VariantName> names, ReadMode mode) {
  auto e = read_enum(v, names, mode);
  if (!e) return std::unexpected(std::move(e.error()));
  return E(e->variant);
}

}  // namespace nuvro::agent_sdk::pieces
