// A folder's lock waited for by a waiter that may give up.
#include "engine/base/folder_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace nuvro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  bool held;           // another open of the folder holds the lock when the wait starts
  bool gives_up;       // what stop() answers
  bool let_go_later;   // the other holder lets go 200 ms into the wait
  bool locked;         // the wait ends holding the lock (else operation_canceled)
  bool asked;          // stop() was asked at least once
};

class FolderLockWait : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuvro-folder-lock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(FolderLockWait, EndsLockedOrGivenUp) {
  const Case& c = GetParam();
  // flock conflicts between two opens of one folder, in one process too.
  const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  if (c.held) {
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
  }
  std::thread letting_go;
  if (c.let_go_later)
    letting_go = std::thread([other] {
      std::this_thread::sleep_for(200ms);
      ::flock(other, LOCK_UN);
    });
  std::atomic<int> asked{0};
  FolderLock lock;
  const std::error_code ec = lock.take(dir_, [&] {
    ++asked;
    return c.gives_up;
  });
  if (letting_go.joinable()) letting_go.join();
  if (c.locked) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GE(lock.fd(), 0);
    ::flock(other, LOCK_UN);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);  // ours now
  } else {
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_EQ(lock.fd(), -1);
  }
  EXPECT_EQ(asked.load() > 0, c.asked);
  ::close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderLockWait,
    ::testing::Values(Case{"Free", false, true, false, true, false},
                      Case{"HeldAndGivenUp", true, true, false, false, true},
                      Case{"HeldUntilLetGo", true, false, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvro
