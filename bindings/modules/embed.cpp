// The `embed` submodule: the embedder and nearest-neighbour index handles and the functions that
// build them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/knowledge_py.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/knowledge/ann_index.hpp"
#include "engine/knowledge/embedding_tool_strategy.hpp"
#include "engine/knowledge/mock_embedder.hpp"

namespace nuvro::py {
namespace {

using knowledge::AnnHit;
using knowledge::AnnIndexHandle;
using knowledge::Awaitable;
using knowledge::EmbedderHandle;
using knowledge::Vector;

// ---- Embedder -------------------------------------------------------------------------------

Awaitable<Vector> embed_task(EmbedderHandle h, std::string text) { co_return co_await h->embed(text); }
// The handle and the texts are taken by value on purpose. A coroutine copies its parameters into
// its frame, so both outlive the Python call that started it; references would dangle once
// embedder_embed_batch has returned.
Awaitable<std::vector<Vector>> embed_batch_task(EmbedderHandle h, std::vector<std::string> texts) {
  co_return co_await h->embed_batch(texts);
}

// Returns an awaitable, not the vector. The lambda turns the finished result into a Python object,
// so the coroutine itself handles only C++ values.
PyObject* embedder_embed(const EmbedderHandle& h, std::string text) {
  return future_into_py(embed_task(h, std::move(text)), [](Vector&& v) { return to_py(v); });
}

PyObject* embedder_embed_batch(const EmbedderHandle& h, std::vector<std::string> texts) {
  return future_into_py(embed_batch_task(h, std::move(texts)), [](std::vector<Vector>&& vs) { return to_py(vs); });
}

// A plain call with a direct result: unlike embed and embed_batch, dim() is not awaited in Python.
std::uint64_t embedder_dim(const EmbedderHandle& h) { return h->dim(); }
std::string embedder_repr(const EmbedderHandle& h) { return fmt::format("Embedder(dim={})", h->dim()); }

// ---- AnnIndex -------------------------------------------------------------------------------

Awaitable<void> upsert_task(AnnIndexHandle h, std::uint64_t id, Vector vec) {
  co_return co_await h->upsert(id, std::move(vec));
}
// `query` stays in the coroutine frame during the await, so it remains valid even if the index
// keeps only a reference to it while searching.
Awaitable<std::vector<AnnHit>> search_task(AnnIndexHandle h, Vector query, std::size_t top_k) {
  co_return co_await h->search(query, top_k);
}
Awaitable<std::size_t> len_task(AnnIndexHandle h) { co_return co_await h->len(); }

// Makes a list of (id, score) tuples in the order the index returned them. It is passed to
// future_into_py as the converter for search results.
PyObject* hits_to_py(std::vector<AnnHit>&& hits) {
  // PyList_New leaves the slots null until they are filled. If a tuple fails below, Ref drops the
  // partly filled list, which CPython allows.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(hits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The casts must match the format, since variadic arguments are not converted to fit it: K
    // reads an unsigned long long and d a double.
    PyObject* t = Py_BuildValue("(Kd)", static_cast<unsigned long long>(hits[i].id), double(hits[i].score));
    if (!t) return nullptr;
    // PyList_SET_ITEM takes over the reference to t, so there is no Py_DECREF for it.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), t);
  }
  return list.release();
}

// An in-memory search scores every entry: up to this many components (2 MiB of floats, tens of
// µs) it is short enough to start on the loop's thread. A guest index is Python code, which runs
// on a lane.
constexpr std::size_t kShortSearchFloats = std::size_t(1) << 19;

// Estimates the cost as entries times query length, and only for the in-memory index; any other
// implementation goes to a lane. With 384 components, 1000 entries make 384000, under the limit of
// 524288, and start here; 2000 entries make 768000 and go to a lane.
FirstSteps search_steps(const AnnIndexHandle& h, std::size_t dim) {
  const auto* exact = dynamic_cast<const knowledge::InMemoryAnnIndex*>(h.get());
  if (!exact) return FirstSteps::lane;
  // max(dim, 1) keeps an empty query from making the product 0: 600000 entries then still count as
  // 600000 and go to a lane.
  return exact->size() * std::max<std::size_t>(dim, 1) <= kShortSearchFloats ? FirstSteps::here : FirstSteps::lane;
}

// An upsert of the in-memory index writes one vector: always short.
PyObject* index_upsert(const AnnIndexHandle& h, std::uint64_t id, Vector vec) {
  // No size test as in search_steps: the kind of index alone decides.
  const FirstSteps first =
      dynamic_cast<const knowledge::InMemoryAnnIndex*>(h.get()) ? FirstSteps::here : FirstSteps::lane;
  return future_into_py(first, upsert_task(h, id, std::move(vec)), []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* index_search(const AnnIndexHandle& h, Vector query, std::uint64_t top_k) {
  // Must be its own statement before the next one, which moves `query` away. Inside a single call
  // the order of argument evaluation is not fixed, so size() might see an emptied vector.
  const FirstSteps first = search_steps(h, query.size());
  return future_into_py(first, search_task(h, std::move(query), std::size_t(top_k)), &hits_to_py);
}

// Passes no FirstSteps, so unlike upsert and search it leaves the starting place to
// future_into_py's default.
PyObject* index_len(const AnnIndexHandle& h) {
  return future_into_py(len_task(h), [](std::size_t&& n) { return to_py(std::uint64_t(n)); });
}

// Shows no entry count, because len() on the handle has to be awaited and a repr cannot wait.
std::string index_repr(const AnnIndexHandle&) { return "AnnIndex(handle)"; }

// ---- functions --------------------------------------------------------------------------------

Obj<EmbedderClass> mock_embedder(std::uint64_t dim) {
  return {std::make_shared<knowledge::MockEmbedder>(std::size_t(dim))};
}

Obj<AnnIndexClass> in_memory_ann_index(std::uint64_t dim) {
  // This is the concrete type that the dynamic_casts in search_steps and index_upsert look for;
  // wrapping it in another index class would send its calls to a lane.
  return {std::make_shared<knowledge::InMemoryAnnIndex>(std::size_t(dim))};
}

PyResult<Obj<EmbedderClass>> embedder_from_factory(std::string key) {
  // An empty target means the lookup has already set the Python exception, so raised() only passes
  // it on. Otherwise the reference moves into the new embedder, which keeps the Python object.
  GuestObject target = require_guest_factory("embedder", key);
  if (!target) return raised();
  return Obj<EmbedderClass>{py_embedder(std::move(target))};
}

PyResult<Obj<AnnIndexClass>> ann_index_from_factory(std::string key) {
  // Same path as embedder_from_factory under the "ann_index" kind. The result is not an
  // InMemoryAnnIndex, so its searches and upserts start on a lane.
  GuestObject target = require_guest_factory("ann_index", key);
  if (!target) return raised();
  return Obj<AnnIndexClass>{py_ann_index(std::move(target))};
}

// The embedder is checked and let go: the strategy selects nothing with it.
Obj<ToolStrategyHandleClass> embedding_tool_strategy(Val<EmbedderClass>) {
  // ToolStrategyHandleClass is not among the classes this submodule adds; only EmbedderClass and
  // AnnIndexClass are.
  return {std::make_shared<knowledge::EmbeddingToolStrategy>()};
}

// At namespace scope because CPython keeps pointers to these entries for as long as the functions
// exist.
PyMethodDef g_embed_functions[] = {
    function<&mock_embedder>("mock_embedder", {"dim"}, "mock_embedder(dim)\n--\n\n"),
    function<&in_memory_ann_index>("in_memory_ann_index", {"dim"}, "in_memory_ann_index(dim)\n--\n\n"),
    function<&embedder_from_factory>("embedder_from_factory", {"key"}, "embedder_from_factory(key)\n--\n\n"),
    function<&ann_index_from_factory>("ann_index_from_factory", {"key"}, "ann_index_from_factory(key)\n--\n\n"),
    function<&embedding_tool_strategy>("embedding_tool_strategy", {"_embedder"},
                                       "embedding_tool_strategy(_embedder)\n--\n\n"),
};

}  // namespace

void EmbedderClass::define(TypeDef& raw) {
  // No constructor is defined: instances come from mock_embedder and embedder_from_factory.
  ClassDef<EmbedderClass> t(raw);
  t.doc(nullptr, "");
  t.def<&embedder_embed>("embed", {"text"}, "embed($self, text)\n--\n\n");
  t.def<&embedder_embed_batch>("embed_batch", {"texts"}, "embed_batch($self, texts)\n--\n\n");
  t.def<&embedder_dim>("dim", {}, "dim($self)\n--\n\n");
  t.repr<&embedder_repr>();
}

void AnnIndexClass::define(TypeDef& raw) {
  // Like Embedder, it has no constructor; in_memory_ann_index and ann_index_from_factory make the
  // instances.
  ClassDef<AnnIndexClass> t(raw);
  t.doc(nullptr, "");
  t.def<&index_upsert>("upsert", {"id", "vec"}, "upsert($self, id, vec)\n--\n\n");
  t.def<&index_search>("search", {"query", "top_k"}, "search($self, query, top_k)\n--\n\n");
  t.def<&index_len>("len", {}, "len($self)\n--\n\n");
  t.repr<&index_repr>();
}

int register_embed_module(PyObject* parent) {
  Ref m = new_submodule("embed");
  if (!m) return -1;
  // Classes go in before the functions that return them, and the module is attached only when both
  // steps have succeeded.
  if (add_class<EmbedderClass>(m.get()) < 0 || add_class<AnnIndexClass>(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_embed_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
