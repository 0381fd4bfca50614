// Test support: the threads of this process as the kernel lists them, to find out whether a
// service's threads have ended. A thread leaves the list when it ends, joined or not.
//
//   EXPECT_EQ(thread_testing::CountThreadsNamed("cache worker"), 0);
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::thread_testing {

// The names of the threads running now (see utils' SetCurrentThreadName), in no order.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended while the folder was read has no name to give.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The running threads whose name starts with prefix.
inline size_t CountThreadsNamed(std::string_view prefix) {
  size_t n = 0;
  for (const auto& name : ThreadNames()) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace orvanta::thread_testing
