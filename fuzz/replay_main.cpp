// Runs one fuzz target once over saved inputs: `fuzz_replay NAME PATH...`, where each path is a
// file or a folder of files. An empty run fails, so a lost corpus does not pass unnoticed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"

namespace fs = std::filesystem;

namespace {

// Filled by the targets' static initialisers, so it must exist before the first of them runs.
std::map<std::string, nuvro::fuzz::Entry>& targets() {
  static std::map<std::string, nuvro::fuzz::Entry> all;
  return all;
}

}  // namespace

bool nuvro::fuzz::register_target(const char* name, Entry entry) {
  return targets().emplace(name, entry).second;
}

int main(int argc, char** argv) {
  const auto found = argc > 1 ? targets().find(argv[1]) : targets().end();
  if (found == targets().end()) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
    for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Named before the run, so a crash shows which input it was.
    std::fprintf(stderr, "%s\n", p.c_str());
    found->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs of %s\n", inputs.size(), argv[1]);
  return 0;
}
