#pragma once
// Writing a tool's workspace files, on the blocking pool, through write_owned_files: a file in the
// way that the harness did not write, or a linked folder, fails the projection before anything is
// written. Failures name the path: "filesystem error at {path}: {reason}".
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/owned_files.hpp"
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

using ProjectionResult = std::expected<void, ProjectionError>;

// Creates `workdir` with every missing parent, then writes each file whole below it (paths
// relative to it; `mode`: the permission bits of a new file, before the umask). The record of
// what was written is kept in `record_folder` (relative to `workdir`), where every file lies.
asio::awaitable<ProjectionResult> write_workspace_files(std::filesystem::path workdir, std::vector<OwnedFile> files,
                                                        std::string record_folder = {});

}  // namespace nuvro::coding_cli
