/*
 * Puts Python objects behind the engine's document loader, key-value cache and splitter. Loader
 * and cache are asynchronous: their methods hand a shared target and owned arguments to static
 * coroutines, which await call_py and then convert the result with read_py. The splitter is
 * synchronous, so it takes the lock itself, calls, and converts before returning. Documents coming
 * back from loader and splitter pass through the same reader, and errors tell a failed call from
 * an unusable result by their prefix.
 */
#include "bindings/guest/knowledge_ingest.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/guest/knowledge_py_call.hpp"

namespace nuvro::py {
namespace {

using namespace knowledge_py;
using knowledge::Document;

// An item of a loader's or splitter's result: exactly an `ingest.Document`, copied.
bool read_ingest_document(PyObject* o, Document& d) {
  // Dicts or look-alike objects are not accepted; the error names the type that was returned. The
  // contents are copied, so the engine's document does not depend on the Python object.
  if (!IngestDocumentClass::is_instance(o)) {
    PyErr_Format(PyExc_TypeError, "expected an ingest.Document, got '%s'", Py_TYPE(o)->tp_name);
    return false;
  }
  return extract_clone<IngestDocumentClass>(o, d);
}

bool read_documents(PyObject* o, std::vector<Document>& out) {
  // The largest size stands for "no limit", so a result of whatever length is read in full.
  return read_items(o, std::numeric_limits<std::size_t>::max(), out, read_ingest_document);
}

// ---- loader ---------------------------------------------------------------------------------

class PyLoader final : public knowledge::Loader, public PyRefHolder {
 public:
  // Takes a target that is already shared, because load passes a further share of it to its
  // coroutine.
  explicit PyLoader(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  Awaitable<std::vector<Document>> load() const override { return load_owned(target_); }

 private:
  // Static with the target by value, so the coroutine has no `this` to rely on and keeps the
  // Python object alive even if the loader is destroyed while it runs.
  static Awaitable<std::vector<Document>> load_owned(SharedGuestTarget target) {
    // `load` takes no arguments, and the call still needs an argument tuple, hence the empty one.
    auto r = co_await call_py(target, "load", "py loader: ", [] { return PyTuple_New(0); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::vector<Document>>(std::move(*r), "py loader result: ", read_documents);
  }
  SharedGuestTarget target_;
};

// ---- key-value cache ------------------------------------------------------------------------

class PyKvCache final : public knowledge::KvCache, public PyRefHolder {
 public:
  explicit PyKvCache(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // The key arrives by value and is moved on into the coroutine's frame, where the argument
  // callback can refer to it.
  Awaitable<std::optional<Vector>> get(std::string key) const override { return get_owned(target_, std::move(key)); }
  Awaitable<std::monostate> put(std::string key, Vector value) const override {
    return put_owned(target_, std::move(key), std::move(value));
  }

 private:
  static Awaitable<std::optional<Vector>> get_owned(SharedGuestTarget target, std::string key) {
    // The callback captures the key by reference; it is a parameter of this coroutine and so lives
    // until the await has finished.
    auto r = co_await call_py(target, "get", "py kv_cache get: ", [&] { return pack({str(key)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return read_py<std::optional<Vector>>(std::move(*r), "py kv_cache get result: ",
                                             [](PyObject* o, std::optional<Vector>& out) { return convert(o, out); });
  }
  // Python gets the key as a string and the vector as a list of floats. An exception from `put`
  // still fails the operation, although its result is not looked at.
  static Awaitable<std::monostate> put_owned(SharedGuestTarget target, std::string key, Vector value) {
    auto r = co_await call_py(target, "put", "py kv_cache put: ", [&] { return pack({str(key), float_list(value)}); });
    if (!r) co_return fail(std::move(r.error()));
    co_return std::monostate{};  // the value is ignored
  }
  SharedGuestTarget target_;
};

// ---- splitter -------------------------------------------------------------------------------

class PySplitter final : public knowledge::Splitter, public PyRefHolder {
 public:
  explicit PySplitter(SharedGuestTarget target) : target_(std::move(target)) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // Blocks the calling thread and holds the lock from the call to the end of the conversion, so a
  // slow Python splitter delays other Python threads as far as it does not release the lock
  // itself.
  Result<std::vector<Document>> split(const Document& doc) const override {
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return fail(internal("py splitter result: ", "the Python interpreter is shutting down"));
    // Python receives a wrapped ingest.Document, the same class that it must use for the pieces it
    // returns.
    Ref returned = call_guest_method(*target_, "split", Lacking::factory_else_target,
        [&] { return pack({IngestDocumentClass::wrap(doc)}); });
    if (!returned) return fail(internal("py splitter: ", fetch_py_error()));
    std::vector<Document> out;
    // The document vector is filled in place and given back only on success; pieces read before a
    // bad one are discarded with it.
    if (!read_result(returned.get(), out)) return fail(internal("py splitter result: ", fetch_py_error()));
    return out;
  }

 private:
  // The call is synchronous: a coroutine is closed unrun and refused.
  static bool read_result(PyObject* o, std::vector<Document>& out) {
    // An `async def split` returns a coroutine without running its body. Closing it avoids
    // Python's "never awaited" warning, and this happens before TypeError is set because a Python
    // call should not start with an error pending. If close itself raises, that error is reported
    // instead.
    if (PyCoro_CheckExact(o)) {
      Ref closed = Ref::steal(PyObject_CallMethod(o, "close", nullptr));
      if (!closed) return false;
      PyErr_SetString(PyExc_TypeError, "split returned a coroutine; a splitter is synchronous");
      return false;
    }
    return read_documents(o, out);
  }
  SharedGuestTarget target_;
};

}  // namespace

// Wraps the object in a new GuestTarget for this handle. The target is shared from the start so
// that running coroutines can hold it beyond the adapter's life.
knowledge::LoaderHandle py_loader(GuestObject target) {
  return std::make_shared<PyLoader>(std::make_shared<GuestTarget>(std::move(target)));
}
knowledge::KvCacheHandle py_kv_cache(GuestObject target) {
  return std::make_shared<PyKvCache>(std::make_shared<GuestTarget>(std::move(target)));
}
knowledge::SplitterHandle py_splitter(GuestObject target) {
  return std::make_shared<PySplitter>(std::make_shared<GuestTarget>(std::move(target)));
}

}  // namespace nuvro::py
