/*
 * Runs ingestion as load, split, then embed and store, handing each stage's documents to the next
 * by move. A failure in loading or splitting ends the run before anything is written.
 */
#include "engine/knowledge/ingest.hpp"

namespace nuvro::knowledge {

Awaitable<std::size_t> ingest_chunks(LongStoreHandle store, Namespace ns, EmbedderHandle embedder,
                                     std::vector<Document> chunks) {
  std::size_t count = 0;
  for (auto& chunk : chunks) {
    // The embedder borrows `chunk.text`, so the text is moved into the value only after this await
    // has finished.
    auto embed_op = embedder->embed(chunk.text);
    auto vector = co_await std::move(embed_op);
    if (!vector) co_return fail(std::move(vector.error()));
    Json value = Json::object();
    value["metadata"] = std::move(chunk.metadata);
    value["text"] = std::move(chunk.text);
    auto put_op = store->put(ns, chunk.id, std::move(value), std::move(*vector));
    auto stored = co_await std::move(put_op);
    if (!stored) co_return fail(std::move(stored.error()));
    ++count;
  }
  co_return count;
}

// The coroutine holds the plan by shared pointer, which keeps the loader, splitters and store
// alive across suspensions.
Awaitable<std::size_t> run_ingest(std::shared_ptr<const IngestPlan> plan) {
  auto load_op = plan->loader->load();
  auto docs = co_await std::move(load_op);
  if (!docs) co_return fail(std::move(docs.error()));
  auto split_op = apply_splitters_async(plan->splitters, std::move(*docs));
  auto chunks = co_await std::move(split_op);
  if (!chunks) co_return fail(std::move(chunks.error()));
  auto ingest_op = ingest_chunks(plan->store, plan->ns, plan->embedder, std::move(*chunks));
  co_return co_await std::move(ingest_op);
}

}  // namespace nuvro::knowledge
