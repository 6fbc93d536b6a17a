/*
 * Drives one headless run from request to result. run_headless checks the request, puts a fresh
 * record in the store, lets the vendor's adapter prepare the workspace and build the command, then
 * spawns the tool and reads its output. The adapter's mapper turns lines into events, and handle
 * folds each one into the result and broadcasts it. When the output ends, the mapper is flushed,
 * the process awaited and the result closed with its text, exit code and unfinished tool calls.
 */
#include "engine/coding_cli/headless.hpp"

#include <filesystem>
#include <limits>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "engine/base/env.hpp"
#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/base/overload.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/antigravity_vendor.hpp"
#include "engine/coding_cli/claude_vendor.hpp"
#include "engine/coding_cli/codex_vendor.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::coding_cli {

std::size_t result_text_max_bytes() { return env_byte_count("NUVRO_CLI_RESULT_TEXT_MAX_BYTES", kResultTextMaxBytes); }

namespace {

constexpr std::string_view kHarnessTarget = "nuvro_agents_coding_cli_harness::harness";
constexpr std::string_view kHeadlessTarget = "nuvro_agents_coding_cli_harness::headless";

using RunResult = std::expected<CliRunResult, CodingCliError>;
using EventSender = rt::broadcast::Sender<CliEvent>;

// Compares b with the room left above a, as a + b itself could wrap. With a two below the maximum
// and b = 5, the room is 2, so the sum stops at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

CliEvent note(std::string message) { return event::Note{std::move(message), {}}; }

// The run's text, kept to its last `limit` bytes in whole characters: a tool may print without
// end. It may grow to twice the limit between cuts, so a cut costs nothing per delta.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  void append(std::string_view s) {
    text_ += s;
    // Written as a difference because twice the limit could overflow. With a limit of 10, a text
    // of 20 bytes is left alone and one of 21 is cut to its last 10.
    if (text_.size() > limit_ && text_.size() - limit_ > limit_) cut();
  }
  void replace(std::string s) {
    text_ = std::move(s);
    // The count describes the current text only, so what was cut from the replaced one no longer
    // matters.
    dropped_ = 0;
    cut();
  }
  // The text within the limit; how much of its head went.
  std::string take() {
    // The text may be over the limit by now, since append lets it grow. dropped() stays readable
    // after this call and is final only then.
    cut();
    return std::move(text_);
  }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void cut() {
    if (text_.size() <= limit_) return;
    // The cut moves forward past UTF-8 continuation bytes (10xxxxxx), so the kept text starts on a
    // whole character and may be up to three bytes shorter than the limit.
    std::size_t at = text_.size() - limit_;
    while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    text_.erase(0, at);
    dropped_ = saturating_add(dropped_, at);
  }
  std::size_t limit_;
  std::string text_;
  std::uint64_t dropped_ = 0;
};

// The result being built and the tool calls started and not finished yet.
struct Fold {
  CliRunResult result;
  std::unordered_map<std::string, CliToolCall> in_flight;
  BoundedText text{result_text_max_bytes()};

  void apply(const CliEvent& e) {
    std::visit(Overload{
                   [&](const event::AssistantTextDelta& d) { text.append(d.text); },
                   [&](const event::ToolCallStarted& s) {
                     // A second start with an id still in flight replaces the first, which then
                     // never reaches tool_calls.
                     in_flight.insert_or_assign(
                         s.tool_call_id, CliToolCall{s.tool_call_id, s.name, std::nullopt, s.input, std::nullopt,
                                                     UtcDateTime::now(), std::nullopt});
                   },
                   [&](const event::ToolCallFinished& f) { finish_call(f); },
                   [&](const event::Usage& u) {
                     auto& total = result.usage;
                     total.input_tokens = saturating_add(total.input_tokens, u.input_tokens);
                     total.output_tokens = saturating_add(total.output_tokens, u.output_tokens);
                     // The cost stays absent until some event carries one, so an unknown cost does
                     // not read as 0.
                     if (u.cost_usd) total.cost_usd = total.cost_usd.value_or(0.0) + *u.cost_usd;
                   },
                   [&](const event::RunFinished& r) {
                     // A non-empty result text takes the place of the gathered deltas; an absent
                     // or empty one leaves them as the final text.
                     if (r.result_text && !r.result_text->empty()) text.replace(*r.result_text);
                     result.finish_reason = r.reason;
                   },
                   [](const auto&) {},
               },
               e);
  }

  void finish_call(const event::ToolCallFinished& f) {
    auto now = UtcDateTime::now();
    auto it = in_flight.find(f.tool_call_id);
    // A finish without a known start is still recorded, with an empty name, a null input and the
    // same moment as start and end.
    if (it == in_flight.end()) {
      result.tool_calls.push_back(CliToolCall{f.tool_call_id, "", f.error, Json(nullptr), f.output, now, now});
      return;
    }
    // Moved out before the erase, which destroys the map's entry.
    CliToolCall call = std::move(it->second);
    in_flight.erase(it);
    call.output = f.output;
    call.error = f.error;
    call.finished_at = now;
    result.tool_calls.push_back(std::move(call));
  }
};

