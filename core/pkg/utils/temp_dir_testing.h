// Test and benchmark support: a fresh private folder (0700), removed with its contents when the
// object goes out of scope.
//
//   temp_dir_testing::TempDir dir;
//   auto db = Open(dir.Join("data.sqlite"));
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orvanta::temp_dir_testing {

class TempDir {
 public:
  // A new folder "<prefix>.XXXXXX" under the system's temporary folder. Throws when it cannot
  // be made: a test cannot go on without it.
  explicit TempDir(std::string_view prefix = "orvanta") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the folder, as a string.
  std::string Join(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace orvanta::temp_dir_testing
