// Test support for files: the bytes of a file the test expects to be there, a thread that file
// modes bar even when the tests run as root, and test media made once per build tree.
//
//   EXPECT_EQ(fs_testing::ReadBytes(dir.Join("out.bin")), want);
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "utils/bytes.h"
#include "utils/error_testing.h"
#include "utils/fs.h"

namespace orvanta::fs_testing {

// The bytes of the file; when it cannot be read, the test fails and gets none.
inline Bytes ReadBytes(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_OK(text);
  return text ? Bytes(text->begin(), text->end()) : Bytes();
}

// Sets the modification time of the file, or of every file below the folder, an hour back unless
// it is older, as a copy that keeps its source's times leaves it: a file that has long stopped
// changing, which an upload reads at once instead of leaving it for a later run.
inline void Settle(const std::string& path) {
  namespace fs = std::filesystem;
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto settle = [&](const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::last_write_time(file, ec) < hourAgo) return;
    fs::last_write_time(file, hourAgo, ec);
    EXPECT_FALSE(ec) << file << ": " << ec.message();
  };
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return settle(path);
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    settle(it->path());
  }
}

// Runs fn on a thread of its own that lacks the capabilities by which root passes file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH; capabilities are per thread), so that a
// folder's mode bars it as it bars any other user; returns when fn has returned.
template <class Fn>
void AsPlainUser(Fn&& fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      (void)::syscall(SYS_capset, &header, data);
    }
    fn();
  });
  t.join();
}

// Makes a file that depends on nothing but its recipe (a tool's arguments, say) once per build
// tree: with ORVANTA_TEST_MEDIA naming a folder (CTest sets one), the first process to make it
// keeps a copy there under the recipe's hash and the path's suffix, and later ones copy that to
// their path instead. make writes path and says whether it succeeded; without the variable it runs
// every time. Returns whether path was made.
inline bool MakeOnce(const std::string& path, std::string_view recipe, const std::function<bool()>& make) {
  namespace fs = std::filesystem;
  const char* kept = std::getenv("ORVANTA_TEST_MEDIA");
  if (kept == nullptr || *kept == '\0') return make();
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string_view>{}(recipe));
  const fs::path copy = fs::path(kept) / (name + fs::path(path).extension().string());
  std::error_code ec;
  if (fs::copy_file(copy, path, fs::copy_options::overwrite_existing, ec)) return true;
  if (!make()) return false;
  // Written aside and renamed, so that a process beside this one copies a whole file or none.
  static std::atomic<int> made = 0;
  const fs::path temp = fs::path(kept) / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  fs::create_directories(kept, ec);
  if (fs::copy_file(path, temp, ec)) fs::rename(temp, copy, ec);
  if (ec) fs::remove(temp, ec);
  return true;
}

}  // namespace orvanta::fs_testing
