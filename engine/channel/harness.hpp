#pragma once
// The channel harness: attached channels (a provider, its outbound queue and worker), live
// threads bound to targets, the store, the event channel and one inbound task that turns each
// delivered message into a turn of its thread's target and queues the reply.
//
//   auto h = std::make_shared<ChannelHarness>(ChannelHarnessConfig{}, runtime);
//   co_await h->attach(spec, provider);                // on a task of `runtime`
//   auto thread = co_await h->open_thread("mem", "alice", ThreadTarget::of_callable(c));
//   auto stream = h->subscribe();
//
// The harness's own tasks run on the runtime it was built with; providers start theirs on the
// runtime of the attaching task. Dropping the owner aborts the inbound task and lets every
// attached channel wind down (stop flag set, outbound queue closed; queued jobs still go out).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/channel/error.hpp"
#include "engine/channel/events.hpp"
#include "engine/channel/provider.hpp"
#include "engine/channel/records.hpp"
#include "engine/channel/sharded_map.hpp"
#include "engine/channel/store.hpp"
#include "engine/registry/registry.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::channel {

// A callable target that can answer a turn from a borrowed input on the calling thread: the
// inbound task then writes each turn's input over the last one (the same value, its members'
// storage reused) instead of building and freeing one per message.
class BorrowingCallable : public agent::Callable {
 public:
  // The call on the borrowed input, run here as far as it goes without waiting: its result, or
  // the rest of it, which must not refer to `input` or `ctx` (both live only during this call).
  // nullopt runs the turn the ordinary way (call_now on an owned copy of the same input).
  virtual std::optional<agent::CallNow> call_borrowed(const Json& input, const agent::CallContext& ctx) const = 0;
};

// The inbound task's reused turn input: built once, then written over in place through its
// members, whose keys never change (their storage is reused; a content of another kind is
// built afresh). Not copyable: it points into itself.
class TurnInput {
 public:
  TurnInput() = default;
  TurnInput(const TurnInput&) = delete;
  TurnInput& operator=(const TurnInput&) = delete;
  // The same value build_turn_input gives.
  const Json& fill(const InboundMessage& message, const ThreadRecord& thread);
  const Json& value() const { return value_; }

 private:
  struct Members {
    Json* channel_id;
    Json* peer;
    Json* content;
    Json* provider_msg_id;
    Json* history_len;
    Json* thread_id;
    Json* user;
  };
  Json value_;
  std::optional<Members> members_;
};

struct ChannelHarnessConfig {
  // Given to a thread the inbound task creates for a new peer; without one such a message
  // fails with "unknown thread: ".
  std::optional<ThreadTarget> default_target;
  std::uint64_t max_history = ThreadRecord::kDefaultMaxHistory;
  std::uint8_t thread_option = 0;
  ChannelStoreRef store;  // null: a new in-memory store
  std::optional<registry::Registry> artifact_registry;
};

// A thread as the harness keeps it: one record behind its own reader-writer lock, taken after
// a map shard's lock, never across an await.
struct LiveThread {
  explicit LiveThread(ThreadRecord r) : record(std::move(r)) {}
  mutable std::shared_mutex lock;
  ThreadRecord record;

  ThreadRecord snapshot() const {
    std::shared_lock lk(lock);
    return record;
  }
};
using LiveThreadRef = std::shared_ptr<LiveThread>;

// One queued send of a channel. Queued boxed: a hop moves a pointer, not the message.
struct OutboundJob {
  std::optional<rt::oneshot::Sender<ChannelResult<SendReceipt>>> reply;  // when a caller waits
  OutboundMessage message;
  // The first attempt, made in place by the inbound task, when it failed or must wait: the
  // worker goes on from it (the checks before it were passed).
  std::optional<ChannelProvider::SendNow> first;
};
using OutboundBox = std::unique_ptr<OutboundJob>;

