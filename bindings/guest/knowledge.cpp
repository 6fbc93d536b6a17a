/*
 * Lets Python objects serve as embedder and memory store. An operation copies what it needs into
 * its coroutine frame, builds the argument tuple in a callback and awaits guest_operation, which
 * gives JSON or a Python error. The readers at the top then turn the JSON into vectors or memory
 * items, and failures are worded with the registry key. `dim` stands apart: it calls Python
 * directly and answers 0 instead of failing. The functions at the end look up registered objects
 * and expose the builders to Python.
 */
#include "bindings/guest/knowledge.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nuvro::py {
namespace {

using knowledge::Awaitable;
using knowledge::Vector;

// Adds the offending value in JSON form: "expected array" with the value 5 gives "expected array,
// got 5".
std::string got(std::string_view what, const Json& v) {
  std::string s(what);
  s += ", got ";
  json_dump_to(s, v);
  return s;
}

// A vector from [numbers]; every JSON number is taken as a double and narrowed.
std::expected<Vector, std::string> read_vector(const Json& v) {
  // An empty array is a valid, empty vector. One element that is not a number fails the whole
  // vector, so no shortened vector gets through.
  if (!v.is_array()) return std::unexpected(got("expected array", v));
  Vector out;
  out.reserve(v.size());
  for (const Json& x : v) {
    if (!x.is_number()) return std::unexpected(got("expected number", x));
    out.push_back(float(x.get<double>()));
  }
  return out;
}

// The text of a reading failure, told as the ValueError it stands for.
std::string value_error(std::string_view text) { return fmt::format("ValueError: {}", text); }

// "id", "kind" and "namespace" are required and fail the item when missing or malformed. The
// fields after them are optional: a timestamp or tag of the wrong form is skipped without an
// error.
std::expected<core::MemoryItem, std::string> read_item(const Json& v) {
  if (!v.is_object()) return std::unexpected(value_error("memory item must be an object"));
  core::MemoryItem item;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::unexpected(value_error("memory item missing id"));
  item.id = id->get<std::string>();
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) return std::unexpected(value_error("memory item missing kind"));
  // A reference into `v`, which outlives its use here, so the name is not copied just to be
  // parsed.
  const auto& kind_name = kind->get_ref<const std::string&>();
  auto k = core::parse_memory_kind(kind_name);
  if (!k) return std::unexpected(value_error("unknown memory kind " + kind_name));
  item.kind = *k;
  auto ns = v.find("namespace");
  if (ns == v.end()) return std::unexpected(value_error("memory item missing namespace"));
  auto read_ns = namespace_from_json(*ns);
  if (!read_ns) return std::unexpected(value_error(read_ns.error()));
  item.ns = std::move(*read_ns);
  if (auto p = v.find("payload"); p != v.end()) item.payload = *p;
  if (auto t = v.find("timestamp_ms"); t != v.end()) {
    // The integer test also holds for unsigned values, so the second check is needed to leave
    // signed ones here; a value such as -5 takes this branch.
    if (t->is_number_integer() && !t->is_number_unsigned()) {
      item.timestamp_ms = t->get<std::int64_t>();
    } else if (t->is_number_unsigned()) {
      auto u = t->get<std::uint64_t>();
      // An unsigned value above the signed maximum would turn negative in the cast, so it is left
      // out: 9223372036854775807 is stored, 9223372036854775808 is not.
      if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) item.timestamp_ms = std::int64_t(u);
    }
  }
  // Elements that are not strings are passed over: ["a", 3, "b"] gives the tags "a" and "b".
  if (auto tags = v.find("tags"); tags != v.end() && tags->is_array())
    for (const Json& tag : *tags)
      if (tag.is_string()) item.tags.push_back(tag.get<std::string>());
  return item;
}

// Embedder backed by a Python object. The coroutines work on copies of the key and target, not on
// members, so they do not depend on the adapter living until they finish.
class GuestEmbedderAdapter final : public knowledge::Embedder, public PyRefHolder {
 public:
  // Reports the target only while this adapter is its sole owner. An operation in flight holds a
  // second share, and during that time the collector must see the target as still in use.
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  GuestEmbedderAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  // Synchronous on the caller's thread; never fails: a failure is one line on standard error and 0.
  std::size_t dim() const override {
    GilGuard gil(std::nothrow);
    // Without the lock there is no Python error to read, so this path returns 0 and writes no
    // line.
    if (!gil.ok()) return 0;
    // Each step runs only if the one before it gave a value, so a failure at one point leaves its
    // error set and falls through to the report at the end.
    Ref instance = guest_method(*target_, "dim", Lacking::factory_else_type_error);
    Ref fn = instance ? Ref::steal(PyObject_GetAttrString(instance.get(), "dim")) : Ref();
    Ref r = fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref();
    // Accepts an int or an object with __index__; a float such as 384.0 is refused instead of
    // being rounded.
    Ref index = r ? Ref::steal(PyNumber_Index(r.get())) : Ref();
    if (index) {
      unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
      // The all-ones value is both the error mark and a possible number, so only a pending Python
      // error tells them apart. A negative int raises and ends as 0.
      if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return std::size_t(n);
    }
    std::string line = fmt::format("guest embedder {} dim error: {}\n", key_, fetch_py_error().text);
    std::fputs(line.c_str(), stderr);
    return 0;
  }

