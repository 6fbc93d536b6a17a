#pragma once
// A private runtime per test ("rt-test"), a bounded wait for a test body run on it, and polling.
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::rt::testing {

using namespace std::chrono_literals;
using test_support::eventually;

class RtTest : public test_support::RuntimeTest {
 protected:
  RtTest() : RuntimeTest("rt-test", "rt-test-blk") {}
};

}  // namespace nuvro::rt::testing
