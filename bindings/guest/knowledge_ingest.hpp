#pragma once
// Python objects registered under "loader", "kv_cache" and "splitter" as the engine's loader,
// embedding cache and splitter (`ingest.loader_from_factory`, `kv_cache_from_factory`,
// `splitter_from_factory`).
//
// loader   `load()`: a coroutine is awaited; then any iterable of `ingest.Document`, copied.
//          "py loader: " (the call) / "py loader result: " (the value).
// kv_cache `get(key)`: None is a miss, else a sequence (not a str, not an iterator) of numbers;
//          `put(key, [floats])`, its value ignored; coroutines awaited. "py kv_cache get: ",
//          "py kv_cache get result: ", "py kv_cache put: ".
// splitter `split(doc)` with a new `ingest.Document`, synchronous: an iterable of
//          `ingest.Document`. A failure is the split's: "py splitter: " (the call) or
//          "py splitter result: " (not iterable, a wrong item, a coroutine, the interpreter
//          closing), never an empty list.
#include "bindings/guest/registry.hpp"
#include "engine/knowledge/embedding_cache.hpp"
#include "engine/knowledge/loaders.hpp"
#include "engine/knowledge/splitters.hpp"

namespace nuvro::py {

knowledge::LoaderHandle py_loader(GuestObject target);
knowledge::KvCacheHandle py_kv_cache(GuestObject target);
knowledge::SplitterHandle py_splitter(GuestObject target);

}  // namespace nuvro::py
