#pragma once
// Python objects registered under "embedder", "ann_index", "memory", "long_store" and
// "retriever" as the engine's embedder, index, stores and retriever (the `*_from_factory`
// functions of `embed`, `memory` and `retriever`).
//
// Each operation calls the Python method of the same name positionally (LongStore `search` gets
// namespace, query_embedding, top_k), awaits a coroutine result without the lock and reads the
// value back under it. Failures are CoreError::internal "py <component> <op>: " (the call) or
// "py <component> <op> result: " (the value) followed by the Python error's display, e.g.
// "py embedder result: TypeError: ..."; the coroutine bridge's own errors pass unchanged.
// `list` and `search` of the stores read at most `limit` / `top_k` items of what the object gives.
// The retriever's `retrieve` gets the query alone; each item is a `retriever.Document` (copied) or
// read by key, else attribute: id, text (else page_content), metadata and score (None skipped,
// an unreadable score 0).
#include "bindings/guest/registry.hpp"
#include "engine/knowledge/ann_index.hpp"
#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/long_store.hpp"
#include "engine/knowledge/memory_store.hpp"
#include "engine/knowledge/retriever.hpp"

namespace nuvro::py {

knowledge::EmbedderHandle py_embedder(GuestObject target);
knowledge::AnnIndexHandle py_ann_index(GuestObject target);
knowledge::MemoryStoreHandle py_memory_store(GuestObject target);
knowledge::LongStoreHandle py_long_store(GuestObject target);
knowledge::RetrieverHandle py_retriever(GuestObject target);

}  // namespace nuvro::py