// Folds, then broadcasts; nobody listening is not an error.
void handle(Fold& fold, EventSender& events, CliEvent e) {
  // Must come first: the send moves the event away.
  fold.apply(e);
  (void)events.send(std::move(e));
}

// Ends the tool's process group unless its exit was seen: a run dropped or failed part-way
// must not leave a tool (perhaps one given full access) running unobserved.
struct KillUnlessExited {
  IsolatedProcess* process = nullptr;
  ~KillUnlessExited() {
    if (process) process->kill_now();
  }
};

// Standard-error lines as notes, until the stream ends.
asio::awaitable<void> stderr_notes(ChunkReceiver lines, EventSender events) {
  // These notes go straight to the broadcast and not through the fold, which only the reading loop
  // may touch as it has no lock.
  for (;;) {
    auto next = lines.recv();
    std::optional<Chunk> chunk = co_await std::move(next);
    if (!chunk) break;
    std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    std::string text;
    text.reserve(bytes.size());
    // The loop has no step of its own: decode_utf8 moves pos on past each character.
    for (std::size_t pos = 0; pos < bytes.size();) append_utf8(text, decode_utf8(bytes, pos));
    (void)events.send(note("stderr: " + std::string(trim_white_space_end(text))));
  }
}

bool is_folder(const std::string& path) {
  // With an error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

}  // namespace

// The lines are views into the text and live only as long as it does. "a\r\nb\n\nc" gives "a",
// "b", "" and "c"; a newline at the very end adds no empty line, and a last piece without a
// newline keeps its '\r'.
std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

