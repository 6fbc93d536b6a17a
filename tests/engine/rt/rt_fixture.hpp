#pragma once
// A private runtime per test, and a bounded wait for a test body run on it.
#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace nuvro::rt::testing {

using namespace std::chrono_literals;

class RtTest : public ::testing::Test {
 protected:
  RtTest() : rt_(std::make_unique<Runtime>(Runtime::Options{"rt-test", 4, "rt-test-blk"})) {}

  // Runs `body` on the test runtime and fails the test (instead of hanging) after 10 s.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = block_on(*rt_, timeout(10s, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Runtime& rt() { return *rt_; }
  std::unique_ptr<Runtime> rt_;
};

// Polls `pred` from a task until it holds, for at most 5 s.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) co_return true;
    co_await sleep(1ms);
  }
  co_return pred();
}

}  // namespace nuvro::rt::testing
