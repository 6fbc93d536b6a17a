#include "engine/base/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/ids.hpp"

namespace nuvro {

std::error_code replace_file(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  auto err = [] { return std::error_code(errno, std::system_category()); };
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path tmp = dir / ("." + target.filename().string() + ".tmp-" + uuid_v4());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return err();
  std::error_code failed;
  for (std::size_t off = 0; off < text.size() && !failed;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) off += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else failed = n < 0 ? err() : std::make_error_code(std::errc::io_error);
  }
  if (::close(fd) != 0 && !failed) failed = err();
  if (!failed && ::rename(tmp.c_str(), target.c_str()) != 0) failed = err();
  if (failed) ::unlink(tmp.c_str());
  return failed;
}

}  // namespace nuvro
