// Test and benchmark support of the logging component.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace orvanta::logging::testing_support {

// A fresh folder per test, removed afterwards.
struct TempDirTest : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("orvanta_logging_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvanta::logging::testing_support
