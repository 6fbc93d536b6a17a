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
  static std::string repr(const GuestKey& k) {
    return fmt::format("GuestHandle(kind={}, key={})", nuvro::quoted(k.kind), nuvro::quoted(k.key));
  }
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
  const char* function;
  const char* kind;
  const char* doc;
};

#define NUVRO_REG(fn, kind, doc) {#fn, kind, #fn "(key, target)\n--\n\n" doc}
// In the order the submodule adds them, after register_tool_factory and
// register_strategy_factory.
constexpr SimpleKind kSimpleKinds[] = {
    NUVRO_REG(register_persona_factory, "persona",
              "Register a persona strategy under `key`: an object with `resolve(ctx, budget)`, or a factory making one, for `persona.persona_strategy_from_factory` and an agent's `persona_key`."),
    NUVRO_REG(register_skill_factory, "skill",
              "Register a skill strategy under `key`: an object with `applicable(ctx, budget)`, or a factory making one, for `strategy.skill_strategy_from_factory`."),
    NUVRO_REG(register_parser_factory, "parser",
              "Store `target` under `key` of kind \"parser\"; nothing in the module reads this kind yet."),
    NUVRO_REG(register_scorer_factory, "scorer",
              "Register a scorer under `key`: an object with `score(expected, actual)`, or a factory making one, for `eval.build_guest_async_scorer`."),
    NUVRO_REG(register_memory_factory, "memory",
              "Register a memory store under `key`: an object with `put(item)` and `list(namespace, limit)`, or a factory making one, for `memory.memory_store_from_factory` and `build_guest_memory_store`."),
    NUVRO_REG(register_embedder_factory, "embedder",
              "Register an embedder under `key`: an object with `embed(text)`, `dim()` and optionally `embed_batch(texts)`, for `embed.embedder_from_factory` and `build_guest_embedder`."),
    NUVRO_REG(register_callable_factory, "callable",
              "Register a callable stage under `key`: called as `target.invoke(input, ctx)` or `target(input, ctx)` (never as a factory), for `callable.Callable.from_factory`."),
    NUVRO_REG(register_retriever_factory, "retriever",
              "Register a retriever under `key`: an object with `retrieve(query)`, or a factory making one, for `retriever.retriever_from_factory`."),
    NUVRO_REG(register_loader_factory, "loader",
              "Register a document loader under `key`: an object with `load()` answering `ingest.Document`s, or a factory making one, for `ingest.loader_from_factory`."),
    NUVRO_REG(register_splitter_factory, "splitter",
              "Register a splitter under `key`: an object with a synchronous `split(doc)` answering `ingest.Document`s, or a factory making one, for `ingest.splitter_from_factory`."),
    NUVRO_REG(register_kv_cache_factory, "kv_cache",
              "Register a vector cache under `key`: an object with `get(key)` and `put(key, vector)`, or a factory making one, for `ingest.kv_cache_from_factory`."),
    NUVRO_REG(register_long_store_factory, "long_store",
              "Register a long store under `key`: an object with `put`, `get`, `delete`, `search` and `list_namespaces`, or a factory making one, for `memory.long_store_from_factory`."),
    NUVRO_REG(register_tracer_factory, "tracer",
              "Register a tracer under `key`: an object with `on_event(event)` and `flush()`, or a factory making one, for `observability.tracer_from_factory`."),
    NUVRO_REG(register_conversation_agent_factory, "conversation_agent",
              "Register a conversation agent under `key`: an object with `respond(user_turn)` answering a str, or a factory making one, for `voice.conversation_agent_from_factory`."),
    NUVRO_REG(register_diarizer_factory, "diarizer",
              "Register a diarizer under `key`: an object with `diarize(samples, sample_rate, channels)`, or a factory making one, for `voice_extras.diarizer_from_factory`."),
    NUVRO_REG(register_vad_factory, "vad",
              "Register a voice activity detector under `key`: an object with a synchronous `is_speech(samples, sample_rate)`, or a factory making one, for `voice_extras.vad_from_factory`."),
    NUVRO_REG(register_phonemizer_factory, "phonemizer",
              "Register a phonemizer under `key`: an object with `phonemize(text, language)`, or a factory making one, for `voice_extras.phonemizer_from_factory`."),
    NUVRO_REG(register_journal_factory, "journal",
              "Store `target` under `key` of kind \"journal\"; nothing in the module reads this kind yet."),
    NUVRO_REG(register_repair_model_factory, "repair_model",
              "Register a repair model under `key`: an object with `repair(original, hint)` answering a str, or a factory making one, for `parser.repair_model_from_factory`."),
    NUVRO_REG(register_persona_reconciler_factory, "persona_reconciler",
              "Register a persona reconciler under `key`: an object with a synchronous `reconcile(layers)`, or a factory making one, for `persona.persona_reconciler_from_factory`."),
    NUVRO_REG(register_inference_client_factory, "inference_client",
              "Store `target` under `key` of kind \"inference_client\"; nothing in the module reads this kind yet."),
    NUVRO_REG(register_ann_index_factory, "ann_index",
              "Register a nearest-neighbour index under `key`: an object with `upsert(id, vector)`, `search(query, top_k)` and `len()`, or a factory making one, for `embed.ann_index_from_factory`."),
    NUVRO_REG(register_agent_sdk_factory, "agent_sdk",
              "Register an agent-SDK backend under `key`: the object itself (never a factory) with `run(options, prompt)`, `open_session(options)` and the `session_*` methods, for `agent_sdk.AgentSdkHarness.from_python_backend`."),
};
#undef NUVRO_REG
constexpr std::size_t kSimpleCount = std::size(kSimpleKinds);

