/*
 * Feeds hand-built events to the run tree builder, in one case through a bus, and checks the nodes
 * it assembles: names, kinds, parent and child links, start and end times, and tags. Events carry
 * their own times, so a test can deliver them out of time order. Nodes are read back with get and
 * the tops of the trees with roots. A last case pins the JSON text of a node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/observe/run_tree.hpp"

namespace nuvro::observe {
namespace {

Event in_run(EventKind k, std::string run, std::optional<std::string> parent = std::nullopt, std::int64_t ts = 100,
             std::vector<std::string> tags = {}) {
  Event e;
  e.timestamp_ms = ts;
  e.run_id = std::move(run);
  e.parent_run_id = std::move(parent);
  e.tags = std::move(tags);
  e.event = std::move(k);
  return e;
}

// Leaves a run open, where tool() below closes it; a case that expects no end time has to use this
// one.
Backpressure bp() { return Backpressure{"/python", 0, 0}; }
ToolInvoked tool() { return ToolInvoked{"t", 0, 0, true}; }

// Keeps the order of the nodes, so comparing the result also checks the order in which roots come
// back.
std::vector<std::string> ids(const std::vector<RunNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.run_id);
  return out;
}

TEST(RunTreeBuilder, AnEventWithoutARunIdIsIgnored) {
  RunTreeBuilder b;
  Event e;
  e.event = tool();
  b.on_event(e);
  EXPECT_EQ(b.size(), 0u);
}

TEST(RunTreeBuilder, AParentNamedFirstGetsAPlaceholderThatKeepsItsNameKindAndTime) {
  RunTreeBuilder b;
  // p has no node yet when r names it, so one is made for it, with its start taken from r's event.
  b.on_event(in_run(tool(), "r", "p", 10));
  ASSERT_EQ(ids(b.roots()), std::vector<std::string>{"p"});
  RunNode p = *b.get("p");
  EXPECT_EQ(p.name, "(parent)");
  EXPECT_EQ(p.kind, RunKind::Other);
  EXPECT_EQ(p.started_at_ms, 10);
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.children, std::vector<std::string>{"r"});

  // p's own event is filed and sets its end and its parent, but the placeholder's name, kind and
  // start of 10 stay. Naming q makes a further placeholder, which takes p's place as the root.
  b.on_event(in_run(ToolInvoked{"own", 0, 0, true}, "p", "q", 20));
  p = *b.get("p");
  EXPECT_EQ(p.name, "(parent)");
  EXPECT_EQ(p.kind, RunKind::Other);
  EXPECT_EQ(p.started_at_ms, 10);
  EXPECT_EQ(p.ended_at_ms, 20);
  EXPECT_EQ(p.parent_run_id, "q");
  EXPECT_EQ(p.events.size(), 1u);
  EXPECT_EQ(ids(b.roots()), std::vector<std::string>{"q"});
}

TEST(RunTreeBuilder, TheFirstParentStaysAndEveryNamedParentListsTheChildOnce) {
  RunTreeBuilder b;
  b.on_event(in_run(tool(), "r"));
  EXPECT_EQ(ids(b.roots()), std::vector<std::string>{"r"});
  // A run that began as a root can still gain a parent from a later event.
  b.on_event(in_run(tool(), "r", "p"));
  b.on_event(in_run(tool(), "r", "q"));
  b.on_event(in_run(tool(), "r", "p"));
  RunNode r = *b.get("r");
  // p was named first and stays the parent, yet q lists r as well. The fourth event names p again
  // without adding a second child entry, and p and q are both roots because neither has a parent.
  EXPECT_EQ(r.parent_run_id, "p");
  EXPECT_EQ(r.events.size(), 4u);
  EXPECT_EQ(b.get("p")->children, std::vector<std::string>{"r"});
  EXPECT_EQ(b.get("q")->children, std::vector<std::string>{"r"});
  EXPECT_EQ(ids(b.roots()), (std::vector<std::string>{"p", "q"}));
}

TEST(RunTreeBuilder, KindsNameTheirRunsAndOnlyClosingKindsSetTheEnd) {
  struct Case {
    EventKind kind;
    RunKind run_kind;
    const char* name;
    bool closes;
  };
  // Names are put together from the kind's fields: tool name "search" and iteration 3 give
  // "tool-call-stream:search#3".
  const Case cases[] = {
      {StrategyResolved{"s", std::nullopt, 0, 0}, RunKind::Chain, "strategy:s", true},
      {ToolInvoked{"t", 0, 0, true}, RunKind::Tool, "tool:t", true},
      {ToolCallStreamed{"a", "search", 0, 3}, RunKind::Tool, "tool-call-stream:search#3", false},
      {AgentTurn{"a1", 0, 0, 0, 0, std::nullopt, 0}, RunKind::Agent, "agent:a1", true},
      {WorkflowStep{"w", "s1", "k", 0, true}, RunKind::Workflow, "step:s1", true},
      {HarnessIteration{"h", 0, "o", 0}, RunKind::Harness, "harness:h#0", true},
      {Backpressure{"/a", 0, 0}, RunKind::Other, "backpressure:/a", false},
  };
  for (const Case& c : cases) {
    // A fresh builder for each row, because a run takes its name and kind from the event that
    // creates it.
    RunTreeBuilder b;
    b.on_event(in_run(c.kind, "r", std::nullopt, 5));
    RunNode n = *b.get("r");
    EXPECT_EQ(n.kind, c.run_kind) << c.name;
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.ended_at_ms.has_value(), c.closes) << c.name;
  }
}

TEST(RunTreeBuilder, TheLastDeliveredClosingEventSetsTheEndEvenWhenEarlier) {
  RunTreeBuilder b;
  b.on_event(in_run(tool(), "r", std::nullopt, 50));
  b.on_event(in_run(tool(), "r", std::nullopt, 30));
  b.on_event(in_run(bp(), "r", std::nullopt, 90));
  // The end goes from 50 to 30, as the later delivery overwrites it without taking a maximum, and
  // the event at 90 is of a kind that does not close a run.
  EXPECT_EQ(b.get("r")->ended_at_ms, 30);
}

TEST(RunTreeBuilder, CreatingTagsAreKeptVerbatimAndLaterOnesAddedOnce) {
  RunTreeBuilder b;
  b.on_event(in_run(bp(), "r", std::nullopt, 1, {"a", "a"}));
  b.on_event(in_run(bp(), "r", std::nullopt, 2, {"a", "b", "b"}));
  // The creating event's two "a" are copied as they are. From the second event "a" is already
  // there, and "b" goes in once.
  EXPECT_EQ(b.get("r")->tags, (std::vector<std::string>{"a", "a", "b"}));
}

TEST(RunTreeBuilder, AttachedTwiceEveryEventIsFiledTwiceButListedOnce) {
  auto b = std::make_shared<RunTreeBuilder>();
  EventBus bus;
  RunTreeBuilder::attach(b, bus);
  // A second subscription of the same builder, so one emit calls on_event twice; event lists do
  // not remove duplicates, but child lists do.
  RunTreeBuilder::attach(b, bus);
  bus.emit_in_run(bp(), "r", "p");
  EXPECT_EQ(b->get("r")->events.size(), 2u);
  EXPECT_EQ(b->get("p")->children, std::vector<std::string>{"r"});
  // An event without a run id adds no node, so the size stays at r and p.
  bus.emit(tool());
  EXPECT_EQ(b->size(), 2u);
}

TEST(RunNodeJson, TheDocumentedLineAndItsEscapes) {
  RunTreeBuilder b;
  b.on_event(in_run(bp(), "run-anonymous", std::nullopt, 123));
  EXPECT_EQ(run_node_json_text(*b.get("run-anonymous")),
            R"({"run_id":"run-anonymous","parent_run_id":null,"kind":"other","name":"backpressure:/python",)"
            R"("started_at_ms":123,"ended_at_ms":null,"tags":[],"events":[{"timestamp_ms":123,"correlation_id":null,)"
            R"("run_id":"run-anonymous","event":{"kind":"backpressure","actor_path":"/python","queued":0,"dropped":0}}],)"
            R"("children":[],"error":null})");

  RunNode n;
  n.run_id = "r";
  // Holds a backslash followed by the letter n and also a real line feed, which must come out
  // differently as \\n and \n. The slash and é are not escaped.
  n.name = "q\"b\\n\nc\x01/é";
  n.tags = {"\x1f"};
  n.started_at_ms = -5;
  n.ended_at_ms = 7;
  n.parent_run_id = "p";
  EXPECT_EQ(run_node_json_text(n),
            R"({"run_id":"r","parent_run_id":"p","kind":"other","name":"q\"b\\n\nc\u0001/é","started_at_ms":-5,)"
            R"("ended_at_ms":7,"tags":["\u001f"],"events":[],"children":[],"error":null})");
}

}  // namespace
}  // namespace nuvro::observe
