// The `memory` submodule: the store handles, the long-store records and the stock memory
// strategies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/knowledge_py.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/memory_strategies.hpp"

namespace nuvro::py {
namespace {

using knowledge::Awaitable;
using knowledge::LongStoreHandle;
using knowledge::MemoryStoreHandle;
using knowledge::Namespace;
using knowledge::StoreItem;
using knowledge::Vector;

// ---- MemoryStore ------------------------------------------------------------------------------

Awaitable<void> memory_put_task(MemoryStoreHandle h, core::MemoryItem item) { co_return co_await h->put(std::move(item)); }
// Like the other task coroutines here, it takes the handle and arguments by value so that they
// live in its frame. The binding that starts it returns first, and references to its arguments
// would dangle.
Awaitable<std::vector<core::MemoryItem>> memory_list_task(MemoryStoreHandle h, core::MemoryNamespace ns,
                                                          std::size_t limit) {
  co_return co_await h->list(ns, limit);
}

// Moves the item into the task and returns a future at once. The store's put has no result, so the
// callback gives None.
PyObject* memory_put(const MemoryStoreHandle& h, Val<MemoryItemClass> item) {
  return future_into_py(memory_put_task(h, std::move(item.value)), []() -> PyObject* { Py_RETURN_NONE; });
}

// The limit arrives as a 64-bit integer and is narrowed to size_t, which loses nothing on 64-bit
// platforms.
PyObject* memory_list(const MemoryStoreHandle& h, Val<MemoryNamespaceClass> ns, std::uint64_t limit) {
  return future_into_py(memory_list_task(h, std::move(ns.value), std::size_t(limit)),
                        [](std::vector<core::MemoryItem>&& items) { return MemoryItemClass::wrap_list(std::move(items)); });
}

// ---- LongStore --------------------------------------------------------------------------------

Awaitable<void> long_put_task(LongStoreHandle h, Namespace ns, std::string key, Json value,
                              std::optional<Vector> embedding) {
  // The namespace and key are passed as they stand, since the frame keeps them until put finishes;
  // the value and embedding are handed over by move.
  co_return co_await h->put(ns, key, std::move(value), std::move(embedding));
}
// An empty optional means no item was found, which is a normal result and not a failure. long_get
// passes it whole to wrap_optional.
Awaitable<std::optional<StoreItem>> long_get_task(LongStoreHandle h, Namespace ns, std::string key) {
  co_return co_await h->get(ns, key);
}
// The engine calls this operation `remove`, since `delete` is a C++ keyword; Python sees it as
// `delete`.
Awaitable<void> long_delete_task(LongStoreHandle h, Namespace ns, std::string key) {
  co_return co_await h->remove(ns, key);
}
Awaitable<std::vector<StoreItem>> long_search_task(LongStoreHandle h, Namespace ns, std::size_t top_k,
                                                   std::optional<Vector> query) {
  // The store takes a borrowed view while `query` owns the floats. `query` sits in the coroutine
  // frame, so the view holds until the search completes.
  std::optional<std::span<const float>> view;
  // The view stays empty when no embedding was given, so the store can tell a search without a
  // query from one with a vector of length zero.
  if (query) view = std::span<const float>(*query);
  co_return co_await h->search(ns, top_k, view);
}
Awaitable<std::vector<Namespace>> long_list_namespaces_task(LongStoreHandle h, Namespace prefix) {
  co_return co_await h->list_namespaces(prefix);
}

// Shared completion callback for the long-store operations that have no result. Py_RETURN_NONE
// contains its own return statement.
PyObject* none() { Py_RETURN_NONE; }

// `value` is converted after the embedding: the serialiser's own errors pass unchanged.
PyObject* long_put(const LongStoreHandle& h, Val<NamespaceClass> ns, std::string key, PyObject* value,
                   std::optional<Vector> embedding) {
  std::optional<Json> v = py_to_json(value);
  // Fails before any task exists, so a value that cannot be serialised raises at the call and
  // nothing is written to the store.
  if (!v) return nullptr;
  return future_into_py(long_put_task(h, std::move(ns.value), std::move(key), std::move(*v), std::move(embedding)),
                        &none);
}

PyObject* long_get(const LongStoreHandle& h, Val<NamespaceClass> ns, std::string key) {
  return future_into_py(long_get_task(h, std::move(ns.value), std::move(key)),
                        [](std::optional<StoreItem>&& item) { return StoreItemClass::wrap_optional(std::move(item)); });
}

PyObject* long_delete(const LongStoreHandle& h, Val<NamespaceClass> ns, std::string key) {
  return future_into_py(long_delete_task(h, std::move(ns.value), std::move(key)), &none);
}

// Moves the optional embedding into the task, which makes the borrowed view there. The results
// come back as a list of StoreItem objects.
PyObject* long_search(const LongStoreHandle& h, Val<NamespaceClass> ns, std::uint64_t top_k,
                      std::optional<Vector> query_embedding) {
  return future_into_py(long_search_task(h, std::move(ns.value), std::size_t(top_k), std::move(query_embedding)),
                        [](std::vector<StoreItem>&& items) { return StoreItemClass::wrap_list(std::move(items)); });
}

// The result goes through the general to_py converter and not through a class wrapper as in
// long_search, so switching to wrap_list would change what Python callers receive.
PyObject* long_list_namespaces(const LongStoreHandle& h, Val<NamespaceClass> prefix) {
  return future_into_py(long_list_namespaces_task(h, std::move(prefix.value)),
                        [](std::vector<Namespace>&& list) { return to_py(list); });
}

std::string memory_store_repr(const MemoryStoreHandle&) { return "MemoryStore(handle)"; }
std::string long_store_repr(const LongStoreHandle&) { return "LongStore(handle)"; }

// ---- Namespace and StoreItem ------------------------------------------------------------------

Namespace namespace_new(std::vector<std::string> parts) { return parts; }
// Gives the same value as calling the constructor with `parts`; it is bound as a static method.
Obj<NamespaceClass> namespace_from_parts(std::vector<std::string> parts) { return {std::move(parts)}; }
const Namespace& namespace_parts(const Namespace& ns) { return ns; }
std::string namespace_repr(const Namespace& ns) { return "Namespace(" + quoted_list(ns) + ")"; }

// Wraps a copy of the namespace, so the Python object stays valid after the item is gone.
Obj<NamespaceClass> item_namespace(const StoreItem& i) { return {i.ns}; }
const Json& item_value(const StoreItem& i) { return i.value; }
// Rounds the score to three decimals for display, so 0.98765 shows as 0.988; the `score` field
// keeps full precision.
std::string item_repr(const StoreItem& i) {
  return fmt::format("StoreItem(key={}, ns={}, score={:.3f})", quoted(i.key), quoted_list(i.ns), i.score);
}

// ---- functions --------------------------------------------------------------------------------

Obj<MemoryStoreClass> in_memory_store() { return {std::make_shared<knowledge::InMemoryStore>()}; }
// Each call makes a separate store object, so code that wants to share contents must pass the same
// handle around.
Obj<LongStoreClass> in_memory_long_store() { return {std::make_shared<knowledge::InMemoryLongStore>()}; }

// Finds a Python object under the kind "memory" and wraps it as a store handle, so it is used
// through the same put and list bindings as the built-in store. An unknown key raises here, before
// any handle exists.
PyResult<Obj<MemoryStoreClass>> memory_store_from_factory(std::string key) {
  GuestObject target = require_guest_factory("memory", key);
  if (!target) return raised();
  return Obj<MemoryStoreClass>{py_memory_store(std::move(target))};
}

// Uses its own kind, "long_store", so one key can name both a memory store and a long store
// without a clash.
PyResult<Obj<LongStoreClass>> long_store_from_factory(std::string key) {
  GuestObject target = require_guest_factory("long_store", key);
  if (!target) return raised();
  return Obj<LongStoreClass>{py_long_store(std::move(target))};
}

// The defaults are part of the parameter types: given only a store, this passes a limit of 8 and
// 32 tokens per item, and with limit=3 it passes 3 and 32.
Obj<MemoryStrategyHandleClass> recency_memory_strategy(Val<MemoryStoreClass> store, Or<std::uint64_t, 8> limit,
                                                       Or<std::uint32_t, 32> tokens_per_item) {
  return {std::make_shared<knowledge::RecencyMemoryStrategy>(std::move(store.value), std::size_t(limit.value),
                                                             tokens_per_item.value)};
}

// Wraps another strategy handle and returns the same handle type, so the result can itself be
// wrapped again or placed in a chain.
Obj<MemoryStrategyHandleClass> summarizing_memory_strategy(Val<MemoryStrategyHandleClass> inner,
                                                           Or<std::uint32_t, 512> max_summary_tokens) {
  return {std::make_shared<knowledge::SummarizingMemory>(std::move(inner.value), max_summary_tokens.value)};
}

// Keeps the members in the order of the Python list. An empty list is not rejected here and gives
// a chain with no members.
Obj<MemoryStrategyHandleClass> chained_memory_strategy(std::vector<Val<MemoryStrategyHandleClass>> strategies) {
  std::vector<prompt::MemoryStrategyHandle> members;
  members.reserve(strategies.size());
  for (auto& s : strategies) members.push_back(std::move(s.value));
  return {std::make_shared<knowledge::ChainedMemory>(std::move(members))};
}

}  // namespace

void MemoryStoreClass::define(TypeDef& raw) {
  ClassDef<MemoryStoreClass> t(raw);
  t.doc(nullptr, "");
  t.def<&memory_put>("put", {"item"}, "put($self, item)\n--\n\n");
  // The Python keyword is `namespace`, which C++ reserves, so the parameter is called `ns` and the
  // two are matched by position.
  t.def<&memory_list>("list", {"namespace", "limit"}, "list($self, namespace, limit)\n--\n\n");
  t.repr<&memory_store_repr>();
}

void LongStoreClass::define(TypeDef& raw) {
  ClassDef<LongStoreClass> t(raw);
  t.doc(nullptr, "");
  // The 3 counts the required arguments, leaving only `embedding` optional, as the signature text
  // says. The two must be changed together.
  t.def<&long_put>("put", {"namespace", "key", "value", "embedding"}, 3,
                   "put($self, namespace, key, value, embedding=None)\n--\n\n");
  t.def<&long_get>("get", {"namespace", "key"}, "get($self, namespace, key)\n--\n\n");
  t.def<&long_delete>("delete", {"namespace", "key"}, "delete($self, namespace, key)\n--\n\n");
  // Two required arguments: a search may leave out the query embedding but not the namespace or
  // top_k.
  t.def<&long_search>("search", {"namespace", "top_k", "query_embedding"}, 2,
                      "search($self, namespace, top_k, query_embedding=None)\n--\n\n");
  t.def<&long_list_namespaces>("list_namespaces", {"prefix"}, "list_namespaces($self, prefix)\n--\n\n");
  t.repr<&long_store_repr>();
}

void NamespaceClass::define(TypeDef& raw) {
  ClassDef<NamespaceClass> t(raw);
  t.doc("(parts)", "");
  t.init<&namespace_new>({"parts"});
  t.def_static<&namespace_from_parts>("from_parts", {"parts"}, "from_parts(parts)\n--\n\n");
  t.getter<&namespace_parts>("parts");
  t.repr<&namespace_repr>();
}

// Offers getters and fields but binds no init, since items reach Python as results of get and
// search. `namespace` and `value` need conversion functions, while the other members are exposed
// directly.
void StoreItemClass::define(TypeDef& raw) {
  ClassDef<StoreItemClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&item_namespace>("namespace");
  t.field<&StoreItem::key>("key");
  t.getter<&item_value>("value");
  t.field<&StoreItem::embedding>("embedding");
  t.field<&StoreItem::score>("score");
  t.field<&StoreItem::created_at_ms>("created_at_ms");
  t.field<&StoreItem::updated_at_ms>("updated_at_ms");
  t.repr<&item_repr>();
}

namespace {

// Lives at namespace scope because CPython keeps pointers to the entries for as long as the
// functions exist. Defaults appear both in the signature text here and in the Or<> parameter
// types, so a change to one needs the other.
PyMethodDef g_memory_functions[] = {
    function<&in_memory_store>("in_memory_store", {}, "in_memory_store()\n--\n\n"),
    function<&memory_store_from_factory>("memory_store_from_factory", {"key"}, "memory_store_from_factory(key)\n--\n\n"),
    function<&in_memory_long_store>("in_memory_long_store", {}, "in_memory_long_store()\n--\n\n"),
    function<&long_store_from_factory>("long_store_from_factory", {"key"}, "long_store_from_factory(key)\n--\n\n"),
    function<&recency_memory_strategy>("recency_memory_strategy", {"store", "limit", "tokens_per_item"}, 1, {},
                                       "recency_memory_strategy(store, limit=8, tokens_per_item=32)\n--\n\n"),
    function<&summarizing_memory_strategy>("summarizing_memory_strategy", {"inner", "max_summary_tokens"}, 1, {},
                                           "summarizing_memory_strategy(inner, max_summary_tokens=512)\n--\n\n"),
    function<&chained_memory_strategy>("chained_memory_strategy", {"strategies"},
                                       "chained_memory_strategy(strategies)\n--\n\n"),
};

}  // namespace

// Adds classes, then functions, and attaches the module last, so an error on the way returns -1
// and the parent never sees a partly filled `memory`.
int register_memory_module(PyObject* parent) {
  Ref m = new_submodule("memory");
  if (!m) return -1;
  if (add_class<MemoryStoreClass>(m.get()) < 0 || add_class<LongStoreClass>(m.get()) < 0 ||
      add_class<NamespaceClass>(m.get()) < 0 || add_class<StoreItemClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_memory_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
