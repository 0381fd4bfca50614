// The program's memory and threads at rest, after a backup from its window.
//
// - BM_ShellTestWindowAtRest: the shell's test program (one GTK window, one WebKit view, its test
//   page), at rest once its page shows: the floor that GTK and WebKit alone hold.
// - BM_OrvantaAtRestAfterBackup: `orvanta` logged in to the fake service, a folder of kPhotos
//   generated photos added through the folder dialog and backed up with Sync, at rest once the
//   run has ended and the idle pools had the time to let their threads go.
//
// "At rest": kSettle or more after the page showed (after the run's end for orvanta), and the
// thread count unchanged for the last kSteady. Counters (MiB unless said), of the program's own
// process unless said:
//   rss            VmRSS;
//   heap           the main heap and glibc's per-thread arenas (ours and the libraries' alike);
//   stacks         the touched pages of the threads' stacks (a guard page below them tells them);
//   anon_other     the other private anonymous memory (large allocations, JavaScriptCore's);
//   exe            the program's own file (code, data, the embedded front end);
//   libs_window    shared libraries that the shell's test window also maps (GTK, WebKit and
//                  what they need);
//   libs_ours      shared libraries only the program maps (libvips, SQLite, ONNX Runtime, ...);
//   files_other    other mapped files (fonts, icon and locale caches);
//   threads        threads of the process; threads_window those whose name a thread of the
//                  shell's test window has too (GLib's and WebKit's), threads_ours the others;
//   web_rss        the RSS of the web process (a process of its own, WebKitWebProcess);
//   net_rss        the RSS of the network process (WebKitNetworkProcess);
//   rss_ratio      rss against the shell's test window's, measured before it in the same run.
// Each thread group (threads of one name, trailing numbers dropped) and the largest libraries go
// to standard error, for the reader.
//
// Runs in the window tests' world (a private network namespace, a display and a D-Bus session of
// its own), which scripts/bench.sh sets up: `scripts/bench.sh window_rest --benchmark_repetitions=3`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include <fmt/format.h>

#include "desktop/window_e2e_testing.h"
#include "platform/image_testing.h"
#include "testing/fake_service.h"
#include "testing/webdriver.h"
#include "utils/context.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace std::chrono_literals;
using namespace orvanta::desktop::window_e2e_testing;
using orvanta::Context;
namespace fs = std::filesystem;
namespace webdriver = orvanta::webdriver;

constexpr int kPhotos = 40;
// Longer than the idle limit of the program's pools (30 s).
constexpr auto kSettle = 40s;
constexpr auto kSteady = 5s;

void check(const orvanta::Error& err, const std::string& what) {
  if (err) throw std::runtime_error(what + ": " + err.Text());
}
template <class T>
T checked(orvanta::Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().Text());
  return std::move(*r);
}

// The folder of generated photos, made once for the run.
const std::string& photoFolder() {
  static orvanta::temp_dir_testing::TempDir dir{"window_rest_bench_media"};
  static const std::string folder = [] {
    if (VIPS_INIT("window_rest_bench") != 0) throw std::runtime_error("libvips did not start");
    const std::string f = dir.Path().string() + "/Camera Roll";
    fs::create_directories(f);
    for (int i = 0; i < kPhotos; ++i) {
      orvanta::platform::image_testing::WriteDatedPhoto(f + fmt::format("/IMG_{:04d}.jpg", i), i, 1600, 1200);
    }
    return f;
  }();
  return folder;
}

// ---- /proc readers ----

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Key:   123 kB" field of /proc/PID/status, in MiB; 0 when absent.
double statusMiB(pid_t pid, const std::string& key) {
  std::istringstream in(readAll(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// A thread's name with trailing digits, '#', ':' and spaces dropped ("pool-12" -> "pool-").
std::string groupOf(std::string name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == ' ' ||
                           name.back() == '#' || name.back() == ':' || name.back() == '\n')) {
    name.pop_back();
  }
  return name;
}

// Threads that carry no name of their own show the program's ("orvanta", or a prefix of it before
// a ':'); they count as one group across programs.
std::map<std::string, int> threadGroups(pid_t pid) {
  const std::string program = groupOf(readAll(fmt::format("/proc/{}/comm", pid)));
  std::map<std::string, int> groups;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = groupOf(readAll(task.path() / "comm"));
    if (name == program) {
      name = "(unnamed)";
    } else if (const auto colon = name.find(':'); colon != std::string::npos && program.starts_with(name.substr(0, colon))) {
      name = "(program)" + name.substr(colon);
    }
    ++groups[name];
  }
  return groups;
}

int threadCount(pid_t pid) {
  int n = 0;
  for (const auto& [name, count] : threadGroups(pid)) n += count;
  return n;
}

struct Mapping {
  uint64_t start = 0, end = 0;
  std::string perms, path;
  double rssMiB = 0;
  bool anonymous = false;  // no file behind it (the kernel's own names such as [heap] aside)
};

