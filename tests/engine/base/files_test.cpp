// Whole-file UTF-8 reads and the plain-component check.
#include "engine/base/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace nuvro {
namespace {

namespace fs = std::filesystem;

class ReadUtf8File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("nuvro-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const char* name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned. Binary mode keeps them unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadUtf8File, GivesTheWholeTextOrTheReason) {
  EXPECT_EQ(read_utf8_file(write("ok.txt", "h\xc3\xa9llo\n")).value(), "h\xc3\xa9llo\n");
  // 0xFF can't occur anywhere in UTF-8, so one such byte refuses the whole file, the valid "a"
  // included.
  EXPECT_EQ(read_utf8_file(write("bad.txt", "a\xff")).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_utf8_file(dir_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_utf8_file(dir_).error(), "Is a directory");
  // The NUL would cut the path back to ok.txt, which exists.
  const std::string cut = (dir_ / "ok.txt").native() + std::string("\0.bak", 5);
  EXPECT_EQ(read_utf8_file(fs::path(cut)).error(), "path contains a NUL byte");
}

TEST(IsPlainComponent, AcceptsOnlyOneNameThatStaysInItsFolder) {
  // Dots are refused only as the exact names "." and ".."; longer names may start or end with
  // them.
  for (const char* ok : {"bot", "a.b", "..x", "x..", "-", " "}) EXPECT_TRUE(is_plain_component(ok)) << ok;
  // Built as std::string for the last entry: passed as a C string, "a\0b" would end at "a" and be
  // accepted.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/abs"),
                          std::string("../x"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_component(bad)) << bad;
}

}  // namespace
}  // namespace nuvro