  // The text is a view into the caller's memory, so it is copied before the first suspension.
  Awaitable<Vector> embed(std::string_view text) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    std::string mine(text);
    // The callback captures by reference, which holds because `mine` lives in this coroutine's
    // frame until the await is over.
    auto value = co_await guest_operation(std::move(target), "embed", [&]() -> PyObject* {
      Ref s = Ref::steal(to_py(mine));
      // PyTuple_Pack takes references of its own, so the local one can be released on return.
      return s ? PyTuple_Pack(1, s.get()) : nullptr;
    });
    if (!value) co_return fail(error(key, value.error()));
    auto v = read_vector(*value);
    if (!v) co_return fail(error(key, v.error()));
    co_return std::move(*v);
  }

  // Sends the whole batch in one Python call, with no shortcut for an empty one. The span's
  // strings are copied first, as they belong to the caller.
  Awaitable<std::vector<Vector>> embed_batch(std::span<const std::string> texts) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    std::vector<std::string> mine(texts.begin(), texts.end());
    auto value = co_await guest_operation(std::move(target), "embed_batch", [&]() -> PyObject* {
      Ref list = Ref::steal(to_py(mine));
      return list ? PyTuple_Pack(1, list.get()) : nullptr;
    });
    if (!value) co_return fail(error(key, value.error()));
    // The outer array is checked here and each element by read_vector. The first bad element fails
    // the batch, and vectors already read are dropped.
    if (!value->is_array()) co_return fail(error(key, got("expected array", *value)));
    std::vector<Vector> out;
    out.reserve(value->size());
    for (const Json& e : *value) {
      auto v = read_vector(e);
      if (!v) co_return fail(error(key, v.error()));
      out.push_back(std::move(*v));
    }
    co_return out;
  }

 private:
  // Static and given the key, so that it can be used after a suspension without touching the
  // adapter.
  static CoreError error(const std::string& key, std::string_view text) {
    return CoreError::inference(fmt::format("guest embedder {}: {}", key, text));
  }
  static CoreError error(const std::string& key, const PyError& e) {
    return caused(error(key, std::string_view(e.text)), e);
  }

  std::string key_;
  SharedGuestTarget target_;
};

// Memory store backed by a Python object, with the same copying and error wording as the embedder
// but memory errors in place of inference errors.
class GuestMemoryStoreAdapter final : public knowledge::MemoryStore, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  GuestMemoryStoreAdapter(std::string key, SharedGuestTarget target)
      : key_(std::move(key)), target_(std::move(target)) {}

  boost::asio::awaitable<Result<void>> put(core::MemoryItem item) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    core::MemoryItem mine = std::move(item);
    auto value = co_await guest_operation(std::move(target), "put", [&]() -> PyObject* {
      Ref d = Ref::steal(memory_item_to_py(mine));
      return d ? PyTuple_Pack(1, d.get()) : nullptr;
    });
    // Only a failure matters; what `put` returned is ignored.
    if (!value) co_return fail(error(key, value.error()));
    co_return Result<void>{};
  }

  // Python receives the namespace as a dict and the limit as an int. The namespace is copied
  // because it comes by reference; the limit is already a copy.
  boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> list(const core::MemoryNamespace& ns,
                                                                     std::size_t limit) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    core::MemoryNamespace mine = ns;
    auto value = co_await guest_operation(std::move(target), "list", [&]() -> PyObject* {
      Ref d = Ref::steal(namespace_to_py(mine));
      Ref n = d ? Ref::steal(PyLong_FromSize_t(limit)) : Ref();
      return n ? PyTuple_Pack(2, d.get(), n.get()) : nullptr;
    });
    if (!value) co_return fail(error(key, value.error()));
    if (!value->is_array()) co_return fail(error(key, got("expected array", *value)));
    // The limit binds whatever the Python object returned: elements past it are not read.
    const std::size_t n = std::min(value->size(), limit);
    std::vector<core::MemoryItem> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto item = read_item((*value)[i]);
      if (!item) co_return fail(error(key, item.error()));
      out.push_back(std::move(*item));
    }
    co_return out;
  }

 private:
  static CoreError error(const std::string& key, std::string_view text) {
    return CoreError::memory(fmt::format("guest memory_store {}: {}", key, text));
  }
  static CoreError error(const std::string& key, const PyError& e) {
    return caused(error(key, std::string_view(e.text)), e);
  }

  std::string key_;
  SharedGuestTarget target_;
};


// The docstrings follow CPython's signature form, "name(args)" then a "--" line, from which Python
// takes the signature shown by inspect and help.
PyMethodDef g_builders[] = {
    function<&build_guest_adapter<GuestMemoryStoreClass, &guest_memory_store>>("build_guest_memory_store", {"key"},
        "build_guest_memory_store(key)\n--\n\n"),
    function<&build_guest_adapter<GuestEmbedderClass, &guest_embedder>>("build_guest_embedder", {"key"},
        "build_guest_embedder(key)\n--\n\n"),
};

}  // namespace

// The first name is the registry kind that is searched, the second the wording for the KeyError.
// They differ for the memory store: kind "memory", text "memory store".
knowledge::EmbedderHandle guest_embedder(std::string_view key) {
  return guest_adapter<GuestEmbedderAdapter>("embedder", "embedder", key);
}
knowledge::MemoryStoreHandle guest_memory_store(std::string_view key) {
  return guest_adapter<GuestMemoryStoreAdapter>("memory", "memory store", key);
}

int add_guest_knowledge_builders(PyObject* guest_module) { return add_functions(guest_module, g_builders); }

}  // namespace nuvro::py
