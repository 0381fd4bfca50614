// Test support for child processes: which children a process has (zombies included), waiting
// for a running child to have written something or to run a given program, and whether a child
// has been reaped.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::exec::exec_testing {

// The process ids whose parent is `parent`, read from /proc (zombies included).
inline std::vector<int> ChildrenOf(int parent) {
  std::vector<int> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == parent) out.push_back(int(pid));
  }
  closedir(dir);
  return out;
}

// The process ids whose parent is this process (zombies included).
inline std::vector<int> Children() { return ChildrenOf(getpid()); }

// The program a process runs (the target of /proc/<pid>/exe), or "" when it cannot be read.
inline std::string Executable(int pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Waits up to `limit` for a child of `parent` that runs `program` (it has passed its exec); its
// pid, or 0 when none showed up in time.
inline int WaitForChildRunning(int parent, const std::string& program, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (int pid : ChildrenOf(parent)) {
      if (Executable(pid) == program) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Bytes the process has written so far ("wchar" of /proc/<pid>/io), or -1.
inline long long WrittenBytes(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Waits up to `limit` for a child of this process that has written at least one byte (so its
// first output is in a pipe); its pid, or 0 when none showed up in time.
inline int WaitForWritingChild(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (int pid : Children()) {
      if (WrittenBytes(pid) > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// True when pid is not (or no longer) a child of this process: it has been reaped.
inline bool Reaped(int pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace orvanta::exec::exec_testing
