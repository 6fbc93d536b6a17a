#pragma once
// Json as a parameter and result type of the typed layer (typed.hpp). A Json argument goes
// through the JSON bridge and its errors pass unchanged (not in argument form); an absent
// optional one is null. A Json result is converted back through the bridge.
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/json_bridge.hpp"

namespace nuvro::py {

template <>
struct ArgKind<Json> {
  using Holder = Json;
  static bool load(PyObject* o, const char*, Holder& h) {
    if (!o) return true;
    std::optional<Json> j = py_to_json(o);
    if (!j) return false;
    h = std::move(*j);
    return true;
  }
};

template <>
struct ResultKind<Json> {
  static constexpr bool custom = true;
  static PyObject* make(const Json& j) { return json_to_py(j); }
};

}  // namespace nuvro::py