// Whether the inbound task may send a channel's reply itself, in place: only while the channel's
// worker is idle and no job is queued, so the channel's sends keep their order.
class OutboundGate {
 public:
  // The inbound task: true when it may send now; `leave` after.
  bool try_enter() {
    int idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kInPlace)) return false;
    if (queued_.load() == 0) return true;
    leave();
    return false;
  }
  // The worker, before each job it took: waits out a send in place (which never waits).
  void enter_worker();
  void leave() { state_.store(kIdle); }
  // Around each job's time in the queue.
  void queued() { queued_.fetch_add(1); }
  void unqueued() { queued_.fetch_sub(1); }

 private:
  static constexpr int kIdle = 0, kInPlace = 1, kWorker = 2;
  std::atomic<int> state_{kIdle};
  std::atomic<std::int64_t> queued_{0};
};

// A channel's outbound queue: every job put in is counted by the gate until its worker takes it.
// Copies share one sending end, so a copy made per reply touches a reference count only; the
// queue closes once every copy is gone.
class OutboundQueue {
 public:
  OutboundQueue() = default;
  OutboundQueue(rt::mpsc::Sender<OutboundBox> tx, std::shared_ptr<OutboundGate> gate)
      : link_(std::make_shared<const Link>(Link{std::move(tx), std::move(gate)})) {}
  std::expected<void, rt::TrySendError<OutboundBox>> try_send(OutboundBox job) const;
  // Waits for room; the job comes back when the worker is gone.
  boost::asio::awaitable<std::expected<void, rt::SendError<OutboundBox>>> send(OutboundBox job);
  const std::shared_ptr<OutboundGate>& gate() const { return link_->gate; }

 private:
  struct Link {
    rt::mpsc::Sender<OutboundBox> tx;
    std::shared_ptr<OutboundGate> gate;
  };
  std::shared_ptr<const Link> link_;
};

struct AttachedChannel {
  ChannelProviderRef provider;
  ProviderHandle provider_handle;
  OutboundQueue outbound_tx;
  rt::JoinHandle<void> outbound_worker;
};

inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kOutboundCapacity = 256;

// The state shared by the owner, the inbound task and every outbound worker.
struct HarnessCore {
  std::optional<ThreadTarget> default_target;
  std::uint64_t max_history = ThreadRecord::kDefaultMaxHistory;
  std::uint8_t thread_option = 0;
  std::optional<registry::Registry> artifact_registry;
  ShardedMap<std::string, AttachedChannel> providers;
  ShardedMap<std::string, LiveThreadRef> threads;
  ChannelStoreRef store;
  ChannelEvents events;
  InboundSink inbound_tx;
  rt::Runtime* runtime = nullptr;
  // The last turn input handed to a borrowing target; touched by the inbound task only.
  TurnInput turn_input;
};
using HarnessCoreRef = std::shared_ptr<HarnessCore>;

class ChannelHarness {
 public:
  template <class T>
  using Op = boost::asio::awaitable<ChannelResult<T>>;

  // Starts the inbound task on `runtime`.
  ChannelHarness(ChannelHarnessConfig config, rt::Runtime& runtime);
  ~ChannelHarness();
  ChannelHarness(const ChannelHarness&) = delete;
  ChannelHarness& operator=(const ChannelHarness&) = delete;

  // The operations use the core only: the owner must live until each has started.
  Op<void> attach(ChannelRecord spec, ChannelProviderRef provider) { return attach_on(core_, std::move(spec), std::move(provider)); }
  Op<void> detach(std::string channel_id) { return detach_on(core_, std::move(channel_id)); }
  Op<LiveThreadRef> open_thread(std::string channel_id, std::string peer, ThreadTarget target) {
    return open_thread_on(core_, std::move(channel_id), std::move(peer), std::move(target));
  }
  Op<void> close_thread(std::string thread_id) { return close_thread_on(core_, std::move(thread_id)); }
  // The store's threads, each live one with the history it has now (the store keeps the copy
  // made when the thread began).
  Op<std::vector<ThreadSummary>> list_threads(std::string channel_id) { return list_threads_on(core_, std::move(channel_id)); }
  Op<std::vector<ChannelRecord>> list_channels() { return core_->store->list_channels(); }
  Op<std::vector<ChannelMessage>> list_messages(std::string thread_id, std::uint64_t limit) {
    return core_->store->list_messages(std::move(thread_id), limit);
  }
  // Admin send: bypasses the thread's target and waits for the delivery's outcome.
  Op<SendReceipt> send(std::string thread_id, MessageContent content) {
    return admin_send(core_, std::move(thread_id), std::move(content));
  }
  // Detaches every channel in map order (the first failure ends it), then stops the inbound task.
  Op<void> shutdown();

