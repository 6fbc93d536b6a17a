// The `cache` submodule: the model-turn cache records, the cache handle classes and the three
// construction functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/typed.hpp"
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

// Holds an engine CacheKey as its value. cache_get and cache_put take this class as their key
// argument, so a lookup from Python starts by building one through key_new.
struct CacheKeyClass : PyClass<CacheKeyClass, ClassId::cache_CacheKey, CacheKey> {
  static void define(TypeDef& t);
};

struct CachedTurnClass : PyClass<CachedTurnClass, ClassId::cache_CachedTurn, CachedTurn> {
  static void define(TypeDef& t);
};

struct LlmCacheClass : PyClass<LlmCacheClass, ClassId::cache_LlmCache, cache::LlmCacheHandle> {
  static void define(TypeDef& t);
  // Reports the Python objects the handle owns to the cycle collector. The result must be passed
  // back unchanged, because a nonzero value from `visit` ends the traversal.
  static int traverse(const cache::LlmCacheHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

// The value is a shared_ptr to the concrete cache, while LlmCacheClass holds an LlmCacheHandle.
// Both go through the same get and put templates, so get_shared and put_shared must accept either
// type.
struct InMemoryLlmCacheClass
    : PyClass<InMemoryLlmCacheClass, ClassId::cache_InMemoryLlmCache, std::shared_ptr<cache::InMemoryLlmCache>> {
  static void define(TypeDef& t);
};

template <class V>
std::string show(const V& v) {
  return cache::repr(v);
}

// ---- CacheKey and CachedTurn ------------------------------------------------------------------

CacheKey key_new(std::string model, std::uint64_t messages_hash, std::uint64_t sampling_hash) {
  // The braces fill the key by position. Both hashes have the same type, so swapping them would
  // still compile and quietly build a different key.
  return CacheKey{std::move(model), messages_hash, sampling_hash};
}

// An absent optional leaves its member at the CachedTurn default: with text "hi" alone, only
// `text` is assigned.
CachedTurn turn_new(std::string text, std::optional<Val<TokenUsageClass>> usage,
                    std::optional<Val<FinishReasonClass>> finish_reason) {
  CachedTurn turn;
  turn.text = std::move(text);
  if (usage) turn.usage = usage->value;
  if (finish_reason) turn.finish_reason = finish_reason->value;
  return turn;
}

Obj<TokenUsageClass> turn_usage(const CachedTurn& t) { return {t.usage}; }

// ---- get and put ------------------------------------------------------------------------------

template <class C>
PyObject* cache_get(const typename C::Value& cache, Val<CacheKeyClass> key) {
  // The key is moved into the lookup because the argument dies when this function returns, which
  // can be before the future completes. The lambda then turns an empty optional into None and a
  // hit into a CachedTurn object.
  return future_into_py(cache::get_shared(cache, std::move(key.value)),
                        [](std::optional<CachedTurn>&& t) { return CachedTurnClass::wrap_optional(std::move(t)); });
}

template <class C>
PyObject* cache_put(const typename C::Value& cache, Val<CacheKeyClass> key, Val<CachedTurnClass> value) {
  return future_into_py(cache::put_shared(cache, std::move(key.value), std::move(value.value)),
                        []() -> PyObject* { Py_RETURN_NONE; });
}

template <class C>
void define_get_put(ClassDef<C>& t) {
  // The `template` keyword is required because the type of `t` depends on C.
  t.template def<&cache_get<C>>("get", {"key"},
                                "get($self, key)\n--\n\n"
                                "Async cache lookup. Returns `None` on miss, the cached turn on\n"
                                "hit.");
  t.template def<&cache_put<C>>("put", {"key", "value"},
                                "put($self, key, value)\n--\n\n"
                                "Async cache store. No return value.");
}

std::shared_ptr<cache::InMemoryLlmCache> in_memory_new() { return std::make_shared<cache::InMemoryLlmCache>(); }

std::string llm_cache_repr(const cache::LlmCacheHandle&) { return "LlmCache(handle)"; }
std::string in_memory_repr(const std::shared_ptr<cache::InMemoryLlmCache>&) { return "InMemoryLlmCache(...)"; }

// ---- functions --------------------------------------------------------------------------------

Obj<LlmCacheClass> fn_semantic_llm_cache(Val<EmbedderClass> embedder, double threshold) {
  // Narrowing to float shifts the threshold slightly: 0.95 becomes about 0.94999999, which matters
  // for scores right at the limit.
  return {cache::make_semantic_llm_cache(std::move(embedder.value), static_cast<float>(threshold))};
}

// Keeps the name present in the module, so a caller gets an error naming the needed build feature
// instead of an AttributeError.
PyObject* fn_sqlite_llm_cache(std::string) {
  return raise(PyExc_NotImplementedError,
               "sqlite_llm_cache: build nuvro-agents-py-bindings with the `cache-sqlite` feature to enable the "
               "SQLite LLM cache backend.");
}

PyObject* fn_redis_llm_cache(std::string) {
  return raise(PyExc_NotImplementedError,
               "redis_llm_cache: build nuvro-agents-py-bindings with the `cache-redis` feature to enable the "
               "Redis LLM cache backend.");
}

// Needs static storage, since CPython function objects keep a pointer to their PyMethodDef entry.
PyMethodDef g_cache_functions[] = {
    function<&fn_semantic_llm_cache>("semantic_llm_cache", {"embedder", "threshold"},
        "semantic_llm_cache(embedder, threshold)\n--\n\n"
        "Build a `SemanticLlmCache` backed by `embedder` with cosine\n"
        "similarity `threshold`. Returns a dyn `LlmCache` handle."),
    function<&fn_sqlite_llm_cache>("sqlite_llm_cache", {"_path"}, "sqlite_llm_cache(_path)\n--\n\n"),
    function<&fn_redis_llm_cache>("redis_llm_cache", {"_url"}, "redis_llm_cache(_url)\n--\n\n"),
};

// ---- definitions ------------------------------------------------------------------------------

void CacheKeyClass::define(TypeDef& raw) {
  ClassDef<CacheKeyClass> t(raw);
  t.doc("(model, messages_hash, sampling_hash)", "");
  // These names pair by position with the parameters of key_new, so both lists must change
  // together.
  t.init<&key_new>({"model", "messages_hash", "sampling_hash"});
  t.field<&CacheKey::model>("model");
  t.field<&CacheKey::messages_hash>("messages_hash");
  t.field<&CacheKey::sampling_hash>("sampling_hash");
  t.repr<&show<CacheKey>>();
}

void CachedTurnClass::define(TypeDef& raw) {
  ClassDef<CachedTurnClass> t(raw);
  t.doc("(text, usage=None, finish_reason=None)", "");
  // The trailing 1 is the count of required arguments: `text` must be given, the other two may be
  // left out.
  t.init<&turn_new>({"text", "usage", "finish_reason"}, 1);
  t.field<&CachedTurn::text>("text");
  // A getter rather than a plain field, because the usage has to be wrapped in its own Python
  // class.
  t.getter<&turn_usage>("usage");
  t.repr<&show<CachedTurn>>();
}

// No init is registered here; semantic_llm_cache is what returns these handles.
void LlmCacheClass::define(TypeDef& raw) {
  ClassDef<LlmCacheClass> t(raw);
  define_get_put(t);
  t.repr<&llm_cache_repr>();
}

void InMemoryLlmCacheClass::define(TypeDef& raw) {
  ClassDef<InMemoryLlmCacheClass> t(raw);
  t.doc("()", "");
  t.init<&in_memory_new>({});
  define_get_put(t);
  t.repr<&in_memory_repr>();
}

}  // namespace

// Returns -1 on the first failing step. The submodule is attached to the parent last, once its
// classes and functions are all in place.
int register_cache_module(PyObject* parent) {
  Ref m = new_submodule("cache");
  if (!m) return -1;
  // The `||` chain stops at the first failure, so no further class is added while a Python error
  // is pending.
  if (add_class<CacheKeyClass>(m.get()) < 0 || add_class<CachedTurnClass>(m.get()) < 0 ||
      add_class<LlmCacheClass>(m.get()) < 0 || add_class<InMemoryLlmCacheClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_cache_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
