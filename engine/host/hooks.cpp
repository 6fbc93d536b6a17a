/*
 * Keeps a locked list of hooks and a table of named built-in handlers, and runs the hooks that fit
 * an event. A dispatch filters a copy of the list by event, phase and payload, starts one task for
 * each hook that remains, then awaits the tasks in turn. Each task runs its target under a time
 * limit and turns output, error or timeout into a HookResult, so a hook that returns an error does
 * not keep the others from reporting.
 */
#include "engine/host/hooks.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/base/file_append.hpp"
#include "engine/host/paths.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::host {

namespace asio = boost::asio;

// Only these exact lower-case words are accepted; "Pre" or an empty text gives nullopt.
// hook_when_text writes the same words back.
std::optional<HookWhen> parse_hook_when(std::string_view text) {
  if (text == "pre") return HookWhen::Pre;
  if (text == "post") return HookWhen::Post;
  if (text == "both") return HookWhen::Both;
  return std::nullopt;
}

std::string_view hook_when_text(HookWhen w) {
  switch (w) {
    case HookWhen::Pre: return "pre";
    case HookWhen::Post: return "post";
    default: return "both";
  }
}

bool hook_matches(const std::map<std::string, Json>& match, const Json& payload) {
  // This comes before the object test, so a hook without conditions also fits a payload that is a
  // list, a text or null.
  if (match.empty()) return true;
  if (!payload.is_object()) return false;
  // Payload members the match does not name are ignored: a match of {"a": 1} fits {"a": 1, "b": 2}
  // but not {"b": 2}.
  return std::all_of(match.begin(), match.end(), [&](const auto& kv) {
    auto it = payload.find(kv.first);
    return it != payload.end() && json_strict_equal(*it, kv.second);
  });
}

namespace hooks {

namespace {

HostError dispatch_error(std::string text) { return HostError::message(HostError::Kind::HookDispatch, std::move(text)); }

}  // namespace

// Only the `text` string is carried over. Other members are dropped, and a payload without such a
// string gives an empty text, not an error.
HostResult<Json> redact_secrets(const Json& payload) {
  std::string text;
  if (payload.is_object()) {
    auto it = payload.find("text");
    if (it != payload.end() && it->is_string()) text = it->get<std::string>();
  }
  // Compiled once, on the first call, and shared by later ones. The patterns run in turn over the
  // same string: "api_key=sk-" followed by sixteen letters becomes "api_key=[REDACTED]", and the
  // last pattern then finds no match, because "[" is outside its value characters.
  static const RE2 kPatterns[] = {
      RE2("sk-[A-Za-z0-9_\\-]{16,}"),
      RE2("AKIA[A-Z0-9]{16}"),
      RE2("ghp_[A-Za-z0-9]{20,}"),
      RE2("(?i)api[_-]?key\\s*=\\s*[A-Za-z0-9_\\-]{8,}"),
  };
  for (const RE2& re : kPatterns) RE2::GlobalReplace(&text, re, "[REDACTED]");
  Json out = Json::object();
  out["text"] = std::move(text);
  return out;
}

HostResult<Json> record_to_jsonl(const Json& payload, bool dispatched) {
  const Json* path = nullptr;
  if (payload.is_object())
    if (auto it = payload.find("path"); it != payload.end() && it->is_string()) path = &*it;
  if (!path) return fail(dispatch_error("record_to_jsonl: missing `path`"));
  const std::string& file = path->get_ref<const std::string&>();
  // The file name is tested before anything is opened, so a refused path creates no file.
  if (dispatched && !fs::has_extension(std::filesystem::path(file).filename().native(), "jsonl"))
    return fail(dispatch_error(
        fmt::format("record_to_jsonl: refusing `{}`: a dispatched record goes only to a .jsonl file", file)));
  Json entry = Json::object();
  // The payload must be an object by now, since a path was found in it. Without an `entry` the
  // line written is `{}`.
  if (auto it = payload.find("entry"); it != payload.end()) entry = *it;
  const std::string line = json_dump(entry);
  // The system's open call stops at a NUL, so it would open a different file from the one named in
  // the result.
  if (file.find('\0') != std::string::npos)
    return fail(dispatch_error(fmt::format("record_to_jsonl: open {}: path contains a NUL byte", file)));
  if (auto failed = append_line(file, line, dispatched)) {
    if (failed->step == AppendFailure::Step::Open)
      return fail(dispatch_error(fmt::format("record_to_jsonl: open {}: {}", file, failed->error.message())));
    return fail(dispatch_error(fmt::format("record_to_jsonl: write: {}", failed->error.message())));
  }
  Json out = Json::object();
  out["wrote"] = file;
  return out;
}

}  // namespace hooks

