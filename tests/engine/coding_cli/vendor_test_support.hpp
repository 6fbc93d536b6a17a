#pragma once
// What the vendor command-line tests share: argument lists and reading back the files a vendor wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nuvro::coding_cli::vendor_test {

using Args = std::vector<std::string>;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nuvro::coding_cli::vendor_test
