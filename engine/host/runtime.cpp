/*
 * Runs loaded agents as actors and gives out handles that question them by message.
 * HostRuntime::start builds the shared State that the other runtime methods need, including a
 * locked map from agent id to handle and folder. A question carries a one-shot reply sender, and
 * the actor answers it from the agent it currently holds, which a Reload message swaps.
 * Gateway::handle joins the pieces: it routes a channel and peer to an agent id, finds or spawns
 * that agent, and awaits its preview.
 */
#include "engine/host/runtime.hpp"

#include <mutex>

#include <fmt/format.h>

#include "engine/base/text.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::host {

namespace asio = boost::asio;

namespace {

HostError dropped(const std::string& agent_id) {
  return HostError::message(HostError::Kind::ActorSystem, fmt::format("agent {} dropped before reply", agent_id));
}

// An agent at its mailbox answers within a few microseconds. A caller that drives its own wait
// (a Python call) watches the reply channel that long before it parks, so the answer wakes
// nobody; a worker parks at once, its thread is wanted by other tasks.
constexpr std::chrono::microseconds kAnswerSpin{100};

// A thread with no current runtime counts as driving its own wait, as does a non-worker thread of
// a runtime.
bool drives_own_wait() {
  rt::Runtime* r = rt::Runtime::current();
  return !r || !r->is_worker_thread();
}

// Tells the actor the message `make(reply sender)` and waits for the reply. The actor and the
// id must outlive the wait (an AgentHandle's own).
template <class R, class Make>
asio::awaitable<HostResult<R>> ask_agent(const actor::ActorRef<AgentHostMsg>& actor, const std::string& agent_id,
                                         Make make) {
  // The sender moves into the message, so a message discarded unanswered takes its sender with it;
  // the wait then ends without a value and becomes the `dropped` error.
  auto [tx, rx] = rt::oneshot::channel<R>();
  actor.tell(make(std::move(tx)));
  // The result is ignored because recv below does the real waiting: a reply slower than 100
  // microseconds is still received.
  if (drives_own_wait()) (void)rx.ready_within(kAnswerSpin);
  auto r = co_await rx.recv();
  if (!r) co_return fail(dropped(agent_id));
  co_return std::move(*r);
}

}  // namespace

IdentitySnapshot identity_of(const LoadedAgent& a) {
  return {a.agent_id, a.model, a.persona ? std::optional(a.persona->identity) : std::nullopt};
}

// Built on identity_of so that both answers agree on the shared fields. The counts are copies, so
// a snapshot does not follow a later reload.
StatusSnapshot status_of(const LoadedAgent& a) {
  StatusSnapshot s;
  IdentitySnapshot id = identity_of(a);
  s.agent_id = std::move(id.agent_id);
  s.model = std::move(id.model);
  s.persona_identity = std::move(id.persona_identity);
  s.rules_count = a.rules.size();
  s.memory_facts_count = a.memory_facts.size();
  s.user_profile_len = a.user_profile.size();
  s.skills_count = a.skills.skills.size();
  return s;
}

asio::awaitable<void> AgentHostActor::handle(AgentHostMsg msg) {
  // Taken afresh for each message, so the next message sees a reloaded agent. It must not be used
  // after the Reload branch assigns `agent`, which may free the old one.
  const LoadedAgent& a = *agent;
  if (auto* m = std::get_if<AgentHostMsg::Identify>(&msg.body)) {
    (void)m->reply.send(identity_of(a));
  } else if (auto* m = std::get_if<AgentHostMsg::Status>(&msg.body)) {
    (void)m->reply.send(status_of(a));
  } else if (auto* m = std::get_if<AgentHostMsg::Preview>(&msg.body)) {
    (void)m->reply.send(render_chat_preview(a, m->user_message));
  } else if (auto* m = std::get_if<AgentHostMsg::Reload>(&msg.body)) {
    agent = std::move(m->agent);
  }
  co_return;
}

// Keeps ASCII letters, digits and "-", and replaces the rest: "a.b é" becomes "agent-a_b__".
// Different ids can share a name ("a.b" and "a_b"), so the id cannot be recovered from it.
std::string actor_name(std::string_view agent_id) {
  std::string out = "agent-";
  // The header has no step because the two branches advance differently: one byte for a kept
  // character, a whole code point otherwise.
  for (std::size_t i = 0; i < agent_id.size();) {
    const char c = agent_id[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out += c;
      ++i;
    } else {
      (void)decode_utf8(agent_id, i);  // one "_" per code point
      out += '_';
    }
  }
  return out;
}

