// Hook dispatch paths Python cannot reach: call descriptions, a handler that panics, limits.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/host/hooks.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::host {
namespace {

// The base class supplies the runtime, named by these two strings, and the run helper that drives
// a dispatch to its end.
class HookDispatch : public test_support::RuntimeTest {
 protected:
  HookDispatch() : RuntimeTest("hooks-test", "hooks-test-blk") {}
};

// Made for event "e" and both phases, so a test picks the phase in its dispatch call. The handler
// is held behind a shared pointer to const.
RegisteredHook builtin_hook(std::string id, BuiltinHandler fn, std::uint64_t timeout_ms = 1000) {
  return RegisteredHook{std::move(id), "e", BuiltinTarget{"builtin", std::make_shared<const BuiltinHandler>(std::move(fn))},
                        {}, timeout_ms, HookWhen::Both};
}

TEST_F(HookDispatch, CallDescriptionsFailAndPanicsAreLeftOut) {
  HookRegistry reg;
  // A target given as a JSON description and not as a builtin handler yields a failed result, not
  // a skipped hook.
  reg.register_hook(RegisteredHook{"ext", "e", Json::parse(R"({"module": "m"})"), {}, 5, HookWhen::Pre});
  reg.register_hook(builtin_hook("boom", [](const Json&) -> HostResult<Json> { throw std::runtime_error("x"); }));
  // The two extreme limits: a timeout of 0 must still let a handler that returns at once deliver
  // its output, and the largest value must not overflow into a deadline that has already passed.
  reg.register_hook(builtin_hook("zero", [](const Json& p) -> HostResult<Json> { return p; }, 0));
  reg.register_hook(builtin_hook("far", [](const Json&) -> HostResult<Json> { return Json(1); },
                                 std::numeric_limits<std::uint64_t>::max()));
  HookDispatcher d(reg);
  auto results = run(d.dispatch("e", HookWhen::Pre, Json::parse(R"({"k": 1})")));
  // Four hooks are registered and the throwing one leaves no result, so three remain, in
  // registration order.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].hook_id, "ext");
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "hook dispatch error: external hook callables are wired in M9");
  EXPECT_FALSE(results[0].output);
  EXPECT_EQ(results[1].hook_id, "zero");
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(results[1].output, Json::parse(R"({"k": 1})"));
  EXPECT_EQ(results[2].hook_id, "far");
  EXPECT_TRUE(results[2].ok);
  // Results carry the phase that was dispatched, even for the builtin hooks registered for both.
  for (const auto& r : results) EXPECT_EQ(r.when, HookWhen::Pre);
}

TEST(HookMatch, StrictMembersOnlyAtTheTop) {
  // Extra members are allowed at the top of the payload, but a nested value must be equal as a
  // whole, so the added "b" fails. Numbers compare strictly, 1 against 1.0, and a payload that is
  // not an object fails too, unless the matcher is empty, which accepts even a bare 3.
  const std::map<std::string, Json> m{{"n", Json(1)}, {"o", Json::parse(R"({"a": [1]})")}};
  EXPECT_TRUE(hook_matches(m, Json::parse(R"({"n": 1, "o": {"a": [1]}, "x": 0})")));
  EXPECT_FALSE(hook_matches(m, Json::parse(R"({"n": 1.0, "o": {"a": [1]}})")));
  EXPECT_FALSE(hook_matches(m, Json::parse(R"({"n": 1, "o": {"a": [1], "b": 2}})")));
  EXPECT_FALSE(hook_matches(m, Json::parse(R"([{"n": 1}])")));
  EXPECT_TRUE(hook_matches({}, Json(3)));
}

}  // namespace
}  // namespace nuvro::host
