/*
 * Scores every example against the query by embedding both, then sorts positions rather than
 * examples, so that only the chosen ones are copied out.
 */
#include "engine/knowledge/semantic_selector.hpp"

#include "engine/base/sort.hpp"
#include "engine/knowledge/vector_math.hpp"

namespace nuvro::knowledge {

boost::asio::awaitable<Result<std::vector<prompt::Example>>> SemanticSimilaritySelector::select(
    const prompt::VarMap& vars) const {
  auto q = vars.find(query_key_);
  if (q == vars.end() || !q->second.is_string())
    co_return fail(CoreError::internal("missing var '" + query_key_ + "'"));
  // Copied out before the first suspension, so vars is not read after it.
  const std::string query = q->second.get<std::string>();
  // The examples are still read through this after each suspension, so the selector must outlive
  // the awaitable.
  const EmbedderHandle embedder = embedder_;
  auto query_op = embedder->embed(query);
  auto query_vec = co_await std::move(query_op);
  if (!query_vec) co_return fail(std::move(query_vec.error()));
  struct Scored {
    float score;
    std::size_t index;
  };
  std::vector<Scored> scored;
  scored.reserve(examples_.size());
  for (std::size_t i = 0; i < examples_.size(); ++i) {
    auto op = embedder->embed(examples_[i].query_text);
    auto v = co_await std::move(op);
    if (!v) co_return fail(std::move(v.error()));
    scored.push_back({cosine(*query_vec, *v), i});
  }
  stable_sort_desc_nan_last(scored, &Scored::score);
  std::vector<prompt::Example> out;
  // With top_k_ above the number of examples all are returned, ranked.
  for (std::size_t i = 0; i < scored.size() && i < top_k_; ++i) out.push_back(examples_[scored[i].index]);
  co_return out;
}

}  // namespace nuvro::knowledge