std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::istringstream in(readAll(fmt::format("/proc/{}/smaps", pid)));
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      Mapping m;
      m.start = std::stoull(line.substr(0, dash), nullptr, 16);
      m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      std::istringstream fields(line.substr(space + 1));
      std::string offset, dev, inode;
      fields >> m.perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, m.path);
      m.anonymous = m.path.empty();
      out.push_back(std::move(m));
    } else if (!out.empty() && line.starts_with("Rss:")) {
      out.back().rssMiB = std::stod(line.substr(4)) / 1024.0;
    }
  }
  return out;
}

// The shared libraries a process maps: path -> RSS.
std::map<std::string, double> libraries(const std::vector<Mapping>& maps) {
  std::map<std::string, double> libs;
  for (const Mapping& m : maps) {
    if (m.path.find(".so") != std::string::npos && m.path.front() == '/') libs[m.path] += m.rssMiB;
  }
  return libs;
}

struct Snapshot {
  double rss = 0, heap = 0, stacks = 0, anonOther = 0, exe = 0, libsWindow = 0, libsOurs = 0, filesOther = 0;
  int stackCount = 0;
  std::map<std::string, int> groups;
  std::map<std::string, double> libs;
  double webRss = 0, netRss = 0;
};

// The children of pid (and theirs): pid -> the name of their executable.
std::map<pid_t, std::string> descendants(pid_t pid) {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readAll(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents[pid_t(std::stoi(name))] = ppid;
  }
  std::map<pid_t, std::string> out;
  std::set<pid_t> wanted{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, parent] : parents) {
      if (wanted.contains(parent) && !wanted.contains(child)) {
        wanted.insert(child);
        std::error_code linkErr;
        out[child] = fs::read_symlink(fmt::format("/proc/{}/exe", child), linkErr).filename().string();
        grew = true;
      }
    }
  }
  return out;
}

// windowLibs: the libraries of the shell's test window (empty when measuring that window).
Snapshot snapshot(pid_t pid, const std::string& binary, const std::map<std::string, double>& windowLibs) {
  Snapshot s;
  s.rss = statusMiB(pid, "VmRSS");
  s.groups = threadGroups(pid);
  const std::vector<Mapping> maps = mappings(pid);
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  constexpr uint64_t kArena = 64ull << 20;  // glibc's per-thread heaps are aligned to their size
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.path == "[heap]") {
      s.heap += m.rssMiB;
    } else if (m.anonymous && m.perms.starts_with("rw")) {
      const bool guarded = i > 0 && maps[i - 1].anonymous && maps[i - 1].perms.starts_with("---") &&
                           maps[i - 1].end == m.start && maps[i - 1].end - maps[i - 1].start == page;
      if (guarded) {
        s.stacks += m.rssMiB;
        ++s.stackCount;
      } else if (m.start % kArena == 0) {
        s.heap += m.rssMiB;
      } else {
        s.anonOther += m.rssMiB;
      }
    } else if (m.path.starts_with("[stack")) {
      s.stacks += m.rssMiB;
      ++s.stackCount;
    } else if (m.path == binary) {
      s.exe += m.rssMiB;
    } else if (!m.anonymous && m.path.front() == '/' && m.path.find(".so") != std::string::npos) {
      (windowLibs.empty() || windowLibs.contains(m.path) ? s.libsWindow : s.libsOurs) += m.rssMiB;
    } else if (!m.anonymous && m.path.front() == '/') {
      s.filesOther += m.rssMiB;
    } else {
      s.anonOther += m.rssMiB;
    }
  }
  s.libs = libraries(maps);
  for (const auto& [child, exe] : descendants(pid)) {
    if (exe == "WebKitWebProcess") s.webRss += statusMiB(child, "VmRSS");
    if (exe == "WebKitNetworkProcess") s.netRss += statusMiB(child, "VmRSS");
  }
  return s;
}

// The process of binary that runs with this process's HOME.
pid_t processOf(const std::string& binary) {
  const std::string home = std::string("HOME=") + std::getenv("HOME");
  for (const auto until = std::chrono::steady_clock::now() + kWait;;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkErr;
      if (fs::read_symlink(entry.path() / "exe", linkErr) != fs::path(binary)) continue;
      std::istringstream env(readAll(entry.path() / "environ"));
      for (std::string var; std::getline(env, var, '\0');) {
        if (var == home) return pid_t(std::stoi(name));
      }
    }
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error(binary + " is not running");
    std::this_thread::sleep_for(50ms);
  }
}

// Waits until pid is at rest (see the top), from since on.
void waitForRest(pid_t pid, std::chrono::steady_clock::time_point since) {
  int last = threadCount(pid);
  auto lastChange = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(250ms);
    const auto now = std::chrono::steady_clock::now();
    if (const int n = threadCount(pid); n != last) {
      last = n;
      lastChange = now;
    }
    if (now - since >= kSettle && now - lastChange >= kSteady) return;
    if (now - since >= 10 * kSettle) throw std::runtime_error("the thread count never settled");
  }
}

