/*
 * Runs the blocking write of a workspace on the blocking pool and turns its outcome into a
 * projection result, so the awaiting coroutine does not hold up its own thread.
 */
#include "engine/coding_cli/workspace.hpp"

#include "engine/rt/task.hpp"

namespace nuvro::coding_cli {

asio::awaitable<ProjectionResult> write_workspace_files(std::filesystem::path workdir, std::vector<OwnedFile> files,
                                                        std::string record_folder) {
  std::expected<void, OwnedFilesError> written;
  try {
    // The closure owns its inputs; workdir is copied, not moved, because the catch below still
    // names it.
    auto op = rt::spawn_blocking([workdir, files = std::move(files), record_folder] {
      return write_owned_files(workdir, files, record_folder);
    });
    written = co_await std::move(op);
  } catch (...) {
    // A blocking step that ends without a result counts as "background task failed".
    co_return std::unexpected(ProjectionError::filesystem(workdir.string(), std::string("background task failed")));
  }
  if (written) co_return ProjectionResult{};
  const OwnedFilesError& e = written.error();
  // A System error passes on its code, the other kinds their reason text.
  if (e.kind == OwnedFilesError::Kind::System) co_return std::unexpected(ProjectionError::filesystem(e.path.string(), e.code));
  co_return std::unexpected(ProjectionError::filesystem(e.path.string(), e.reason()));
}

}  // namespace nuvro::coding_cli
