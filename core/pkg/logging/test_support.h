// Test and benchmark support of the logging component.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/temp_dir_testing.h"

namespace orvanta::logging::testing_support {

// A fresh folder per test, removed afterwards.
struct TempDirTest : ::testing::Test {
  TempDir tmp{"orvanta_logging"};
  std::filesystem::path dir = tmp.Path();
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvanta::logging::testing_support