struct HookRegistry::State {
  std::mutex lock;
  std::vector<RegisteredHook> hooks;
  // The transparent comparison lets builtin() search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<const BuiltinHandler>, std::less<>> builtins;
};

HookRegistry::HookRegistry() : state_(std::make_shared<State>()) {
  state_->builtins.emplace("redact_secrets", std::make_shared<const BuiltinHandler>(&hooks::redact_secrets));
  // A dispatched payload comes from outside, so it may not pick any file.
  state_->builtins.emplace("record_to_jsonl", std::make_shared<const BuiltinHandler>([](const Json& p) {
                             return hooks::record_to_jsonl(p, true);
                           }));
}

// The result shares ownership of the handler, so it can be called after the lock is released. An
// unknown name gives null, which must not be put into a BuiltinTarget: run_target dereferences the
// handler without a test.
std::shared_ptr<const BuiltinHandler> HookRegistry::builtin(std::string_view name) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->builtins.find(name);
  return it == state_->builtins.end() ? nullptr : it->second;
}

void HookRegistry::register_hook(RegisteredHook hook) const {
  std::lock_guard guard(state_->lock);
  state_->hooks.push_back(std::move(hook));
}

std::vector<RegisteredHook> HookRegistry::hooks() const {
  std::lock_guard guard(state_->lock);
  return state_->hooks;
}

namespace {

// Far enough to never fire, near enough for the steady clock not to overflow.
constexpr std::uint64_t kMaxLimitMs = 1000ull * 60 * 60 * 24 * 365 * 100;

// Parameters are taken by value so that they live in the coroutine's frame; a reference could
// outlast the caller's object across a suspension.
asio::awaitable<HostResult<Json>> run_target(HookTarget target, Json payload) {
  if (auto* b = std::get_if<BuiltinTarget>(&target)) co_return (*b->handler)(payload);
  co_return fail(HostError::message(HostError::Kind::HookDispatch, "external hook callables are wired in M9"));
}

asio::awaitable<HookResult> run_hook(RegisteredHook hook, HookWhen when, Json payload) {
  const auto start = std::chrono::steady_clock::now();
  // A limit of 0 becomes 1 ms, and a huge one is cut to a hundred years of 365 days,
  // 3,153,600,000,000 ms.
  const std::uint64_t limit_ms = std::clamp<std::uint64_t>(hook.timeout_ms, 1, kMaxLimitMs);
  // Only the target is moved out here; the hook's id, event and timeout are still needed for the
  // result.
  auto body = run_target(std::move(hook.target), std::move(payload));
  const std::chrono::milliseconds limit(limit_ms);
  auto limited = rt::timeout(limit, std::move(body));
  auto outcome = co_await std::move(limited);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  HookResult r;
  r.hook_id = std::move(hook.id);
  r.event = std::move(hook.event);
  r.when = when;
  r.duration_ms = elapsed.count() < 0
                      ? 0
                      : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The outcome is nested: an empty outer value means the time ran out, an empty inner one carries
  // the target's own error, and otherwise the inner value is the output.
  if (!outcome) {
    r.error = fmt::format("timed out after {}ms", hook.timeout_ms);
  } else if (!*outcome) {
    r.error = outcome->error().display();
  } else {
    r.ok = true;
    r.output = std::move(**outcome);
  }
  co_return r;
}

}  // namespace

asio::awaitable<std::vector<HookResult>> HookDispatcher::dispatch(std::string event, HookWhen when, Json payload) const {
  std::vector<rt::JoinHandle<HookResult>> tasks;
  rt::Runtime* runtime = rt::Runtime::current();
  const asio::any_io_executor ex =
      runtime ? asio::any_io_executor(runtime->executor()) : co_await asio::this_coro::executor;
  // hooks() gives a copy, so the registry is not locked while tasks start, and a hook registered
  // after this point waits for the next dispatch. The copy also lets each hook be moved into its
  // task.
  for (auto& hook : registry_.hooks()) {
    if (hook.event != event) continue;
    if (hook.when != HookWhen::Both && hook.when != when) continue;
    if (!hook_matches(hook.match, payload)) continue;
    // The payload is copied because later hooks in the list must still be matched against it.
    auto task = run_hook(std::move(hook), when, payload);
    tasks.push_back(rt::spawn(ex, std::move(task)));
  }
  std::vector<HookResult> out;
  out.reserve(tasks.size());
  // Joining in start order fixes the order of results: if the first hook takes 30 ms and the
  // second 10 ms, the first still comes first. Since a task may yield no result, pair results with
  // hooks by `hook_id`, not by position.
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (joined) out.push_back(std::move(*joined));
  }
  co_return out;
}

}  // namespace nuvro::host
