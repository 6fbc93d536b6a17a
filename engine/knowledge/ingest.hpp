#pragma once
// The last step of ingestion: embed chunks and write them into a long store, and the frozen
// pipeline that loads, splits and writes in one run.
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/loaders.hpp"
#include "engine/knowledge/long_store.hpp"
#include "engine/knowledge/splitters.hpp"

namespace nuvro::knowledge {

// Each chunk in order: embedded, then put under (ns, its id) as {"metadata", "text"} with the
// vector, before the next is embedded. The number written, or the first failure; the chunks
// written before it stay written.
Awaitable<std::size_t> ingest_chunks(LongStoreHandle store, Namespace ns, EmbedderHandle embedder,
                                     std::vector<Document> chunks);

// What a built pipeline holds; immutable once built.
struct IngestPlan {
  LoaderHandle loader;
  std::vector<SplitterHandle> splitters;
  EmbedderHandle embedder;
  LongStoreHandle store;
  Namespace ns;
};

// Loads, splits (awaiting each split) and ingests anew; the chunks written.
Awaitable<std::size_t> run_ingest(std::shared_ptr<const IngestPlan> plan);

}  // namespace nuvro::knowledge
