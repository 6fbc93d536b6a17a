#pragma once
// The example selector that ranks examples by how close their query text is to the caller's
// query, by embedding both.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/base/parts.hpp"
#include "engine/knowledge/embedder.hpp"
#include "engine/prompt/few_shot.hpp"

namespace nuvro::knowledge {

class SemanticSimilaritySelector final : public prompt::ExampleSelector, public base::Composite {
 public:
  SemanticSimilaritySelector(std::vector<prompt::Example> examples, EmbedderHandle embedder, std::string query_key,
                             std::uint64_t top_k)
      : examples_(std::move(examples)), embedder_(std::move(embedder)), query_key_(std::move(query_key)), top_k_(top_k) {}
  // The query variable must hold a string ("missing var '<key>'" before any embedding). Then
  // the query and each example's query text are embedded one after another, every time (also at
  // top_k 0); the first embedder failure is the selection's. The best `top_k` by cosine
  // similarity, equal scores in list order, NaN last.
  boost::asio::awaitable<Result<std::vector<prompt::Example>>> select(const prompt::VarMap& vars) const override;
  const EmbedderHandle& embedder() const { return embedder_; }

  int visit_parts(base::PartVisitor& v) const override { return v(embedder_); }

 private:
  std::vector<prompt::Example> examples_;
  EmbedderHandle embedder_;
  std::string query_key_;
  std::uint64_t top_k_;
};

}  // namespace nuvro::knowledge
