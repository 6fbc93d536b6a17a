/*
 * Writes a set of files below a folder and refuses to replace one whose content is not what was
 * last written there. A JSON record in the record folder maps each path to the hash and size of
 * that content. write_owned_files validates the paths, locks the folder, reads the record and
 * checks the targets, and only then writes the files and stores the updated record. Folders are
 * opened part by part from the locked folder's descriptor, and a symbolic link on the way is
 * reported instead of followed.
 */
#include "engine/base/owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine/base/file_replace.hpp"
#include "engine/base/files.hpp"
#include "engine/base/folder_lock.hpp"
#include "engine/base/json.hpp"

namespace nuvro {

namespace fs = std::filesystem;

std::string OwnedFilesError::reason() const {
  switch (kind) {
    case Kind::NotOwned: return "exists and was not written by nuvro-agents";
    case Kind::Linked: return "is a symbolic link";
    case Kind::System: break;
  }
  return code.message();
}

namespace {

using Parts = std::vector<std::string>;
using Failure = std::unexpected<OwnedFilesError>;

// -1 stands for no descriptor. Move assignment swaps, so the descriptor held before is closed when
// the moved-from object goes; in open_below that closes each parent folder at the end of its loop
// turn.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The record's bound: a few lines per file written.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// Empty parts are kept, "a//b" giving "a", "" and "b", and the result has at least one part even
// for an empty path. check and write_one rely on that when they take size() - 1.
Parts split(std::string_view path) {
  Parts out;
  while (true) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

fs::path joined(const fs::path& folder, const Parts& parts, std::size_t count) {
  fs::path p = folder;
  for (std::size_t i = 0; i < count; ++i) p /= parts[i];
  return p;
}

Failure failed(OwnedFilesError::Kind kind, fs::path path, int err = 0) {
  return Failure(OwnedFilesError{kind, std::move(path), std::error_code(err, std::generic_category())});
}

// The folder `parts[0, count)` below `root`, each part opened without following a link; `make`
// creates missing ones. With `make` false a missing part gives an invalid Fd.
std::expected<Fd, OwnedFilesError> open_below(int root, const fs::path& shown, const Parts& parts, std::size_t count,
                                              bool make) {
  // A duplicate, so the result owns its descriptor and the caller's root stays open, also when
  // count is 0.
  Fd dir(::dup(root));
  if (dir.get() < 0) return failed(OwnedFilesError::Kind::System, shown, errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // EEXIST is no failure here: whatever already has the name is judged by the openat below,
    // which takes only a real folder.
    if (make && ::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
      return failed(OwnedFilesError::Kind::System, joined(shown, parts, i + 1), errno);
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved because fstatat may overwrite errno. The entry is looked at again since the error
      // from openat alone does not reliably tell a link from another non-folder.
      const int err = errno;
      if (err == ENOENT && !make) return Fd();
      struct stat st {};
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return failed(OwnedFilesError::Kind::Linked, joined(shown, parts, i + 1));
      return failed(OwnedFilesError::Kind::System, joined(shown, parts, i + 1), err);
    }
    dir = std::move(next);
  }
  return dir;
}

// ok_ stays false after a failed step, so later updates do nothing and hex() returns an empty
// string. hex() finishes the digest, so it is called once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(const void* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  // Lower-case hex; empty when the digest failed (it then matches no record).
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xF];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

std::string hash_of(std::string_view text) {
  Sha256 h;
  h.update(text.data(), text.size());
  return h.hex();
}

// Opens `name` in `dir` for reading: a regular file only, never through a link, never waiting on
// a pipe. Missing: an invalid Fd. Anything else there: NotOwned or Linked.
std::expected<Fd, OwnedFilesError> open_regular(int dir, const std::string& name, const fs::path& shown) {
  struct stat st {};
  // Looking before opening tells a link or a special file apart without opening it. The name may
  // change hands in between, so the open refuses links and does not block on a pipe, and fstat
  // then checks the file actually opened.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Fd();
    return failed(OwnedFilesError::Kind::System, shown, errno);
  }
  if (S_ISLNK(st.st_mode)) return failed(OwnedFilesError::Kind::Linked, shown);
  if (!S_ISREG(st.st_mode)) return failed(OwnedFilesError::Kind::NotOwned, shown);
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return failed(OwnedFilesError::Kind::System, shown, errno);
  if (::fstat(fd.get(), &st) != 0) return failed(OwnedFilesError::Kind::System, shown, errno);
  if (!S_ISREG(st.st_mode)) return failed(OwnedFilesError::Kind::NotOwned, shown);
  return fd;
}

// Reads the open file to its end into `sink`; false on a read error (errno set).
template <class Sink>
bool read_all(int fd, Sink&& sink) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A sink that returns false ends the reading, and that still counts as success; the caller
    // must remember why it stopped, as read_record does with too_big.
    if (!sink(buf, static_cast<std::size_t>(n))) return true;
  }
}

