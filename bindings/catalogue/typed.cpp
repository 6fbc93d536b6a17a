// Parameter descriptions of the typed layer.
#include "bindings/catalogue/typed.hpp"

#include <cstring>

#include <fmt/format.h>

namespace nuvro::py::detail {

namespace {
// Supports the binding step of the typed layer. make_params checks a routine's names against the
// parameter count of its C++ function, and store_params puts the description in the entry's slot,
// where calls read it. Both panic on a mismatch while binding, before the routine can be called
// through that entry.
bool same_text(const char* a, const char* b) {
  return a == b || (a && b && std::strcmp(a, b) == 0);
}
bool same(const Params& a, const Params& b) {
  if (!same_text(a.cls, b.cls) || !same_text(a.fn, b.fn) || a.n_positional != b.n_positional ||
      a.n_required != b.n_required || a.n_keyword_only != b.n_keyword_only)
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_text(a.names[i], b.names[i])) return false;
  return true;
}
}  // namespace

void store_params(std::optional<Params>& slot, const Params& p) {
  // An equal description passes, so a class definition can run again after a failed build.
  if (slot && !same(*slot, p))
    throw Panic(fmt::format("{} and {} bind the same C++ function differently", slot->display_name(),
                            p.display_name()));
  slot = p;
}

Params make_params(const char* cls, const char* fn, std::initializer_list<const char*> positional, int required,
                   std::initializer_list<const char*> keyword_only, std::size_t arity) {
  Params p = Params::at_run_time(cls, fn, positional, required, keyword_only);
  if (p.size() != arity)
    throw Panic(fmt::format("{} names {} parameters for a C++ function of {}", p.display_name(), p.size(), arity));
  return p;
}

namespace {
std::vector<RoutineInfo>& routine_table() {
  // Created on first use, so static method tables can record routines during start-up whatever the
  // initialisation order.
  static std::vector<RoutineInfo> table;
  return table;
}
}  // namespace

const std::vector<RoutineInfo>& routines() { return routine_table(); }
void record_routine(RoutineInfo info) { routine_table().push_back(std::move(info)); }

}  // namespace nuvro::py::detail
