/*
 * Checks how a key given as a literal, an env: name or a file: path is resolved. The helper
 * resolved turns the outcome into an optional and insists that each failure is the same auth
 * error, so a test tells an empty key from no key. File cases write into a directory that the
 * fixture makes and removes around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/net/api_key.hpp"

using namespace nuvro::net;
namespace fs = std::filesystem;

namespace {

class ApiKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("nuvro_key_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used. Binary mode keeps \r\n as written.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

std::optional<std::string> resolved(const ApiKey& k) {
  auto r = k.resolve();
  if (!r) {
    EXPECT_EQ(r.error(), NetError::auth());
    return std::nullopt;
  }
  return std::string(r->expose());
}

}  // namespace

TEST(ApiKey, LiteralAndEnvironmentAreTakenAsTheyAre) {
  EXPECT_EQ(resolved(ApiKey::parse("  sk-literal ")), "  sk-literal ");
  EXPECT_EQ(resolved(ApiKey::parse("")), "");
  ::setenv("NUVRO_TEST_KEY", "  spaced key  ", 1);
  EXPECT_EQ(resolved(ApiKey::parse("env:NUVRO_TEST_KEY")), "  spaced key  ");
  // Read at every call, never kept.
  ::setenv("NUVRO_TEST_KEY", "", 1);
  // Set but empty is a key of no characters, whereas an unset variable is a failure.
  EXPECT_EQ(resolved(ApiKey::parse("env:NUVRO_TEST_KEY")), "");
  ::setenv("NUVRO_TEST_KEY", "\xFF\xFE", 1);
  EXPECT_EQ(resolved(ApiKey::parse("env:NUVRO_TEST_KEY")), std::nullopt);
  ::unsetenv("NUVRO_TEST_KEY");
  EXPECT_EQ(resolved(ApiKey::parse("env:NUVRO_TEST_KEY")), std::nullopt);
}

TEST_F(ApiKeyFile, FirstNonBlankLineTrimmed) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  // Unlike a literal or a variable, a file's line loses white space at both ends, but a \r inside
  // it stays.
  const Case cases[] = {
      {"\n \t\n  the-key  \r\nsecond\n", "the-key"},
      {"key-no-newline", "key-no-newline"},
      {"\xE2\x80\x83key\xC2\xA0\n", "key"},  // Unicode white space trimmed too
      {"inner \r space\r\r\n", "inner \r space"},
      {"", std::nullopt},
      {"\n\r\n \t \n", std::nullopt},
      {"bad \xFF utf8\n", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = write("k" + std::to_string(i++), c.text);
    EXPECT_EQ(resolved(ApiKey::parse("file:" + path)), c.key) << c.text;
  }
}

TEST_F(ApiKeyFile, UnreadableEndlessOrHugeFilesAreAuth) {
  EXPECT_EQ(resolved(ApiKey::parse("file:" + (dir_ / "missing").string())), std::nullopt);
  EXPECT_EQ(resolved(ApiKey::parse("file:" + dir_.string())), std::nullopt);
  EXPECT_EQ(resolved(ApiKey::parse("file:/dev/zero")), std::nullopt);
  // The length of 20 keeps the NUL and the x in the string. Opened as a C string, the path would
  // end at /etc/hostname.
  EXPECT_EQ(resolved(ApiKey::parse(std::string("file:/etc/hostname\0x", 20))), std::nullopt);
  // The first line is a good key, but "key\n" plus 1 MiB is 4 bytes over the limit. The next file
  // is exactly 1 MiB and is accepted, so the limit covers the whole file and includes its bound.
  const std::string big = write("big", "key\n" + std::string(std::size_t{1} << 20, 'x'));
  EXPECT_EQ(resolved(ApiKey::parse("file:" + big)), std::nullopt);
  const std::string edge = write("edge", "key\n" + std::string((std::size_t{1} << 20) - 4, 'x'));
  EXPECT_EQ(resolved(ApiKey::parse("file:" + edge)), "key");
}

TEST(Secret, MovedFromIsEmpty) {
  Secret a(std::string(64, 'k'));
  Secret b(std::move(a));
  // The standard leaves a moved-from string valid but unspecified, so Secret itself has to make
  // sure it is empty.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.expose(), std::string(64, 'k'));
  b.wipe();
  EXPECT_TRUE(b.empty());
}