asio::awaitable<RunResult> run_headless(std::shared_ptr<CodingCliHarness> harness, CliRequest request) {
  // The checks down to the adapter lookup come before any record, file or event, so a refused
  // request leaves no trace.
  if (!is_folder(request.workdir))
    co_return std::unexpected(CodingCliError::workdir_missing(request.workdir));
  if (request.mode == CliMode::Interactive)
    co_return std::unexpected(CodingCliError::invalid_request(
        "run() drives headless mode only; use start_interactive() for interactive runs"));
  // Written into the request itself, so that the adapter's command and the RunStarted event see
  // the same model.
  if (!request.model && harness->config().default_model) request.model = harness->config().default_model;
  std::shared_ptr<VendorAdapter> adapter = harness->vendor(request.vendor);
  if (!adapter) co_return std::unexpected(CodingCliError::unknown_vendor(request.vendor));

  std::string run_id = prefixed_id("cli-run-");
  {
    std::string vendor_text = request.vendor.text();
    log::info(kHarnessTarget, "headless run starting", {{"run_id", run_id}, {"vendor", vendor_text}});
  }
  {
    std::shared_ptr<CliSessionStore> store = harness->store();
    // A store that refuses the record ends the run here, before the workspace is touched or a
    // process started.
    auto put_op = store->put(new_run_result(run_id, request.vendor));
    auto stored = co_await std::move(put_op);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  std::shared_ptr<Isolator> isolator = harness->isolator();
  EventSender events = harness->event_sender();
  std::shared_ptr<std::atomic<bool>> cancelled = harness->cancel_flag();
  // From here the run holds only the parts it needs, so a long run does not keep the harness
  // alive; cancel() still reaches it through the shared flag.
  harness.reset();

  {
    auto prepare_op = adapter->prepare_workspace(request.project, request.workdir);
    auto prepared = co_await std::move(prepare_op);
    if (!prepared) co_return std::unexpected(CodingCliError::projection(std::move(prepared.error())));
  }
  CliCommand command = adapter->headless_command(request, request.workdir);
  (void)events.send(event::RunStarted{run_id, request.model, std::nullopt, adapter->kind()});

  auto spawn_op = isolator->spawn(std::move(command), SpawnOptions{true, true});
  auto spawned = co_await std::move(spawn_op);
  if (!spawned) co_return std::unexpected(CodingCliError::isolation(std::move(spawned.error())));
  std::unique_ptr<IsolatedProcess> process = std::move(*spawned);
  // Declared after process and so destroyed before it, while the pointer is still valid. It covers
  // each early return and exception below until it is disarmed.
  KillUnlessExited guard{process.get()};
  // Nothing is ever written: a tool reading its standard input gets its end at once.
  (void)process->take_stdin();
  std::optional<ChunkReceiver> out = process->take_stdout();
  if (!out) throw std::logic_error("piped process without its standard output");
  // At once, so a tool writing much to standard error is never held back by it.
  if (std::optional<ChunkReceiver> err = process->take_stderr()) {
    // Nothing below awaits this task, so its notes have no fixed order against the events from
    // standard output.
    auto ex = co_await asio::this_coro::executor;
    (void)rt::spawn(ex, stderr_notes(std::move(*err), events));
  }
  std::unique_ptr<CliEventMapper> mapper = adapter->event_mapper();
  Fold fold{new_run_result(run_id, adapter->kind()), {}};

  // A line longer than the isolator's piece comes in several chunks, each one failing to parse
  // alone: the line gets one note, not one per piece.
  bool goes_on = false;  // the last chunk ended inside a line
  bool noted = false;    // that line has had its parse-error note
  for (;;) {
    auto next = out->recv();
    std::optional<Chunk> chunk = co_await std::move(next);
    if (!chunk) break;
    // The flag is looked at only when a chunk arrives, so a silent tool runs on until its next
    // output. The chunk in hand is discarded, and the normal ending below still runs.
    if (cancelled->load(std::memory_order_relaxed)) {
      fold.result.finish_reason = CliFinishReason::Cancelled;
      auto kill_op = process->kill();
      (void)co_await std::move(kill_op);
      break;
    }
    std::string_view text(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    // Taken before the UTF-8 check, so that a skipped chunk still tells the next one whether it
    // continues a line. For a line arriving as "abc" and then "def\n", the second chunk has
    // continued true and leaves goes_on false.
    const bool continued = std::exchange(goes_on, !text.empty() && text.back() != '\n');
    if (!is_valid_utf8(text)) continue;
    bool first = true;
    for (std::string_view line : split_output_lines(text)) {
      // Only the first piece of a continued chunk belongs to the earlier line; any other piece
      // starts a new line, which may have a note of its own.
      if (!std::exchange(first, false) || !continued) noted = false;
      auto mapped = mapper->map_line(line);
      if (!mapped) {
        if (std::exchange(noted, true)) continue;
        std::string error = mapped.error().display();
        log::warn(kHeadlessTarget, "parser failed on line; emitting Note", {{"error", error}});
        handle(fold, events, note("parse error: " + error));
        continue;
      }
      for (CliEvent& e : *mapped) handle(fold, events, std::move(e));
    }
  }

  auto finished = mapper->finish();
  // Unlike a bad line, which becomes a note, a failure here fails the whole run, and the guard
  // ends the tool.
  if (!finished) co_return std::unexpected(CodingCliError::parse(std::move(finished.error())));
  for (CliEvent& e : *finished) handle(fold, events, std::move(e));

  auto wait_op = process->wait();
  auto exit = co_await std::move(wait_op);
  if (!exit) co_return std::unexpected(CodingCliError::isolation(std::move(exit.error())));
  // Disarmed only now that the exit has been seen; a failed wait returns above with the guard
  // still armed.
  guard.process = nullptr;

  CliRunResult& result = fold.result;
  result.final_text = fold.text.take();
  result.exit_code = exit->code;
  result.ended_at = UtcDateTime::now();
  // Calls without a finish are closed as errors, so that each start left in the map shows up in
  // the result. Their order is the hash map's.
  for (auto& [id, call] : fold.in_flight) {
    if (!call.error) call.error = "tool call did not finish";
    call.finished_at = UtcDateTime::now();
    std::string message = "tool " + id + " never reported a result";
    result.tool_calls.push_back(std::move(call));
    (void)events.send(note(std::move(message)));
  }
  fold.in_flight.clear();
  // Only Completed gives way to a failing exit status: a run marked Cancelled keeps that reason
  // although its kill makes the exit fail.
  if (!exit->success && result.finish_reason == CliFinishReason::Completed)
    result.finish_reason = CliFinishReason::ProcessError;
  // Both numbers are settled, as take() above made the last cut.
  if (fold.text.dropped() > 0)
    (void)events.send(note("final text bounded: dropped the first " + std::to_string(fold.text.dropped()) +
                           " bytes, kept the last " + std::to_string(result.final_text.size())));
  (void)events.send(event::RunFinished{result.finish_reason, result.final_text});
  // The explicit move is needed because result is a reference into fold, which would otherwise be
  // copied.
  co_return std::move(result);
}

VendorTable default_vendor_table() {
  // The keys are what vendor() looks up, so a request for another kind ends as an unknown vendor.
  return VendorTable{{VendorKind::Kind::Claude, std::make_shared<ClaudeVendor>()},
                     {VendorKind::Kind::Codex, std::make_shared<CodexVendor>()},
                     {VendorKind::Kind::Antigravity, std::make_shared<AntigravityVendor>()}};
}

std::shared_ptr<CodingCliHarness> local_default_harness() {
  auto h = CodingCliHarness::create(CodingCliHarnessConfig{}, default_vendor_table(), std::make_shared<LocalIsolator>(),
                                    std::make_shared<InMemorySessionStore>());
  // The default capacity of 512 is within the range create accepts, so a refusal would be a
  // programming error and is thrown, not returned.
  if (!h) throw std::logic_error("the default harness settings are refused: " + h.error().display());
  return std::move(*h);
}

}  // namespace nuvro::coding_cli
