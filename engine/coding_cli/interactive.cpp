/*
 * Creates a detached tmux session for a coding tool, attaches a tmux client to it on a
 * pseudo-terminal, and hands that client to a pair of tasks. One task carries terminal chunks to a
 * broadcast channel; the other owns the client, takes commands from a bounded queue and ends by
 * publishing the Exit. A start reserves a place, prepares the workspace, creates the session,
 * attaches, starts the tasks and only then registers the record. Readers share a SessionOutput,
 * whose lock guards the exit flag and the slot for a chunk given back.
 */
#include "engine/coding_cli/interactive.hpp"

#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/base/overload.hpp"
#include "engine/base/text.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::coding_cli {

namespace {

constexpr std::string_view kPumpTarget = "nuvro_agents_coding_cli_harness::pty_pump";

using StartResult = std::expected<SessionHandle, CodingCliError>;
using EventSender = rt::broadcast::Sender<PtyEvent>;

// Decodes and re-encodes one character at a time; the decoder moves `pos` on, so the loop has no
// step of its own.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

// A code of 1 gives "Some(1)", a missing code gives "None".
std::string exit_code_text(const std::optional<std::int32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Terminal output to the broadcast; at its end a Stop, so the session's exit is reported even
// when the tool or its tmux session ended by itself.
asio::awaitable<void> pump_output(ChunkReceiver out, EventSender events, rt::mpsc::Sender<PtyCommand> commands) {
  for (;;) {
    auto next = out.recv();
    std::optional<Chunk> chunk = co_await std::move(next);
    if (!chunk) break;
    (void)events.send(pty_event::Output{std::move(*chunk)});
  }
  // The Stop queues behind commands already sent, so those are handled first; the send waits when
  // the queue is full.
  auto stop_op = commands.send(PtyCommand{pty_command::Stop{}});
  (void)co_await std::move(stop_op);
}

// Handles commands in order until a Stop, a closed queue or a failed input write. A Stop ends only
// the command handling: the Exit goes out once the client process itself has ended.
asio::awaitable<void> pump_control(std::unique_ptr<IsolatedProcess> process, std::optional<ChunkSender> input,
                                   rt::mpsc::Receiver<PtyCommand> commands, EventSender events) {
  for (bool running = true; running;) {
    auto next = commands.recv();
    std::optional<PtyCommand> command = co_await std::move(next);
    if (!command) break;
    if (auto* w = std::get_if<pty_command::Write>(&*command)) {
      // Without an input stream the bytes are dropped and later commands are still handled.
      if (!input) continue;
      auto send_op = input->send(std::move(w->bytes));
      auto sent = co_await std::move(send_op);
      // A failed send means the input task has gone, so no later write could reach the terminal.
      if (!sent) running = false;
    } else if (auto* r = std::get_if<pty_command::Resize>(&*command)) {
      auto resize_op = process->resize(r->cols, r->rows);
      auto resized = co_await std::move(resize_op);
      // The session goes on at its old size; a failed resize is only logged.
      if (!resized) {
        std::string error = resized.error().display();
        log::warn(kPumpTarget, "pty resize failed", {{"error", error}});
      }
    } else {
      running = false;
    }
  }
  // No command is taken from here on, so one sent after the Exit below reports false.
  { auto closed = std::move(commands); }
  auto wait_op = process->wait();
  auto exit = co_await std::move(wait_op);
  // A failed wait also gives no code, so subscribers still get their Exit.
  std::optional<std::int32_t> code = exit ? exit->code : std::nullopt;
  // Input and process handle go before the Exit is published, so whoever sees the Exit finds both
  // released.
  input.reset();
  process.reset();
  (void)events.send(pty_event::Exit{code});
}

CliCommand tmux(const std::string& workdir, std::initializer_list<std::string> args) {
  CliCommand c{"tmux", {}, workdir, {}, false};
  for (const auto& a : args) push_arg(c, a);
  return c;
}

// Ends the tmux session of a start that failed after creating it; a failure is not reported.
asio::awaitable<void> kill_tmux_session(std::shared_ptr<Isolator> isolator, std::string workdir, std::string name) {
  auto spawn_op = isolator->spawn(tmux(workdir, {"kill-session", "-t", name}), SpawnOptions{false, false});
  auto process = co_await std::move(spawn_op);
  if (!process) co_return;
  // Waited for, so the kill command has ended before the start reports its own error.
  auto wait_op = (*process)->wait();
  (void)co_await std::move(wait_op);
}

// Gives the reserved place back unless the session was registered.
struct Reservation {
  // A plain pointer is enough, as the coroutine's shared_ptr outlives this guard; null means
  // nothing to give back.
  CodingCliHarness* harness = nullptr;
  ~Reservation() {
    if (harness) harness->release_session();
  }
};

// The error_code overload makes a missing or unreadable path false instead of an exception.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

}  // namespace

std::pair<PtyPump, rt::broadcast::Receiver<PtyEvent>> start_pump(const asio::any_io_executor& ex,
                                                                 std::unique_ptr<IsolatedProcess> process) {
  auto [events, first] = rt::broadcast::channel<PtyEvent>(
      kPumpEventCapacity, {"nuvro_agents_coding_cli_harness::interactive", "InteractiveSession output"});
  auto [commands, command_rx] = rt::mpsc::bounded<PtyCommand>(kPumpCommandCapacity);
  // Both streams are taken here because the process handle moves into the control task below.
  std::optional<ChunkReceiver> out = process->take_stdout();
  std::optional<ChunkSender> input = process->take_stdin();
  if (out) (void)rt::spawn(ex, pump_output(std::move(*out), events, commands));
  (void)rt::spawn(ex, pump_control(std::move(process), std::move(input), std::move(command_rx), events));
  return {PtyPump{std::move(events), std::move(commands)}, std::move(first)};
}

asio::awaitable<StartResult> start_interactive(std::shared_ptr<CodingCliHarness> harness, CliRequest request) {
  if (!is_folder(request.workdir)) co_return std::unexpected(CodingCliError::workdir_missing(request.workdir));
  // The request's own model wins; the default is written into the request, so the record keeps the
  // model in use.
  if (!request.model && harness->config().default_model) request.model = harness->config().default_model;
  // Reserved before the first suspension, so starts under way at the same time count against the
  // limit.
  if (!harness->reserve_session())
    co_return std::unexpected(CodingCliError::invalid_request(
        "max_concurrent_sessions reached (" + std::to_string(harness->config().max_concurrent_sessions) + ")"));
  Reservation reservation{harness.get()};
  std::shared_ptr<VendorAdapter> adapter = harness->vendor(request.vendor);
  if (!adapter) co_return std::unexpected(CodingCliError::unknown_vendor(request.vendor));
  std::string id = prefixed_id("cli-sess-");
  {
    auto prepare_op = adapter->prepare_workspace(request.project, request.workdir);
    auto prepared = co_await std::move(prepare_op);
    if (!prepared) co_return std::unexpected(CodingCliError::projection(std::move(prepared.error())));
  }
  CliCommand tool = adapter->interactive_command(request, request.workdir);
  std::string name = tmux_session_name(id);
  std::shared_ptr<Isolator> isolator = harness->isolator();

  CliCommand start = tmux(request.workdir, {"new-session", "-d", "-s", name, "-c", lossy_text(request.workdir)});
  // The program and each argument stay separate words: tmux runs a lone word through the
  // shell, which is the fixed program name here.
  push_arg(start, tool.program);
  for (auto& a : tool.args) push_arg(start, std::move(a));
  start.env = std::move(tool.env);
  {
    auto spawn_op = isolator->spawn(std::move(start), SpawnOptions{false, true});
    auto started = co_await std::move(spawn_op);
    if (!started) co_return std::unexpected(CodingCliError::isolation(std::move(started.error())));
    std::unique_ptr<IsolatedProcess> process = std::move(*started);
    auto wait_op = process->wait();
    auto exit = co_await std::move(wait_op);
    if (!exit) co_return std::unexpected(CodingCliError::isolation(std::move(exit.error())));
    // A clean spawn and wait do not show that the session exists; only exit code 0 does. A code of
    // 1 ends the first part of the message with "exit code Some(1)".
    if (!exit->success)
      co_return std::unexpected(CodingCliError::invalid_request("tmux new-session failed with exit code " +
                                                                exit_code_text(exit->code) +
                                                                "; check that tmux is installed in the isolator"));
  }

  CliCommand attach = tmux(request.workdir, {"attach-session", "-t", name});
  // The attach client needs a terminal, and its output is what the pump reads; the capture options
  // do not matter in this mode.
  attach.pty = true;
  auto attach_op = isolator->spawn(std::move(attach), SpawnOptions{false, false});
  auto client = co_await std::move(attach_op);
  if (!client) {
    // The detached session would otherwise run on, unregistered and out of reach.
    auto kill_op = kill_tmux_session(isolator, request.workdir, name);
    co_await std::move(kill_op);
    co_return std::unexpected(CodingCliError::isolation(std::move(client.error())));
  }
  auto ex = co_await asio::this_coro::executor;
  auto [pump, first] = start_pump(ex, std::move(*client));

  auto record = std::make_shared<InteractiveSessionRecord>();
  record->id = std::move(id);
  // Copied here because the whole request is moved into the record further down.
  record->vendor = request.vendor;
  record->tmux_session = std::move(name);
  record->started_at = UtcDateTime::now();
  record->request = std::move(request);
  record->pump = std::move(pump);
  SessionRef shared = record;
  // The record is complete by now, pump included, since others can find it once it is registered.
  harness->register_reserved_session(shared);
  // The registered session now holds the place, so the guard must not release it.
  reservation.harness = nullptr;
  co_return SessionHandle{std::move(shared), std::make_shared<SessionOutput>(std::move(first)), std::move(harness)};
}

asio::awaitable<bool> session_command(SessionRef record, PtyCommand command) {
  // Sends through its own copy of the sender. True means the command was queued, not that it was
  // carried out.
  auto commands = record->pump.commands;
  auto send_op = commands.send(std::move(command));
  auto sent = co_await std::move(send_op);
  co_return sent.has_value();
}

asio::awaitable<HeldChunk> session_read_held(std::shared_ptr<SessionOutput> output) {
  HeldChunk out;
  auto lock_op = output->lock.lock();
  out.turn = co_await std::move(lock_op);
  // Shares ownership with `output` but points at its `returned` slot, so the slot lives as long as
  // the held chunk.
  out.back = std::shared_ptr<std::optional<Chunk>>(output, &output->returned);
  // A chunk given back comes before newer events, which keeps the output in order, and is handed
  // out even after the exit.
  out.item = std::exchange(output->returned, std::nullopt);
  while (!out.item && !output->exited) {
    auto recv_op = output->rx.recv();
    auto r = co_await std::move(recv_op);
    if (r) {
      if (auto* o = std::get_if<pty_event::Output>(&*r)) {
        out.item = std::move(o->bytes);
        break;
      }
      output->exited = true;
      break;
    }
    // Another error, such as a lag, leaves the flag alone and the loop receives again.
    if (r.error().kind == rt::broadcast::RecvError::Kind::Closed) output->exited = true;
  }
  co_return out;
}

std::optional<HeldChunk> try_session_read_held(const std::shared_ptr<SessionOutput>& output) {
  auto lock = output->lock.try_lock();
  if (!lock) return std::nullopt;
  std::optional<Chunk> item = std::exchange(output->returned, std::nullopt);
  while (!item && !output->exited) {
    auto r = output->rx.try_recv();
    if (r) {
      if (auto* o = std::get_if<pty_event::Output>(&*r)) {
        item = std::move(o->bytes);
        break;
      }
      output->exited = true;
      break;
    }
    // Nothing is lost by leaving here: the loop runs only while no chunk has been taken, and the
    // return frees the lock.
    if (r.error().kind == rt::broadcast::TryRecvError::Kind::Empty) return std::nullopt;
    if (r.error().kind == rt::broadcast::TryRecvError::Kind::Closed) output->exited = true;
  }
  // After the exit this is a HeldChunk without an item, which callers can tell from the nullopt
  // for "nothing yet".
  HeldChunk out;
  out.turn = std::move(*lock);
  out.back = std::shared_ptr<std::optional<Chunk>>(output, &output->returned);
  out.item = std::move(item);
  return out;
}

asio::awaitable<std::optional<Chunk>> session_read(std::shared_ptr<SessionOutput> output) {
  auto op = session_read_held(std::move(output));
  HeldChunk held = co_await std::move(op);
  co_return std::move(held.item);
}

}  // namespace nuvro::coding_cli
