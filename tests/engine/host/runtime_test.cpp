// Names of the host's actor system and agent actors, and the snapshots an agent answers with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <string>
#include <vector>

#include "engine/host/runtime.hpp"
#include "engine/rt/drive.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::host {
namespace {

// The name is built per code point, not per byte: é takes two bytes and the emoji four, yet each
// gives a single underscore. Letters, digits, hyphen and underscore pass unchanged, and an empty
// id leaves just the prefix.
TEST(HostNames, ActorNamesReplaceEachCodePointOutsideTheSafeSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bot", "agent-bot"}, {"sales.bot", "agent-sales_bot"}, {"caf\u00e9", "agent-caf_"},
      {"A-z_9", "agent-A-z_9"}, {"\U0001F600x", "agent-_x"}, {"", "agent-"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(actor_name(id), name) << id;
}

// A trailing slash or "/." is skipped, so three spellings of /srv/hosts/main share one name. A
// path ending in ".." falls back to the default instead of using the component before it, and so
// does a last component that is not valid UTF-8.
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
  // One character, but two bytes in UTF-8.
  EXPECT_EQ(s.user_profile_len, 2u);
  EXPECT_EQ(s.rules_count, 1u);
  EXPECT_FALSE(s.persona_identity.has_value());
  // The persona must exist before its identity can be written through it.
  a.persona = prompt::PersonaValue{};
  a.persona->identity = "Ava";
  EXPECT_EQ(identity_of(a).persona_identity, "Ava");
}

}  // namespace
}  // namespace nuvro::host

namespace nuvro::host {
namespace {

namespace stdfs = std::filesystem;

// The runtime driven from this thread as Python drives it, on a private runtime.
class RunningHost : public ::testing::Test {
 protected:
  RunningHost() : workers_(rt::Runtime::Options{"host-test", 2, "host-test-blk"}) {}
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = stdfs::temp_directory_path() / ("nuvro-rt-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "agents" / "bot");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test loads it.
    std::ofstream(root_ / "agents" / "bot" / "agent.yaml") << "model: m1\n";
  }
  void TearDown() override { stdfs::remove_all(root_); }
  template <class T>
  T drive(boost::asio::awaitable<T> task) {
    return rt::drive(workers_, std::move(task));
  }
  // A test body's locals are destroyed before the fixture's members, so these workers outlive the
  // host, handle and gateway made in a test.
  rt::Runtime workers_;
  stdfs::path root_;
};

TEST_F(RunningHost, SpawnsAsksStopsAndShutsDown) {
  auto config = HostConfig::load(root_);
  ASSERT_TRUE(config.has_value());
  auto started = drive(HostRuntime::start(*config));
  ASSERT_TRUE(started.has_value());
  HostRuntime host = *started;
  auto handle = drive(host.spawn_agent("bot"));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  auto reply = drive(handle->preview("hi"));
  ASSERT_TRUE(reply.has_value());
  // agent.yaml sets nothing but the model, hence the zero counts and the neutral tone.
  EXPECT_EQ(*reply, "[bot | model=m1 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: hi");
  Gateway gateway(host, AgentRouter("bot"));
  auto routed = drive(gateway.handle("c", "p", "yo"));
  ASSERT_TRUE(routed.has_value());
  // Asked from one of the runtime's own workers, which parks for the answer at once.
  auto on_worker = rt::block_on(workers_, gateway.handle("c", "p", "yo"));
  ASSERT_TRUE(on_worker.has_value());
  EXPECT_EQ(*on_worker, *routed);
  handle->stop();
  // The stop closes the mailbox: a later ask fails instead of waiting for ever.
  for (int i = 0; i < 1000; ++i) {
    // The stop need not have taken effect when stop() returns, so this polls until an ask fails,
    // sleeping 2 ms at a time for at most about 2 seconds.
    if (!drive(handle->identify()).has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked once more because the loop throws its result away; if the agent never stopped, the
  // assertion below catches it.
  auto after = drive(handle->identify());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "actor system error: agent bot dropped before reply");
  drive(host.shutdown());
  EXPECT_FALSE(host.lookup("bot").has_value());
}

}  // namespace
}  // namespace nuvro::host
