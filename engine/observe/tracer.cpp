#include "engine/observe/tracer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/base/file_append.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::observe {
namespace asio = boost::asio;

namespace {

// A depth-first walk of the forest that holds no recursion per level. A child already on the
// path from its root is skipped (parent links can form a cycle); a run under two parents is
// visited under each. Ids without a node are skipped. With `last_first_below_top`, the
// children of nodes below the roots' own children are visited last-listed first.
class TreeWalk {
 public:
  TreeWalk(const RunTreeBuilder& b, bool last_first_below_top) : b_(b), reverse_(last_first_below_top), roots_(b.roots()) {}

  struct Step {
    const RunNode* node;  // valid until the next call
    std::size_t depth;
  };

  std::optional<Step> next() {
    for (;;) {
      if (stack_.empty()) {
        if (root_i_ == roots_.size()) return std::nullopt;
        return enter(std::move(roots_[root_i_++]));
      }
      Frame& f = stack_.back();
      const std::size_t n = f.node.children.size();
      if (f.next == n) {
        on_path_.erase(f.node.run_id);
        stack_.pop_back();
        continue;
      }
      const bool rev = reverse_ && stack_.size() > 1;
      const std::string& id = f.node.children[rev ? n - 1 - f.next : f.next];
      ++f.next;
      if (on_path_.contains(id)) continue;
      std::optional<RunNode> child = b_.get(id);
      if (!child) continue;
      return enter(std::move(*child));
    }
  }

 private:
  struct Frame {
    RunNode node;
    std::size_t next = 0;
  };

  Step enter(RunNode node) {
    on_path_.insert(node.run_id);
    stack_.push_back(Frame{std::move(node)});
    return Step{&stack_.back().node, stack_.size() - 1};
  }

  const RunTreeBuilder& b_;
  bool reverse_;
  std::vector<RunNode> roots_;
  std::size_t root_i_ = 0;
  std::vector<Frame> stack_;
  std::unordered_set<std::string> on_path_;
};

std::string_view langsmith_run_type(RunKind k) {
  switch (k) {
    case RunKind::Chain: return "chain";
    case RunKind::Llm: return "llm";
    case RunKind::Tool: return "tool";
    case RunKind::Retriever: return "retriever";
    case RunKind::Parser: return "parser";
    default: return "chain";
  }
}

std::string os_reason(int err) { return std::strerror(err); }

// Writes all of `data`; false with `err` set when the system refuses or takes no bytes.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Whole lines from concurrent flushes, whatever their sinks: one line and its line feed at a time.
std::mutex g_file_lines;

rt::Runtime& blocking_runtime() {
  rt::Runtime* r = rt::Runtime::current();
  return r ? *r : rt::bridge_runtime();
}

// On the tracer's own runtime while the emitting thread waits: that thread is delivering, so an
// emit the tracer makes onto the same bus is queued behind the current event, as a subscriber's
// is, instead of waiting for the bus the waiting thread holds.
asio::awaitable<Result<void>> acting_for(std::thread::id deliverer, asio::awaitable<Result<void>> body) {
  const DeliveryHelper helper(deliverer);
  co_return co_await std::move(body);
}

void forward(const TracerHandle& tracer, const Event& event) {
  try {
    if (auto ex = tracer->detached_executor()) {
      rt::spawn(*ex, tracer->on_event(event));
      return;
    }
    rt::Runtime* here = rt::Runtime::current();
    if (here && here->is_worker_thread()) {
      rt::spawn(*here, tracer->on_event(event));
      return;
    }
    rt::Runtime fresh(rt::Runtime::Options{.thread_name = "nuvro-tracer", .worker_threads = 1});
    (void)rt::block_on(fresh, acting_for(std::this_thread::get_id(), tracer->on_event(event)));
  } catch (...) {
    // A tracer's failure, or a runtime that cannot be built, never reaches the emitter.
  }
}

}  // namespace

// ---- sinks --------------------------------------------------------------------------------