  ChannelEventStream subscribe() const { return core_->events.subscribe(); }
  std::vector<std::string> attached_channels() const { return core_->providers.keys(); }
  const HarnessCoreRef& core() const { return core_; }

  static Op<void> attach_on(HarnessCoreRef core, ChannelRecord spec, ChannelProviderRef provider);
  static Op<void> detach_on(HarnessCoreRef core, std::string channel_id);
  static Op<LiveThreadRef> open_thread_on(HarnessCoreRef core, std::string channel_id, std::string peer,
                                          ThreadTarget target);
  static Op<void> close_thread_on(HarnessCoreRef core, std::string thread_id);
  static Op<std::vector<ThreadSummary>> list_threads_on(HarnessCoreRef core, std::string channel_id);
  static Op<SendReceipt> admin_send(HarnessCoreRef core, std::string thread_id, MessageContent content);

 private:
  static Op<void> shutdown_on(HarnessCoreRef core, ChannelHarness* owner);
  std::optional<rt::JoinHandle<void>> take_inbound();

  HarnessCoreRef core_;
  std::mutex inbound_m_;
  std::optional<rt::JoinHandle<void>> inbound_;
};

// ---- the pipelines (inbound.cpp, outbound.cpp) ------------------------------------------

// Handles delivered messages one at a time until the queue closes.
boost::asio::awaitable<void> inbound_loop(HarnessCoreRef core, rt::mpsc::Receiver<InboundBox> rx);
// A step's outcome when it finished in place, else the operation that finishes it.
template <class T>
using InPlace = std::variant<ChannelResult<T>, boost::asio::awaitable<ChannelResult<T>>>;
using Handling = InPlace<void>;

// The outcome, awaiting the operation when there is one.
template <class T>
boost::asio::awaitable<ChannelResult<T>> settle(InPlace<T> step) {
  if (auto* op = std::get_if<boost::asio::awaitable<ChannelResult<T>>>(&step)) {
    auto rest = std::move(*op);
    co_return co_await std::move(rest);
  }
  co_return std::move(std::get<ChannelResult<T>>(step));
}
// Everything done for one message; its failure is reported by the loop.
boost::asio::awaitable<ChannelResult<void>> handle_inbound(HarnessCoreRef core, InboundMessage message);
// The same with a store that answers in place: what needs no wait runs on the calling thread.
Handling handle_inbound_now(const HarnessCoreRef& core, ChannelStoreNow& store, InboundMessage message);
// channel{id, peer}, content, provider_msg_id, thread{history_len, id}, user.
Json build_turn_input(const InboundMessage& message, const ThreadRecord& thread);

struct ReplyChoice {
  std::optional<MessageContent> reply;
  // Why a "content" member could not be read, when it was there.
  std::optional<std::string> content_error;
};
// A string; else an object's readable "content", a string "text", a string "output"; an empty
// text or mixed content is no reply.
ReplyChoice reply_from_output(const Json& output);

// Sends the channel's jobs in queue order until the queue closes and is drained.
boost::asio::awaitable<void> outbound_worker(HarnessCoreRef core, ChannelProviderRef provider, std::string channel_id,
                                             std::shared_ptr<OutboundGate> gate, rt::mpsc::Receiver<OutboundBox> rx);
// The inbound task's send of a reply, in place when the store and provider answer in place and
// the gate lets it; reports the outcome as the worker would. False (the job kept) when it must
// be queued.
bool send_in_place(const HarnessCoreRef& core, ChannelProvider& provider, const std::string& channel_id,
                   const OutboundQueue& queue, OutboundBox& job);
// The pause after a failed attempt: 100 ms, then doubled in single precision, at most 4000 ms.
std::uint64_t next_pause_ms(std::uint64_t pause_ms);

}  // namespace nuvro::channel
