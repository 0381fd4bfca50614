// Test support for the log file tests: a fresh folder per test, and the text of a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/temp_dir_testing.h"

namespace orvanta::logging::log_files_testing {

// A fresh folder per test, removed afterwards.
struct TempDirTest : ::testing::Test {
  temp_dir_testing::TempDir tmp{"orvanta_logging"};
  std::filesystem::path dir = tmp.Path();
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvanta::logging::log_files_testing
