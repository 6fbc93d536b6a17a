#include "engine/speech/audio_file.hpp"

#include "engine/speech/detail/huge_pages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvro::speech {

namespace {

SttResult<std::string> os_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return stt_fail(SttError::io("path contains a NUL byte"));
  return std::string(path);
}

// File errors carry the path: "io: {path}: {reason}".
SttError io_at(std::string_view path, int err) {
  return SttError::io(std::string(path) + ": " + std::generic_category().message(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SttResult<std::vector<std::uint8_t>> read_audio_file(std::string_view path, std::uint64_t max_bytes) {
  auto p = os_path(path);
  if (!p) return stt_fail(p.error());
  Fd f;
  // Non-blocking only for the open, so a FIFO without a writer cannot hold the call here.
  f.fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd < 0) return stt_fail(io_at(path, errno));
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return stt_fail(io_at(path, errno));
  if (S_ISDIR(st.st_mode)) return stt_fail(io_at(path, EISDIR));
  std::vector<std::uint8_t> out;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return stt_fail(io_at(path, EFBIG));
    // The extra byte is where the read that finds the end lands.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    detail::advise_huge_pages(out.data(), out.capacity());
  }
  const std::size_t chunk = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16;
  for (;;) {
    const std::size_t at = out.size();
    // One byte past the cap tells a file of exactly the cap from a longer one.
    const std::uint64_t left = max_bytes - at;
    // What the regular file has left and the byte after it; past that (it grew, or is no regular
    // file), 64 KiB at a time.
    const std::size_t step = chunk > at ? chunk - at : std::size_t{1} << 16;
    const std::size_t want = left >= step ? step : static_cast<std::size_t>(left) + 1;
    out.resize(at + want);
    const ssize_t n = ::read(f.fd, out.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(at);
        continue;
      }
      return stt_fail(io_at(path, errno));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > max_bytes) return stt_fail(io_at(path, EFBIG));
  }
  return out;
}

SttResult<void> require_regular_file(std::string_view path) {
  auto p = os_path(path);
  if (!p) return stt_fail(p.error());
  struct stat st{};
  if (::stat(p->c_str(), &st) != 0) return stt_fail(io_at(path, errno));
  if (!S_ISREG(st.st_mode)) return stt_fail(SttError::io(std::string(path) + ": not a regular file"));
  return {};
}

}  // namespace nuvro::speech