asio::awaitable<Result<void>> InMemorySink::write(std::string line) const {
  {
    std::lock_guard lk(m_);
    lines_.push_back(std::move(line));
  }
  co_return Result<void>{};
}

std::vector<std::string> InMemorySink::lines() const {
  std::lock_guard lk(m_);
  return lines_;
}

asio::awaitable<Result<void>> DiscardSink::write(std::string) const { co_return Result<void>{}; }

Result<void> FileSink::write_now(const std::string& line) const {
  std::lock_guard lk(g_file_lines);
  auto failed = append_line(path_, line);
  if (!failed) return {};
  const char* step = failed->step == AppendFailure::Step::Open ? "open" : "write";
  return fail(CoreError::internal(fmt::format("file sink {}: {}", step, os_reason(failed->error.value()))));
}

asio::awaitable<Result<void>> FileSink::write(std::string line) const {
  // Not a coroutine itself: the job owns copies of what it needs.
  return rt::spawn_blocking(blocking_runtime(),
                            [sink = FileSink(path_), line = std::move(line)] { return sink.write_now(line); });
}

// ---- texts --------------------------------------------------------------------------------

std::string tree_line(const RunNode& node, std::size_t depth) {
  std::int64_t ms = node.ended_at_ms ? *node.ended_at_ms - node.started_at_ms : 0;
  // The indent as one fill, not padded through fmt a character at a time: a deep tree's lines
  // are long.
  std::string line(depth * 2, ' ');
  fmt::format_to(std::back_inserter(line), "- {} [{}] {} ms", node.name, run_kind_display(node.kind), ms);
  return line;
}

std::string langsmith_record(const RunNode& n, const std::string& project) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();  // keys sorted
  o["end_time_ms"] = opt(n.ended_at_ms);
  o["error"] = opt(n.error);
  o["id"] = n.run_id;
  o["name"] = n.name;
  o["parent_run_id"] = opt(n.parent_run_id);
  o["project"] = project;
  o["run_type"] = std::string(langsmith_run_type(n.kind));
  o["start_time_ms"] = n.started_at_ms;
  o["tags"] = n.tags;
  return json_dump(o);
}

// ---- tracers ------------------------------------------------------------------------------

asio::awaitable<Result<void>> StdoutTracer::on_event(Event) const { co_return Result<void>{}; }

asio::awaitable<Result<void>> StdoutTracer::flush() const {
  TreeWalk walk(*builder_, false);
  while (auto s = walk.next()) {
    std::string line = tree_line(*s->node, s->depth);
    line += '\n';
    int err = 0;
    if (!write_all(STDOUT_FILENO, line, err)) co_return fail(CoreError::internal("stdout write: " + os_reason(err)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> JsonlTracer::on_event(Event) const { co_return Result<void>{}; }

asio::awaitable<Result<void>> JsonlTracer::flush() const {
  TreeWalk walk(*builder_, true);
  while (auto s = walk.next()) {
    Result<void> r = co_await sink_->write(run_node_json_text(*s->node));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

std::pair<std::shared_ptr<LangSmithTracer>, std::shared_ptr<InMemorySink>> LangSmithTracer::with_memory_sink(
    std::string project, RunTreeBuilderHandle builder) {
  auto sink = std::make_shared<InMemorySink>();
  return {std::make_shared<LangSmithTracer>(std::move(project), std::move(builder), sink), sink};
}

asio::awaitable<Result<void>> LangSmithTracer::on_event(Event) const { co_return Result<void>{}; }

asio::awaitable<Result<void>> LangSmithTracer::flush() const {
  for (const RunNode& n : builder_->snapshot()) {
    Result<void> r = co_await sink_->write(langsmith_record(n, project_));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

void attach_tracer(const TracerHandle& tracer, const RunTreeBuilderHandle& builder, const EventBus& bus) {
  if (builder) RunTreeBuilder::attach(builder, bus);
  if (!tracer->observes_events()) return;
  bus.subscribe([tracer](const Event& e) { forward(tracer, e); });
}

}  // namespace nuvro::observe
