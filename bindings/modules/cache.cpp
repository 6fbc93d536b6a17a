// The `cache` submodule: the model-turn cache records, the cache handle classes and the three
// construction functions.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/cache/llm_cache.hpp"

namespace nuvro::py {
namespace {

using cache::CachedTurn;
using cache::CacheKey;

struct CacheKeyClass : PyClass<CacheKeyClass, ClassId::cache_CacheKey, CacheKey> {
  static void define(TypeDef& t);
};

struct CachedTurnClass : PyClass<CachedTurnClass, ClassId::cache_CachedTurn, CachedTurn> {
  static void define(TypeDef& t);
};

struct LlmCacheClass : PyClass<LlmCacheClass, ClassId::cache_LlmCache, cache::LlmCacheHandle> {
  static void define(TypeDef& t);
};

struct InMemoryLlmCacheClass
    : PyClass<InMemoryLlmCacheClass, ClassId::cache_InMemoryLlmCache, std::shared_ptr<cache::InMemoryLlmCache>> {
  static void define(TypeDef& t);
};

template <class C>
PyObject* text_repr(PyObject* self) {
  return repr_with<C>(self, [](const typename C::Value& v) { return cache::repr(v); });
}

// ---- CacheKey and CachedTurn ------------------------------------------------------------------

PyObject* key_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"CacheKey", "__new__", {"model", "messages_hash", "sampling_hash"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  CacheKey key;
  if (!extract(a[0], "model", key.model) || !extract(a[1], "messages_hash", key.messages_hash) ||
      !extract(a[2], "sampling_hash", key.sampling_hash))
    return nullptr;
  return CacheKeyClass::create(type, std::move(key));
}

PyObject* turn_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"CachedTurn", "__new__", {"text", "usage", "finish_reason"}, 1};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  CachedTurn turn;
  std::optional<core::TokenUsage> usage;
  if (!extract(a[0], "text", turn.text) || !extract_arg_or_default<TokenUsageClass>(a[1], "usage", usage) ||
      !extract_arg_or_default<FinishReasonClass>(a[2], "finish_reason", turn.finish_reason))
    return nullptr;
  if (usage) turn.usage = *usage;
  return CachedTurnClass::create(type, std::move(turn));
}

// ---- get and put ------------------------------------------------------------------------------

// The cache handle of either handle class.
template <class C>
bool cache_handle(PyObject* self, cache::LlmCacheHandle& out) {
  SharedRef<C> me;
  if (!me.borrow(self)) return false;
  out = *me;
  return true;
}

template <class C>
PyObject* cache_get(PyObject* self, CallArgs call) {
  static constexpr Params kGet{C::name(), "get", {"key"}};
  BoundArgs a;
  if (!bind(kGet, call, a)) return nullptr;
  cache::LlmCacheHandle h;
  if (!cache_handle<C>(self, h)) return nullptr;
  CacheKey key;
  if (!extract_arg<CacheKeyClass>(a[0], "key", key)) return nullptr;
  return future_into_py(cache::get_shared(std::move(h), std::move(key)),
                        [](std::optional<CachedTurn>&& t) { return CachedTurnClass::wrap_optional(std::move(t)); });
}

template <class C>
PyObject* cache_put(PyObject* self, CallArgs call) {
  static constexpr Params kPut{C::name(), "put", {"key", "value"}};
  BoundArgs a;
  if (!bind(kPut, call, a)) return nullptr;
  cache::LlmCacheHandle h;
  if (!cache_handle<C>(self, h)) return nullptr;
  CacheKey key;
  CachedTurn value;
  if (!extract_arg<CacheKeyClass>(a[0], "key", key) || !extract_arg<CachedTurnClass>(a[1], "value", value))
    return nullptr;
  return future_into_py(cache::put_shared(std::move(h), std::move(key), std::move(value)),
                        []() -> PyObject* { Py_RETURN_NONE; });
}

template <class C>
void define_get_put(TypeDef& t) {
  t.method("get", &entry::fastcall<&cache_get<C>>,
           "get($self, key)\n--\n\n"
           "Async cache lookup. Returns `None` on miss, the cached turn on\n"
           "hit.");
  t.method("put", &entry::fastcall<&cache_put<C>>,
           "put($self, key, value)\n--\n\n"
           "Async cache store. No return value.");
}

