#include "engine/coding_cli/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>  // pidfd calls: some glibc point releases ship <sys/pidfd.h> without C linkage
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/rt/task.hpp"

extern char** environ;

namespace nuvro::coding_cli::detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::string error_text(int err) { return std::system_category().message(err); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool command_has_nul(const CliCommand& cmd) {
  if (has_nul(cmd.program) || has_nul(cmd.cwd)) return true;
  for (const auto& a : cmd.args)
    if (has_nul(a)) return true;
  for (const auto& [k, v] : cmd.env)
    if (has_nul(k) || has_nul(v)) return true;
  return false;
}

// The inherited environment with the command's entries added or replacing theirs.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (!add.contains(name)) out.emplace_back(kv);
  }
  for (const auto& [k, v] : add) out.push_back(k + "=" + v);
  return out;
}

// The PATH the child will see decides where its program is found.
std::string effective_path(const CliCommand& cmd) {
  if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) return it->second;
  if (const char* p = ::getenv("PATH")) return p;
  return "/bin:/usr/bin";
}

// The program to exec: as given when it has a '/', else the first executable regular file
// on PATH. A relative entry is relative to the child's folder, where the exec happens.
std::expected<std::string, int> resolve_program(const CliCommand& cmd) {
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  if (cmd.program.empty()) return std::unexpected(ENOENT);
  const std::string path = effective_path(cmd);
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + cmd.program;
    std::string probe = candidate.front() == '/' ? candidate : cmd.cwd + "/" + candidate;
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(probe.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(err);
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&fa_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each step gives 0 or an errno value; the first failure is kept.
  void step(int rc) {
    if (rc != 0 && rc_ == 0) rc_ = rc;
  }
  int rc() const { return rc_; }
  posix_spawn_file_actions_t* actions() { return &fa_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

void plan_stdio(SpawnSetup& s, const ChildStdio& stdio) {
  if (!stdio.terminal.empty()) {
    // A session leader opening a terminal without O_NOCTTY makes it its controlling
    // terminal; only then does a resize reach the child as SIGWINCH.
    s.step(::posix_spawn_file_actions_addopen(s.actions(), 0, stdio.terminal.c_str(), O_RDWR, 0));
    s.step(::posix_spawn_file_actions_adddup2(s.actions(), 0, 1));
    s.step(::posix_spawn_file_actions_adddup2(s.actions(), 0, 2));
    return;
  }
  const int fds[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0)
      s.step(::posix_spawn_file_actions_adddup2(s.actions(), fds[target], target));
    else
      s.step(::posix_spawn_file_actions_addopen(s.actions(), target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0));
  }
}

void plan_attributes(SpawnSetup& s, bool session) {
  // The child starts with no blocked signals and with SIGPIPE and SIGXFSZ at their defaults,
  // whatever this process (Python ignores both) or the spawning thread has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  s.step(::posix_spawnattr_setsigmask(s.attr(), &none));
  s.step(::posix_spawnattr_setsigdefault(s.attr(), &defaults));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // A group of its own, so a kill also ends what the tool started.
    flags |= POSIX_SPAWN_SETPGROUP;
    s.step(::posix_spawnattr_setpgroup(s.attr(), 0));
  }
  s.step(::posix_spawnattr_setflags(s.attr(), flags));
}

// Copies the pidfd for the waiting task's descriptor; the original stays for kill.
std::expected<int, std::error_code> watch_copy(int pidfd) {
  int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<Fd, std::error_code> dup_fd(int fd) {
  auto r = watch_copy(fd);
  if (!r) return std::unexpected(r.error());
  return Fd(*r);
}

std::error_code set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return last_error();
  return {};
}

std::expected<Spawned, std::string> spawn_child(const CliCommand& cmd, const ChildStdio& stdio) {
  // The C calls would cut at a NUL and run another program or a shortened argument.
  if (command_has_nul(cmd)) return std::unexpected(std::string("NUL byte in command"));
  auto path = resolve_program(cmd);
  if (!path) return std::unexpected(error_text(path.error()));

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = child_environment(cmd.env);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);

  SpawnSetup setup;
  // A missing folder fails the spawn itself.
  setup.step(::posix_spawn_file_actions_addchdir_np(setup.actions(), cmd.cwd.c_str()));
  plan_stdio(setup, stdio);
  plan_attributes(setup, !stdio.terminal.empty());
  if (setup.rc() != 0) return std::unexpected(error_text(setup.rc()));

  pid_t pid = 0;
  // posix_spawn reports the exec's own failure (and the folder's) as its result.
  int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(error_text(rc));

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    // Still unreaped, so the pid is still this child's.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error_text(err));
  }
  return Spawned{pid, Fd(pidfd)};
}

