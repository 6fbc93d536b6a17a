/*
 * Lets Python objects stand in for the engine's embedder, nearest-neighbour index, memory store,
 * long store and retriever. An asynchronous method copies what it only borrows from its caller and
 * passes it, with a share of the target, to a static coroutine. That coroutine builds the argument
 * tuple and calls the guest through call_py, then gives the awaited object to read_py, whose
 * reader turns it into engine types. Readers signal failure by returning false with a Python error
 * set, which read_py turns into the engine error. The embedder's dim stands apart: it is
 * synchronous, takes the lock itself and has no way to report an error.
 */
#include "bindings/guest/knowledge_py.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/knowledge_py_call.hpp"
#include "bindings/guest/strategies.hpp"

namespace nuvro::py {
namespace {

using namespace knowledge_py;

using knowledge::Awaitable;
using knowledge::Namespace;
using knowledge::StoreItem;
using knowledge::Vector;

// ---- embedder -------------------------------------------------------------------------------

class PyEmbedder final : public knowledge::Embedder, public PyRefHolder {
 public:
  explicit PyEmbedder(SharedGuestTarget target) : target_(std::move(target)) {}
  // Shows Python's cycle collector the references held through the target, so that a cycle running
  // through this adapter can be found.
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // The attribute `dim` of the target itself, called when callable; 0 on any failure, and the
  // largest count for an integer too large for it.
  std::size_t dim() const override {
    // The non-throwing guard reports a closing interpreter through ok(), and no Python call may be
    // made before that check.
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return 0;
    std::size_t out = 0;
    Ref attr = Ref::steal(PyObject_GetAttrString(target_->get(), "dim"));
    // A missing attribute leaves attr null, which takes the second branch and makes value null
    // too, so each later step is skipped and out stays 0.
    Ref value = attr && PyCallable_Check(attr.get()) ? Ref::steal(PyObject_CallNoArgs(attr.get())) : attr;
    // PyNumber_Index takes integers and objects with __index__ but refuses floats: a dim of 768
    // gives 768, while 768.0 raises TypeError and ends as 0.
    Ref index = value ? Ref::steal(PyNumber_Index(value.get())) : Ref();
    if (index) {
      unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
      // The all-ones value is both the error return and a legitimate result, so only a pending
      // error tells them apart.
      if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = std::size_t(n);
      } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        // OverflowError is raised for negative integers as well as for too large ones, and the
        // sign separates them: 2**64 becomes the largest count, -5 stays 0.
        if (zero && PyObject_RichCompareBool(index.get(), zero.get(), Py_GT) == 1)
          out = std::numeric_limits<std::size_t>::max();
      }
    }
    // One clear covers a failure at any step above. An error left pending here would surface in
    // some unrelated Python call made later on this thread.
    PyErr_Clear();
    return out;
  }

  // The text is copied before the coroutine starts, because the view may no longer be valid once
  // the call suspends.
  Awaitable<Vector> embed(std::string_view text) const override { return embed_owned(target_, std::string(text)); }

