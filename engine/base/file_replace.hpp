#pragma once
// Replacing a file whole: the text goes to a new file beside it, which is then renamed over
// the target. Readers see the old text or the new one, never a mix, and a link planted at the
// target is replaced rather than written through.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace nuvro {

// Blocking. `mode` is the new file's permission bits (before the process's umask). On failure
// the target is unchanged and no temporary file is left.
std::error_code replace_file(const std::filesystem::path& target, std::string_view text, unsigned mode = 0666);

// As replace_file, with the temporary file made in `staging_dir` (same file system as the
// target), for targets whose own folder is listed or pruned by others. The temporary's name
// starts with "." and does not end in the target's extension.
std::error_code replace_file_staged(const std::filesystem::path& target, std::string_view text,
                                    const std::filesystem::path& staging_dir, unsigned mode = 0666);

// As replace_file, for the entry `name` of the open folder `dir_fd`, the temporary beside it:
// for writers that walked down to the folder without following links.
std::error_code replace_file_at(int dir_fd, const std::filesystem::path& name, std::string_view text,
                                unsigned mode = 0666);

// Writes a new file whole, failing with file_exists when anything is at the target by then
// (a file that appeared meanwhile is never replaced).
std::error_code create_file_whole(const std::filesystem::path& target, std::string_view text, unsigned mode = 0666);
// The same for the entry `name` of the open folder `dir_fd`, the temporary beside it.
std::error_code create_file_whole_at(int dir_fd, const std::filesystem::path& name, std::string_view text,
                                     unsigned mode = 0666);
// As create_file_whole, with the temporary file made in `staging_dir` (same file system).
std::error_code create_file_whole_staged(const std::filesystem::path& target, std::string_view text,
                                         const std::filesystem::path& staging_dir, unsigned mode = 0666);

// A folder built under a temporary name beside its target and renamed onto it once whole, so
// that no one sees it half made. Named and locked as the temporary files are; one that is never
// renamed is removed with its contents.
class StagedFolder {
 public:
  StagedFolder() = default;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder();

  // Makes the folder, ".STEM.tmp-UUID" in the target's folder.
  std::error_code make(const std::filesystem::path& target);
  const std::filesystem::path& path() const { return path_; }
  // Renames it onto the target; on failure (a folder with entries there by then, say) it stays
  // staged, to be removed.
  std::error_code commit();

 private:
  std::filesystem::path path_;
  std::filesystem::path target_;
  int lock_ = -1;
};

// A writer holds its temporary (".STEM.tmp-UUID", STEM the target's name without its extension)
// locked until the rename, so one that is not locked was left by a writer killed part way.
// These remove such temporaries of `target` from `folder` (where its writes are staged), or of
// any target; what they cannot remove stays. The number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, const std::filesystem::path& target);
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);
// The same for the staged folders in `folder`, removed with their contents.
std::size_t remove_stale_temporary_folders(const std::filesystem::path& folder);
// True for a name of the temporary form, which listings of what was written pass by.
bool is_temporary_name(std::string_view name);

}  // namespace nuvro
