// Whole-line appends: a write cut short by the file-size limit is taken back off the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/file_append.hpp"

namespace nuvro {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppendLine, AppendsWholeLinesAndCutsBackATornOne) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("append-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "log.jsonl";
  ASSERT_FALSE(append_line(file, "{\"a\":1}"));
  ASSERT_FALSE(append_line(file, "{\"b\":2}"));
  EXPECT_EQ(read(file), "{\"a\":1}\n{\"b\":2}\n");

  // Past the limit the system writes what fits, then refuses: the part is removed again.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = 24;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = append_line(file, std::string(40, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, AppendFailure::Step::Write);
  EXPECT_EQ(read(file), "{\"a\":1}\n{\"b\":2}\n");

  auto missing = append_line(dir / "none" / "x.jsonl", "1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->step, AppendFailure::Step::Open);
  stdfs::create_symlink(file, dir / "link.jsonl");
  EXPECT_TRUE(append_line(dir / "link.jsonl", "1", true));
  EXPECT_FALSE(append_line(dir / "link.jsonl", "1", false));
  stdfs::remove_all(dir);
}

// A writer killed part way leaves a line without its end: the next append ends it first
// instead of gluing its own line onto it.
TEST(AppendLine, EndsATornLastLineBeforeItsOwn) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("append-torn-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "log.jsonl";
  { std::ofstream(file, std::ios::binary) << "{\"a\":1}\n{\"b\":"; }
  ASSERT_FALSE(append_line(file, "{\"c\":3}"));
  ASSERT_FALSE(append_line(file, "{\"d\":4}"));
  EXPECT_EQ(read(file), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n{\"d\":4}\n");
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace nuvro