// ---- Child -------------------------------------------------------------------------------

void Child::watch(const std::shared_ptr<Child>& self) {
  std::expected<int, std::error_code> fd = std::unexpected(std::error_code());
  {
    std::lock_guard lk(self->m_);
    if (self->watching_ || self->exit_) return;
    fd = watch_copy(self->pidfd_.get());
    if (fd) self->watching_ = true;
  }
  if (!fd) {
    self->finish(std::unexpected(WaitFailure{fd.error()}));
    return;
  }
  rt::spawn(self->ex_, reap(self, *fd));
}

asio::awaitable<void> Child::reap(std::shared_ptr<Child> self, int watch_fd) {
  WaitOutcome out = std::unexpected(WaitFailure{std::make_error_code(std::errc::operation_canceled), false});
  {
    // A pidfd turns readable when its process exits.
    asio::posix::stream_descriptor sd(self->ex_);
    boost::system::error_code aec;
    sd.assign(watch_fd, aec);
    if (aec) {
      ::close(watch_fd);
      out = std::unexpected(WaitFailure{std::error_code(aec.value(), std::system_category())});
    }
    while (!aec) {
      auto op = sd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(op);
      if (ec) break;  // cancelled: the task ends without an outcome
      std::lock_guard lk(self->m_);
      siginfo_t si{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self->pidfd_.get()), &si,
                   WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        out = std::unexpected(WaitFailure{last_error()});
        break;
      }
      if (si.si_pid == 0) continue;  // not exited after all
      std::optional<std::int32_t> code = -1;
      if (si.si_code == CLD_EXITED) code = si.si_status;
      self->exit_ = ProcessExit::with_code(code);
      self->pidfd_.reset();
      out = *self->exit_;
      break;
    }
  }
  self->finish(out);
}

void Child::finish(const WaitOutcome& out) {
  std::vector<rt::oneshot::Sender<WaitOutcome>> woken;
  {
    std::lock_guard lk(m_);
    watching_ = false;
    woken.swap(waiters_);
  }
  for (auto& w : woken) (void)w.send(out);
}

asio::awaitable<WaitOutcome> Child::wait(std::shared_ptr<Child> self) {
  rt::oneshot::Receiver<WaitOutcome> rx;
  {
    std::lock_guard lk(self->m_);
    if (self->exit_) co_return *self->exit_;
    auto [tx, r] = rt::oneshot::channel<WaitOutcome>();
    self->waiters_.push_back(std::move(tx));
    rx = std::move(r);
  }
  // Starts the waiting task again after a failed wait; a no-op while it runs.
  watch(self);
  auto op = rx.recv();
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(WaitFailure{std::make_error_code(std::errc::operation_canceled), false});
  co_return std::move(*got);
}

std::error_code Child::kill() {
  std::lock_guard lk(m_);
  if (exit_ || !pidfd_) return {};
  // The pidfd cannot name a reused pid; while the child is unreaped its pid (and so its
  // group id) is still its own.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) return last_error();
  if (own_group_) ::kill(-pid_, SIGKILL);
  return {};
}

}  // namespace nuvro::coding_cli::detail
