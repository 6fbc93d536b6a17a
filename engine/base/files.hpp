#pragma once
// Whole-file reads and path checks shared by the areas that keep hand-edited files on disk.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvro {

// True when the path holds a NUL byte, which the system calls would silently cut short so
// that another file is touched.
bool path_has_nul(const std::filesystem::path& path);

// Reads the whole file as UTF-8 text. The error is the reason: the system's message,
// "path contains a NUL byte", "stream did not contain valid UTF-8", or "file is larger than the
// limit of N bytes" for a file past `max_bytes` (by its size, before anything is read, or as it
// is read, for a file that grows or has no size).
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes = std::size_t(-1));
// The same read, the bytes as they are (no UTF-8 check).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                         std::size_t max_bytes = std::size_t(-1));

// True when `name` is one plain path component: not empty, not "." or "..", and holding no
// "/" and no NUL. Only such names may be joined below a folder without leaving it.
bool is_plain_component(std::string_view name);

}  // namespace nuvro
