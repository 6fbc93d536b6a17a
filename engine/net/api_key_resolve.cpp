/*
 * Turns a key source into the key at call time, so a changed variable or file is seen by the next
 * call. A literal is copied, a variable is looked up in the environment, and a file is read whole,
 * checked as UTF-8 and searched for its first line that is not blank. Every failure comes out as
 * the same error without detail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/text.hpp"
#include "engine/net/api_key.hpp"

namespace nuvro::net {
namespace {

// A key file is a line or two; anything bigger (or endless, like /dev/zero) is not one.
constexpr std::size_t kMaxKeyFile = 1 << 20;

NetResult<std::string> read_key_file(const std::string& path) {
  // open() takes a C string, so a path with a NUL inside would be cut there and name another file.
  if (path.find('\0') != std::string::npos) return net_fail(NetError::auth());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return net_fail(NetError::auth());
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      wipe_string(text);
      return net_fail(NetError::auth());
    }
    if (n == 0) break;
    // Checked before the append, so a file of exactly 1 MiB still passes and one byte more is
    // refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxKeyFile) {
      ::close(fd);
      wipe_string(text);
      return net_fail(NetError::auth());
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  volatile char* b = buf;
  for (std::size_t i = 0; i < sizeof buf; ++i) b[i] = 0;
  return text;
}

}  // namespace

NetResult<Secret> ApiKey::resolve() const {
  switch (source_) {
    case Source::Literal:
      return Secret(value_);
    case Source::Env: {
      // As with the path: getenv() would look up only the part before the NUL.
      if (value_.find('\0') != std::string::npos) return net_fail(NetError::auth());
      const char* v = std::getenv(value_.c_str());
      if (v == nullptr || !is_valid_utf8(v)) return net_fail(NetError::auth());
      return Secret(std::string(v));
    }
    case Source::File: {
      auto text = read_key_file(value_);
      if (!text) return net_fail(text.error());
      if (!is_valid_utf8(*text)) {
        wipe_string(*text);
        return net_fail(NetError::auth());
      }
      std::string_view rest = *text;
      std::optional<std::string> found;
      // "\n  \n abc" passes over two blank lines and gives "abc". A last line without a newline is
      // examined before the break.
      while (!found) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty()) found.emplace(trimmed);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // `found` holds its own copy by now; `rest` still points into the wiped text.
      wipe_string(*text);
      if (!found) return net_fail(NetError::auth());
      Secret s(std::move(*found));
      return s;
    }
  }
  return net_fail(NetError::auth());
}

}  // namespace nuvro::net