// What was last written to one path: its hash, and its size (unknown in records written before
// sizes were kept).
struct Written {
  std::string hash;
  std::optional<std::uint64_t> size;
};
using Record = std::map<std::string, Written>;  // path below the record's folder -> what was written

// The record in `dir` (nullopt: none); one that is not a record of this kind is not ours.
std::expected<std::optional<Record>, OwnedFilesError> read_record(int dir, const fs::path& shown) {
  auto fd = open_regular(dir, std::string(kOwnedFilesRecord), shown);
  if (!fd) return Failure(std::move(fd.error()));
  if (fd->get() < 0) return std::nullopt;
  std::string text;
  bool too_big = false;
  if (!read_all(fd->get(), [&](const char* p, std::size_t n) {
        text.append(p, n);
        too_big = text.size() > kMaxRecordBytes;
        return !too_big;
      }))
    return failed(OwnedFilesError::Kind::System, shown, errno);
  if (too_big) return failed(OwnedFilesError::Kind::NotOwned, shown);
  auto doc = json_parse(text);
  // The shape is an object "files" of path to hash and an object "sizes" of path to byte count.
  // "sizes" may be missing, or lack a path, and the size is then left unset. A wrong type in
  // either makes the whole record NotOwned, so it is not overwritten.
  const Json* files = doc && doc->is_object() && doc->contains("files") ? &(*doc)["files"] : nullptr;
  if (!files || !files->is_object()) return failed(OwnedFilesError::Kind::NotOwned, shown);
  const Json* sizes = doc->contains("sizes") ? &(*doc)["sizes"] : nullptr;
  if (sizes && !sizes->is_object()) return failed(OwnedFilesError::Kind::NotOwned, shown);
  Record out;
  for (const auto& [path, hash] : files->items()) {
    if (!hash.is_string()) return failed(OwnedFilesError::Kind::NotOwned, shown);
    Written w{hash.get<std::string>(), std::nullopt};
    if (sizes) {
      if (auto it = sizes->find(path); it != sizes->end()) {
        if (!it->is_number_unsigned()) return failed(OwnedFilesError::Kind::NotOwned, shown);
        w.size = it->get<std::uint64_t>();
      }
    }
    out.emplace(path, std::move(w));
  }
  return out;
}

// With record folder "x" and path "x/a/b", parts are "x", "a" and "b", and key is "a/b". present
// comes from check and picks between replacing and creating in write_one.
struct Target {
  Parts parts;       // below the folder
  std::string key;   // below the record's folder
  fs::path shown;
  bool present = false;
};

// Missing, or holding what the record says was written there.
std::expected<bool, OwnedFilesError> check(int root, const fs::path& folder, const Target& t, const Record& record) {
  auto dir = open_below(root, folder, t.parts, t.parts.size() - 1, false);
  if (!dir) return Failure(std::move(dir.error()));
  if (dir->get() < 0) return false;
  auto fd = open_regular(dir->get(), t.parts.back(), t.shown);
  if (!fd) return Failure(std::move(fd.error()));
  if (fd->get() < 0) return false;
  // One the record does not name, or of another size than was written, is refused unread: a
  // large file in the way costs nothing.
  auto known = record.find(t.key);
  // An empty recorded hash comes from a failed digest. Without this test it would equal the empty
  // string of another failed digest below, and the file would pass as ours.
  if (known == record.end() || known->second.hash.empty()) return failed(OwnedFilesError::Kind::NotOwned, t.shown);
  if (known->second.size) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return failed(OwnedFilesError::Kind::System, t.shown, errno);
    if (static_cast<std::uint64_t>(st.st_size) != *known->second.size)
      return failed(OwnedFilesError::Kind::NotOwned, t.shown);
  }
  Sha256 h;
  if (!read_all(fd->get(), [&](const char* p, std::size_t n) {
        h.update(p, n);
        return true;
      }))
    return failed(OwnedFilesError::Kind::System, t.shown, errno);
  if (known->second.hash != h.hex()) return failed(OwnedFilesError::Kind::NotOwned, t.shown);
  return true;
}

std::expected<void, OwnedFilesError> write_one(int root, const fs::path& folder, const Target& t,
                                               const OwnedFile& f) {
  auto dir = open_below(root, folder, t.parts, t.parts.size() - 1, true);
  if (!dir) return Failure(std::move(dir.error()));
  // A file that was missing is linked in, so one that appeared since the check is kept.
  const std::error_code ec = t.present ? replace_file_at(dir->get(), t.parts.back(), f.text, f.mode)
                                       : create_file_whole_at(dir->get(), t.parts.back(), f.text, f.mode);
  if (ec == std::errc::file_exists) return failed(OwnedFilesError::Kind::NotOwned, t.shown);
  if (ec) return Failure(OwnedFilesError{OwnedFilesError::Kind::System, t.shown, ec});
  return {};
}

