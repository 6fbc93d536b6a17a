// The core records of `core`: MemoryNamespace, MemoryKind, MemoryItem, MemoryChunk, TokenUsage and
// FinishReason, added after the identifiers and budgets, in table order.
#include "bindings/modules/core_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/siphash.hpp"

namespace nuvro::py {
namespace {

template <class C>
PyObject* repr_of(PyObject* self) {
  SharedRef<C> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(core::repr(*me));
}

// The name-constructed enumerations: exact match, else ValueError("unknown ...: \"name\"").
template <class C, auto Parse>
PyObject* construct_named(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{C::name(), "__new__", {"name"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::string name;
  if (!extract(a[0], "name", name)) return nullptr;
  auto v = Parse(name);
  if (!v) return raise(PyExc_ValueError, v.error());
  return C::create(type, *v);
}

// ---- MemoryKind ------------------------------------------------------------------------------

template <core::MemoryKind K>
PyObject* memory_kind(PyObject*) { return MemoryKindClass::wrap(K); }

// ---- MemoryNamespace -------------------------------------------------------------------------

template <core::MemoryScope S>
PyObject* memory_namespace(PyObject*, CallArgs call) {
  static constexpr Params kParams{"MemoryNamespace", S == core::MemoryScope::Agent ? "agent"
                                                     : S == core::MemoryScope::Team ? "team"
                                                                                    : "org",
                                  {"id"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string id;
  if (!extract(a[0], "id", id)) return nullptr;
  return MemoryNamespaceClass::wrap(core::MemoryNamespace{S, std::move(id)});
}

// ---- MemoryItem ------------------------------------------------------------------------------

PyObject* memory_item_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"MemoryItem", "__new__", {"id", "kind", "namespace", "payload", "timestamp_ms", "tags"}, 4};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  core::MemoryItem item;
  if (!extract(a[0], "id", item.id)) return nullptr;
  if (!extract_arg<MemoryKindClass>(a[1], "kind", item.kind)) return nullptr;
  if (!extract_arg<MemoryNamespaceClass>(a[2], "namespace", item.ns)) return nullptr;
  std::optional<std::int64_t> timestamp;
  if (!extract(a[4], "timestamp_ms", timestamp)) return nullptr;
  std::optional<std::vector<std::string>> tags;
  if (!extract(a[5], "tags", tags)) return nullptr;
  // The bridge's own errors (json.dumps's TypeError included) go out as they are, unnamed.
  std::optional<Json> payload = py_to_json(a[3]);
  if (!payload) return nullptr;
  item.payload = std::move(*payload);
  if (tags) item.tags = std::move(*tags);
  item.timestamp_ms = timestamp ? *timestamp : now_ms_signed();
  return MemoryItemClass::create(type, std::move(item));
}

PyObject* memory_item_payload(PyObject* self) {
  SharedRef<MemoryItemClass> me;
  if (!me.borrow(self)) return nullptr;
  return json_to_py(me->payload);
}

// ---- MemoryChunk -----------------------------------------------------------------------------

PyObject* memory_chunk_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"MemoryChunk", "__new__", {"source_id", "text", "score", "estimated_tokens"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  core::MemoryChunk chunk;
  double score = 0;
  if (!extract(a[0], "source_id", chunk.source_id) || !extract(a[1], "text", chunk.text) ||
      !extract(a[2], "score", score) || !extract(a[3], "estimated_tokens", chunk.estimated_tokens))
    return nullptr;
  chunk.score = float(score);  // the nearest f32
  return MemoryChunkClass::create(type, std::move(chunk));
}

// ---- TokenUsage ------------------------------------------------------------------------------

PyObject* token_usage_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{
      "TokenUsage", "__new__", {"input_tokens", "output_tokens", "reasoning_tokens", "cached_tokens"}, 0};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  core::TokenUsage u;
  if (!extract(a[0], "input_tokens", u.input_tokens) || !extract(a[1], "output_tokens", u.output_tokens) ||
      !extract(a[2], "reasoning_tokens", u.reasoning_tokens) || !extract(a[3], "cached_tokens", u.cached_tokens))
    return nullptr;
  return TokenUsageClass::create(type, u);
}

}  // namespace

void MemoryNamespaceClass::define(TypeDef& t) {
  using S = core::MemoryScope;
  t.static_method("agent", &entry::fastcall<&memory_namespace<S::Agent>>, "agent(id)\n--\n\n");
  t.static_method("team", &entry::fastcall<&memory_namespace<S::Team>>, "team(id)\n--\n\n");
  t.static_method("org", &entry::fastcall<&memory_namespace<S::Org>>, "org(id)\n--\n\n");
  t.getter("scope", &field<MemoryNamespaceClass, &core::MemoryNamespace::scope_name>,
           "The scope discriminator string: \"agent\", \"team\" or \"org\".");
  t.getter("id", &field<MemoryNamespaceClass, &core::MemoryNamespace::id>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<MemoryNamespaceClass>>);
}

void MemoryKindClass::define(TypeDef& t) {
  t.doc("(name)", "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\nscratchpad.");
  using K = core::MemoryKind;
  t.slot(Py_tp_new, &entry::new_<&construct_named<MemoryKindClass, &core::parse_memory_kind>>);
  t.static_method("episodic", &entry::noargs<&memory_kind<K::Episodic>>, METH_NOARGS, "episodic()\n--\n\n");
  t.static_method("semantic", &entry::noargs<&memory_kind<K::Semantic>>, METH_NOARGS, "semantic()\n--\n\n");
  t.static_method("working", &entry::noargs<&memory_kind<K::Working>>, METH_NOARGS, "working()\n--\n\n");
  t.static_method("scratchpad", &entry::noargs<&memory_kind<K::Scratchpad>>, METH_NOARGS, "scratchpad()\n--\n\n");
  t.getter("name", &field<MemoryKindClass, &core::memory_kind_name>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<MemoryKindClass>>);
}

void MemoryItemClass::define(TypeDef& t) {
  t.doc("(id, kind, namespace, payload, timestamp_ms=None, tags=None)", "");
  t.slot(Py_tp_new, &entry::new_<&memory_item_new>);
  t.getter("id", &field<MemoryItemClass, &core::MemoryItem::id>);
  t.getter("kind", &field_as<MemoryItemClass, &core::MemoryItem::kind, MemoryKindClass>);
  t.getter("namespace", &field_as<MemoryItemClass, &core::MemoryItem::ns, MemoryNamespaceClass>);
  t.getter("payload", &entry::getter<&memory_item_payload>);
  t.getter("tags", &field<MemoryItemClass, &core::MemoryItem::tags>);
  t.getter("timestamp_ms", &field<MemoryItemClass, &core::MemoryItem::timestamp_ms>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<MemoryItemClass>>);
}

void MemoryChunkClass::define(TypeDef& t) {
  t.doc("(source_id, text, score, estimated_tokens)", "Retrieval-side memory chunk emitted by memory strategies.");
  t.slot(Py_tp_new, &entry::new_<&memory_chunk_new>);
  t.getter("source_id", &field<MemoryChunkClass, &core::MemoryChunk::source_id>);
  t.getter("text", &field<MemoryChunkClass, &core::MemoryChunk::text>);
  t.getter("score", &field<MemoryChunkClass, &core::MemoryChunk::score>);
  t.getter("estimated_tokens", &field<MemoryChunkClass, &core::MemoryChunk::estimated_tokens>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<MemoryChunkClass>>);
}

void TokenUsageClass::define(TypeDef& t) {
  t.doc("(input_tokens=0, output_tokens=0, reasoning_tokens=0, cached_tokens=0)", "");
  t.slot(Py_tp_new, &entry::new_<&token_usage_new>);
  t.getter("input_tokens", &field<TokenUsageClass, &core::TokenUsage::input_tokens>);
  t.getter("output_tokens", &field<TokenUsageClass, &core::TokenUsage::output_tokens>);
  t.getter("reasoning_tokens", &field<TokenUsageClass, &core::TokenUsage::reasoning_tokens>);
  t.getter("cached_tokens", &field<TokenUsageClass, &core::TokenUsage::cached_tokens>);
  t.getter("total_tokens", &field<TokenUsageClass, &core::TokenUsage::total_tokens>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<TokenUsageClass>>);
}

void FinishReasonClass::define(TypeDef& t) {
  t.doc("(name)", "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.");
  t.slot(Py_tp_new, &entry::new_<&construct_named<FinishReasonClass, &core::parse_finish_reason>>);
  t.getter("name", &field<FinishReasonClass, &core::finish_reason_name>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<FinishReasonClass>>);
}

Py_hash_t FinishReasonClass::hash(const core::FinishReason& r) {
  return Py_hash_t(identifier_hash(core::finish_reason_name(r)));
}

int add_core_record_classes(PyObject* core_module) {
  using Add = int (*)(PyObject*);
  static constexpr Add kClasses[] = {
      add_class<MemoryNamespaceClass>, add_class<MemoryKindClass>,  add_class<MemoryItemClass>,
      add_class<MemoryChunkClass>,     add_class<TokenUsageClass>,  add_class<FinishReasonClass>,
  };
  for (Add add : kClasses)
    if (add(core_module) < 0) return -1;
  return 0;
}

}  // namespace nuvro::py