// "/srv/main/" and "/srv/main/." both give "nuvro-host-main". "/", "." and a path ending in ".."
// have no usable last name and give the default.
std::string system_name(const std::filesystem::path& root) {
  std::filesystem::path p = root;
  // A trailing "/" or "." does not count as a component.
  while (!p.empty() && (!p.has_filename() || p.filename() == ".")) {
    // The parent of "/" is "/" itself, so without this test the loop would never end.
    const std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "nuvro-host-default";
  return "nuvro-host-" + name;
}

// ---- handles ----------------------------------------------------------------------------------

// Not coroutines: each gives the ask's own awaitable, which reads this handle while it runs.
asio::awaitable<HostResult<IdentitySnapshot>> AgentHandle::identify() const {
  return ask_agent<IdentitySnapshot>(*actor_, agent_id_, [](rt::oneshot::Sender<IdentitySnapshot> tx) {
    return AgentHostMsg{AgentHostMsg::Identify{std::move(tx)}};
  });
}

asio::awaitable<HostResult<StatusSnapshot>> AgentHandle::status() const {
  return ask_agent<StatusSnapshot>(*actor_, agent_id_, [](rt::oneshot::Sender<StatusSnapshot> tx) {
    return AgentHostMsg{AgentHostMsg::Status{std::move(tx)}};
  });
}

asio::awaitable<HostResult<std::string>> AgentHandle::preview(std::string user_message) const {
  // The lambda owns the message text and moves it out, so it is good for one call, which is all
  // ask_agent makes.
  return ask_agent<std::string>(*actor_, agent_id_,
                                [message = std::move(user_message)](rt::oneshot::Sender<std::string> tx) mutable {
                                  return AgentHostMsg{AgentHostMsg::Preview{std::move(message), std::move(tx)}};
                                });
}

void AgentHandle::stop() const {
  if (actor_) actor_->stop();
}

// Sends without waiting for an answer, so the caller is not told whether the actor took the new
// agent. Does nothing on a handle with no actor.
void AgentHandle::reload(AgentRef agent) const {
  if (actor_) actor_->tell(AgentHostMsg{AgentHostMsg::Reload{std::move(agent)}});
}

// Looks up the actor's own name, the last path element, and compares whole paths, so another actor
// found under that name does not count unless its path is equal. The answer can be out of date as
// soon as it is given.
bool AgentHandle::is_live() const {
  if (!actor_ || !system_) return false;
  const auto& elements = actor_->path().elements;
  if (elements.empty()) return false;
  auto path = system_->lookup(elements.back());
  return path && *path == actor_->path();
}

// ---- the runtime ------------------------------------------------------------------------------

asio::awaitable<HostResult<HostRuntime>> HostRuntime::start(HostConfig config) {
  HostRuntime r;
  r.state_ = std::make_shared<State>();
  r.state_->system = actor::ActorSystem::create(system_name(config.paths.root()), "akka", std::nullopt,
                                                std::nullopt, actor::make_timer_scheduler());
  // Moved only now, because system_name above still reads config.paths.
  r.state_->config = std::move(config);
  co_return r;
}

// Returns a copy, which stays usable after the lock is released even if the agent is removed
// meanwhile.
std::optional<HostRuntime::Entry> HostRuntime::entry(const std::string& agent_id) const {
  std::shared_lock lk(state_->m);
  auto it = state_->agents.find(agent_id);
  if (it == state_->agents.end()) return std::nullopt;
  return it->second;
}

std::optional<AgentHandle> HostRuntime::lookup(const std::string& agent_id) const {
  std::shared_lock lk(state_->m);
  auto it = state_->agents.find(agent_id);
  if (it == state_->agents.end()) return std::nullopt;
  return it->second.handle;
}

HostResult<AgentHandle> HostRuntime::spawn_actor(LoadedAgent loaded, const std::string& folder) const {
  const std::string name = actor_name(loaded.agent_id);
  // Name and id are taken before `loaded` is moved into the shared agent.
  const std::string id = loaded.agent_id;
  auto agent = std::make_shared<const LoadedAgent>(std::move(loaded));
  actor::ActorProps<AgentHostActor> props;
  props.factory = [agent] { return AgentHostActor{agent}; };  // each restart from the spawn-time agent
  auto ref = state_->system->spawn(std::move(props), name);
  if (!ref) return fail(HostError::message(HostError::Kind::ActorSystem, ref.error().text()));
  AgentHandle handle(id, std::move(*ref), state_->system);
  std::unique_lock lk(state_->m);
  // The key is the id from agent.yaml, with the requested folder beside it: folder "helper" whose
  // file says "bot" is stored as "bot" with folder "helper". An entry left by a stopped actor is
  // replaced.
  state_->agents.insert_or_assign(id, Entry{handle, folder});
  return handle;
}

asio::awaitable<HostResult<AgentHandle>> HostRuntime::spawn_agent(std::string agent_id) const {
  // Matches recorded ids only. Asking for "helper" when it runs as "bot" misses here, loads the
  // folder, then finds "bot" with folder "helper" and returns that running handle, dropping the
  // fresh load. The folder test keeps an agent from another folder with the same id from being
  // returned.
  if (auto running = lookup(agent_id)) co_return std::move(*running);
  auto loaded = AgentLoader(state_->config).load(agent_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  // An agent whose agent.yaml names another id is recorded under that id.
  if (auto e = entry(loaded->agent_id); e && e->folder == agent_id) co_return e->handle;
  co_return spawn_actor(std::move(*loaded), agent_id);
}

asio::awaitable<HostResult<AgentHandle>> HostRuntime::reload(std::string agent_id) const {
  // Loading comes first, so a failed load leaves the running agent as it was.
  auto loaded = AgentLoader(state_->config).load(agent_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  std::optional<Entry> e = entry(agent_id);
  if (!e) {
    // A folder name that differs from its agent's id is matched through the id just loaded, as in
    // spawn_agent.
    if (auto other = entry(loaded->agent_id); other && other->folder == agent_id) e = other;
  }
  // A stopped actor would lose the message: a fresh load takes its place instead.
  if (e && e->handle.is_live()) {
    e->handle.reload(std::make_shared<const LoadedAgent>(std::move(*loaded)));
    co_return e->handle;
  }
  co_return spawn_actor(std::move(*loaded), agent_id);
}

void HostRuntime::stop_agent(const std::string& agent_id) const {
  std::unique_lock lk(state_->m);
  auto it = state_->agents.find(agent_id);
  if (it == state_->agents.end()) return;
  // The handle is moved out first because erase destroys the entry. An id that is not recorded,
  // such as a differing folder name, is ignored.
  AgentHandle h = std::move(it->second.handle);
  state_->agents.erase(it);
  h.stop();
}

asio::awaitable<void> HostRuntime::shutdown() const {
  {
    // The block ends before the first co_await, so the lock is not held while this coroutine is
    // suspended.
    std::unique_lock lk(state_->m);
    for (auto& [id, e] : state_->agents) e.handle.stop();
    state_->agents.clear();
  }
  auto pause = rt::sleep(std::chrono::milliseconds(10));
  co_await std::move(pause);
  // A local copy of the pointer keeps the system alive until terminate has finished, whatever
  // happens to this runtime meanwhile.
  auto system = state_->system;
  auto terminate = system->terminate();
  co_await std::move(terminate);
}

// ---- gateway ----------------------------------------------------------------------------------

asio::awaitable<HostResult<std::string>> Gateway::handle(std::string channel_id, std::string peer_id,
                                                         std::string user_message) const {
  std::optional<std::string> agent = router_.route(channel_id, peer_id);
  if (!agent)
    co_return fail(HostError::message(HostError::Kind::Gateway,
                                      fmt::format("no agent bound for channel={} peer={}", channel_id, peer_id)));
  // A running agent is found as spawn_agent would find it first, without its wait.
  std::optional<AgentHandle> handle = runtime_.lookup(*agent);
  // A pin naming a folder whose agent has another id comes this way on every message, and
  // spawn_agent resolves it to the running actor. Load and spawn errors are passed on unchanged.
  if (!handle) {
    auto spawn = runtime_.spawn_agent(std::move(*agent));
    auto spawned = co_await std::move(spawn);
    if (!spawned) co_return fail(std::move(spawned.error()));
    handle = std::move(*spawned);
  }
  // The ask reads the handle while it waits; `handle` lives in this coroutine's frame and so
  // outlasts it.
  auto ask = handle->preview(std::move(user_message));
  auto reply = co_await std::move(ask);
  co_return reply;
}

}  // namespace nuvro::host
