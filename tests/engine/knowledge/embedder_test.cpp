/*
 * Pins down the batch call that Embedder supplies on top of a subclass's single-text embed: one
 * call per text, in order, ending at the first failure.
 */
#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/memory_store.hpp"  // the interface must compile on its own

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

// Embeds a text as {its length}; the text "bad" fails. Records every text it was asked for.
class LengthEmbedder : public Embedder {
 public:
  // Mutable because embed is const and still has to record its calls.
  mutable std::vector<std::string> seen;
  std::size_t dim() const override { return 1; }
  Awaitable<Vector> embed(std::string_view text) const override {
    seen.emplace_back(text);
    if (text == "bad") co_return fail(CoreError::inference("bad text"));
    co_return Vector{float(text.size())};
  }
};

using test_support::run;

TEST(EmbedBatch, EmbedsEveryTextInOrder) {
  LengthEmbedder e;
  std::vector<std::string> texts{"a", "abc", "a"};
  auto r = run(e.embed_batch(texts));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Vector>{{1}, {3}, {1}}));
  // The repeated "a" is embedded twice: the batch call does not merge duplicates.
  EXPECT_EQ(e.seen, texts);
}

TEST(EmbedBatch, AnEmptyListMakesNoCall) {
  LengthEmbedder e;
  auto r = run(e.embed_batch({}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(e.seen.empty());
}

TEST(EmbedBatch, StopsAtTheFirstErrorAndReturnsItUnchanged) {
  LengthEmbedder e;
  std::vector<std::string> texts{"a", "bad", "c"};
  auto r = run(e.embed_batch(texts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::inference("bad text"));
  // "c" is never asked for, and the vector already made for "a" is not returned, since the result
  // holds only the error.
  EXPECT_EQ(e.seen, (std::vector<std::string>{"a", "bad"}));
}

}  // namespace
}  // namespace nuvro::knowledge
