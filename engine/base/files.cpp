#include "engine/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/base/text.hpp"

namespace nuvro {

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  if (path_has_nul(path)) return std::unexpected(std::string("path contains a NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace nuvro
