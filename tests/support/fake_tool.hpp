#pragma once
// Fake command-line tools for tests: each is tests/support/fake_tool.sh copied under the
// tool's name into a temporary folder that is first on PATH while the FakeTools lives.
// conftest.py's `fake_tool` fixture is the Python twin over the same script.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef NUVRO_FAKE_TOOL_SCRIPT
#error "NUVRO_FAKE_TOOL_SCRIPT (the path of tests/support/fake_tool.sh) must be defined"
#endif

namespace nuvro::test_support {

struct FakeToolSpec {
  std::string stdout_file;                 // copied to standard output when set
  std::optional<std::string> stderr_text;  // written to standard error
  bool read_stdin = false;                 // standard input saved as NAME.stdin in the cwd
  std::optional<std::string> sleep;        // seconds, as sleep(1) takes them
  std::string gate;                        // a path: the tool waits until it exists
  std::string after_file;                  // copied to standard output after sleep and gate
  int code = 0;                            // exit status
};

class FakeTools {
 public:
  FakeTools() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvro-fake-tools-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const char* old = ::getenv("PATH");
    if (old) old_path_ = old;
    std::string path = dir_.string() + (old ? ":" + *old_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeTools() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    else ::unsetenv("PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Installs (or replaces) the tool `name`; gives its path.
  std::filesystem::path install(const std::string& name, const FakeToolSpec& spec = {}) {
    auto tool = dir_ / name;
    auto conf = dir_ / (name + ".d");
    std::filesystem::remove_all(conf);
    std::filesystem::create_directories(conf);
    std::filesystem::copy_file(NUVRO_FAKE_TOOL_SCRIPT, tool,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    if (!spec.stdout_file.empty()) write(conf / "stdout", spec.stdout_file);
    if (spec.stderr_text) write(conf / "stderr", *spec.stderr_text);
    if (spec.read_stdin) write(conf / "stdin", "");
    if (spec.sleep) write(conf / "sleep", *spec.sleep);
    if (!spec.gate.empty()) write(conf / "gate", spec.gate);
    if (!spec.after_file.empty()) write(conf / "after", spec.after_file);
    write(conf / "code", std::to_string(spec.code));
    return tool;
  }

  const std::filesystem::path& dir() const { return dir_; }

  // What the tool `name` recorded when it ran in `cwd`.
  static std::vector<std::string> recorded_argv(const std::filesystem::path& cwd, const std::string& name) {
    std::ifstream in(cwd / (name + ".argv"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string recorded(const std::filesystem::path& cwd, const std::string& file) {
    std::ifstream in(cwd / file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

}  // namespace nuvro::test_support
