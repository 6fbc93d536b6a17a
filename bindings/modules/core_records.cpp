// The core records of `core`: MemoryNamespace, MemoryKind, MemoryItem, MemoryChunk, TokenUsage and
// FinishReason, added after the identifiers and budgets, in table order.
#include "bindings/classes/core_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <type_traits>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/siphash.hpp"

namespace nuvro::py {
namespace {

// One template serves the records here: the argument type selects the core::repr overload, and
// each instantiation has an address that t.repr can bind.
template <class V>
std::string show(const V& v) {
  return core::repr(v);
}

// The name-constructed enumerations: exact match, else ValueError("unknown ...: \"name\"").
template <auto Parse>
auto named(std::string name) -> PyResult<std::remove_cvref_t<decltype(*Parse(name))>> {
  // Parse is a template argument, so the return type follows from it: the value type inside its
  // result, without reference or const. named<&core::parse_memory_kind> yields a MemoryKind and
  // named<&core::parse_finish_reason> a FinishReason.
  auto v = Parse(name);
  if (!v) {
    // The parser's error text becomes the ValueError message unchanged. raised() then only signals
    // that a Python exception is already set.
    raise(PyExc_ValueError, v.error());
    return raised();
  }
  return *v;
}

// ---- MemoryKind and MemoryNamespace ----------------------------------------------------------

template <core::MemoryKind K>
Obj<MemoryKindClass> memory_kind() { return {K}; }

// The scope is fixed by the template argument and only the id comes from Python, so an unknown
// scope cannot be asked for. The id is taken as given, with no check here.
template <core::MemoryScope S>
Obj<MemoryNamespaceClass> memory_namespace(std::string id) { return {core::MemoryNamespace{S, std::move(id)}}; }

// ---- MemoryItem ------------------------------------------------------------------------------

// The payload converts last: the bridge's own errors (json.dumps's TypeError included) go out as
// they are, unnamed, after every other argument has been checked.
PyResult<core::MemoryItem> memory_item_new(std::string id, Val<MemoryKindClass> kind, Val<MemoryNamespaceClass> ns,
                                           PyObject* payload, std::optional<std::int64_t> timestamp_ms,
                                           std::optional<std::vector<std::string>> tags) {
  // Built up locally and returned only when complete; if the payload fails to convert, the
  // half-filled item is simply destroyed.
  core::MemoryItem item;
  item.id = std::move(id);
  item.kind = kind.value;
  item.ns = std::move(ns.value);
  // The parameter is a raw PyObject*, which leaves the conversion to this line and keeps it behind
  // the other arguments. An empty result means the exception is already set, so it must not be
  // replaced by another one.
  std::optional<Json> p = py_to_json(payload);
  if (!p) return raised();
  item.payload = std::move(*p);
  // Without tags the item keeps the list it was default-constructed with.
  if (tags) item.tags = std::move(*tags);
  // Tests whether a timestamp was given, not its value: an explicit 0 is kept as 0, and only a
  // missing one is replaced by the current time in milliseconds.
  item.timestamp_ms = timestamp_ms ? *timestamp_ms : now_ms_signed();
  return item;
}

// Kind and namespace have Python classes of their own, so these accessors return them as Obj
// wrappers instead of being bound as plain fields.
Obj<MemoryKindClass> memory_item_kind(const core::MemoryItem& i) { return {i.kind}; }
Obj<MemoryNamespaceClass> memory_item_namespace(const core::MemoryItem& i) { return {i.ns}; }
// Returns a reference, so the accessor itself does not copy the JSON tree.
const Json& memory_item_payload(const core::MemoryItem& i) { return i.payload; }

// ---- MemoryChunk and TokenUsage --------------------------------------------------------------

core::MemoryChunk memory_chunk_new(std::string source_id, std::string text, double score,
                                   std::uint32_t estimated_tokens) {
  core::MemoryChunk chunk;
  chunk.source_id = std::move(source_id);
  chunk.text = std::move(text);
  // The narrowing shows in Python: a score of 0.1 reads back as about 0.10000000149, so compare
  // scores with a tolerance.
  chunk.score = float(score);  // the nearest f32
  chunk.estimated_tokens = estimated_tokens;
  return chunk;
}

core::TokenUsage token_usage_new(std::uint32_t input_tokens, std::uint32_t output_tokens,
                                 std::uint32_t reasoning_tokens, std::uint32_t cached_tokens) {
  // Four counts of the same type are easy to swap, so each is assigned by name. The parameter
  // order must match the keyword list in TokenUsageClass::define.
  core::TokenUsage u;
  u.input_tokens = input_tokens;
  u.output_tokens = output_tokens;
  u.reasoning_tokens = reasoning_tokens;
  u.cached_tokens = cached_tokens;
  return u;
}

}  // namespace

void MemoryNamespaceClass::define(TypeDef& raw) {
  // Defines no constructor: instances come from the three static functions, which fix the scope,
  // or from MemoryItem's `namespace` getter.
  ClassDef<MemoryNamespaceClass> t(raw);
  using S = core::MemoryScope;
  t.def_static<&memory_namespace<S::Agent>>("agent", {"id"}, "agent(id)\n--\n\n");
  t.def_static<&memory_namespace<S::Team>>("team", {"id"}, "team(id)\n--\n\n");
  t.def_static<&memory_namespace<S::Org>>("org", {"id"}, "org(id)\n--\n\n");
  t.field<&core::MemoryNamespace::scope_name>("scope", "The scope discriminator string: \"agent\", \"team\" or \"org\".");
  t.field<&core::MemoryNamespace::id>("id");
  t.repr<&show<core::MemoryNamespace>>();
}

void MemoryKindClass::define(TypeDef& raw) {
  ClassDef<MemoryKindClass> t(raw);
  t.doc("(name)", "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\nscratchpad.");
  using K = core::MemoryKind;
  t.init<&named<&core::parse_memory_kind>>({"name"});
  // The four shortcuts carry the enum value in their template argument and skip the parser, so
  // they have no unknown-name error, unlike the constructor above.
  t.def_static<&memory_kind<K::Episodic>>("episodic", {}, "episodic()\n--\n\n");
  t.def_static<&memory_kind<K::Semantic>>("semantic", {}, "semantic()\n--\n\n");
  t.def_static<&memory_kind<K::Working>>("working", {}, "working()\n--\n\n");
  t.def_static<&memory_kind<K::Scratchpad>>("scratchpad", {}, "scratchpad()\n--\n\n");
  t.getter<&core::memory_kind_name>("name");
  t.repr<&show<core::MemoryKind>>();
}

void MemoryItemClass::define(TypeDef& raw) {
  ClassDef<MemoryItemClass> t(raw);
  t.doc("(id, kind, namespace, payload, timestamp_ms=None, tags=None)", "");
  // 4 is the number of required arguments. The remaining two, timestamp_ms and tags, are the
  // std::optional parameters of memory_item_new; the names here must keep that function's
  // parameter order.
  t.init<&memory_item_new>({"id", "kind", "namespace", "payload", "timestamp_ms", "tags"}, 4);
  t.field<&core::MemoryItem::id>("id");
  t.getter<&memory_item_kind>("kind");
  t.getter<&memory_item_namespace>("namespace");
  t.getter<&memory_item_payload>("payload");
  t.field<&core::MemoryItem::tags>("tags");
  t.field<&core::MemoryItem::timestamp_ms>("timestamp_ms");
  t.repr<&show<core::MemoryItem>>();
}

void MemoryChunkClass::define(TypeDef& raw) {
  ClassDef<MemoryChunkClass> t(raw);
  t.doc("(source_id, text, score, estimated_tokens)", "Retrieval-side memory chunk emitted by memory strategies.");
  t.init<&memory_chunk_new>({"source_id", "text", "score", "estimated_tokens"});
  t.field<&core::MemoryChunk::source_id>("source_id");
  t.field<&core::MemoryChunk::text>("text");
  t.field<&core::MemoryChunk::score>("score");
  t.field<&core::MemoryChunk::estimated_tokens>("estimated_tokens");
  t.repr<&show<core::MemoryChunk>>();
}

void TokenUsageClass::define(TypeDef& raw) {
  ClassDef<TokenUsageClass> t(raw);
  t.doc("(input_tokens=0, output_tokens=0, reasoning_tokens=0, cached_tokens=0)", "");
  // With 0 required arguments, TokenUsage() is a valid call and any subset can be given by
  // keyword.
  t.init<&token_usage_new>({"input_tokens", "output_tokens", "reasoning_tokens", "cached_tokens"}, 0);
  t.field<&core::TokenUsage::input_tokens>("input_tokens");
  t.field<&core::TokenUsage::output_tokens>("output_tokens");
  t.field<&core::TokenUsage::reasoning_tokens>("reasoning_tokens");
  t.field<&core::TokenUsage::cached_tokens>("cached_tokens");
  t.field<&core::TokenUsage::total_tokens>("total_tokens");
  t.repr<&show<core::TokenUsage>>();
}

void FinishReasonClass::define(TypeDef& raw) {
  ClassDef<FinishReasonClass> t(raw);
  t.doc("(name)", "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.");
  // There are no static shortcuts as on MemoryKind, so Python code builds a reason from its name
  // and must expect ValueError for an unknown one.
  t.init<&named<&core::parse_finish_reason>>({"name"});
  t.getter<&core::finish_reason_name>("name");
  t.repr<&show<core::FinishReason>>();
}

// Hashes the name, not the enum's number. Equal reasons have the same name and so the same hash,
// which dict and set lookups rely on.
Py_hash_t FinishReasonClass::hash(const core::FinishReason& r) {
  return Py_hash_t(identifier_hash(core::finish_reason_name(r)));
}

// Runs as the last step of register_core_module. It borrows the module: creating, attaching and
// releasing it stay with the caller, and a -1 from here makes that caller give up the whole
// submodule.
int add_core_record_classes(PyObject* core_module) {
  using Add = int (*)(PyObject*);
  // Table order is registration order; a new record class goes where it belongs in that order.
  static constexpr Add kClasses[] = {
      add_class<MemoryNamespaceClass>, add_class<MemoryKindClass>,  add_class<MemoryItemClass>,
      add_class<MemoryChunkClass>,     add_class<TokenUsageClass>,  add_class<FinishReasonClass>,
  };
  for (Add add : kClasses)
    if (add(core_module) < 0) return -1;
  return 0;
}

}  // namespace nuvro::py
