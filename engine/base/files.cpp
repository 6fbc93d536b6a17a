/*
 * Reads whole files into strings under a size limit and checks paths and names before they reach
 * the system calls. read_utf8_file adds a UTF-8 check to read_file_bytes, which does all the
 * reading and closes its descriptor on each way out. Failures come back as message strings.
 */
#include "engine/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "engine/base/text.hpp"

namespace nuvro {

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  if (path_has_nul(path)) return std::unexpected(std::string("path contains a NUL byte"));
  const auto too_large = [max_bytes] {
    return std::unexpected("file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  // Sized by the file's length when it has one, then read until the end (the file may grow).
  struct stat st {};
  // A length of 0 is not trusted as the end: files under /proc, for one, report 0 and still have
  // contents.
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  if (sized && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  // The spare byte lets the read that finds the end happen without growing: a 100-byte file gets a
  // 101-byte buffer, and the second read returns 0.
  std::size_t want = sized ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::string text(want, '\0');
  std::size_t have = 0;
  for (;;) {
    // Checked after each read, so at most one buffer beyond the limit is held. Exactly `max_bytes`
    // bytes are still accepted.
    if (have > max_bytes) {
      ::close(fd);
      return too_large();
    }
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(err));
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  return text;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file_bytes(path, max_bytes);
  if (text && !is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace nuvro
