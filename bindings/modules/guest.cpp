// The `guest` submodule: GuestHandle, the adapter handle classes, the registration functions,
// listing and clearing, and the guest builders.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "bindings/guest/adapter_classes.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/tool.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/classes/tool.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

// ---- GuestHandle -------------------------------------------------------------------------------

struct GuestHandleClass : PyClass<GuestHandleClass, ClassId::guest_GuestHandle, GuestKey> {
  // Passes both strings through quoted, so a key that contains a comma or a space still reads as
  // one value in the output.
  static std::string repr(const GuestKey& k) {
    return fmt::format("GuestHandle(kind={}, key={})", nuvro::quoted(k.kind), nuvro::quoted(k.key));
  }
  // Declares no constructor here: handles reach Python as the return values of the registration
  // functions. The nullptr in place of a signature goes with that.
  static void define(TypeDef& raw) {
    ClassDef<GuestHandleClass> t(raw);
    t.doc(nullptr, "Shared handle returned to Python after registration. Holds the\nuser's class/instance + a stable string key.");
    t.field<&GuestKey::kind>("kind");
    t.field<&GuestKey::key>("key");
    t.repr<&repr>();
  }
};

// ---- registration functions --------------------------------------------------------------------

struct SimpleKind {
  // Python-visible function name; the macro below also uses it as the start of the docstring.
  const char* function;
  // Registry kind passed to guest_register, so it decides where a later lookup finds the target.
  const char* kind;
  const char* doc;
};

// Builds one row from a function name and a kind. `NUVRO_REG(register_vad_factory, "vad")` gives
// the name "register_vad_factory", the kind "vad" and a docstring whose first line is the
// signature. The `\n--\n\n` after it is the marker by which CPython splits off
// `__text_signature__`.
#define NUVRO_REG(fn, kind) {#fn, kind, #fn "(key, target)\n--\n\n"}
// In the order the submodule adds them, after register_tool_factory and
// register_strategy_factory.
constexpr SimpleKind kSimpleKinds[] = {
    NUVRO_REG(register_persona_factory, "persona"),
    NUVRO_REG(register_skill_factory, "skill"),
    NUVRO_REG(register_parser_factory, "parser"),
    NUVRO_REG(register_scorer_factory, "scorer"),
    NUVRO_REG(register_memory_factory, "memory"),
    NUVRO_REG(register_embedder_factory, "embedder"),
    NUVRO_REG(register_callable_factory, "callable"),
    NUVRO_REG(register_retriever_factory, "retriever"),
    NUVRO_REG(register_loader_factory, "loader"),
    NUVRO_REG(register_splitter_factory, "splitter"),
    NUVRO_REG(register_kv_cache_factory, "kv_cache"),
    NUVRO_REG(register_long_store_factory, "long_store"),
    NUVRO_REG(register_tracer_factory, "tracer"),
    NUVRO_REG(register_conversation_agent_factory, "conversation_agent"),
    NUVRO_REG(register_diarizer_factory, "diarizer"),
    NUVRO_REG(register_vad_factory, "vad"),
    NUVRO_REG(register_phonemizer_factory, "phonemizer"),
    NUVRO_REG(register_journal_factory, "journal"),
    NUVRO_REG(register_repair_model_factory, "repair_model"),
    NUVRO_REG(register_persona_reconciler_factory, "persona_reconciler"),
    NUVRO_REG(register_inference_client_factory, "inference_client"),
    NUVRO_REG(register_ann_index_factory, "ann_index"),
    NUVRO_REG(register_agent_sdk_factory, "agent_sdk"),
};
#undef NUVRO_REG
// Taken from the table (23 rows now), so a new row gets its function and its method definition
// without a second edit.
constexpr std::size_t kSimpleCount = std::size(kSimpleKinds);

// A Python C function is not told which table row it came from, so the row number is a template
// argument and every row gets a function of its own. With I = 2 the target is registered under
// "parser".
template <std::size_t I>
Obj<GuestHandleClass> register_simple(std::string key, PyObject* target) {
  return {guest_register(kSimpleKinds[I].kind, key, target)};
}

// Adds a prefix to the kind: "loop" is stored as "strategy:loop", the kind that
// loop_strategy_from_factory in the harness module asks for, and "termination" as
// "strategy:termination".
Obj<GuestHandleClass> register_strategy_factory(std::string kind, std::string key, PyObject* target) {
  return {guest_register("strategy:" + kind, key, target)};
}

Obj<GuestHandleClass> register_tool_factory(std::string key, PyObject* target,
                                            std::optional<Val<ToolDescriptorClass>> descriptor) {
  // A descriptor selects the registration call that stores it with the target; without one the
  // tool is registered like the simple kinds. The descriptor is moved from here and must not be
  // read afterwards.
  if (descriptor) guest_register_tool(key, std::move(descriptor->value), target);
  else guest_register("tool", key, target);
  // Built by hand, so both branches above hand back the same handle for a given key.
  return {GuestKey{"tool", key}};
}

// The kind goes through unchanged, so strategies have to be listed by the prefixed form, such as
// "strategy:loop".
std::vector<std::string> list_factories_fn(std::string kind) { return list_factories(kind); }
std::uint64_t clear_factories_fn() { return clear_factories(); }

PyObject* build_guest_toolset(std::string id, std::string version, std::optional<std::vector<std::string>> keys) {
  auto set = guest_toolset(id, version, keys);
  // Returning null tells Python that an exception is set, so guest_toolset must have set one by
  // the time it gives an empty result.
  if (!set) return nullptr;
  return ToolSetClass::wrap(std::move(set));
}

// ---- function table ----------------------------------------------------------------------------

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> simple_defs(std::index_sequence<I...>) {
  // Expands to one method definition per index, pairing register_simple<I> with the name and
  // docstring of the same row, so function and kind cannot drift apart.
  return {function<&register_simple<I>>(kSimpleKinds[I].function, {"key", "target"}, kSimpleKinds[I].doc)...};
}

// The 2 is the number of required arguments; `descriptor` may be left out.
PyMethodDef g_register_tool = function<&register_tool_factory>(
    "register_tool_factory", {"key", "target", "descriptor"}, 2, {},
    "register_tool_factory(key, target, descriptor=None)\n--\n\n");
PyMethodDef g_register_strategy = function<&register_strategy_factory>(
    "register_strategy_factory", {"kind", "key", "target"}, "register_strategy_factory(kind, key, target)\n--\n\n");
// Needs static storage: a CPython function object keeps a pointer to its PyMethodDef instead of
// copying it. The same holds for the other definitions here.
std::array<PyMethodDef, kSimpleCount> g_simple = simple_defs(std::make_index_sequence<kSimpleCount>{});
PyMethodDef g_list = function<&list_factories_fn>("list_factories", {"kind"}, "list_factories(kind)\n--\n\n");
PyMethodDef g_clear = function<&clear_factories_fn>("clear_factories", {}, "clear_factories()\n--\n\n");
PyMethodDef g_build_toolset = function<&build_guest_toolset>(
    "build_guest_toolset", {"id", "version", "keys"}, 2, {}, "build_guest_toolset(id, version, keys=None)\n--\n\n");

}  // namespace

// GuestHandleClass is local to this file, so other modules, such as the harness adapters, wrap
// their keys through this function.
PyObject* guest_handle_to_py(GuestKey where) { return GuestHandleClass::wrap(std::move(where)); }

int register_guest_module(PyObject* parent) {
  Ref m = new_submodule("guest");
  if (!m) return -1;
  // The handle class goes in ahead of the functions that return it.
  if (add_class<GuestHandleClass>(m.get()) < 0 || add_guest_adapter_classes(m.get()) < 0) return -1;
  if (add_function(m.get(), &g_register_tool) < 0 || add_function(m.get(), &g_register_strategy) < 0) return -1;
  if (add_functions(m.get(), g_simple) < 0) return -1;
  if (add_function(m.get(), &g_list) < 0 || add_function(m.get(), &g_clear) < 0 ||
      add_function(m.get(), &g_build_toolset) < 0 || add_guest_builder_functions(m.get()) < 0)
    return -1;
  // Attached last, so a failure in an earlier step leaves the parent without a half-filled
  // `guest`.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
