#pragma once
// A private runtime per test, a bounded wait for a test body run on it, and polling from a task.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "engine/rt/rt.hpp"

namespace nuvro::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // Four worker threads named `name`; the blocking pool's threads named `blocking`.
  RuntimeTest(const char* name, const char* blocking)
      : rt_(std::make_unique<rt::Runtime>(rt::Runtime::Options{name, 4, blocking})) {}

  // Runs `body` on the test runtime and fails the test (instead of hanging) after 10 s.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = rt::block_on(*rt_, rt::timeout(10s, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  rt::Runtime& rt() { return *rt_; }
  std::unique_ptr<rt::Runtime> rt_;
};

// Polls `pred` from a task until it holds, for at most 5 s.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) co_return true;
    co_await rt::sleep(1ms);
  }
  co_return pred();
}

}  // namespace nuvro::test_support
