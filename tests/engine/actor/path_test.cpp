/*
 * Checks how an actor path is rendered as text, extended by a child and compared, using plain
 * values without any running actor system.
 */
#include "engine/actor/path.hpp"

#include <gtest/gtest.h>

namespace nuvro::actor {
namespace {

ActorPath host_root() { return ActorPath{"akka", "nuvro-host-default", std::nullopt, std::nullopt, {}, 0}; }

TEST(ActorPathText, IsTheAddressThenTheElementsJoinedWithSlashes) {
  struct Case {
    ActorPath path;
    const char* text;
  };
  ActorPath remote{"akka", "sys", "10.0.0.1", 2552, {"user", "a"}, 0};
  ActorPath host_only = remote;
  host_only.port.reset();
  ActorPath port_only = remote;
  port_only.host.reset();
  const Case cases[] = {
      {host_root(), "akka://nuvro-host-default/"},
      {host_root().child("user").child("agent-a1"), "akka://nuvro-host-default/user/agent-a1"},
      {remote, "akka://sys@10.0.0.1:2552/user/a"},
      {host_only, "akka://sys/user/a"},
      {port_only, "akka://sys/user/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path.to_string(), c.text);
}

TEST(ActorPathChild, AddsOneElementKeepsTheAddressAndResetsTheUid) {
  ActorPath p = host_root().child("user");
  // Uid and host are set to non-default values first, so a reset uid (7 to 0) can be told from a
  // kept host.
  p.uid = 7;
  p.host = "h";
  // The slash doesn't split the name: the result has two elements, which still counts as top
  // level, while one more child makes three and doesn't.
  ActorPath c = p.child("x/y");
  EXPECT_EQ(c.uid, 0u);
  EXPECT_EQ(c.elements, (std::vector<std::string>{"user", "x/y"}));
  EXPECT_EQ(c.host, p.host);
  EXPECT_TRUE(c.is_top_level());
  EXPECT_FALSE(c.child("z").is_top_level());
  ActorPath r = c.root();
  EXPECT_TRUE(r.elements.empty());
  EXPECT_EQ(r.host, p.host);
}

TEST(ActorPathEquality, ComparesEveryFieldUidIncluded) {
  ActorPath a = host_root().child("user").child("a");
  ActorPath b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(ActorPathHash{}(a), ActorPathHash{}(b));
  b.uid = 1;
  EXPECT_NE(a, b);
  // Starting again from a leaves exactly one field different in each comparison.
  b = a;
  b.host = "h";
  EXPECT_NE(a, b);
  b = a;
  b.port = 1;
  EXPECT_NE(a, b);
  b = a;
  b.elements.back() = "b";
  EXPECT_NE(a, b);
  b = a;
  b.system = "other";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nuvro::actor
