#include "engine/base/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace nuvro {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code FolderLock::take(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::system_category());
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace nuvro