std::expected<void, OwnedFilesError> write_record(int root, const fs::path& folder, const Parts& record_parts,
                                                  const Record& record, bool present) {
  auto dir = open_below(root, folder, record_parts, record_parts.size(), true);
  if (!dir) return Failure(std::move(dir.error()));
  Json files = Json::object();
  Json sizes = Json::object();
  for (const auto& [path, w] : record) {
    files[path] = w.hash;
    // Entries from a record without sizes stay without one until their file is written again.
    if (w.size) sizes[path] = *w.size;
  }
  const std::string text = json_dump_pretty(Json{{"files", std::move(files)}, {"sizes", std::move(sizes)}});
  const fs::path shown = joined(folder, record_parts, record_parts.size()) / kOwnedFilesRecord;
  const std::string name(kOwnedFilesRecord);
  // present tells whether a record was read under the lock. If none was, the file is created
  // rather than replaced, and one that turned up meanwhile is reported as NotOwned.
  const std::error_code ec =
      present ? replace_file_at(dir->get(), name, text, 0600) : create_file_whole_at(dir->get(), name, text, 0600);
  if (ec == std::errc::file_exists) return failed(OwnedFilesError::Kind::NotOwned, shown);
  if (ec) return Failure(OwnedFilesError{OwnedFilesError::Kind::System, shown, ec});
  return {};
}

}  // namespace

std::expected<void, OwnedFilesError> write_owned_files(const fs::path& folder, const std::vector<OwnedFile>& files,
                                                       std::string_view record_folder) {
  // System calls end a path at its first NUL, so such a folder would name a different one.
  if (path_has_nul(folder)) return failed(OwnedFilesError::Kind::System, folder, EINVAL);
  // split would give one empty part for an empty name; no parts at all puts the record in folder
  // itself.
  const Parts record_parts = record_folder.empty() ? Parts{} : split(record_folder);
  std::vector<Target> targets;
  targets.reserve(files.size());
  for (const OwnedFile& f : files) {
    Target t{split(f.path), {}, folder / f.path};
    // The file must lie strictly below the record folder: with record folder "x", "x/a" passes
    // this and the next line, while "x" and "y/a" fail. Each loop runs only while below still
    // holds, so the indexing stays within both lists.
    bool below = t.parts.size() > record_parts.size();
    for (std::size_t i = 0; below && i < record_parts.size(); ++i) below = t.parts[i] == record_parts[i];
    for (std::size_t i = 0; below && i < t.parts.size(); ++i) below = is_plain_component(t.parts[i]);
    for (std::size_t i = 0; below && i < record_parts.size(); ++i) below = is_plain_component(record_parts[i]);
    if (!below) return failed(OwnedFilesError::Kind::System, t.shown, EINVAL);
    t.key = f.path.substr(record_folder.empty() ? 0 : record_folder.size() + 1);
    targets.push_back(std::move(t));
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  // Two writers into one folder take turns over the record.
  FolderLock root;
  if (auto e = root.take(folder)) return failed(OwnedFilesError::Kind::System, folder, e.value());

  // From here on everything is opened from root.fd(), not by path again, so the checks and writes
  // act on the folder that was locked.
  auto record_dir = open_below(root.fd(), folder, record_parts, record_parts.size(), false);
  if (!record_dir) return Failure(std::move(record_dir.error()));
  const fs::path record_shown = joined(folder, record_parts, record_parts.size()) / kOwnedFilesRecord;
  Record record;
  bool record_present = false;
  // Without a record folder the record stays empty, and a file already at a target's path is then
  // refused.
  if (record_dir->get() >= 0) {
    auto read = read_record(record_dir->get(), record_shown);
    if (!read) return Failure(std::move(read.error()));
    record_present = read->has_value();
    if (record_present) record = std::move(**read);
  }

  // All targets are checked before the first write, so one refused file means that none is
  // written.
  for (Target& t : targets) {
    auto ours = check(root.fd(), folder, t, record);
    if (!ours) return Failure(std::move(ours.error()));
    t.present = *ours;
  }

  std::optional<OwnedFilesError> failure;
  bool wrote = false;
  for (std::size_t i = 0; i < files.size() && !failure; ++i) {
    if (auto ok = write_one(root.fd(), folder, targets[i], files[i]); !ok) {
      failure = std::move(ok.error());
      break;
    }
    record[targets[i].key] = Written{hash_of(files[i].text), files[i].text.size()};
    // A second entry for the same path now replaces what the first wrote.
    for (std::size_t j = i + 1; j < targets.size(); ++j)
      if (targets[j].key == targets[i].key) targets[j].present = true;
    wrote = true;
  }
  // Also done after a failure: files already written could otherwise differ from the record, and
  // the next call would refuse them as not owned. An earlier failure is kept over one from the
  // record.
  if (wrote)
    if (auto ok = write_record(root.fd(), folder, record_parts, record, record_present); !ok && !failure)
      failure = std::move(ok.error());
  if (failure) return Failure(std::move(*failure));
  return {};
}

}  // namespace nuvro
