#pragma once
// Appending one line to a file so that no reader sees half of it from this writer: the line and
// its LF go in one write (a short write is finished), and a write that fails part way is cut
// back off the file when nothing else was appended meanwhile. A file that does not end in a LF
// (a writer killed part way) gets one first, in the same write, so the torn line stays apart.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace nuvro {

struct AppendFailure {
  enum class Step { Open, Write } step;
  std::error_code error;
};

// Opens with O_APPEND | O_CREAT (0666 before the umask), plus O_NOFOLLOW when `no_follow`,
// appends `line` + "\n" and closes. No folder is made.
std::optional<AppendFailure> append_line(const std::filesystem::path& path, std::string_view line, bool no_follow = false);

}  // namespace nuvro
