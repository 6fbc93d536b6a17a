#pragma once
// Starting coding tools: an isolator turns a command record into a running process whose
// streams are bounded channels of byte chunks, so a slow consumer holds the child back.
//
//   LocalIsolator iso;
//   auto p = co_await iso.spawn(cmd, SpawnOptions{.capture_stdout = true});
//   auto out = (*p)->take_stdout();            // once; lines (piped) or raw reads (pty)
//   while (auto line = co_await out->recv()) ...
//   auto exit = co_await (*p)->wait();         // cached; concurrent waits share one
//
// Every child is waited for through its own pidfd (never waitpid(-1), never SIGCHLD), so the
// children other code in the process starts are never taken, and a dropped handle's child
// is still reaped when it exits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/rt/mpsc.hpp"

namespace nuvro::coding_cli {

namespace asio = boost::asio;

struct CliCommand {
  std::string program;  // looked up on PATH when it has no '/'
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;  // added to, or replacing, the inherited environment
  bool pty = false;
  bool operator==(const CliCommand&) const = default;
};

struct SpawnOptions {
  bool capture_stdout = false;  // piped mode only; false sends the stream to /dev/null
  bool capture_stderr = false;
  bool operator==(const SpawnOptions&) const = default;
};

struct ProcessExit {
  std::optional<std::int32_t> code;  // -1 when a signal ended the child
  bool success = false;              // exactly when code is 0

  static ProcessExit with_code(std::optional<std::int32_t> code) {
    return ProcessExit{code, code == 0};
  }
  bool operator==(const ProcessExit&) const = default;
};

class IsolatorError {
 public:
  enum class Kind : std::uint8_t { SpawnFailed, Io, Pty, AlreadyExited, Docker, NotSupported };

  static IsolatorError spawn_failed(std::string t) { return {Kind::SpawnFailed, std::move(t)}; }
  static IsolatorError io(std::error_code ec) {
    IsolatorError e{Kind::Io, ec.message()};
    e.io_ = ec;
    return e;
  }
  static IsolatorError pty(std::string t) { return {Kind::Pty, std::move(t)}; }
  static IsolatorError already_exited() { return {Kind::AlreadyExited, {}}; }
  static IsolatorError docker(std::string t) { return {Kind::Docker, std::move(t)}; }
  static IsolatorError not_supported(std::string t) { return {Kind::NotSupported, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The text after the variant's prefix (the error's own text for Io).
  const std::string& payload() const { return payload_; }
  std::error_code io_error() const { return io_; }
  // E.g. "spawn failed: claude: No such file or directory".
  std::string display() const;
  bool operator==(const IsolatorError&) const = default;

 private:
  IsolatorError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
  std::error_code io_;
};

template <class T>
using IsolatorResult = std::expected<T, IsolatorError>;

using Chunk = std::vector<std::uint8_t>;
using ChunkReceiver = rt::mpsc::Receiver<Chunk>;
using ChunkSender = rt::mpsc::Sender<Chunk>;

// Channel capacities, in chunks, and chunk sizes.
inline constexpr std::size_t kPtyOutputCapacity = 128;
inline constexpr std::size_t kPtyInputCapacity = 128;
inline constexpr std::size_t kStdoutCapacity = 256;
inline constexpr std::size_t kStderrCapacity = 256;
inline constexpr std::size_t kStdinCapacity = 64;
inline constexpr std::size_t kPtyReadSize = 4096;
inline constexpr std::size_t kPipeReadSize = 65536;
// A line longer than this goes on in pieces of this size, so a stream without line feeds
// cannot grow the reader without bound.
inline constexpr std::size_t kMaxLineChunk = 8u << 20;
inline constexpr std::uint16_t kPtyColumns = 120;
inline constexpr std::uint16_t kPtyRows = 32;

// A running (or finished) child. Dropping the handle neither kills the child nor blocks;
// the child is reaped in the background when it exits.
class IsolatedProcess {
 public:
  virtual ~IsolatedProcess() = default;
  // Each is handed out once; later calls give none.
  virtual std::optional<ChunkReceiver> take_stdout() = 0;
  virtual std::optional<ChunkReceiver> take_stderr() = 0;  // always none on a terminal
  virtual std::optional<ChunkSender> take_stdin() = 0;
  virtual bool is_pty() const = 0;
  // Columns first.
  virtual asio::awaitable<IsolatorResult<void>> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // SIGKILL to the child and its process group; nothing once the child has been reaped.
  virtual asio::awaitable<IsolatorResult<void>> kill() = 0;
  // The same signal at once, for clean-up code that cannot wait; errors are ignored.
  virtual void kill_now() noexcept = 0;
  virtual asio::awaitable<IsolatorResult<ProcessExit>> wait() = 0;
};

class Isolator {
 public:
  virtual ~Isolator() = default;
  virtual std::string name() const = 0;
  // The command's `pty` flag picks the mode; the options matter only with pipes.
  virtual asio::awaitable<IsolatorResult<std::unique_ptr<IsolatedProcess>>> spawn(
      CliCommand command, SpawnOptions options) = 0;
};

// Starts commands on this machine, argv as given (never through a shell).
class LocalIsolator final : public Isolator {
 public:
  std::string name() const override { return "local"; }
  asio::awaitable<IsolatorResult<std::unique_ptr<IsolatedProcess>>> spawn(
      CliCommand command, SpawnOptions options) override;
};

}  // namespace nuvro::coding_cli