// The shell's test window's snapshot of this run, the baseline of the program's.
std::optional<Snapshot>& windowBaseline() {
  static std::optional<Snapshot> s;
  return s;
}

void report(benchmark::State& state, const std::string& what, const Snapshot& s) {
  state.counters["rss"] = s.rss;
  state.counters["heap"] = s.heap;
  state.counters["stacks"] = s.stacks;
  state.counters["anon_other"] = s.anonOther;
  state.counters["exe"] = s.exe;
  state.counters["libs_window"] = s.libsWindow;
  state.counters["libs_ours"] = s.libsOurs;
  state.counters["files_other"] = s.filesOther;
  state.counters["web_rss"] = s.webRss;
  state.counters["net_rss"] = s.netRss;
  int threads = 0, windowThreads = 0;
  const auto* base = windowBaseline() ? &windowBaseline()->groups : nullptr;
  for (const auto& [name, n] : s.groups) {
    threads += n;
    if (!base || base->contains(name)) windowThreads += n;
  }
  state.counters["threads"] = threads;
  state.counters["threads_window"] = windowThreads;
  state.counters["threads_ours"] = threads - windowThreads;
  if (base) state.counters["rss_ratio"] = s.rss / windowBaseline()->rss;

  std::ostringstream out;
  out << fmt::format("--- {}: rss {:.1f} MiB, {} threads ({} stacks found), web process {:.1f} MiB\n", what, s.rss,
                     threads, s.stackCount, s.webRss);
  for (const auto& [name, n] : s.groups) {
    out << fmt::format("  thread {:>3} x {}{}\n", n, name, base && !base->contains(name) ? "  (ours)" : "");
  }
  std::vector<std::pair<double, std::string>> libs;
  for (const auto& [path, mib] : s.libs) libs.emplace_back(mib, path);
  std::sort(libs.rbegin(), libs.rend());
  for (size_t i = 0; i < std::min<size_t>(libs.size(), 12); ++i) {
    out << fmt::format("  lib {:6.1f} MiB {}\n", libs[i].first, fs::path(libs[i].second).filename().string());
  }
  std::cerr << out.str();
}

void BM_ShellTestWindowAtRest(benchmark::State& state) {
  orvanta::temp_dir_testing::TempDir home{"window_rest_bench_shell"};
  ::setenv("HOME", home.Path().c_str(), 1);
  auto driver = checked(webdriver::Driver::Start(Context::Background()), "WebKitWebDriver");
  for (auto _ : state) {
    auto session = checked(webdriver::Session::New(Context::Background(), *driver, SHELL_TEST_WINDOW, {}), "session");
    checked(session->WaitFor("#title", kWait), "#title");
    const pid_t pid = processOf(SHELL_TEST_WINDOW);
    waitForRest(pid, std::chrono::steady_clock::now());
    const Snapshot s = snapshot(pid, SHELL_TEST_WINDOW, {});
    windowBaseline() = s;
    report(state, "shell test window", s);
    check(session->CloseWindow(), "close");
  }
}

void BM_OrvantaAtRestAfterBackup(benchmark::State& state) {
  const std::string& folder = photoFolder();
  for (auto _ : state) {
    WindowWorld world;  // a fresh account, library and HOME for each backup
    check(world.Start(), "start");
    auto session = checked(world.OpenWindow(), "window");
    check(LogIn(*session, world.Account()), "log-in");
    const pid_t pid = processOf(ORVANTA_BINARY);

    check(ClickOn(*session, "[data-test=folders-add]"), "add a folder");
    check(AnswerFolderDialog(folder), "folder dialog");
    checked(session->WaitUntil("document.querySelectorAll('[data-test=folder]').length === 2", kWait), "the folder");
    check(ClickOn(*session, "[data-test=upload-sync]"), "sync");
    auto confirmed = [&] {
      return world.Service().WithState([](orvanta::fake::FakeState& s) {
        return std::count_if(s.media.media.begin(), s.media.media.end(),
                             [](const auto& item) { return item.second.status == 1; });
      });
    };
    for (const auto until = std::chrono::steady_clock::now() + 10 * kWait; confirmed() < kPhotos;) {
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the backup did not end\n" + world.Log());
      std::this_thread::sleep_for(250ms);
    }
    checked(session->WaitUntil("!document.querySelector('[data-test=progress-card]') && "
                               "!document.querySelector('[data-test=queue-row]')",
                               2 * kWait),
            "the run's end");
    waitForRest(pid, std::chrono::steady_clock::now());
    std::map<std::string, double> windowLibs;
    if (windowBaseline()) windowLibs = windowBaseline()->libs;
    report(state, "orvanta after the backup", snapshot(pid, ORVANTA_BINARY, windowLibs));
    check(session->CloseWindow(), "close");
    if (!WaitForNoProcess(world.Home())) throw std::runtime_error("orvanta did not end");
  }
}

BENCHMARK(BM_ShellTestWindowAtRest)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OrvantaAtRestAfterBackup)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
