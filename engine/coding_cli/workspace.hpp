#pragma once
// Writing a tool's workspace files, on the blocking pool. Failures name the path:
// "filesystem error at {path}: {reason}".
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

using ProjectionResult = std::expected<void, ProjectionError>;

// Creates `dir` with every missing parent.
asio::awaitable<ProjectionResult> create_workspace_dir(std::filesystem::path dir);
// Creates the parent folder, then replaces the file whole with `text` (a new file renamed
// over it). `mode`: the permission bits of the new file, before the umask.
asio::awaitable<ProjectionResult> write_workspace_file(std::filesystem::path path, std::string text,
                                                       unsigned mode = 0666);

}  // namespace nuvro::coding_cli