 private:
  // Static, with parameters by value: the coroutine frame owns the target and the text, so a
  // pending call does not depend on the adapter staying alive.
  static Awaitable<Vector> embed_owned(SharedGuestTarget target, std::string text) {
    // The lambda may capture by reference because text lives in this frame until the await ends.
    // It runs inside call_py with the lock held, and pack takes over the new reference made by
    // str.
    auto r = co_await call_py(target, "embed", "py embedder: ", [&] { return pack({str(text)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<Vector>(std::move(*r), "py embedder result: ",
                              [](PyObject* o, Vector& v) { return convert(o, v); });
  }

  // Shared rather than owned outright, since each call in flight holds its own share.
  SharedGuestTarget target_;
};

// ---- nearest-neighbour index -------------------------------------------------------------------

// A search hit from Python: exactly a 2-tuple (id, score).
bool read_hit(PyObject* o, knowledge::AnnHit& hit) {
  // A list such as [7, 0.9] is refused, while a tuple subclass of length two, such as a named
  // tuple, passes. The size check also guards the unchecked item reads below.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_TypeError, "expected a tuple (id, score), got '%s'", Py_TYPE(o)->tp_name);
    return false;
  }
  // Both items are borrowed from the tuple, which the caller keeps alive. The score is not looked
  // at when the id fails to convert.
  return convert(PyTuple_GET_ITEM(o, 0), hit.id) && convert(PyTuple_GET_ITEM(o, 1), hit.score);
}

// Vectors cross to Python as lists of floats and ids as unsigned integers. Failures of the call
// and of the returned value carry different prefixes, so a log shows which side of the exchange
// broke.
class PyAnnIndex final : public knowledge::AnnIndex, public PyRefHolder {
 public:
  explicit PyAnnIndex(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  Awaitable<void> upsert(std::uint64_t id, Vector vector) const override {
    return upsert_owned(target_, id, std::move(vector));
  }
  Awaitable<std::vector<knowledge::AnnHit>> search(std::span<const float> query, std::size_t top_k) const override {
    // The span borrows the caller's memory, so its floats are copied into a Vector that the
    // coroutine can own across suspension.
    return search_owned(target_, Vector(query.begin(), query.end()), top_k);
  }
  Awaitable<std::size_t> len() const override { return len_owned(target_); }

 private:
  static Awaitable<void> upsert_owned(SharedGuestTarget target, std::uint64_t id, Vector vector) {
    // The unsigned conversion keeps large ids positive: 2**63 reaches Python as
    // 9223372036854775808, not as a negative number.
    auto r = co_await call_py(target, "upsert", "py ann upsert: ",
                              [&] { return pack({PyLong_FromUnsignedLongLong(id), float_list(vector)}); });
    if (!r) co_return fail(std::move(r.error()));
    // Whatever the Python method returned is dropped unread; finishing without an exception is the
    // whole success condition.
    co_return Result<void>{};
  }
  // Every pair the object gives, in its order: the index is its own.
  static Awaitable<std::vector<knowledge::AnnHit>> search_owned(SharedGuestTarget target, Vector query,
                                                                std::size_t top_k) {
    // top_k is only passed on, not enforced on the answer: a search for 5 that returns 8 pairs
    // yields 8 hits. The stores below cut their results instead.
    auto r = co_await call_py(target, "search", "py ann search: ",
                              [&] { return pack({float_list(query), PyLong_FromSize_t(top_k)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<knowledge::AnnHit>>(
        std::move(*r), "py ann result: ", [](PyObject* o, std::vector<knowledge::AnnHit>& hits) {
          return detail::convert_sequence(o, hits, read_hit);
        });
  }
  static Awaitable<std::size_t> len_owned(SharedGuestTarget target) {
    // This looks up a method named len on the object, not Python's __len__, and calls it with an
    // empty argument tuple.
    auto r = co_await call_py(target, "len", "py ann len: ", [] { return PyTuple_New(0); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::size_t>(std::move(*r), "py ann len result: ", [](PyObject* o, std::size_t& n) {
      std::uint64_t v = 0;
      // The count is converted into a 64-bit temporary first, so n is written only after the
      // conversion succeeds.
      if (!convert(o, v)) return false;
      n = std::size_t(v);
      return true;
    });
  }
  SharedGuestTarget target_;
};

// ---- memory store ---------------------------------------------------------------------------

class PyMemoryStore final : public knowledge::MemoryStore, public PyRefHolder {
 public:
  explicit PyMemoryStore(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  Awaitable<void> put(core::MemoryItem item) const override { return put_owned(target_, std::move(item)); }
  Awaitable<std::vector<core::MemoryItem>> list(const core::MemoryNamespace& ns, std::size_t limit) const override {
    // The namespace arrives by reference and is copied into the coroutine's by-value parameter
    // here, before anything can suspend.
    return list_owned(target_, ns, limit);
  }

 private:
  static Awaitable<void> put_owned(SharedGuestTarget target, core::MemoryItem item) {
    auto r = co_await call_py(target, "put", "py memory put: ", [&] { return pack({MemoryItemClass::wrap(item)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<void>{};
  }
  static Awaitable<std::vector<core::MemoryItem>> list_owned(SharedGuestTarget target, core::MemoryNamespace ns,
                                                             std::size_t limit) {
    // The call is made even for a limit of 0. In that case read_items returns at once without
    // iterating, so the result is empty whatever the object gave back.
    auto r = co_await call_py(target, "list", "py memory list: ", [&] {
      return pack({MemoryNamespaceClass::wrap(ns), PyLong_FromSize_t(limit)});
    });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<core::MemoryItem>>(
        std::move(*r), "py memory list result: ", [limit](PyObject* o, std::vector<core::MemoryItem>& out) {
          // Stops pulling once limit items are read: with a limit of 3, a generator of 10 is
          // advanced three times, and a bad fourth item goes unnoticed. A bad item within the
          // limit fails the whole list.
          return read_items(o, limit, out, extract_clone<MemoryItemClass>);
        });
  }

  SharedGuestTarget target_;
};

// ---- long store -----------------------------------------------------------------------------

bool read_namespace(PyObject* o, Namespace& ns) { return convert(o, ns); }

// Python sees the operations as put, get, delete, search and list_namespaces. Optional vectors are
// passed as an explicit None, so the Python methods must accept every positional argument even
// when the engine has no value for it.
class PyLongStore final : public knowledge::LongStore, public PyRefHolder {
 public:
  explicit PyLongStore(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  Awaitable<void> put(const Namespace& ns, std::string_view key, Json value,
                      std::optional<Vector> embedding) const override {
    // The key is a view and the namespace a reference, so both are copied here; the value and
    // embedding are already owned and are moved.
    return put_owned(target_, ns, std::string(key), std::move(value), std::move(embedding));
  }
  Awaitable<std::optional<StoreItem>> get(const Namespace& ns, std::string_view key) const override {
    return get_owned(target_, ns, std::string(key));
  }
  Awaitable<void> remove(const Namespace& ns, std::string_view key) const override {
    return remove_owned(target_, ns, std::string(key));
  }
  Awaitable<std::vector<StoreItem>> search(const Namespace& ns, std::size_t top_k,
                                           std::optional<std::span<const float>> query) const override {
    std::optional<Vector> q;
    // No query and an empty query stay distinct: the first leaves q unset and reaches Python as
    // None, the second becomes an empty list.
    if (query) q.emplace(query->begin(), query->end());
    return search_owned(target_, ns, top_k, std::move(q));
  }
  Awaitable<std::vector<Namespace>> list_namespaces(const Namespace& prefix) const override {
    return list_namespaces_owned(target_, prefix);
  }

 private:
  static Awaitable<void> put_owned(SharedGuestTarget target, Namespace ns, std::string key, Json value,
                                   std::optional<Vector> embedding) {
    auto r = co_await call_py(target, "put", "py long_store put: ", [&] {
      // If any conversion fails, such as the JSON value's, pack releases the others and returns
      // null, so the method is not called and the error carries the put prefix.
      return pack({NamespaceClass::wrap(ns), str(key), json_to_py(value), optional_float_list(embedding)});
    });
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<void>{};
  }
  static Awaitable<std::optional<StoreItem>> get_owned(SharedGuestTarget target, Namespace ns, std::string key) {
    auto r = co_await call_py(target, "get", "py long_store get: ",
                              [&] { return pack({NamespaceClass::wrap(ns), str(key)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::optional<StoreItem>>(std::move(*r), "py long_store get result: ",
                                                [](PyObject* o, std::optional<StoreItem>& out) {
                                                  // None is a successful miss: out stays empty and
                                                  // true is returned.
                                                  if (o == Py_None) return true;
                                                  StoreItem item;
                                                  // An object of the wrong type is an error rather
                                                  // than a miss. Extracting into a local first means
                                                  // out is set only by a complete item.
                                                  if (!extract_clone<StoreItemClass>(o, item)) return false;
                                                  out = std::move(item);
                                                  return true;
                                                });
  }
  static Awaitable<void> remove_owned(SharedGuestTarget target, Namespace ns, std::string key) {
    // The Python method is named delete, which is a reserved word in C++; hence the different name
    // on the engine side.
    auto r = co_await call_py(target, "delete", "py long_store delete: ",
                              [&] { return pack({NamespaceClass::wrap(ns), str(key)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<void>{};
  }
  static Awaitable<std::vector<StoreItem>> search_owned(SharedGuestTarget target, Namespace ns, std::size_t top_k,
                                                        std::optional<Vector> query) {
    auto r = co_await call_py(target, "search", "py long_store search: ", [&] {
      // The order differs from the C++ signature: a search with top_k 5 and no query calls
      // search(namespace, None, 5).
      return pack({NamespaceClass::wrap(ns), optional_float_list(query), PyLong_FromSize_t(top_k)});
    });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<StoreItem>>(std::move(*r), "py long_store search result: ",
                                              [top_k](PyObject* o, std::vector<StoreItem>& out) {
                                                // The cap is applied here too, so an object that
                                                // ignores top_k cannot return more than was asked
                                                // for.
                                                return read_items(o, top_k, out, extract_clone<StoreItemClass>);
                                              });
  }
  static Awaitable<std::vector<Namespace>> list_namespaces_owned(SharedGuestTarget target, Namespace prefix) {
    auto r = co_await call_py(target, "list_namespaces", "py long_store list_namespaces: ",
                              [&] { return pack({NamespaceClass::wrap(prefix)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<Namespace>>(
        std::move(*r), "py long_store list_namespaces result: ", [](PyObject* o, std::vector<Namespace>& out) {
          // The interface has no limit to apply, so the iterable is read to its end and must be
          // finite; the lock is held meanwhile.
          return read_items(o, std::numeric_limits<std::size_t>::max(), out, read_namespace);
        });
  }

  SharedGuestTarget target_;
};


// ---- retriever ------------------------------------------------------------------------------

// item[key], else item.<key>; nullptr without an error when both raise. `skip_none` treats a
// None from either source as absent.
Ref read_field(PyObject* item, const char* key, bool skip_none) {
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return Ref();
  Ref v = Ref::steal(PyObject_GetItem(item, k.get()));
  // Any lookup error counts as absent, not just KeyError, so an object without subscripting falls
  // through to its attributes.
  if (!v) PyErr_Clear();
  // With skip_none, a None found by key does not end the search: the attribute of the same name is
  // still tried.
  if (v && !(skip_none && v.get() == Py_None)) return v;
  v = Ref::steal(PyObject_GetAttrString(item, key));
  if (!v) PyErr_Clear();
  if (v && !(skip_none && v.get() == Py_None)) return v;
  return Ref();
}

// Tries every key as a subscript before any attribute, so an item offering both
// item["page_content"] and item.text is read from page_content. The first value found is final,
// even None: unlike read_field, a failed conversion does not move on to the next name.
bool read_str_field(PyObject* item, std::initializer_list<const char*> keys, const char* what, std::string& out) {
  for (const char* key : keys) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    if (!k) return false;
    Ref v = Ref::steal(PyObject_GetItem(item, k.get()));
    if (!v) PyErr_Clear();
    if (v) return convert(v.get(), out);
  }
  for (const char* key : keys) {
    Ref v = Ref::steal(PyObject_GetAttrString(item, key));
    if (!v) PyErr_Clear();
    if (v) return convert(v.get(), out);
  }
  // The failed lookups were all cleared, so an error has to be set here: a false return without
  // one would leave read_py nothing to report.
  PyErr_Format(PyExc_TypeError, "retrieved item has no %s", what);
  return false;
}

// A `retriever.Document` is copied; anything else is read field by field, from keys or
// attributes. An unreadable score is 0.
bool read_document(PyObject* item, knowledge::Document& d) {
  if (RetrieverDocumentClass::is_instance(item)) return extract_clone<RetrieverDocumentClass>(item, d);
  if (!read_str_field(item, {"id"}, "id", d.id)) return false;
  if (!read_str_field(item, {"text", "page_content"}, "text", d.text)) return false;
  if (Ref m = read_field(item, "metadata", true)) {
    std::optional<Json> j = py_to_json(m.get());
    // Metadata that is present but cannot become JSON fails the document, whereas missing or None
    // metadata leaves the field at its default.
    if (!j) return false;
    d.metadata = std::move(*j);
  }
  d.score = 0.0f;
  if (Ref s = read_field(item, "score", true)) {
    const double v = PyFloat_AsDouble(s.get());
    // -1.0 is also the error return, so a real score of -1.0 is kept while a string such as "0.9"
    // raises, is cleared and leaves 0.
    if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
    else d.score = float(v);
  }
  return true;
}

class PyRetriever final : public knowledge::Retriever, public PyRefHolder {
 public:
  explicit PyRetriever(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // The object never sees the call context.
  Awaitable<std::vector<knowledge::Document>> retrieve(std::string query, core::CallContext) const override {
    return retrieve_owned(target_, std::move(query));
  }

 private:
  static Awaitable<std::vector<knowledge::Document>> retrieve_owned(SharedGuestTarget target, std::string query) {
    auto r = co_await call_py(target, "retrieve", "py retriever: ", [&] { return pack({str(query)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<knowledge::Document>>(
        std::move(*r), "py retriever result: ", [](PyObject* o, std::vector<knowledge::Document>& out) {
          // The object receives no count and none is applied here, so it decides how many
          // documents come back. One unreadable item fails the whole retrieval.
          return read_items(o, std::numeric_limits<std::size_t>::max(), out, read_document);
        });
  }
  SharedGuestTarget target_;
};

}  // namespace

// Each factory wraps the object in a fresh GuestTarget that the adapter then shares with its
// pending calls. Nothing is looked up or called on the object yet, so a missing method shows only
// when the engine first uses it.
knowledge::EmbedderHandle py_embedder(GuestObject target) {
  return std::make_shared<PyEmbedder>(std::make_shared<GuestTarget>(std::move(target)));
}
knowledge::AnnIndexHandle py_ann_index(GuestObject target) {
  return std::make_shared<PyAnnIndex>(std::make_shared<GuestTarget>(std::move(target)));
}
knowledge::MemoryStoreHandle py_memory_store(GuestObject target) {
  return std::make_shared<PyMemoryStore>(std::make_shared<GuestTarget>(std::move(target)));
}
knowledge::LongStoreHandle py_long_store(GuestObject target) {
  return std::make_shared<PyLongStore>(std::make_shared<GuestTarget>(std::move(target)));
}

knowledge::RetrieverHandle py_retriever(GuestObject target) {
  return std::make_shared<PyRetriever>(std::make_shared<GuestTarget>(std::move(target)));
}

}  // namespace nuvro::py
