#include "engine/base/file_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuvro {

std::optional<AppendFailure> append_line(const std::filesystem::path& path, std::string_view line, bool no_follow) {
  auto err = [] { return std::error_code(errno, std::system_category()); };
  int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  if (no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0666);
  // A file we may write but not read gets the line without the look at its end.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), (flags & ~O_RDWR) | O_WRONLY, 0666);
  if (fd < 0) return AppendFailure{AppendFailure::Step::Open, err()};
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  // A writer killed part way left a line without its end: end it, so this line stands alone.
  char last = '\n';
  const bool torn = sized && S_ISREG(before.st_mode) && before.st_size > 0 &&
                    ::pread(fd, &last, 1, before.st_size - 1) == 1 && last != '\n';
  std::string text;
  text.reserve(line.size() + 2);
  if (torn) text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  std::size_t off = 0;
  std::error_code failed;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n < 0 ? err() : std::make_error_code(std::errc::io_error);
      break;
    }
  }
  if (failed && off > 0 && sized) {
    // Only our partial line sits at the end: take it back so the file stays whole lines.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size == before.st_size + static_cast<off_t>(off))
      (void)::ftruncate(fd, before.st_size);
  }
  if (::close(fd) != 0 && !failed) failed = err();
  if (failed) return AppendFailure{AppendFailure::Step::Write, failed};
  return std::nullopt;
}

}  // namespace nuvro
