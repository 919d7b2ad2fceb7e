#pragma once
// A whole file's bytes, for checking what the code under test wrote; empty
// when the file cannot be read.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrel::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavrel::testing
