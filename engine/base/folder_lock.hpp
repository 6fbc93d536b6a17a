#pragma once
// An advisory lock on a folder, for writers that read what is there and then write according to
// it (copy the live file aside, then replace it): under the lock such steps of two writers, in one
// process or in two, take turns instead of interleaving.
//
//   FolderLock lock;
//   if (auto ec = lock.take(folder)) ...;   // blocking; the folder stays open, locked, until `lock` goes
//   if (auto ec = lock.take(folder, stop)) ...;   // operation_canceled once stop() said so
//
// The lock is flock(2) on the open folder, so it goes with the process that held it, and only
// writers that take it are held back.
#include <filesystem>
#include <functional>
#include <system_error>

namespace nuvro {

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Opens `folder` and waits for its lock; the error is the open's. A folder that cannot be
  // locked (a file system without flock) stays open unlocked: its writers go on as if alone.
  std::error_code take(const std::filesystem::path& folder);
  // As take, for a waiter that may have to give up (a Python thread, its signals): while another
  // holder has the lock, `stop` is asked about every 50 ms whether to; once it says so the wait
  // ends with operation_canceled and nothing is kept. An empty `stop` waits as take does.
  std::error_code take(const std::filesystem::path& folder, const std::function<bool()>& stop);
  // The open folder (-1 before `take` succeeded), for writers that work relative to it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace nuvro