template <std::size_t I>
Obj<GuestHandleClass> register_simple(std::string key, PyObject* target) {
  return {guest_register(kSimpleKinds[I].kind, key, target)};
}

Obj<GuestHandleClass> register_strategy_factory(std::string kind, std::string key, PyObject* target) {
  return {guest_register("strategy:" + kind, key, target)};
}

Obj<GuestHandleClass> register_tool_factory(std::string key, PyObject* target,
                                            std::optional<Val<ToolDescriptorClass>> descriptor) {
  if (descriptor) guest_register_tool(key, std::move(descriptor->value), target);
  else guest_register("tool", key, target);
  return {GuestKey{"tool", key}};
}

std::vector<std::string> list_factories_fn(std::string kind) { return list_factories(kind); }
std::uint64_t clear_factories_fn() { return clear_factories(); }

PyObject* build_guest_toolset(std::string id, std::string version, std::optional<std::vector<std::string>> keys) {
  auto set = guest_toolset(id, version, keys);
  if (!set) return nullptr;
  return ToolSetClass::wrap(std::move(set));
}

// ---- function table ----------------------------------------------------------------------------

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> simple_defs(std::index_sequence<I...>) {
  return {function<&register_simple<I>>(kSimpleKinds[I].function, {"key", "target"}, kSimpleKinds[I].doc)...};
}

PyMethodDef g_register_tool = function<&register_tool_factory>(
    "register_tool_factory", {"key", "target", "descriptor"}, 2, {},
    "register_tool_factory(key, target, descriptor=None)\n--\n\n"
    "Register a tool under `key`: an object with `invoke(args, ctx)`, or a factory making one; with a "
    "`descriptor` it also joins `build_guest_toolset`, agents' `tool_keys` and `agent_sdk.invoke_tool`.");
PyMethodDef g_register_strategy = function<&register_strategy_factory>(
    "register_strategy_factory", {"kind", "key", "target"}, "register_strategy_factory(kind, key, target)\n--\n\n"
    "Register a strategy of `kind` (\"instruction\", \"memory\", \"skill\", \"tool\", \"routing\", "
    "\"policy\", \"task\", \"behavior\", \"loop\", \"termination\") under `key`, stored as kind "
    "\"strategy:<kind>\": the object with the strategy's method, or a factory making one.");
std::array<PyMethodDef, kSimpleCount> g_simple = simple_defs(std::make_index_sequence<kSimpleCount>{});
PyMethodDef g_list = function<&list_factories_fn>("list_factories", {"kind"}, "list_factories(kind)\n--\n\n"
    "The keys registered under `kind` (strategies under \"strategy:<kind>\"), in no set order.");
PyMethodDef g_clear = function<&clear_factories_fn>("clear_factories", {}, "clear_factories()\n--\n\n"
    "Drop every registration and answer how many entries there were (a described tool counts twice).");
PyMethodDef g_build_toolset = function<&build_guest_toolset>(
    "build_guest_toolset", {"id", "version", "keys"}, 2, {}, "build_guest_toolset(id, version, keys=None)\n--\n\n"
    "A `tool.ToolSet` of the tools registered with a descriptor: those of `keys`, or all of them.");

}  // namespace

PyObject* guest_handle_to_py(GuestKey where) { return GuestHandleClass::wrap(std::move(where)); }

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