PyObject* in_memory_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"InMemoryLlmCache", "__new__", {}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  return InMemoryLlmCacheClass::create(type, std::make_shared<cache::InMemoryLlmCache>());
}

PyObject* llm_cache_repr(PyObject*) { return to_py("LlmCache(handle)"); }
PyObject* in_memory_repr(PyObject*) { return to_py("InMemoryLlmCache(...)"); }

// ---- functions --------------------------------------------------------------------------------

PyObject* fn_semantic_llm_cache(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "semantic_llm_cache", {"embedder", "threshold"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  knowledge::EmbedderHandle embedder;
  double threshold = 0;
  if (!extract_arg<EmbedderClass>(a[0], "embedder", embedder) || !extract(a[1], "threshold", threshold)) return nullptr;
  return LlmCacheClass::wrap(cache::make_semantic_llm_cache(std::move(embedder), static_cast<float>(threshold)));
}

PyObject* fn_sqlite_llm_cache(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "sqlite_llm_cache", {"_path"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string path;
  if (!extract(a[0], "_path", path)) return nullptr;
  return raise(PyExc_NotImplementedError,
               "sqlite_llm_cache: build nuvro-agents-py-bindings with the `cache-sqlite` feature to enable the "
               "SQLite LLM cache backend.");
}

PyObject* fn_redis_llm_cache(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "redis_llm_cache", {"_url"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string url;
  if (!extract(a[0], "_url", url)) return nullptr;
  return raise(PyExc_NotImplementedError,
               "redis_llm_cache: build nuvro-agents-py-bindings with the `cache-redis` feature to enable the "
               "Redis LLM cache backend.");
}

PyMethodDef g_functions[] = {
    fastcall_def<&fn_semantic_llm_cache>("semantic_llm_cache",
        "semantic_llm_cache(embedder, threshold)\n--\n\n"
        "Build a `SemanticLlmCache` backed by `embedder` with cosine\n"
        "similarity `threshold`. Returns a dyn `LlmCache` handle."),
    fastcall_def<&fn_sqlite_llm_cache>("sqlite_llm_cache", "sqlite_llm_cache(_path)\n--\n\n"),
    fastcall_def<&fn_redis_llm_cache>("redis_llm_cache", "redis_llm_cache(_url)\n--\n\n"),
};

// ---- definitions ------------------------------------------------------------------------------

void CacheKeyClass::define(TypeDef& t) {
  t.doc("(model, messages_hash, sampling_hash)", "");
  t.slot(Py_tp_new, &entry::new_<&key_new>);
  t.getter("model", &field<CacheKeyClass, &CacheKey::model>);
  t.getter("messages_hash", &field<CacheKeyClass, &CacheKey::messages_hash>);
  t.getter("sampling_hash", &field<CacheKeyClass, &CacheKey::sampling_hash>);
  t.slot(Py_tp_repr, &entry::unary<&text_repr<CacheKeyClass>>);
}

void CachedTurnClass::define(TypeDef& t) {
  t.doc("(text, usage=None, finish_reason=None)", "");
  t.slot(Py_tp_new, &entry::new_<&turn_new>);
  t.getter("text", &field<CachedTurnClass, &CachedTurn::text>);
  t.getter("usage", &field_as<CachedTurnClass, &CachedTurn::usage, TokenUsageClass>);
  t.slot(Py_tp_repr, &entry::unary<&text_repr<CachedTurnClass>>);
}

void LlmCacheClass::define(TypeDef& t) {
  define_get_put<LlmCacheClass>(t);
  t.slot(Py_tp_repr, &entry::unary<&llm_cache_repr>);
}

void InMemoryLlmCacheClass::define(TypeDef& t) {
  t.doc("()", "");
  t.slot(Py_tp_new, &entry::new_<&in_memory_new>);
  define_get_put<InMemoryLlmCacheClass>(t);
  t.slot(Py_tp_repr, &entry::unary<&in_memory_repr>);
}

}  // namespace

int register_cache_module(PyObject* parent) {
  Ref m = new_submodule("cache");
  if (!m) return -1;
  if (add_class<CacheKeyClass>(m.get()) < 0 || add_class<CachedTurnClass>(m.get()) < 0 ||
      add_class<LlmCacheClass>(m.get()) < 0 || add_class<InMemoryLlmCacheClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
