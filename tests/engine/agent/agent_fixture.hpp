#pragma once
// A private runtime per test, a bounded wait for a body run on it, and small callables that
// record how they were called.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agent/callable.hpp"
#include "engine/rt/rt.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::agent::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::eventually;

class AgentTest : public test_support::RuntimeTest {
 protected:
  AgentTest() : RuntimeTest("agent-test", "agent-blk") {}

  CallResult call(const CallableRef& c, Json input = nullptr, CallContext ctx = {}) {
    return run(call_shared(c, std::move(input), std::move(ctx)));
  }
};

// What a Probe saw of one call.
struct Seen {
  Json input;
  CallContext ctx;
  Clock::time_point at;
};

// A callable that records its calls and answers through `answer` (by default its input).
// `delay` is waited on the runtime's timer before answering; `unwound` counts calls that were
// cancelled while waiting.
struct Probe {
  std::string label = "probe";
  std::function<CallResult(const Json&, int attempt)> answer;
  std::chrono::milliseconds delay{0};

  std::mutex m;
  std::vector<Seen> seen;
  std::atomic<int> unwound{0};
  std::atomic<int> finished{0};  // calls that got past the delay

  int calls() {
    std::lock_guard lk(m);
    return static_cast<int>(seen.size());
  }
  std::vector<Seen> snapshot() {
    std::lock_guard lk(m);
    return seen;
  }
};

inline CallableRef probe_callable(std::shared_ptr<Probe> p) {
  std::string label = p->label;
  return make_fn_callable(std::move(label), [p](Json input, CallContext ctx) -> CallOp {
    int attempt;
    {
      std::lock_guard lk(p->m);
      attempt = static_cast<int>(p->seen.size());
      p->seen.push_back(Seen{input, ctx, Clock::now()});
    }
    if (p->delay.count() > 0) {
      try {
        co_await rt::sleep(p->delay);
      } catch (...) {
        ++p->unwound;
        throw;
      }
    }
    ++p->finished;
    if (p->answer) co_return p->answer(input, attempt);
    co_return input;
  });
}

inline std::shared_ptr<Probe> make_probe(std::string label = "probe") {
  auto p = std::make_shared<Probe>();
  p->label = std::move(label);
  return p;
}

inline CallResult internal_error(std::string text) {
  return std::unexpected(CoreError::internal(std::move(text)));
}

// A callable that always yields `value` (or fails with `error` when given).
inline CallableRef constant(std::string label, Json value) {
  return make_fn_callable(std::move(label), [value](Json, CallContext) -> CallOp {
    co_return value;
  });
}
inline CallableRef failing(std::string label, std::string message) {
  return make_fn_callable(std::move(label), [message](Json, CallContext) -> CallOp {
    co_return std::unexpected(CoreError::internal(message));
  });
}

inline std::string display(const CallResult& r) {
  return r ? std::string("ok: ") + r->dump() : r.error().display();
}

}  // namespace nuvro::agent::testing
