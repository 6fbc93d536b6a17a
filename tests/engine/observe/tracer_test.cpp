/*
 * Checks how recorded run trees become output: JSON lines, an indented tree on stdout and
 * LangSmith records, the file sink that appends lines, and the forwarding of bus events to
 * tracers. The walk cases build a tree, flush a tracer over it and compare the order of what was
 * written, with shared children, cycles and very deep chains among them. The file cases work in a
 * directory of their own and look at what is left on disk. The forwarder cases use small tracers
 * that record when and on which thread they were called.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/observe/tracer.hpp"
#include "tests/engine/support/run.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::observe {
namespace {

namespace asio = boost::asio;
using test_support::run;

// The run id doubles as the tool id, so a node created by its own event is named "tool:" and its
// id, which tells the nodes apart in the stdout tree. The id is copied into run_id first, because
// the last use moves it away.
Event in_run(std::string run, std::optional<std::string> parent, std::int64_t ts = 100) {
  Event e;
  e.timestamp_ms = ts;
  e.run_id = run;
  e.parent_run_id = std::move(parent);
  e.event = ToolInvoked{std::move(run), 0, 0, true};
  return e;
}

// R [A, B]; A [A1, A2]; A2 [X]; B [B1, B2]. R is a placeholder.
RunTreeBuilderHandle forest() {
  // The order of the pairs sets the order of every child list, and so the expected walks. No event
  // is filed under R itself, so it appears as "(parent)".
  auto b = std::make_shared<RunTreeBuilder>();
  for (auto [run, parent] : std::vector<std::pair<const char*, const char*>>{
           {"A", "R"}, {"B", "R"}, {"A1", "A"}, {"A2", "A"}, {"X", "A2"}, {"B1", "B"}, {"B2", "B"}})
    b->on_event(in_run(run, parent));
  return b;
}

// The ids come back in the order in which the sink was written to.
std::vector<std::string> jsonl_ids(const RunTreeBuilderHandle& b) {
  auto sink = std::make_shared<InMemorySink>();
  JsonlTracer t(b, sink);
  EXPECT_TRUE(run(t.flush()));
  std::vector<std::string> out;
  for (const auto& line : sink->lines()) out.push_back(json_parse(line)->at("run_id").get<std::string>());
  return out;
}

std::vector<std::string> stdout_lines(const RunTreeBuilderHandle& b) {
  StdoutTracer t(b);
  testing::internal::CaptureStdout();
  // The result is kept and checked only after the capture has ended, so stdout is given back
  // whatever the flush returned.
  auto r = run(t.flush());
  std::string text = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using Ids = std::vector<std::string>;

TEST(TreeWalks, JsonLinesListChildrenOfChildrenLastFirstAndStdoutInOrder) {
  auto b = forest();
  // R's own children come in order, A before B, but below them the last child comes first: A is
  // followed by A2 with its X and then A1, and B by B2 and then B1. The stdout walk keeps the
  // recorded order at every level.
  EXPECT_EQ(jsonl_ids(b), (Ids{"R", "A", "A2", "X", "A1", "B", "B2", "B1"}));
  EXPECT_EQ(stdout_lines(b), (Ids{"- (parent) [Other] 0 ms", "  - tool:A [Tool] 0 ms", "    - tool:A1 [Tool] 0 ms",
                                  "    - tool:A2 [Tool] 0 ms", "      - tool:X [Tool] 0 ms", "  - tool:B [Tool] 0 ms",
                                  "    - tool:B1 [Tool] 0 ms", "    - tool:B2 [Tool] 0 ms"}));
}

TEST(TreeWalks, AnEmptyBuilderWritesNothing) {
  auto b = std::make_shared<RunTreeBuilder>();
  EXPECT_TRUE(jsonl_ids(b).empty());
  EXPECT_TRUE(stdout_lines(b).empty());
}

TEST(TreeWalks, ARunUnderTwoParentsIsWrittenUnderEach) {
  auto b = std::make_shared<RunTreeBuilder>();
  b->on_event(in_run("c", "p"));
  b->on_event(in_run("c", "q"));
  b->on_event(in_run("p", std::nullopt));
  // c keeps p as its parent, but both p and q list it as a child. The walk follows the child
  // lists, so c is written twice.
  EXPECT_EQ(jsonl_ids(b), (Ids{"p", "c", "q", "c"}));
}

TEST(TreeWalks, ParentCyclesEndTheWalk) {
  // A run naming itself as its parent is nobody's root.
  auto self = std::make_shared<RunTreeBuilder>();
  // The run has a parent, namely itself, so it is not among the roots and the walk has nowhere to
  // start.
  self->on_event(in_run("r", "r"));
  EXPECT_TRUE(jsonl_ids(self).empty());

  // root -> a -> b -> a: the second a is on the path and is skipped, under either walk.
  auto b = std::make_shared<RunTreeBuilder>();
  b->on_event(in_run("a", "root"));
  b->on_event(in_run("b", "a"));
  // a keeps root as its parent and is merely added to b's children. That closes the cycle below a
  // root the walk does reach, so only a check along the path ends it.
  b->on_event(in_run("a", "b"));
  EXPECT_EQ(jsonl_ids(b), (Ids{"root", "a", "b"}));
  EXPECT_EQ(stdout_lines(b).size(), 3u);
}

// Runs `f` on a thread with a 1 MiB stack, where a walk recursing once per level of a deep
// chain overflows.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes; f
  // travels through the void pointer instead.
  auto body = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
  // The thread works on f through a pointer to this function's parameter, so the join must come
  // before the return. It also lets callers read results that f stored by reference.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Run i names run i - 1 as its parent, which makes run 0 the single root and the depth equal to
// the number of runs. Filing parents first means that no placeholders arise.
std::shared_ptr<RunTreeBuilder> chain(int runs) {
  auto b = std::make_shared<RunTreeBuilder>();
  b->on_event(in_run("0", std::nullopt));
  for (int i = 1; i < runs; ++i) b->on_event(in_run(std::to_string(i), std::to_string(i - 1)));
  return b;
}

TEST(TreeWalks, ALongChainIsWalkedWithoutRecursion) {
  constexpr int kRuns = 100000;
  auto b = chain(kRuns);
  auto sink = std::make_shared<InMemorySink>();
  bool jsonl = false;
  // Only the flush runs on the small stack; the result is carried out by reference and checked on
  // the test's own thread after the join.
  on_small_stack([&] { jsonl = bool(run(JsonlTracer(b, sink).flush())); });
  EXPECT_TRUE(jsonl);
  EXPECT_EQ(sink->lines().size(), std::size_t(kRuns));
  // The indented tree grows with the square of the depth: a shorter chain, still far deeper
  // than the small stack allows a recursive walk, and its text goes to /dev/null.
  auto shorter = chain(20000);
  // Text still in the stdio buffer has to go out before the descriptor is switched, or it would
  // end up in /dev/null.
  std::fflush(stdout);
  // A second descriptor for the real stdout, needed to put it back after dup2 has replaced it.
  int saved = ::dup(STDOUT_FILENO);
  // At two spaces a level, 20000 levels need 2 * (0 + 1 + ... + 19999) = 399980000 spaces of
  // indentation; 100000 levels would need about 25 times that.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  bool tree = false;
  on_small_stack([&] { tree = bool(run(StdoutTracer(shorter).flush())); });
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  EXPECT_TRUE(tree);
}

TEST(TracerTexts, TreeLinesIndentTwoPerLevelAndShowTheDuration) {
  RunNode n;
  n.name = "agent:a1";
  n.kind = RunKind::Agent;
  n.started_at_ms = 100;
  EXPECT_EQ(tree_line(n, 0), "- agent:a1 [Agent] 0 ms");
  // Without an end the duration is 0; from here it is end minus start, 142 - 100 = 42. An end
  // before the start, 90 - 100, prints as -10 and is not clamped.
  n.ended_at_ms = 142;
  EXPECT_EQ(tree_line(n, 2), "    - agent:a1 [Agent] 42 ms");
  n.ended_at_ms = 90;
  EXPECT_EQ(tree_line(n, 1), "  - agent:a1 [Agent] -10 ms");
}

TEST(TracerTexts, LangSmithRecordsMapKindsToRunTypes) {
  // Agent, Workflow, Harness and Other have no run type of their own here and become "chain".
  const std::pair<RunKind, const char*> cases[] = {
      {RunKind::Chain, "chain"},   {RunKind::Llm, "llm"},        {RunKind::Tool, "tool"},
      {RunKind::Retriever, "retriever"}, {RunKind::Parser, "parser"}, {RunKind::Agent, "chain"},
      {RunKind::Workflow, "chain"}, {RunKind::Harness, "chain"},  {RunKind::Other, "chain"},
  };
  for (auto [kind, type] : cases) {
    RunNode n;
    n.kind = kind;
    EXPECT_EQ(json_parse(langsmith_record(n, "x"))->at("run_type"), type);
  }
  RunNode n;
  n.run_id = "run-anonymous";
  n.name = "backpressure:/python";
  n.started_at_ms = 123;
  // The keys are in alphabetical order, unlike the declared order of the event texts. An open run
  // without a parent writes null for its end and its parent.
  EXPECT_EQ(langsmith_record(n, "x"),
            R"({"end_time_ms":null,"error":null,"id":"run-anonymous","name":"backpressure:/python",)"
            R"("parent_run_id":null,"project":"x","run_type":"chain","start_time_ms":123,"tags":[]})");
}

// A private directory, and a runtime whose blocking pool the sink's writes use.
class FileSinkTest : public test_support::RuntimeTest {
 protected:
  FileSinkTest() : RuntimeTest("sink-test", "sink-block") {}
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuvro-sink-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a stopped run may have left under the same name, since process ids are reused.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(FileSinkTest, AppendsLinesToANewOrExistingFileWithoutTruncating) {
  std::string path = file("runs.jsonl");
  { std::ofstream(path) << "kept\n"; }
  auto sink = std::make_shared<FileSink>(path);
  // Runs on the fixture's runtime, not through the free run function that the walk cases use;
  // write is awaited, while write_now further down returns its result directly.
  ASSERT_TRUE(RuntimeTest::run(sink->write("one")));
  ASSERT_TRUE(RuntimeTest::run(sink->write("two")));
  EXPECT_EQ(read(path), "kept\none\ntwo\n");

  FileSink fresh(file("new.jsonl"));
  ::mode_t old = ::umask(0);
  // With the umask at 0 the mode the sink asks for is visible in full; a umask of 022 would turn
  // 0666 into 0644. The umask belongs to the whole process, so it is restored before an assertion
  // can leave the test.
  auto r = fresh.write_now("x");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::filesystem::status(file("new.jsonl")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0666));
}

TEST_F(FileSinkTest, FailuresNameTheStepAndTheReason) {
  // Missing directories are not created, and the failure comes back as the result of the write.
  auto open = FileSink(file("missing/dir/runs.jsonl")).write_now("x");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), "internal: file sink open: No such file or directory");
  // This device opens normally and refuses every write for lack of space, which gets past the open
  // step to the write step. Systems without it skip the check.
  if (std::filesystem::exists("/dev/full")) {
    auto full = FileSink("/dev/full").write_now("x");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "internal: file sink write: No space left on device");
  }
}

// The line and its line feed go in one write: past the file-size limit nothing of the line
// stays, where two writes would leave the line without its end for the next one to glue onto.
TEST_F(FileSinkTest, ALineThatDoesNotFitLeavesNothingBehind) {
  std::string path = file("runs.jsonl");
  { std::ofstream(path) << "kept\n"; }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with an error that can be checked.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  rlimit tight = old;
  tight.rlim_cur = 15;  // "kept\n" and the ten bytes of the line, not its line feed
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The file holds 5 bytes and the line with its line feed needs 11, which would end at 16, one
  // past the limit. The result is checked only after limit and signal are restored, because a
  // failing assertion returns at once and later tests would inherit both.
  auto r = FileSink(path).write_now("0123456789");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: file sink write: File too large");
  EXPECT_EQ(read(path), "kept\n");
}

TEST_F(FileSinkTest, ConcurrentWritersLeaveWholeLines) {
  std::string path = file("shared.jsonl");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Every thread has a sink of its own on the shared path, so a lock inside one sink object
      // would not be enough to keep the lines whole.
      FileSink sink(path);
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(sink.write_now(std::string(100, char('a' + t))));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read(path));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.size(), 100u);
    // Each writer repeats a single letter, so a line mixed from two writers shows a second letter,
    // and a torn one has the wrong length. 4 threads times 200 writes give 800 lines.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 800);
}

// Fails its `fail_at`-th write (from 0), keeping the lines before it.
struct FailingSink final : TracerSink {
  explicit FailingSink(int fail_at) : fail_at(fail_at) {}
  asio::awaitable<Result<void>> write(std::string line) const override {
    // Compares the count before this call and raises it either way, so the failing call is counted
    // too.
    if (calls++ == fail_at) co_return fail(CoreError::internal("sink broke"));
    lines.push_back(std::move(line));
    co_return Result<void>{};
  }
  int fail_at;
  mutable int calls = 0;
  mutable std::vector<std::string> lines;
};

TEST(Flush, StopsAtTheFirstFailedWrite) {
  auto b = forest();
  auto sink = std::make_shared<FailingSink>(2);
  auto r = run(JsonlTracer(b, sink).flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: sink broke");
  EXPECT_EQ(sink->lines.size(), 2u);
  // Writes 0 and 1 are kept and write 2 fails. The forest has 8 nodes, and the remaining 5 are not
  // tried.
  EXPECT_EQ(sink->calls, 3);
  auto ls = std::make_shared<FailingSink>(0);
  EXPECT_FALSE(run(LangSmithTracer("x", b, ls).flush()));
  EXPECT_EQ(ls->calls, 1);
}

// Records what it saw, where, and what the builder held at that moment.
struct Probe final : Tracer {
  explicit Probe(RunTreeBuilderHandle b, bool fails = false) : builder(std::move(b)), fails(fails) {}
  asio::awaitable<Result<void>> on_event(Event e) const override {
    {
      std::lock_guard lk(m);
      // False also when there is no builder or the event has no run id, not just when the run is
      // missing.
      filed_first.push_back(builder && e.run_id && builder->get(*e.run_id).has_value());
      on_emitting_thread.push_back(std::this_thread::get_id() == emitter);
    }
    // Raised after the records are in, so a test that waits for the count finds them complete.
    seen.fetch_add(1);
    if (fails) co_return fail(CoreError::internal("tracer broke"));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() const override { co_return Result<void>{}; }
  RunTreeBuilderHandle builder;
  bool fails;
  // Taken when the probe is constructed, so it must be made on the thread that will emit.
  std::thread::id emitter = std::this_thread::get_id();
  mutable std::mutex m;
  mutable std::vector<bool> filed_first, on_emitting_thread;
  mutable std::atomic<int> seen{0};
};

TEST(Forwarder, OutsideARuntimeTheEventIsFiledThenHandedOverBeforeEmitReturns) {
  EventBus bus;
  auto b = std::make_shared<RunTreeBuilder>();
  auto probe = std::make_shared<Probe>(b, true);
  attach_tracer(probe, b, bus);
  bus.emit_in_run(Backpressure{"/p", 0, 0}, "r", std::nullopt);
  bus.emit(ToolInvoked{"t", 0, 0, true});  // a failing tracer never reaches the emitter
  EXPECT_EQ(probe->seen.load(), 2);
  // The first true means that the builder already held "r" when the tracer was called. The second
  // event has no run id, so false is expected there.
  EXPECT_EQ(probe->filed_first, (std::vector<bool>{true, false}));
  EXPECT_EQ(probe->on_emitting_thread, (std::vector<bool>{false, false}));  // its own runtime's thread
}

// Emits onto the bus it is attached to when it sees run "r0".
struct Echo final : Tracer {
  explicit Echo(const EventBus* b) : bus(b) {}
  asio::awaitable<Result<void>> on_event(Event e) const override {
    // The inner event comes back to this tracer as well; without the test on the id it would emit
    // again for ever.
    if (e.run_id == "r0") bus->emit_in_run(Backpressure{"/echo", 0, 0}, "inner", std::nullopt);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() const override { co_return Result<void>{}; }
  const EventBus* bus;  // not a handle: the bus holds the tracer
};

TEST(Forwarder, AnEmitOntoItsOwnBusFromOnEventIsServedAfterTheCurrentEvent) {
  EventBus bus;
  // Attached before the recorder, so the nested emit happens before the recorder has seen "r0".
  // Delivering it at once would record "inner" first.
  attach_tracer(std::make_shared<Echo>(&bus), nullptr, bus);
  std::vector<std::string> order;
  bus.subscribe([&](const Event& e) { order.push_back(*e.run_id); });
  // From a thread of no runtime, waited for with a limit: a deadlock must end the test.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Detached so that the test can give up waiting; the promise is shared, so it lives as long as
  // either side needs it.
  std::thread([&bus, done] {
    bus.emit_in_run(Backpressure{"/p", 0, 0}, "r0", std::nullopt);
    // Set after the emit has returned, so both events are recorded by then and order can be read
    // without a lock.
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the emit did not return";
    // Returning would destroy the bus and order while the detached thread may still be using them.
    std::abort();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r0", "inner"}));
}

TEST(Forwarder, StockTracersAreNotForwardedTo) {
  EventBus bus;
  auto b = std::make_shared<RunTreeBuilder>();
  // This tracer writes from the builder when it is flushed, so feeding the builder is enough.
  attach_tracer(std::make_shared<JsonlTracer>(b, std::make_shared<InMemorySink>()), b, bus);
  EXPECT_EQ(bus.subscriber_count(), 1u);  // the builder alone
}

class ForwarderOnRuntime : public test_support::RuntimeTest {
 protected:
  ForwarderOnRuntime() : RuntimeTest("fwd-test", "fwd-block") {}
};

TEST_F(ForwarderOnRuntime, OnAWorkerThreadOnEventStartsDetached) {
  EventBus bus;
  auto probe = std::make_shared<Probe>(nullptr);
  attach_tracer(probe, nullptr, bus);
  // Bus and probe are parameters and not captures, so the coroutine frame holds handles of its
  // own; the copied bus shares its subscriber list with the original.
  bool ok = run([](EventBus bus, std::shared_ptr<Probe> probe) -> asio::awaitable<bool> {
    bus.emit(ToolInvoked{"t", 0, 0, true});
    // The emit may return before on_event has run, so the count is polled; a single look right
    // after the emit could still find 0.
    co_return co_await test_support::eventually([&] { return probe->seen.load() == 1; });
  }(bus, probe));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace nuvro::observe
