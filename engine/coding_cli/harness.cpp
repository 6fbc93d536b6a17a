/*
 * Keeps headless runs in memory and does the bookkeeping of interactive sessions. A run's id
 * hashes to one shard with its own lock, so put and get touch a single shard while list visits
 * them in turn. Sessions sit in one vector under sessions_m_, beside a count of reserved places. A
 * start that takes a place with reserve_session must give it back once, through
 * register_reserved_session or release_session.
 */
#include "engine/coding_cli/harness.hpp"

#include <algorithm>
#include <bit>
#include <mutex>

namespace nuvro::coding_cli {

// ---- store ----------------------------------------------------------------------------------

asio::awaitable<std::expected<void, CodingCliError>> InMemorySessionStore::put(CliRunResult record) {
  auto& s = shard(record.run_id);
  std::unique_lock lk(s.m);
  // The key is a copy of its own, as the record holding the id is moved into the map by the same
  // call.
  std::string id = record.run_id;
  s.runs.insert_or_assign(std::move(id), std::move(record));
  co_return std::expected<void, CodingCliError>{};
}

asio::awaitable<std::optional<CliRunResult>> InMemorySessionStore::get(std::string run_id) {
  auto& s = shard(run_id);
  std::shared_lock lk(s.m);
  auto it = s.runs.find(run_id);
  if (it == s.runs.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::expected<std::vector<CliRunResult>, CodingCliError>> InMemorySessionStore::list(std::size_t limit) {
  std::vector<CliRunResult> all;
  // Shards are locked one at a time, so this is no snapshot of a single moment: a run put into a
  // shard already copied is missed.
  for (auto& s : shards_) {
    std::shared_lock lk(s.m);
    for (const auto& [id, r] : s.runs) all.push_back(r);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const CliRunResult& a, const CliRunResult& b) { return a.started_at > b.started_at; });
  if (all.size() > limit) all.resize(limit);
  co_return all;
}

// ---- harness --------------------------------------------------------------------------------

std::expected<std::shared_ptr<CodingCliHarness>, CodingCliError> CodingCliHarness::create(
    CodingCliHarnessConfig config, VendorTable vendors, std::shared_ptr<Isolator> isolator,
    std::shared_ptr<CliSessionStore> store) {
  // Checked before std::bit_ceil, which is undefined when the next power of two does not fit the
  // type.
  if (config.event_capacity == 0 || config.event_capacity > (std::size_t{1} << (sizeof(std::size_t) * 8 - 2)))
    return std::unexpected(CodingCliError::invalid_request("event capacity must be between 1 and half the address range"));
  // A capacity of 512 stays 512, while 600 becomes 1024. The first receiver is dropped on return;
  // listeners come through subscribe().
  auto [tx, rx] = rt::broadcast::channel<CliEvent>(std::bit_ceil(config.event_capacity),
                                                  {"nuvro_agents_coding_cli_harness::harness", "CodingCliEventStream"});
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<CodingCliHarness>(new CodingCliHarness(std::move(config), std::move(vendors),
                                                                std::move(isolator), std::move(store), std::move(tx)));
}

std::vector<VendorKind> CodingCliHarness::vendor_kinds() const {
  std::vector<VendorKind> out;
  out.reserve(vendors_.size());
  for (const auto& [k, v] : vendors_) out.push_back(k);
  return out;
}

std::shared_ptr<VendorAdapter> CodingCliHarness::vendor(const VendorKind& kind) const {
  auto it = vendors_.find(kind);
  return it == vendors_.end() ? nullptr : it->second;
}

SessionRef CodingCliHarness::find_session(std::string_view id) const {
  std::shared_lock lk(sessions_m_);
  // The result shares ownership, so a record stays usable after another caller unregisters it.
  for (const auto& s : sessions_)
    if (s->id == id) return s;
  return nullptr;
}

std::vector<SessionRef> CodingCliHarness::list_sessions() const {
  std::shared_lock lk(sessions_m_);
  return sessions_;
}

void CodingCliHarness::register_session(SessionRef record) {
  // Neither the limit nor the reservations are looked at here.
  std::unique_lock lk(sessions_m_);
  sessions_.push_back(std::move(record));
}

bool CodingCliHarness::reserve_session() {
  std::unique_lock lk(sessions_m_);
  // Both counts matter, or starts racing each other would overshoot: with a limit of 16, 15
  // registered and 1 reserved, the next is refused.
  if (sessions_.size() + reserved_ >= config_.max_concurrent_sessions) return false;
  ++reserved_;
  return true;
}

void CodingCliHarness::release_session() {
  // Needs an earlier successful reserve_session: the count is unsigned and would wrap below 0.
  std::unique_lock lk(sessions_m_);
  --reserved_;
}

void CodingCliHarness::register_reserved_session(SessionRef record) {
  std::unique_lock lk(sessions_m_);
  // The reservation turns into a record under one lock, so no other start sees the place free in
  // between.
  --reserved_;
  sessions_.push_back(std::move(record));
}

void CodingCliHarness::unregister_session(std::string_view id) {
  std::unique_lock lk(sessions_m_);
  std::erase_if(sessions_, [&](const SessionRef& s) { return s->id == id; });
}

asio::awaitable<std::expected<void, CodingCliError>> CodingCliHarness::stop_session(std::string id) {
  SessionRef session = find_session(id);
  if (!session) co_return std::unexpected(CodingCliError::session_not_found(std::move(id)));
  {
    // An ended pump refuses the command; the session is stopped all the same.
    auto commands = session->pump.commands;
    auto send_op = commands.send(PtyCommand{pty_command::Stop{}});
    (void)co_await std::move(send_op);
  }
  CliCommand kill{"tmux", {}, session->request.workdir, {}, false};
  push_arg(kill, "kill-session");
  push_option(kill, "-t", session->tmux_session);
  auto spawn_op = isolator_->spawn(std::move(kill), SpawnOptions{false, false});
  auto process = co_await std::move(spawn_op);
  // When tmux cannot start, the session stays registered and can be stopped again. Once it has
  // run, its exit status is ignored, so a tmux session already gone is unregistered too.
  if (!process) co_return std::unexpected(CodingCliError::isolation(std::move(process.error())));
  (void)co_await (*process)->wait();
  process->reset();
  unregister_session(id);
  co_return std::expected<void, CodingCliError>{};
}

void push_arg(CliCommand& cmd, std::string arg) { cmd.args.push_back(std::move(arg)); }

void push_option(CliCommand& cmd, std::string option, std::string value) {
  cmd.args.push_back(std::move(option));
  cmd.args.push_back(std::move(value));
}

}  // namespace nuvro::coding_cli
