// Helpers for the generator's tests: a scratch directory and file writing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "filestore/test_util.h"

namespace embed::testing {

// The store tests' scratch directory.
using filestore::testing::TempDir;

// Writes `content` to `path` (creating parent directories) with `mode`.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path);
  chmod(path.c_str(), mode);
}

}  // namespace embed::testing
