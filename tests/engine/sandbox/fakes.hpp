/*
 * A test keeps a shared pointer to one script and gives it to the backend, which passes the same
 * pointer to the instances it provisions, and those pass it on to their forks. The switches are
 * read when a call runs, so flipping one also changes sandboxes that already exist. Exec, files
 * and snapshots are forwarded to a wrapped mock instance, while provision, fork and destroy are
 * answered here. The switches are plain fields, so change them only while no call that reads them
 * is running.
 */
#pragma once
// A backend whose instances fail or misbehave on request, for the paths the mock never takes.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/ids.hpp"
#include "engine/rt/rt.hpp"
#include "engine/sandbox/backend.hpp"
#include "engine/sandbox/mock.hpp"

namespace nuvro::sandbox::testing {

struct FakeScript {
  std::string name = "mock";
  bool fail_provision = false;
  bool hang_provision = false;  // provision waits until its task is cancelled
  bool fail_destroy = false;
  bool fail_fork = false;
  bool fork_without_snapshot = false;
  std::optional<std::string> stdout_text;  // replaces the mock's report
  // Both counters go up at the start of a call, so attempts that are then refused, or that hang,
  // are counted too.
  std::atomic<int> provisions{0};
  std::atomic<int> destroys{0};
};

class FakeInstance final : public SandboxInstance {
 public:
  FakeInstance(std::shared_ptr<FakeScript> s, SandboxInfo info) : s_(std::move(s)), inner_(std::move(info), {}) {}
  const SandboxInfo& info() const override { return inner_.info(); }
  asio::awaitable<SandboxResult<ExecResult>> exec(ExecRequest req) override {
    SandboxResult<ExecResult> r = co_await inner_.exec(std::move(req));
    // Only a successful run is rewritten: a refusal by the mock passes through, and the exit code
    // and exec id stay the mock's.
    if (r && s_->stdout_text) r->stdout_text = *s_->stdout_text;
    co_return r;
  }
  asio::awaitable<SandboxResult<void>> write_file(std::string path, Bytes data) override {
    co_return co_await inner_.write_file(std::move(path), std::move(data));
  }
  asio::awaitable<SandboxResult<Bytes>> read_file(std::string path) override {
    co_return co_await inner_.read_file(std::move(path));
  }
  asio::awaitable<SandboxResult<std::string>> snapshot() override { co_return co_await inner_.snapshot(); }
  asio::awaitable<SandboxResult<SandboxInstanceBox>> fork() override {
    if (s_->fail_fork) co_return std::unexpected(SandboxError::backend("fork refused"));
    // The child keeps the parent's profile, limits and backend name. It wraps a new mock instance
    // built from this info alone, so files written to the parent are not carried over.
    SandboxInfo child = info();
    child.id = prefixed_id("sbx-");
    // The parent's own snapshot name is never inherited: it is either replaced or cleared.
    child.from_snapshot = s_->fork_without_snapshot ? std::nullopt : std::optional<std::string>("snap-given");
    co_return std::make_unique<FakeInstance>(s_, std::move(child));
  }
  asio::awaitable<SandboxResult<void>> destroy() override {
    ++s_->destroys;
    if (s_->fail_destroy) co_return std::unexpected(SandboxError::backend("destroy refused"));
    co_return SandboxResult<void>{};
  }

 private:
  std::shared_ptr<FakeScript> s_;
  MockSandboxInstance inner_;
};

class FakeBackend final : public SandboxBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
  std::string_view name() const override { return s_->name; }
  asio::awaitable<bool> is_available() const override { co_return true; }
  asio::awaitable<SandboxResult<SandboxInstanceBox>> provision(SandboxSpec spec) override {
    ++s_->provisions;
    // The switch is read once, so clearing it later does not release a provision that is already
    // waiting. It also comes before the failure check: with both set, the call hangs.
    if (s_->hang_provision) {
      auto [tx, rx] = rt::oneshot::channel<int>();
      (void)co_await rx.recv();  // never sent: `tx` lives in this frame until it is cancelled
    }
    if (s_->fail_provision) co_return std::unexpected(SandboxError::backend("no capacity"));
    SandboxInfo info;
    info.id = prefixed_id("sbx-");
    info.backend = s_->name;
    info.from_snapshot = spec.from_snapshot;
    info.limits = resolve_limits(spec.profile, spec.limits);
    info.profile = spec.profile;
    co_return std::make_unique<FakeInstance>(s_, std::move(info));
  }

 private:
  std::shared_ptr<FakeScript> s_;
};

}  // namespace nuvro::sandbox::testing
