/*
 * Joins the typed identifiers to the shared helpers for prefixed id generation and identifier
 * hashing.
 */
#include "engine/core/ids.hpp"

#include "engine/base/ids.hpp"
#include "engine/base/siphash.hpp"

namespace nuvro::core {

std::string generate_id_value(IdKind k) { return prefixed_id(id_prefix(k)); }

std::int64_t id_hash(std::string_view value) { return identifier_hash(value); }

}  // namespace nuvro::core
