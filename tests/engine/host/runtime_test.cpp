// Names of the host's actor system and agent actors, and the snapshots an agent answers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/host/runtime.hpp"

namespace nuvro::host {
namespace {

TEST(HostNames, ActorNamesReplaceEachCodePointOutsideTheSafeSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bot", "agent-bot"}, {"sales.bot", "agent-sales_bot"}, {"caf\u00e9", "agent-caf_"},
      {"A-z_9", "agent-A-z_9"}, {"\U0001F600x", "agent-_x"}, {"", "agent-"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(actor_name(id), name) << id;
}

TEST(HostNames, TheSystemIsNamedAfterTheRootsLastPlainComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/hosts/main", "nuvro-host-main"}, {"/srv/hosts/main/", "nuvro-host-main"},
      {"/srv/hosts/main/.", "nuvro-host-main"}, {"rel", "nuvro-host-rel"}, {"/", "nuvro-host-default"},
      {"", "nuvro-host-default"}, {".", "nuvro-host-default"}, {"/a/..", "nuvro-host-default"},
      {"/a/\xff", "nuvro-host-default"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(system_name(root), name) << root;
}

TEST(HostSnapshots, CountBytesAndLeaveTheIdentityOutWithoutAPersona) {
  LoadedAgent a;
  a.agent_id = "bot";
  a.model = "m";
  a.user_profile = "\u00e9";
  a.rules = {"r"};
  StatusSnapshot s = status_of(a);
  EXPECT_EQ(s.user_profile_len, 2u);
  EXPECT_EQ(s.rules_count, 1u);
  EXPECT_FALSE(s.persona_identity.has_value());
  a.persona = prompt::PersonaValue{};
  a.persona->identity = "Ava";
  EXPECT_EQ(identity_of(a).persona_identity, "Ava");
}

}  // namespace
}  // namespace nuvro::host
