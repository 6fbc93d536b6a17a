#pragma once
// The two interfaces behind every sandbox: a backend provisions instances, an instance runs
// code, holds files, snapshots, forks and is destroyed. Both are shared across tasks and threads.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/sandbox/records.hpp"

namespace nuvro::sandbox {

namespace asio = boost::asio;

// What an instance says about itself.
struct SandboxInfo {
  std::string id;
  std::string backend;                       // the name of the backend that made it
  std::optional<std::string> from_snapshot;  // the snapshot it started from (a fork's own)
  SandboxResources limits;
  std::uint64_t boot_ms = 0;
  TimePoint created_at{};
  SandboxProfile profile = SandboxProfile::PythonOnly;
};

// What provision receives.
struct SandboxSpec {
  std::optional<SandboxResources> limits;
  SandboxBackendSel backend;
  std::optional<std::string> from_snapshot;
  std::map<std::string, std::string> env;
  Json metadata = Json::object();
  SandboxProfile profile = SandboxProfile::PythonOnly;
};

// Room for this many chunks in each output channel of a streamed run.
inline constexpr std::size_t kExecStreamChunks = 16;

// A streamed run: chunks of standard output and error, then the result.
struct ExecStream {
  rt::mpsc::Receiver<Bytes> stdout_chunks;
  rt::mpsc::Receiver<Bytes> stderr_chunks;
  rt::oneshot::Receiver<ExecResult> result;
};

class SandboxInstance;
using SandboxInstanceBox = std::unique_ptr<SandboxInstance>;
using SandboxInstanceRef = std::shared_ptr<SandboxInstance>;

class SandboxInstance {
 public:
  virtual ~SandboxInstance() = default;
  virtual const SandboxInfo& info() const = 0;
  virtual asio::awaitable<SandboxResult<ExecResult>> exec(ExecRequest req) = 0;
  // Runs exec and hands its output over as one chunk per stream; backends that stream
  // for real override it.
  virtual asio::awaitable<SandboxResult<ExecStream>> exec_stream(ExecRequest req);
  virtual asio::awaitable<SandboxResult<void>> write_file(std::string path, Bytes data) = 0;
  virtual asio::awaitable<SandboxResult<Bytes>> read_file(std::string path) = 0;
  virtual asio::awaitable<SandboxResult<std::string>> snapshot() = 0;
  virtual asio::awaitable<SandboxResult<SandboxInstanceBox>> fork() = 0;
  // Leaves the instance alive: releasing the last handle frees it.
  virtual asio::awaitable<SandboxResult<void>> destroy() = 0;
};

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;
  virtual std::string_view name() const = 0;
  virtual asio::awaitable<bool> is_available() const = 0;
  virtual asio::awaitable<SandboxResult<SandboxInstanceBox>> provision(SandboxSpec spec) = 0;
};
using SandboxBackendRef = std::shared_ptr<SandboxBackend>;

}  // namespace nuvro::sandbox
