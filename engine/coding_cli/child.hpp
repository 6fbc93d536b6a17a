#pragma once
// The isolator's process plumbing: starting a child with posix_spawn and waiting for it
// through its pidfd. Threaded processes (CPython above all) must not fork, and a waitpid(-1)
// or SIGCHLD handler would take children that are not ours, so neither is used.
#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/coding_cli/isolator.hpp"
#include "engine/rt/oneshot.hpp"

namespace nuvro::coding_cli::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a concurrent spawn never holds another child's pipe open.
struct Pipe {
  Fd read, write;
};
std::expected<Pipe, std::error_code> make_pipe();

// A copy of `fd`, close-on-exec.
std::expected<Fd, std::error_code> dup_fd(int fd);
std::error_code set_nonblocking(int fd);

// What the child's standard streams are.
struct ChildStdio {
  int in = -1, out = -1, err = -1;  // descriptors put on 0, 1, 2; -1 gives /dev/null
  std::string terminal;             // set: a new session whose controlling terminal this is, on 0-2
};

struct Spawned {
  pid_t pid = 0;
  Fd pidfd;
};

// Starts `cmd` (program looked up on the effective PATH when it has no '/', the working
// folder, the merged environment). Piped children lead a process group of their own.
// Failure: the system's text, or "NUL byte in command" for a NUL in any part.
std::expected<Spawned, std::string> spawn_child(const CliCommand& cmd, const ChildStdio& stdio);

// Why a wait gave no exit: the wait itself failed (`waiting` false: the task that waits ended
// without an outcome).
struct WaitFailure {
  std::error_code error;
  bool waiting = true;
};
using WaitOutcome = std::expected<ProcessExit, WaitFailure>;

// One child, shared by its handle and the task that waits for it. That task starts with the
// child and reaps it whenever it exits, so a dropped handle leaves no zombie; every `wait`
// is woken with its outcome, and after a failed wait the next `wait` starts it again.
class Child {
 public:
  Child(pid_t pid, Fd pidfd, asio::any_io_executor ex, bool own_group)
      : pid_(pid), pidfd_(std::move(pidfd)), ex_(std::move(ex)), own_group_(own_group) {}

  static void watch(const std::shared_ptr<Child>& self);
  static asio::awaitable<WaitOutcome> wait(std::shared_ptr<Child> self);
  // SIGKILL to the child (by pidfd) and to its process group; nothing once reaped.
  std::error_code kill();

 private:
  static asio::awaitable<void> reap(std::shared_ptr<Child> self, int watch_fd);
  void finish(const WaitOutcome& out);

  std::mutex m_;
  const pid_t pid_;
  Fd pidfd_;  // closed once reaped
  const asio::any_io_executor ex_;
  const bool own_group_;
  bool watching_ = false;
  std::optional<ProcessExit> exit_;
  std::vector<rt::oneshot::Sender<WaitOutcome>> waiters_;
};

}  // namespace nuvro::coding_cli::detail
