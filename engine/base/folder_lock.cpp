#include "engine/base/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace nuvro {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code FolderLock::take(const std::filesystem::path& folder) { return take(folder, {}); }

std::error_code FolderLock::take(const std::filesystem::path& folder, const std::function<bool()>& stop) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::system_category());
  if (!stop) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  } else {
    // flock has no timed wait: a waiter that must look up now and then tries in short sleeps, the
    // first ones shorter, as most holders are done within a few milliseconds.
    constexpr auto kAsk = std::chrono::milliseconds(50);
    auto nap = std::chrono::milliseconds(1);
    auto asked = std::chrono::steady_clock::now();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() - asked >= kAsk) {
        if (stop()) {
          ::close(fd);
          return std::make_error_code(std::errc::operation_canceled);
        }
        asked = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, std::chrono::milliseconds(10));
    }
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace nuvro
