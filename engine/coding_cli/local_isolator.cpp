/*
 * Starts a command on a new pseudo-terminal or on pipes and returns a handle whose streams are
 * bounded channels. Either way the descriptors are opened first, then the child is spawned and put
 * under watch, and last a task for each stream is started on the caller's executor. Reader tasks
 * move bytes from a descriptor to a channel and the writer task does the reverse; each owns its
 * descriptor and ends when the other side of its channel is gone. The handle shares the Child
 * object with its waits, and a set-up step that fails after the spawn kills the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/coding_cli/child.hpp"
#include "engine/coding_cli/isolator.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::coding_cli {

std::string IsolatorError::display() const {
  switch (kind_) {
    case Kind::SpawnFailed: return "spawn failed: " + payload_;
    case Kind::Io: return "io error: " + payload_;
    case Kind::Pty: return "pty error: " + payload_;
    case Kind::AlreadyExited: return "process already exited";
    case Kind::Docker: return "docker error: " + payload_;
    case Kind::NotSupported: return "not supported in this isolator: " + payload_;
  }
  // Reached only by a value outside the enumerators.
  return payload_;
}

namespace {

using detail::Child;
using detail::Fd;
using Descriptor = asio::posix::stream_descriptor;

std::string os_text(std::error_code ec) { return ec.message(); }
std::string os_text(int err) { return std::system_category().message(err); }

// Turns a plain descriptor into one asio can wait on. Ownership passes on success only; on failure
// `fd` still holds the number and closes it.
std::expected<Descriptor, std::error_code> descriptor(const asio::any_io_executor& ex, Fd fd) {
  // write_chunk calls write directly and relies on EAGAIN when the child is slow; a blocking
  // descriptor would hold up the executor's thread.
  if (auto ec = detail::set_nonblocking(fd.get())) return std::unexpected(ec);
  Descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(fd.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  // The stream descriptor owns the number from here; without the release both would close it.
  fd.release();
  return sd;
}

// A write that cannot raise SIGPIPE in this process: the signal is blocked on this thread
// for the call, and one the call raised is taken before it is unblocked.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the write belongs to someone else and must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  // Kept because the signal calls below can change errno, while the caller decides on the write's
  // own error.
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    // The zero timeout takes the pending signal without waiting for one; only an interrupted call
    // is repeated.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Puts back the former mask instead of unblocking, so a caller that had SIGPIPE blocked keeps it
  // so.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// Writes the whole chunk; false on any failure (a write taking 0 bytes counts as one).
asio::awaitable<bool> write_chunk(Descriptor& sd, const Chunk& chunk) {
  // Counts the bytes already taken, as a write may be partial: with 10000 bytes and a first write
  // of 4096, the next starts at offset 4096 with 5904 left. An empty chunk succeeds without a
  // write.
  std::size_t off = 0;
  while (off < chunk.size()) {
    ssize_t n = write_without_sigpipe(sd.native_handle(), chunk.data() + off, chunk.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The descriptor is full, so the coroutine suspends until it can be written and then tries
      // the same bytes again.
      auto op = sd.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(op);
      if (ec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

// Input chunks to the child until the sender is gone or a write fails; ending closes it.
asio::awaitable<void> input_writer(Descriptor sd, ChunkReceiver rx) {
  for (;;) {
    auto next = rx.recv();
    std::optional<Chunk> chunk = co_await std::move(next);
    if (!chunk) break;
    // Works on `sd` and `chunk` by reference; both live in this coroutine's frame until the write
    // is done.
    auto w = write_chunk(sd, *chunk);
    bool ok = co_await std::move(w);
    if (!ok) break;
  }
}

// Raw reads of the terminal, at most kPtyReadSize bytes each; EIO (the terminal's end once
// the child and its descendants have closed it) or any other error ends the output.
asio::awaitable<void> pty_reader(Descriptor sd, ChunkSender tx) {
  std::vector<std::uint8_t> buf(kPtyReadSize);
  for (;;) {
    auto op = sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) break;
    // Copies just the bytes read, so the buffer can be used again while the chunk waits in the
    // channel.
    Chunk chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    auto send = tx.send(std::move(chunk));
    // Suspends while the channel is full, and the terminal is then not read. At most 128 chunks of
    // 4096 bytes, 524288 bytes, wait in the channel.
    auto sent = co_await std::move(send);
    if (!sent) break;
  }
}

// Lines with their line feed, bytes as they come (not decoded), read to the end of the
// stream. A line longer than kMaxLineChunk goes on in pieces of that size.
asio::awaitable<void> pipe_line_reader(Descriptor sd, ChunkSender tx) {
  std::vector<std::uint8_t> buf(kPipeReadSize);
  // The unfinished line, carried from one read to the next. It is shorter than kMaxLineChunk
  // whenever the inner loop starts a pass, so each pass takes at least one byte.
  Chunk line;
  for (;;) {
    auto op = sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    // The end of the stream arrives as an error too; what is left in `line` is sent after the
    // loop.
    if (ec) break;
    std::size_t pos = 0;
    while (pos < n) {
      const auto* start = buf.data() + pos;
      const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', n - pos));
      // One past the line feed, or the end of the data. For "ab\ncd" the first pass has end 3 and
      // sends "ab\n"; the second has end 5 and keeps "cd" for the next read.
      std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) + 1 : n;
      std::size_t take = std::min(end - pos, kMaxLineChunk - line.size());
      line.insert(line.end(), start, start + take);
      pos += take;
      // Goes on collecting unless the piece is full or its line feed has just been copied. A line
      // of exactly 8 MiB before its line feed goes out as one full piece, then a chunk holding
      // only the line feed.
      if (line.size() < kMaxLineChunk && !(nl && pos == end)) continue;
      auto send = tx.send(std::exchange(line, Chunk{}));
      auto sent = co_await std::move(send);
      if (!sent) co_return;
    }
  }
  // A last line without a line feed is sent as it is.
  if (!line.empty()) {
    auto send = tx.send(std::move(line));
    (void)co_await std::move(send);
  }
}

// Empties the slot under the lock, so of two callers at once only one gets the channel end.
template <class T>
std::optional<T> take_once(std::mutex& m, std::optional<T>& slot) {
  std::lock_guard lk(m);
  return std::exchange(slot, std::nullopt);
}

// A child on a terminal. Its output and errors arrive as one stream, so there is no separate
// stderr to take.
class PtyProcess final : public IsolatedProcess {
 public:
  PtyProcess(Fd master, std::shared_ptr<Child> child, ChunkReceiver out, ChunkSender in)
      : master_(std::move(master)), child_(std::move(child)), out_(std::move(out)),
        in_(std::move(in)) {}

  std::optional<ChunkReceiver> take_stdout() override { return take_once(takes_, out_); }
  std::optional<ChunkReceiver> take_stderr() override { return std::nullopt; }
  std::optional<ChunkSender> take_stdin() override { return take_once(takes_, in_); }
  bool is_pty() const override { return true; }

  asio::awaitable<IsolatorResult<void>> resize(std::uint16_t cols, std::uint16_t rows) override {
    // The lock keeps resizes apart. Nothing is awaited while it is held, so the mutex is released
    // on the thread that took it.
    std::lock_guard lk(master_m_);
    // winsize has rows first, the reverse of this method's parameters.
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
      co_return std::unexpected(IsolatorError::pty("resize: " + os_text(errno)));
    co_return IsolatorResult<void>{};
  }

  asio::awaitable<IsolatorResult<void>> kill() override {
    if (auto ec = child_->kill()) co_return std::unexpected(IsolatorError::pty("kill: " + os_text(ec)));
    co_return IsolatorResult<void>{};
  }
  void kill_now() noexcept override { (void)child_->kill(); }

  asio::awaitable<IsolatorResult<ProcessExit>> wait() override {
    // The wait gets the shared child, and nothing after it touches this handle's members.
    auto op = Child::wait(child_);
    auto r = co_await std::move(op);
    if (r) co_return *r;
    // The prefix tells which stage failed, as reported by the child's wait.
    const char* step = r.error().waiting ? "wait: " : "join: ";
    co_return std::unexpected(IsolatorError::pty(step + os_text(r.error().error)));
  }

 private:
  std::mutex master_m_;
  // Used for resizing; the reader and writer tasks work on duplicates.
  Fd master_;
  std::shared_ptr<Child> child_;
  std::mutex takes_;
  std::optional<ChunkReceiver> out_;
  std::optional<ChunkSender> in_;
};

// A child on pipes. A stream that was not captured has an empty slot from the start, so taking it
// gives none.
class PipedProcess final : public IsolatedProcess {
 public:
  PipedProcess(std::shared_ptr<Child> child, std::optional<ChunkReceiver> out,
               std::optional<ChunkReceiver> err, ChunkSender in)
      : child_(std::move(child)), out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {}

  std::optional<ChunkReceiver> take_stdout() override { return take_once(takes_, out_); }
  std::optional<ChunkReceiver> take_stderr() override { return take_once(takes_, err_); }
  std::optional<ChunkSender> take_stdin() override { return take_once(takes_, in_); }
  bool is_pty() const override { return false; }

  asio::awaitable<IsolatorResult<void>> resize(std::uint16_t, std::uint16_t) override {
    co_return std::unexpected(IsolatorError::not_supported("resize on piped stdin process"));
  }

  asio::awaitable<IsolatorResult<void>> kill() override {
    if (auto ec = child_->kill()) co_return std::unexpected(IsolatorError::io(ec));
    co_return IsolatorResult<void>{};
  }
  void kill_now() noexcept override { (void)child_->kill(); }

  asio::awaitable<IsolatorResult<ProcessExit>> wait() override {
    auto op = Child::wait(child_);
    auto r = co_await std::move(op);
    if (r) co_return *r;
    co_return std::unexpected(IsolatorError::io(r.error().error));
  }

 private:
  std::shared_ptr<Child> child_;
  std::mutex takes_;
  std::optional<ChunkReceiver> out_, err_;
  std::optional<ChunkSender> in_;
};

IsolatorResult<std::unique_ptr<IsolatedProcess>> start_pty(const CliCommand& cmd,
                                                           const asio::any_io_executor& ex) {
  auto pty_error = [](std::string step, std::error_code ec) {
    return std::unexpected(IsolatorError::pty(std::move(step) + os_text(ec)));
  };
  // Must be called straight after the failing call, before anything else can change errno.
  auto last = [] { return std::error_code(errno, std::system_category()); };

  // O_NOCTTY keeps the terminal from becoming this process's controlling one; O_CLOEXEC keeps the
  // master out of programs started later.
  Fd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return pty_error("openpty: ", last());
  // ptsname_r fills this buffer, where ptsname would use static storage shared between threads.
  char name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0)
    return pty_error("openpty: ", last());
  // Set before the child starts, so the first size it can ask for is 32 rows by 120 columns.
  winsize ws{kPtyRows, kPtyColumns, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return pty_error("openpty: ", last());

  // This process never opens the subordinate side, so the terminal ends when the child's
  // side of it is closed.
  auto spawned = detail::spawn_child(cmd, detail::ChildStdio{.terminal = name});
  if (!spawned)
    return std::unexpected(IsolatorError::pty("spawn_command: " + cmd.program + ": " + spawned.error()));
  auto child = std::make_shared<Child>(spawned->pid, std::move(spawned->pidfd), ex, true);
  // The watch begins before the steps that can still fail, so a child ended by `abandon` is reaped
  // as well.
  Child::watch(child);
  // No handle will reach a child started by a failed start: end it (it is reaped as usual).
  auto abandon = [&](std::string step, std::error_code ec) {
    (void)child->kill();
    return pty_error(std::move(step), ec);
  };

  // Reader and writer each get a duplicate, so a task that ends closes only its own descriptor.
  auto reader_fd = detail::dup_fd(master.get());
  if (!reader_fd) return abandon("clone reader: ", reader_fd.error());
  auto writer_fd = detail::dup_fd(master.get());
  if (!writer_fd) return abandon("take writer: ", writer_fd.error());
  auto reader = descriptor(ex, std::move(*reader_fd));
  if (!reader) return abandon("clone reader: ", reader.error());
  auto writer = descriptor(ex, std::move(*writer_fd));
  if (!writer) return abandon("take writer: ", writer.error());

  // Each channel is split: one end goes to a task, the other to the handle.
  auto [out_tx, out_rx] = rt::mpsc::bounded<Chunk>(kPtyOutputCapacity);
  auto [in_tx, in_rx] = rt::mpsc::bounded<Chunk>(kPtyInputCapacity);
  rt::spawn(ex, pty_reader(std::move(*reader), std::move(out_tx)));
  rt::spawn(ex, input_writer(std::move(*writer), std::move(in_rx)));
  return std::make_unique<PtyProcess>(std::move(master), std::move(child), std::move(out_rx),
                                      std::move(in_tx));
}

IsolatorResult<std::unique_ptr<IsolatedProcess>> start_piped(const CliCommand& cmd,
                                                             const SpawnOptions& opts,
                                                             const asio::any_io_executor& ex) {
  auto failed = [&](const std::string& text) {
    return std::unexpected(IsolatorError::spawn_failed(cmd.program + ": " + text));
  };
  // Standard input is always a pipe; only the two output streams are optional.
  auto in = detail::make_pipe();
  if (!in) return failed(os_text(in.error()));
  std::optional<detail::Pipe> out, err;
  for (auto [wanted, slot] : {std::pair{opts.capture_stdout, &out}, std::pair{opts.capture_stderr, &err}}) {
    if (!wanted) continue;
    auto p = detail::make_pipe();
    if (!p) return failed(os_text(p.error()));
    *slot = std::move(*p);
  }
  // The stdio record holds bare numbers, so the pipes must stay open until spawn_child returns; -1
  // marks a stream that is not captured.
  detail::ChildStdio stdio{.in = in->read.get(),
                           .out = out ? out->write.get() : -1,
                           .err = err ? err->write.get() : -1};
  auto spawned = detail::spawn_child(cmd, stdio);
  // The child's ends close here, so the child alone holds them.
  in->read.reset();
  // A write end left open here would keep the reader from seeing the end of the stream after the
  // child exits. This runs before the spawn result is checked, so both outcomes close the ends.
  if (out) out->write.reset();
  if (err) err->write.reset();
  if (!spawned) return failed(spawned.error());
  auto child = std::make_shared<Child>(spawned->pid, std::move(spawned->pidfd), ex, true);
  Child::watch(child);
  // As on a terminal, no handle will reach this child, so it is killed before the error is
  // returned.
  auto abandon = [&](std::error_code ec) {
    (void)child->kill();
    return std::unexpected(IsolatorError::io(ec));
  };

  std::optional<ChunkReceiver> out_rx, err_rx;
  for (auto [pipe, capacity, slot] : {std::tuple{&out, kStdoutCapacity, &out_rx},
                                      std::tuple{&err, kStderrCapacity, &err_rx}}) {
    // A stream that was not asked for gets no channel and no task.
    if (!*pipe) continue;
    auto sd = descriptor(ex, std::move((*pipe)->read));
    if (!sd) return abandon(sd.error());
    auto [tx, rx] = rt::mpsc::bounded<Chunk>(capacity);
    rt::spawn(ex, pipe_line_reader(std::move(*sd), std::move(tx)));
    *slot = std::move(rx);
  }
  // The writer task becomes the sole owner of this end in this process, so the child reads end of
  // file once the task finishes.
  auto sd = descriptor(ex, std::move(in->write));
  if (!sd) return abandon(sd.error());
  auto [in_tx, in_rx] = rt::mpsc::bounded<Chunk>(kStdinCapacity);
  rt::spawn(ex, input_writer(std::move(*sd), std::move(in_rx)));
  return std::make_unique<PipedProcess>(std::move(child), std::move(out_rx), std::move(err_rx),
                                        std::move(in_tx));
}

}  // namespace

asio::awaitable<IsolatorResult<std::unique_ptr<IsolatedProcess>>> LocalIsolator::spawn(
    CliCommand command, SpawnOptions options) {
  // The stream tasks run on the calling coroutine's executor and go on after this call returns.
  auto ex = co_await asio::this_coro::executor;
  if (command.pty) co_return start_pty(command, ex);
  co_return start_piped(command, options, ex);
}

}  // namespace nuvro::coding_cli
