#pragma once
// Interactive sessions: a coding tool inside a detached tmux session, driven through a tmux
// client attached on a pseudo-terminal and a pump between that terminal and the session.
//
//   auto s = co_await start_interactive(harness, request);   // registered until stopped
//   co_await session_send_keys(s->record, bytes);            // false once the pump has ended
//   while (auto chunk = co_await session_read(*s->output)) ...  // none at the exit
//   co_await harness->stop_session(s->record->id);
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <optional>

#include "engine/coding_cli/harness.hpp"
#include "engine/rt/held.hpp"
#include "engine/rt/mutex.hpp"

namespace nuvro::coding_cli {

// One subscription to a session's terminal events, read by one caller at a time.
struct SessionOutput {
  explicit SessionOutput(rt::broadcast::Receiver<PtyEvent> r) : rx(std::move(r)) {}
  rt::AsyncMutex lock;
  rt::broadcast::Receiver<PtyEvent> rx;
  bool exited = false;  // under `lock`: every read after Exit gives none at once
  std::optional<Chunk> returned;  // under `lock`: given back by a read that could not hand it on
};

struct SessionHandle {
  SessionRef record;
  std::shared_ptr<SessionOutput> output;
  std::shared_ptr<CodingCliHarness> harness;
};

asio::awaitable<std::expected<SessionHandle, CodingCliError>> start_interactive(
    std::shared_ptr<CodingCliHarness> harness, CliRequest request);

// Starts the pump's output and control tasks over the attach client. The receiver is the
// pump's first subscription, made before any output is read.
std::pair<PtyPump, rt::broadcast::Receiver<PtyEvent>> start_pump(const asio::any_io_executor& ex,
                                                                 std::unique_ptr<IsolatedProcess> process);

// Queue a command; false when the pump no longer takes commands.
asio::awaitable<bool> session_command(SessionRef record, PtyCommand command);
// The next output chunk, skipping what the subscription lagged past; none at the exit.
asio::awaitable<std::optional<Chunk>> session_read(std::shared_ptr<SessionOutput> output);

// session_read with the lock still held (engine/rt/held.hpp).
using HeldChunk = rt::Held<Chunk, rt::AsyncMutex::Guard>;
asio::awaitable<HeldChunk> session_read_held(std::shared_ptr<SessionOutput> output);
// session_read_held without waiting: nullopt while another read holds the lock or no output is kept.
std::optional<HeldChunk> try_session_read_held(const std::shared_ptr<SessionOutput>& output);

}  // namespace nuvro::coding_cli
