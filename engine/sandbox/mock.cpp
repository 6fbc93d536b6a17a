/*
 * Stands in for a real sandbox: the backend fills in an info record from the spec and hands out an
 * instance that starts with an empty file map. A run is checked against the instance's profile and
 * then answered with a canned success. The file map is the one state that changes after
 * construction, so it has a mutex, while the info record is read without one. Forking copies both
 * into a new, independent instance.
 */
#include "engine/sandbox/mock.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/base/ids.hpp"

namespace nuvro::sandbox {

asio::awaitable<bool> MockSandboxBackend::is_available() const { co_return true; }

// Moving from_snapshot out of the spec leaves the spec's other members intact, so profile and
// limits can still be read afterwards. The info keeps the resolved limits, not the requested ones:
// a FullStack spec without limits reports 2 vCPUs and 2048 MB.
asio::awaitable<SandboxResult<SandboxInstanceBox>> MockSandboxBackend::provision(SandboxSpec spec) {
  SandboxInfo info;
  info.id = prefixed_id("sbx-");
  info.backend = std::string(name());
  info.from_snapshot = std::move(spec.from_snapshot);
  info.limits = resolve_limits(spec.profile, spec.limits);
  info.boot_ms = 0;
  info.created_at = std::chrono::system_clock::now();
  info.profile = spec.profile;
  co_return std::make_unique<MockSandboxInstance>(std::move(info), MockSandboxInstance::FileStore{});
}

std::string mock_report(const ExecRequest& req) {
  return fmt::format("[mock:{}] ran {} bytes of code with {} dependency/-ies", language_display_name(req.language),
                     req.code.size(), req.dependencies.size());
}

// The profile check comes first, so a refused language gets no exec id. PythonOnly refuses Rust
// but accepts Bash. Both time stamps share one clock reading, which makes the elapsed time exactly
// zero.
asio::awaitable<SandboxResult<ExecResult>> MockSandboxInstance::exec(ExecRequest req) {
  if (!profile_permits(info_.profile, req.language))
    co_return std::unexpected(SandboxError::profile_refuses(info_.profile, req.language));
  const TimePoint now = std::chrono::system_clock::now();
  ExecResult r;
  r.exec_id = prefixed_id("exec-");
  r.stdout_text = mock_report(req);
  r.exit_code = 0;
  r.success = true;
  r.started_at = now;
  r.finished_at = now;
  r.timed_out = false;
  co_return r;
}

asio::awaitable<SandboxResult<void>> MockSandboxInstance::write_file(std::string path, Bytes data) {
  {
    // The inner scope releases the lock before the coroutine returns.
    std::lock_guard lk(m_);
    files_.insert_or_assign(std::move(path), std::move(data));
  }
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<Bytes>> MockSandboxInstance::read_file(std::string path) {
  // The bytes are copied while the lock is held, so a concurrent write_file to the same path
  // cannot change what the caller receives.
  std::optional<Bytes> found;
  {
    std::lock_guard lk(m_);
    auto it = files_.find(path);
    if (it != files_.end()) found = it->second;
  }
  if (!found) co_return std::unexpected(SandboxError::guest_agent("no such file: " + path));
  co_return std::move(*found);
}

asio::awaitable<SandboxResult<std::string>> MockSandboxInstance::snapshot() { co_return prefixed_id("snap-"); }

asio::awaitable<SandboxResult<SandboxInstanceBox>> MockSandboxInstance::fork() {
  // The child keeps the parent's backend, limits, profile and creation time; the two ids are
  // replaced.
  SandboxInfo child = info_;
  child.id = prefixed_id("sbx-");
  child.from_snapshot = prefixed_id("snap-");
  FileStore files;
  {
    std::lock_guard lk(m_);
    // A deep copy of the map: later writes in parent or child stay invisible to the other.
    files = files_;
  }
  co_return std::make_unique<MockSandboxInstance>(std::move(child), std::move(files));
}

asio::awaitable<SandboxResult<void>> MockSandboxInstance::destroy() { co_return SandboxResult<void>{}; }

}  // namespace nuvro::sandbox
