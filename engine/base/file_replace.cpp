#include "engine/base/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/ids.hpp"

namespace nuvro {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Writes the text to a fresh temporary in `dir`; on success `tmp` names it.
std::error_code write_temporary(const std::filesystem::path& target, std::string_view text,
                                const std::filesystem::path& dir, unsigned mode, std::filesystem::path& tmp) {
  tmp = dir / ("." + target.stem().string() + ".tmp-" + uuid_v4());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  std::error_code failed;
  for (std::size_t off = 0; off < text.size() && !failed;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) off += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else failed = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  }
  if (::close(fd) != 0 && !failed) failed = last_error();
  if (failed) ::unlink(tmp.c_str());
  return failed;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::error_code replace_file_staged(const std::filesystem::path& target, std::string_view text,
                                    const std::filesystem::path& staging_dir, unsigned mode) {
  std::filesystem::path tmp;
  if (auto e = write_temporary(target, text, staging_dir, mode, tmp)) return e;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

std::error_code replace_file(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  return replace_file_staged(target, text, folder_of(target), mode);
}

std::error_code create_file_whole(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  std::filesystem::path tmp;
  if (auto e = write_temporary(target, text, folder_of(target), mode, tmp)) return e;
  // link() refuses an existing target, which rename() would replace.
  std::error_code failed;
  if (::link(tmp.c_str(), target.c_str()) != 0) failed = last_error();
  ::unlink(tmp.c_str());
  return failed;
}

}  // namespace nuvro
