#pragma once
// More members of the shared field-writer family of record_writer.hpp: maps of texts,
// optional doubles and JSON values.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro {

// An object keyed by the map's keys.
Result<void> json_field_string_map(Json& obj, std::string_view key, const std::map<std::string, std::string>& value);
// The number; null when absent, not a number or infinite.
Result<void> json_field_opt_f64(Json& obj, std::string_view key, std::optional<double> value);
// "cost_usd": as json_field_opt_f64.
Result<void> json_field_cost_usd(Json& obj, std::optional<double> value);
// The value, or null when absent.
Result<void> json_field_opt_value(Json& obj, std::string_view key, const std::optional<Json>& value);
Result<void> json_field_opt_u64(Json& obj, std::string_view key, std::optional<std::uint64_t> value);

}  // namespace nuvro
