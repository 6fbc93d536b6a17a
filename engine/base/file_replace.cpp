/*
 * Writes files and folders under a locked temporary name and puts them in place in one step: a
 * rename where the target may be replaced, a hard link where it must not exist yet. The file
 * functions differ in where the temporary is made and in that last step, and all go through
 * Temporary::write. The flock taken there ties writers to the remove_stale functions, which take
 * an entry only if they get its lock without waiting. A writer checks the link count once it has
 * the lock, as a cleaner may have come first. A StagedFolder is used in the order make, fill
 * path(), commit.
 */
#include "engine/base/file_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/base/ids.hpp"

namespace nuvro {

namespace {

// Reads errno, so it must run before any clean-up call that may overwrite it; callers below store
// the result before they close or unlink.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

constexpr std::string_view kTmpMark = ".tmp-";
constexpr std::size_t kUuidSize = 36;

// Upper-case hex passes too, and the version digit is not checked: this tests the shape alone.
bool is_uuid(std::string_view s) {
  if (s.size() != kUuidSize) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The groups are 8-4-4-4-12 digits long, so the hyphens fall at 8, 8+1+4 = 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// ".STEM.tmp-UUID"; `stem` null matches any stem.
bool is_temporary_name(std::string_view name, const std::string* stem) {
  // The shortest match has an empty stem: 1 + 5 + 36 = 42 characters. The length test also keeps
  // the subtractions below from wrapping.
  if (name.size() < 1 + kTmpMark.size() + kUuidSize || name.front() != '.') return false;
  if (!is_uuid(name.substr(name.size() - kUuidSize))) return false;
  const std::string_view head = name.substr(0, name.size() - kUuidSize);
  if (!head.ends_with(kTmpMark)) return false;
  // For ".notes.tmp-UUID" the head ".notes.tmp-" has 11 characters, so the stem is the 11 - 1 - 5
  // = 5 characters from index 1: "notes".
  return !stem || head.substr(1, head.size() - 1 - kTmpMark.size()) == *stem;
}

// The extension is dropped: "a.json" gives ".a.tmp-UUID". Targets that differ only in extension
// therefore share a stem when temporaries are cleaned up.
std::string temporary_name(const std::filesystem::path& target) {
  return "." + target.stem().string() + std::string(kTmpMark) + uuid_v4();
}

// A temporary file being written. Its open description holds an exclusive lock from just after
// it is made until the rename (or link) is done, so a cleaner never takes a temporary whose
// writer lives; the lock of a killed writer went with it.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  // Closing frees the lock but leaves the file, so the caller must have renamed or removed it by
  // now.
  ~Temporary() {
    if (lock_ >= 0) ::close(lock_);
  }

  // Writes the text to a fresh temporary `folder`/".STEM.tmp-UUID" (relative to `dir`).
  std::error_code write(int dir, const std::filesystem::path& folder, const std::filesystem::path& target,
                        std::string_view text, unsigned mode) {
    for (;;) {
      name_ = (folder / temporary_name(target)).native();
      dir_ = dir;
      // O_EXCL makes an existing entry of that name an error instead of writing into it. An
      // absolute path in `name_` makes openat ignore `dir`.
      const int fd = ::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode));
      if (fd < 0) return last_error();
      struct stat st {};
      // The lock comes before the fstat: once it is held no cleaner can take the file, so the link
      // count read afterwards stays meaningful.
      if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
        const auto e = last_error();
        ::close(fd);
        remove();
        return e;
      }
      if (st.st_nlink == 0) {  // a cleaner took it between the open and the lock: another name
        ::close(fd);
        continue;
      }
      // flock belongs to the open file description, which dup shares, so closing `fd` alone does
      // not release it.
      lock_ = ::dup(fd);  // the lock outlives the close that reports how the write went
      std::error_code failed = lock_ < 0 ? last_error() : std::error_code();
      // A short write goes on from `off`. A return of 0 counts as an I/O error, as repeating it
      // might never end.
      for (std::size_t off = 0; off < text.size() && !failed;) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n > 0) off += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else failed = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      }
      // Some file systems report a failed write only at close, so its result decides whether the
      // temporary may go onto the target.
      if (::close(fd) != 0 && !failed) failed = last_error();
      if (failed) remove();
      return failed;
    }
  }

  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }
  void remove() { ::unlinkat(dir_, name_.c_str(), 0); }

 private:
  int dir_ = AT_FDCWD;
  std::string name_;
  int lock_ = -1;
};

// `dir` anchors the temporary and `target_dir` the target. `tmp` lives until the return, so the
// lock is still held during the rename.
std::error_code replace_at(int dir, const std::filesystem::path& folder, int target_dir,
                           const std::filesystem::path& target, std::string_view text, unsigned mode) {
  Temporary tmp;
  if (auto e = tmp.write(dir, folder, target, text, mode)) return e;
  if (::renameat(tmp.dir(), tmp.name(), target_dir, target.c_str()) != 0) {
    auto e = last_error();
    tmp.remove();
    return e;
  }
  return {};
}

