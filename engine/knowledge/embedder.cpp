/*
 * Supplies the sequential batch form that embedders inherit unless they override it; an empty span
 * yields an empty vector without calling `embed`.
 */
#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

Awaitable<std::vector<Vector>> Embedder::embed_batch(std::span<const std::string> texts) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    Result<Vector> v = co_await embed(text);
    if (!v) co_return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  co_return out;
}

}  // namespace nuvro::knowledge
