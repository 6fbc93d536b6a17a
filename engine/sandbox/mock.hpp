#pragma once
// The deterministic in-memory backend: it runs no code, answers every run with a one-line
// report, keeps files in a map of its own (paths are keys, never host paths) and makes fresh
// identifiers for forks and snapshots.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/sandbox/backend.hpp"

namespace nuvro::sandbox {

class MockSandboxBackend final : public SandboxBackend {
 public:
  std::string_view name() const override { return "mock"; }
  asio::awaitable<bool> is_available() const override;
  // Never fails.
  asio::awaitable<SandboxResult<SandboxInstanceBox>> provision(SandboxSpec spec) override;
};

class MockSandboxInstance final : public SandboxInstance {
 public:
  using FileStore = std::map<std::string, Bytes>;
  MockSandboxInstance(SandboxInfo info, FileStore files) : info_(std::move(info)), files_(std::move(files)) {}

  const SandboxInfo& info() const override { return info_; }
  asio::awaitable<SandboxResult<ExecResult>> exec(ExecRequest req) override;
  asio::awaitable<SandboxResult<void>> write_file(std::string path, Bytes data) override;
  asio::awaitable<SandboxResult<Bytes>> read_file(std::string path) override;
  asio::awaitable<SandboxResult<std::string>> snapshot() override;
  asio::awaitable<SandboxResult<SandboxInstanceBox>> fork() override;
  asio::awaitable<SandboxResult<void>> destroy() override;

 private:
  SandboxInfo info_;
  std::mutex m_;
  FileStore files_;
};

// The mock's report for a run: "[mock:Python] ran 12 bytes of code with 0 dependency/-ies".
std::string mock_report(const ExecRequest& req);

}  // namespace nuvro::sandbox
