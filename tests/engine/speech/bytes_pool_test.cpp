#include "engine/speech/bytes_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nuvro::speech {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Fills the ring so that the next copy lands on the first slot again.
std::vector<SharedBytes> fill_ring(BytesPool& pool) {
  std::vector<SharedBytes> held;
  for (std::size_t i = 0; i < BytesPool::kSlots; ++i) held.push_back(pool.copy(bytes_of(8, 1)));
  return held;
}

TEST(BytesPoolTest, AReleasedBufferIsRefilledAndAHeldOneNeverIs) {
  BytesPool pool;
  auto held = fill_ring(pool);
  const auto* first = held[0].get();
  SharedBytes keep = held[1];
  held.clear();  // every holder but `keep` let go
  SharedBytes again = pool.copy(bytes_of(5, 7));
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(*again, bytes_of(5, 7));
  SharedBytes other = pool.copy(bytes_of(3, 9));  // slot 1 is still held: a new buffer
  EXPECT_NE(other.get(), keep.get());
  EXPECT_EQ(*keep, bytes_of(8, 1));
  EXPECT_EQ(*other, bytes_of(3, 9));
}

TEST(BytesPoolTest, LargeChunksAreNeverKept) {
  BytesPool pool;
  auto held = fill_ring(pool);
  held.clear();
  const auto big = bytes_of(BytesPool::kMaxPooled + 1, 4);
  SharedBytes a = pool.copy(big);
  EXPECT_EQ(a.use_count(), 1);  // the pool holds no reference to it
  EXPECT_EQ(*a, big);
}

}  // namespace
}  // namespace nuvro::speech
