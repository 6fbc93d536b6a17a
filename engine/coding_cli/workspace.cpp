#include "engine/coding_cli/workspace.hpp"

#include "engine/base/file_replace.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::coding_cli {

namespace {

std::error_code make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

// Runs a blocking file step; one that ends without a result counts as "background task failed".
template <class F>
asio::awaitable<ProjectionResult> on_pool(std::filesystem::path shown, F step) {
  std::error_code ec;
  try {
    auto op = rt::spawn_blocking(std::move(step));
    ec = co_await std::move(op);
  } catch (...) {
    co_return std::unexpected(ProjectionError::filesystem(shown.string(), std::string("background task failed")));
  }
  if (ec) co_return std::unexpected(ProjectionError::filesystem(shown.string(), ec));
  co_return ProjectionResult{};
}

}  // namespace

asio::awaitable<ProjectionResult> create_workspace_dir(std::filesystem::path dir) {
  auto op = on_pool(dir, [dir] { return make_dirs(dir); });
  co_return co_await std::move(op);
}

asio::awaitable<ProjectionResult> write_workspace_file(std::filesystem::path path, std::string text, unsigned mode) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    auto dir_op = create_workspace_dir(path.parent_path());
    auto made = co_await std::move(dir_op);
    if (!made) co_return made;
  }
  auto op = on_pool(path, [path, text = std::move(text), mode] { return replace_file(path, text, mode); });
  co_return co_await std::move(op);
}

}  // namespace nuvro::coding_cli
