/*
 * Builds JSON values from maps, optional numbers and optional JSON values, then leaves the object
 * test and the store to json_field_value, so a wrong target fails here just as it does there.
 */
#include "engine/base/record_writer_ext.hpp"

#include <cmath>

#include "engine/base/record_writer.hpp"

namespace nuvro {

Result<void> json_field_string_map(Json& obj, std::string_view key, const std::map<std::string, std::string>& value) {
  return json_field_value(obj, key, Json(value));
}

Result<void> json_field_opt_f64(Json& obj, std::string_view key, std::optional<double> value) {
  // The && stops before *value is read when the optional is empty. A present 2.5 is written as a
  // number, a present infinity as null.
  return json_field_value(obj, key, value && std::isfinite(*value) ? Json(*value) : Json(nullptr));
}

Result<void> json_field_cost_usd(Json& obj, std::optional<double> value) {
  return json_field_opt_f64(obj, "cost_usd", value);
}

Result<void> json_field_opt_value(Json& obj, std::string_view key, const std::optional<Json>& value) {
  return json_field_value(obj, key, value ? *value : Json(nullptr));
}

Result<void> json_field_opt_u64(Json& obj, std::string_view key, std::optional<std::uint64_t> value) {
  return json_field_value(obj, key, value ? Json(*value) : Json(nullptr));
}

}  // namespace nuvro
