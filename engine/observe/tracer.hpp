#pragma once
// Tracers receive bus events and, when flushed, write what they gathered somewhere; sinks take
// the lines they write.
//
//   auto b = std::make_shared<RunTreeBuilder>();
//   auto t = std::make_shared<JsonlTracer>(b, std::make_shared<FileSink>("runs.jsonl"));
//   attach_tracer(t, b, bus);          // the builder first, then the tracer's forwarder
//   ... emit ...
//   co_await t->flush();               // one JSON line per run node, tree order
//
// The stock tracers (standard output, JSON lines, LangSmith-shaped records) read the builder
// they were made over and do nothing per event. Flushing never empties the builder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/base/error.hpp"
#include "engine/observe/bus.hpp"
#include "engine/observe/run_tree.hpp"

namespace nuvro::observe {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual boost::asio::awaitable<Result<void>> on_event(Event event) const = 0;
  virtual boost::asio::awaitable<Result<void>> flush() const = 0;
  // False for tracers whose on_event does nothing: the forwarder then skips them.
  virtual bool observes_events() const { return true; }
  // Called on the emitting thread: an executor to start on_event on, detached, for an event
  // emitted there, or nothing for the forwarder's own choice (see attach_tracer).
  virtual std::optional<boost::asio::any_io_executor> detached_executor() const { return std::nullopt; }
};
using TracerHandle = std::shared_ptr<const Tracer>;

class TracerSink {
 public:
  virtual ~TracerSink() = default;
  // One line, without its terminator.
  virtual boost::asio::awaitable<Result<void>> write(std::string line) const = 0;
};
using TracerSinkHandle = std::shared_ptr<const TracerSink>;

// Keeps every line; `lines` copies them.
class InMemorySink final : public TracerSink {
 public:
  boost::asio::awaitable<Result<void>> write(std::string line) const override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex m_;
  mutable std::vector<std::string> lines_;
};

// Serialises what it is given and keeps nothing (records staged for no reader).
class DiscardSink final : public TracerSink {
 public:
  boost::asio::awaitable<Result<void>> write(std::string line) const override;
};

// Appends each line and a line feed to a file (created 0666 before the umask, never
// truncated), opening and closing it per line on the blocking pool. Lines written by
// concurrent flushes stay whole. Failures: "file sink open: ", "file sink write: ",
// "file sink newline: " + the system's reason; a write that takes no bytes fails.
class FileSink final : public TracerSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  boost::asio::awaitable<Result<void>> write(std::string line) const override;
  // The same write on the calling thread.
  Result<void> write_now(const std::string& line) const;

 private:
  std::string path_;
};

// "- name [Kind] N ms" after 2 spaces per level; N is the end minus the start, 0 while open.
std::string tree_line(const RunNode& node, std::size_t depth);
// The nine-member record, keys sorted, compact.
std::string langsmith_record(const RunNode& node, const std::string& project);

// Prints the forest to file descriptor 1: roots in first-seen order, children in list order.
class StdoutTracer final : public Tracer {
 public:
  explicit StdoutTracer(RunTreeBuilderHandle builder) : builder_(std::move(builder)) {}
  boost::asio::awaitable<Result<void>> on_event(Event) const override;
  boost::asio::awaitable<Result<void>> flush() const override;
  bool observes_events() const override { return false; }

 private:
  RunTreeBuilderHandle builder_;
};

// One JSON line per run node: each root, then each of its children in list order followed by
// that child's subtree, in which children come last-listed first.
class JsonlTracer final : public Tracer {
 public:
  JsonlTracer(RunTreeBuilderHandle builder, TracerSinkHandle sink)
      : builder_(std::move(builder)), sink_(std::move(sink)) {}
  boost::asio::awaitable<Result<void>> on_event(Event) const override;
  boost::asio::awaitable<Result<void>> flush() const override;
  bool observes_events() const override { return false; }

 private:
  RunTreeBuilderHandle builder_;
  TracerSinkHandle sink_;
};

// One LangSmith-shaped record per run node, in no defined order.
class LangSmithTracer final : public Tracer {
 public:
  LangSmithTracer(std::string project, RunTreeBuilderHandle builder, TracerSinkHandle sink)
      : project_(std::move(project)), builder_(std::move(builder)), sink_(std::move(sink)) {}
  // Over a fresh in-memory sink, returned beside the tracer.
  static std::pair<std::shared_ptr<LangSmithTracer>, std::shared_ptr<InMemorySink>> with_memory_sink(
      std::string project, RunTreeBuilderHandle builder);
  boost::asio::awaitable<Result<void>> on_event(Event) const override;
  boost::asio::awaitable<Result<void>> flush() const override;
  bool observes_events() const override { return false; }

 private:
  std::string project_;
  RunTreeBuilderHandle builder_;
  TracerSinkHandle sink_;
};

// Subscribes `builder` (when given) and then a forwarder for `tracer`, so each event is filed
// before the tracer sees it. For each event the forwarder starts `on_event` on a copy: detached
// on the tracer's own executor when it names one; else detached on the emitting thread's
// runtime when that is a runtime worker; else on a fresh one-thread runtime, waited for, where it
// acts for the emitting thread (DeliveryHelper): an emit onto the same bus from there is queued
// behind the current event, as a subscriber's is. Its outcome, and a runtime that cannot be
// built, are dropped: tracing never fails the work.
void attach_tracer(const TracerHandle& tracer, const RunTreeBuilderHandle& builder, const EventBus& bus);

}  // namespace nuvro::observe
