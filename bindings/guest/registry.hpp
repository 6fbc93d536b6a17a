#pragma once
// The guest registries: Python objects registered by kind and key (GUESTS), and the tools
// registered with a descriptor (GUEST_TOOLS). Both are process-wide, built on first use, never
// dropped, and split into shards behind reader-writer locks.
//
// Registering, listing and clearing run on Python threads under the interpreter lock. Lookups
// run anywhere without it: they copy a share of the stored handle, which keeps the target alive
// after the entry is replaced or cleared; the last share dropped off the lock is released later
// (bindings/frame/gil.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/frame/gil.hpp"
#include "engine/agent/tool.hpp"

namespace nuvro::py {

// A registered Python object, shared by the registry and every adapter built from it.
using GuestObject = SharedPy;

// Where a target was stored; the value of the Python class GuestHandle.
struct GuestKey {
  std::string kind;
  std::string key;
  bool operator==(const GuestKey&) const = default;
};

// A tool registered with a descriptor.
struct GuestTool {
  agent::ToolDescriptor descriptor;
  GuestObject target;
};

// Stores `target` (a new reference is taken) under (kind, key), replacing an earlier entry.
// Lock held.
GuestKey guest_register(std::string_view kind, std::string_view key, PyObject* target);
// Stores a described tool: GUEST_TOOLS gets key -> (descriptor, target) and GUESTS gets
// ("tool", key) -> the same target. Lock held.
void guest_register_tool(std::string_view key, agent::ToolDescriptor descriptor, PyObject* target);

// A share of the object under (kind, key), or null. Any thread, no lock needed.
GuestObject guest_lookup(std::string_view kind, std::string_view key);
// As guest_lookup; a missing entry gives null with the KeyError
// "no guest factory registered under ("kind", "key")" set. Lock held.
GuestObject require_guest_factory(std::string_view kind, std::string_view key);
// Sets the KeyError "no <what> registered with key \"k\"" (the key in its quoted form), for
// lookups that name what they looked for ("guest tool", "embedder", ...).
void raise_not_registered(std::string_view what, std::string_view key);

// The described tool under `key`, if any. Any thread.
std::optional<GuestTool> guest_tool_lookup(std::string_view key);
// The keys of GUEST_TOOLS in the map's walking order. Any thread.
std::vector<std::string> guest_tool_keys();

// The keys registered under `kind`; for "tool" also the described tools' keys not listed yet.
std::vector<std::string> list_factories(std::string_view kind);
// Empties both maps and returns how many entries they held (a described tool counts twice).
// Lock held: the released targets may run Python code.
std::size_t clear_factories();

// ---- for registration functions (defined with the `guest` submodule) ----------------------

// A new GuestHandle object holding `where`.
PyObject* guest_handle_to_py(GuestKey where);

}  // namespace nuvro::py