// A bare "notes.txt" has an empty parent path; "." names the same folder in a form that can also
// be opened or listed.
std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::error_code replace_file_staged(const std::filesystem::path& target, std::string_view text,
                                    const std::filesystem::path& staging_dir, unsigned mode) {
  return replace_at(AT_FDCWD, staging_dir, AT_FDCWD, target, text, mode);
}

std::error_code replace_file(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  return replace_file_staged(target, text, folder_of(target), mode);
}

std::error_code replace_file_at(int dir_fd, const std::filesystem::path& name, std::string_view text, unsigned mode) {
  // An empty folder leaves the temporary's name bare, so openat resolves it directly in `dir_fd`.
  return replace_at(dir_fd, {}, dir_fd, name, text, mode);
}

namespace {

std::error_code create_at(int dir, const std::filesystem::path& folder, const std::filesystem::path& target,
                          std::string_view text, unsigned mode) {
  Temporary tmp;
  if (auto e = tmp.write(dir, folder, target, text, mode)) return e;
  // link() refuses an existing target, which rename() would replace.
  std::error_code failed;
  if (::linkat(tmp.dir(), tmp.name(), dir, target.c_str(), 0) != 0) failed = last_error();
  // After a successful link the file has two names, and removing the temporary one leaves the
  // target whole. After a failed link this removes the only name.
  tmp.remove();
  return failed;
}

}  // namespace

std::error_code create_file_whole(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  return create_at(AT_FDCWD, folder_of(target), target, text, mode);
}

std::error_code create_file_whole_at(int dir_fd, const std::filesystem::path& name, std::string_view text,
                                     unsigned mode) {
  return create_at(dir_fd, {}, name, text, mode);
}

std::error_code create_file_whole_staged(const std::filesystem::path& target, std::string_view text,
                                         const std::filesystem::path& staging_dir, unsigned mode) {
  return create_at(AT_FDCWD, staging_dir, target, text, mode);
}

StagedFolder::~StagedFolder() {
  // `lock_` is set as the last step of make, which cleans up after its own failures, so without it
  // nothing here is owned.
  if (lock_ < 0) return;
  // The contents go while the lock is still held, so no cleaner works on the same folder
  // meanwhile.
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ::close(lock_);
}

std::error_code StagedFolder::make(const std::filesystem::path& target) {
  target_ = target;
  for (;;) {
    path_ = folder_of(target) / temporary_name(target);
    if (::mkdir(path_.c_str(), 0777) != 0) return last_error();
    // Locked as a temporary file is; a cleaner that took it before the lock means another name.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // The folder was made just above, so ENOENT means it was removed before it could be opened.
      if (errno == ENOENT) continue;
      const auto e = last_error();
      ::rmdir(path_.c_str());
      return e;
    }
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
      const auto e = last_error();
      ::close(fd);
      ::rmdir(path_.c_str());
      return e;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    // Nothing is written through this descriptor, so it is kept as the lock itself, with no dup as
    // for files.
    lock_ = fd;
    return {};
  }
}

std::error_code StagedFolder::commit() {
  if (::rename(path_.c_str(), target_.c_str()) != 0) return last_error();
  // The destructor takes an empty path as "committed"; otherwise it would try to remove the old
  // name. The lock stays until then.
  path_.clear();  // nothing left to remove
  return {};
}

namespace {

// Temporary files, or with `folders` staged folders (removed with their contents).
std::size_t remove_stale(const std::filesystem::path& folder, const std::string* stem, bool folders) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    if (!is_temporary_name(p.filename().native(), stem)) continue;
    // Never blocks: not on a pipe planted under such a name, not on a writer's lock.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Type and lock are checked on the opened entry. A lock that is not free at once means a
    // living writer, and the entry is passed by.
    if (::fstat(fd, &st) == 0 && (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      // remove_all returns the largest uintmax_t on error, which is also > 0, hence the test of
      // `rec`. The lock is held during removal, so a writer waiting for it then finds a link count
      // of 0.
      if (folders ? std::filesystem::remove_all(p, rec) > 0 && !rec : ::unlink(p.c_str()) == 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const std::string stem = target.stem().string();
  return remove_stale(folder, &stem, false);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) { return remove_stale(folder, nullptr, false); }

std::size_t remove_stale_temporary_folders(const std::filesystem::path& folder) {
  return remove_stale(folder, nullptr, true);
}

// The second argument selects the two-argument overload above, so this does not call itself.
bool is_temporary_name(std::string_view name) { return is_temporary_name(name, nullptr); }

}  // namespace nuvro
