/*
 * Checks id generation, the random helpers and the clocks by their visible properties, since the
 * values themselves can't be predicted. Ids are taken through both the returning and the
 * buffer-writing form, and must stay distinct across calls and across a fork. Random numbers are
 * checked for range, spread and separate streams per thread.
 */
#include "engine/base/clock.hpp"
#include "engine/base/ids.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace nuvro {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Writes into the middle of a buffer one character larger on each side; a stray write before or
// after the id, a terminating NUL included, would overwrite a '*'.
std::string written_uuid() {
  std::string u(kUuidLength + 2, '*');
  write_uuid_v4(u.data() + 1);
  // Exactly kUuidLength characters are written.
  EXPECT_EQ(u.front(), '*');
  EXPECT_EQ(u.back(), '*');
  return u.substr(1, kUuidLength);
}

TEST(UuidV4, IsLowerCaseHyphenatedWithVersionAndVariantBits) {
  for (int i = 0; i < 400; ++i) {
    const std::string u = i % 2 ? uuid_v4() : written_uuid();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(is_lower_hex(u[k])) << u;
      }
    }
    // Index 14 holds the version digit. Index 19 starts with the variant bits 10, which leaves
    // binary 1000 to 1011, the digits 8, 9, a and b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST(UuidV4, SuccessiveValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(uuid_v4());
  for (int i = 0; i < 1000; ++i) seen.insert(written_uuid());
  EXPECT_EQ(seen.size(), 2000u);
}

// Fork copies the parent's memory, unused random bytes included. If the child went on using them,
// its first id would equal the parent's next one.
TEST(UuidV4, AForkedChildDoesNotRepeatItsParentsIds) {
  (void)uuid_v4();  // the parent now holds unused random bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only reports through the pipe and leaves by _exit, so it runs no further tests and
  // no exit handlers.
  if (pid == 0) {
    const std::string u = uuid_v4();
    (void)!::write(fds[1], u.data(), u.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[36];
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked for, so reading goes on until 36 have come or the
  // child's end is closed.
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof(buf) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, sizeof(buf));
  EXPECT_NE(std::string(buf, got), uuid_v4());
}

TEST(PrefixedId, PutsThePrefixBeforeTheUuid) {
  const std::string id = prefixed_id("agent-");
  EXPECT_TRUE(id.starts_with("agent-"));
  // 6 prefix characters and 36 of the UUID make 42; "wf-" gives 3 + 36 = 39.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(prefixed_id("wf-").size(), 39u);
}

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
  std::vector<int> hits(10, 0);
  for (int i = 0; i < 10000; ++i) {
    const auto r = random_below(10);
    ASSERT_LT(r, 10u);
    ++hits[r];
  }
  // Each value is expected about 1000 times with a standard deviation of 30, so 800 lies more than
  // six deviations below and chance failures are negligible.
  for (int h : hits) EXPECT_GT(h, 800);
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  for (int i = 0; i < 1000; ++i) {
    const double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(Random, ThreadsGetIndependentStreams) {
  std::vector<std::uint64_t> firsts(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { firsts[t] = random_u64(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::uint64_t>(firsts.begin(), firsts.end()).size(), 4u);
}

TEST(Clock, NowIsUnixEpochMillisecondsAndSteadyNeverGoesBack) {
  const auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto now = static_cast<std::int64_t>(now_ms());
  // The two clock reads happen at different moments, hence a tolerance instead of equality.
  EXPECT_LE(std::llabs(now - sys), 1000);
  EXPECT_GT(now, 1'600'000'000'000LL);  // after 2020
  EXPECT_LE(std::llabs(now_ms_signed() - now), 1000);
  const auto a = steady_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto b = steady_ns();
  EXPECT_GE(b - a, 2'000'000u);
  // Holds only if both steady clocks count from the same origin: the later millisecond reading
  // can't be below the earlier nanosecond one scaled down.
  EXPECT_GE(steady_ms(), a / 1'000'000);
}

}  // namespace
}  // namespace nuvro
