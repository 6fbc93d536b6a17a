// The `guest` submodule: GuestHandle, the adapter handle classes, the registration functions,
// listing and clearing, and the guest builders.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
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
  static PyObject* repr(PyObject* self) {
    SharedRef<GuestHandleClass> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(fmt::format("GuestHandle(kind={}, key={})", nuvro::quoted(me->kind), nuvro::quoted(me->key)));
  }
  static void define(TypeDef& t) {
    t.doc(nullptr, "Shared handle returned to Python after registration. Holds the\nuser's class/instance + a stable string key.");
    t.getter("kind", &field<GuestHandleClass, &GuestKey::kind>);
    t.getter("key", &field<GuestHandleClass, &GuestKey::key>);
    t.slot(Py_tp_repr, &entry::unary<&repr>);
  }
};

// ---- registration functions --------------------------------------------------------------------

struct SimpleKind {
  const char* function;
  const char* kind;
  const char* doc;
};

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
constexpr std::size_t kSimpleCount = std::size(kSimpleKinds);

template <std::size_t I>
PyObject* register_simple(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, kSimpleKinds[I].function, {"key", "target"}};
  return register_guest_call(kParams, kSimpleKinds[I].kind, call);
}

PyObject* register_strategy_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "register_strategy_factory", {"kind", "key", "target"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string kind, key;
  if (!extract(a[0], "kind", kind) || !extract(a[1], "key", key)) return nullptr;
  return guest_handle_to_py(guest_register("strategy:" + kind, key, a[2]));
}

PyObject* register_tool_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "register_tool_factory", {"key", "target", "descriptor"}, 2};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  std::optional<agent::ToolDescriptor> descriptor;
  if (!extract_arg_or_default<ToolDescriptorClass>(a[2], "descriptor", descriptor)) return nullptr;
  if (descriptor) guest_register_tool(key, std::move(*descriptor), a[1]);
  else guest_register("tool", key, a[1]);
  return guest_handle_to_py(GuestKey{"tool", key});
}

PyObject* list_factories_fn(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "list_factories", {"kind"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string kind;
  if (!extract(a[0], "kind", kind)) return nullptr;
  return to_py(list_factories(kind));
}

PyObject* clear_factories_fn(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "clear_factories", {}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  return to_py(std::uint64_t(clear_factories()));
}

PyObject* build_guest_toolset(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_toolset", {"id", "version", "keys"}, 2};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string id, version;
  std::optional<std::vector<std::string>> keys;
  if (!extract(a[0], "id", id) || !extract(a[1], "version", version) || !extract(a[2], "keys", keys))
    return nullptr;
  auto set = guest_toolset(id, version, keys);
  if (!set) return nullptr;
  return ToolSetClass::wrap(std::move(set));
}

// ---- function table ----------------------------------------------------------------------------

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> simple_defs(std::index_sequence<I...>) {
  return {fastcall_def<&register_simple<I>>(kSimpleKinds[I].function, kSimpleKinds[I].doc)...};
}

PyMethodDef g_register_tool = fastcall_def<&register_tool_factory>(
    "register_tool_factory", "register_tool_factory(key, target, descriptor=None)\n--\n\n");
PyMethodDef g_register_strategy = fastcall_def<&register_strategy_factory>(
    "register_strategy_factory", "register_strategy_factory(kind, key, target)\n--\n\n");
std::array<PyMethodDef, kSimpleCount> g_simple = simple_defs(std::make_index_sequence<kSimpleCount>{});
PyMethodDef g_list = fastcall_def<&list_factories_fn>("list_factories", "list_factories(kind)\n--\n\n");
PyMethodDef g_clear = fastcall_def<&clear_factories_fn>("clear_factories", "clear_factories()\n--\n\n");
PyMethodDef g_build_toolset =
    fastcall_def<&build_guest_toolset>("build_guest_toolset", "build_guest_toolset(id, version, keys=None)\n--\n\n");

}  // namespace

PyObject* guest_handle_to_py(GuestKey where) { return GuestHandleClass::wrap(std::move(where)); }

PyObject* register_guest_call(const Params& params, std::string_view kind, CallArgs call) {
  BoundArgs a;
  if (!bind(params, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  return guest_handle_to_py(guest_register(kind, key, a[1]));
}

int register_guest_module(PyObject* parent) {
  Ref m = new_submodule("guest");
  if (!m) return -1;
  if (add_class<GuestHandleClass>(m.get()) < 0 || add_guest_adapter_classes(m.get()) < 0) return -1;
  if (add_function(m.get(), &g_register_tool) < 0 || add_function(m.get(), &g_register_strategy) < 0) return -1;
  if (add_functions(m.get(), g_simple) < 0) return -1;
  if (add_function(m.get(), &g_list) < 0 || add_function(m.get(), &g_clear) < 0 ||
      add_function(m.get(), &g_build_toolset) < 0 || add_guest_builder_functions(m.get()) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
