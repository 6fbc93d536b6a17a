/*
 * Maps static types to visit functions, so the collector's walk can go on into parts that are not
 * composites.
 */
#include "bindings/frame/py_refs.hpp"

#include <typeindex>
#include <utility>

namespace nuvro::py {
namespace {

// Filled during start-up (static initialisers), read only afterwards.
std::vector<std::pair<std::type_index, OpaquePartVisit>>& opaque_parts() {
  // A local static is built on first call, so static initialisers in other files can register in
  // any order.
  static std::vector<std::pair<std::type_index, OpaquePartVisit>> table;
  return table;
}

}  // namespace

bool add_opaque_part(const std::type_info& type, OpaquePartVisit visit) {
  opaque_parts().emplace_back(type, visit);
  return true;
}

int PyPartWalk::opaque(const void* p, const std::type_info& type, long owners) {
  if (owners != 1) return 0;
  for (const auto& [t, visit] : opaque_parts())
    if (t == type)
      if (int r = visit(p, visit_, arg_)) return r;
  return 0;
}

}  // namespace nuvro::py
