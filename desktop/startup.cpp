#include "desktop/startup.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "desktop/app.h"
#include "desktop/shell/shell.h"
#include "logging/leveler.h"
#include "logging/rotating_writer.h"
#include "platform/data_folder_lock.h"
#include "platform/desktop_platform.h"
#include "platform/host.h"
#include "utils/build.h"
#include "utils/build_constants.h"

namespace orvanta::desktop {
namespace {

// Where glib-compile-resources put the front end's built files (desktop/CMakeLists.txt).
constexpr const char* kResourceRoot = "/orvanta/app";

// The oldest WebKitGTK the window is built and tested for.
constexpr int kMinMajor = 2;
constexpr int kMinMinor = 40;

// The process-wide App, for the shutdown hook.
std::shared_ptr<App> theApp;

// Each line to every writer; the first failure is the answer.
class teeWriter final : public slog::Writer {
 public:
  explicit teeWriter(std::vector<std::shared_ptr<slog::Writer>> writers) : writers_(std::move(writers)) {}
  Error Write(std::string_view line) override {
    Error first;
    for (const auto& w : writers_) {
      Error err = w->Write(line);
      if (err && !first) first = std::move(err);
    }
    return first;
  }

 private:
  const std::vector<std::shared_ptr<slog::Writer>> writers_;
};

// Creates dir and its missing parents; the last two levels (data and cache folder) private.
Error makeFolders(const std::string& data, const std::string& cache) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(data).parent_path(), ec);
  if (ec) return Errorf("mkdir {}: {}", std::filesystem::path(data).parent_path().string(), ec.message());
  for (const std::string& dir : {data, cache}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

// Empties the log file (creating it 0600, and narrowing an older one to 0600); the descriptor,
// or the error.
Result<int> emptyLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  if (::fchmod(fd, 0600) != 0) {
    Error err = Errorf("chmod {}: {}", path, std::strerror(errno));
    ::close(fd);
    return Fail(std::move(err));
  }
  return fd;
}

// The embedded front end's data, held while the window shows it.
struct resourceData {
  std::vector<GBytes*> held;
  resourceData() = default;
  resourceData(const resourceData&) = delete;
  resourceData& operator=(const resourceData&) = delete;
  ~resourceData() {
    for (GBytes* b : held) g_bytes_unref(b);
  }
};

// The embedded front end's files by their path below the bundle root ("/index.html").
void collectFiles(const std::string& dir, std::map<std::string, std::string_view, std::less<>>& files,
                  resourceData& data) {
  char** children = g_resources_enumerate_children(dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!children) return;
  for (char** c = children; *c; ++c) {
    const std::string child = dir + "/" + *c;
    if (std::string_view(*c).ends_with('/')) {
      collectFiles(child.substr(0, child.size() - 1), files, data);
      continue;
    }
    GBytes* bytes = g_resources_lookup_data(child.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) continue;
    data.held.push_back(bytes);
    gsize size = 0;
    const char* bytesData = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    files.emplace(child.substr(std::strlen(kResourceRoot)), std::string_view(bytesData, size));
  }
  g_strfreev(children);
}

int onExit() {
  std::shared_ptr<App> app = theApp;
  if (!app) return 0;
  if (Error err = app->Close()) {
    app->logger().Error(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace

WebViewRuntime webView2Installed() {
  WebViewRuntime rt;
  rt.major = int(webkit_get_major_version());
  rt.minor = int(webkit_get_minor_version());
  rt.version = fmt::format("{}.{}.{}", rt.major, rt.minor, webkit_get_micro_version());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland)) {
      rt.display = Error("no display: neither DISPLAY nor WAYLAND_DISPLAY is set, the window cannot be shown");
    } else {
      rt.display = Errorf("no display: cannot open the display {}, the window cannot be shown",
                          x && *x ? x : wayland);
    }
  }
  return rt;
}

Error ensureWebView2(const slog::Logger& logger) {
  WebViewRuntime rt = webView2Installed();
  logger.Info("web view runtime", slog::String("webkitgtk", rt.version));
  if (rt.major < kMinMajor || (rt.major == kMinMajor && rt.minor < kMinMinor)) {
    logger.Error("web view runtime too old", slog::String("webkitgtk", rt.version),
                 slog::String("needed", fmt::format("{}.{}", kMinMajor, kMinMinor)));
  }
  if (rt.display) logger.Error("web view runtime cannot show a window", slog::String("err", rt.display.Text()));
  return rt.display;
}

int onReady() {
  // Build information.
  SetProcessBuildInfo(GetBuildInfo());

  // The data and cache folders; the platform makes them again and ends the process when it
  // cannot.
  std::string data;
  if (auto d = platform::DefaultDataDirectory()) {
    data = *d;
  } else {
    slog::Default().Error(d.error().Text());
  }
  const std::string cache = data.empty() ? "" : data + "/cache";
  if (!data.empty()) {
    if (Error err = makeFolders(data, cache)) slog::Default().Error(err.Text());
  }

  // One process per library: held until the process ends, taken before the log file is emptied
  // or the library opened. A second start ends here and leaves the first one's files alone.
  std::optional<platform::DataFolderLock> dataLock;
  if (!data.empty()) {
    auto taken = platform::DataFolderLock::Take(data);
    if (!taken) {
      std::fprintf(stderr, "Error: %s\n", taken.error().Text().c_str());
      return As<platform::DataFolderInUse>(taken.error()) ? platform::kExitDataFolderInUse : 1;
    }
    dataLock.emplace(std::move(*taken));
  }

  // 3.-6. The log file, emptied at every start, then the rotating writer's.
  const std::string logPath = cache + "/log.txt";
  auto writer = std::make_shared<logging::RotatingWriter>(logging::RotatingWriterOptions{.filename = logPath});
  Result<int> logFile = data.empty() ? Fail(Error("no data folder")) : emptyLogFile(logPath);
  std::shared_ptr<logging::DefaultLeveler> leveler = logging::NewDefaultLeveler(slog::LevelWarn);
  if (!logFile) {
    slog::Default().Error(logFile.error().Text());
  } else {
    std::shared_ptr<slog::Writer> out = writer;
    if (std::string_view(build::kBuildType) == "dev") {
      out = std::make_shared<teeWriter>(std::vector<std::shared_ptr<slog::Writer>>{writer, slog::StdoutWriter()});
    }
    slog::SetDefault(slog::Logger(slog::NewTextHandler(out, {.level = leveler})));
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } logHandle{logFile ? *logFile : -1};
  const slog::Logger logger = slog::Default();

  // The runtime check. Without a display the window cannot run: end before the library is
  // opened.
  if (Error err = ensureWebView2(logger)) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }

  // The front end's files, before anything is opened that would have to be closed again.
  shell::Options options;
  resourceData frontEnd;
  collectFiles(kResourceRoot, options.files, frontEnd);
  if (!options.files.contains("/index.html")) {
    logger.Error("the front end is not embedded in this build");
    std::fputs("Error: the front end is not embedded in this build\n", stderr);
    return 1;
  }

  try {
    // 8.-11. The platform, the core, the store of known files and App.
    std::shared_ptr<platform::DesktopPlatform> desktopPlatform =
        platform::NewDesktopPlatform("desktop", data, logger, /*isCli=*/false);
    auto core = core::NewDesktopCoreWithLogger(desktopPlatform, logger, leveler);
    if (!core) throw std::runtime_error(core.error().Text());
    core::AttachKnownFilesToCore(*desktopPlatform, *core);
    auto app = NewApp(desktopPlatform, *core);
    if (!app) {
      (void)(*core)->Close();
      throw std::runtime_error(app.error().Text());
    }
    theApp = *app;

    // 12.-13. The window.
    options.title = "orvanta";
    options.width = 1280;
    options.height = 800;
    // The window holds App only weakly: App keeps the window's Shell from its start-up on.
    std::weak_ptr<App> weakApp = theApp;
    options.call = [weakApp](std::string_view method, const Json& args) -> Result<Json> {
      auto app = weakApp.lock();
      if (!app) return Fail(Error("the window is closing"));
      return shell::BoundCalls(std::move(app))(method, args);
    };
    options.startup = [weakApp](std::shared_ptr<Shell> s, Context ctx) {
      if (auto app = weakApp.lock()) app->startup(std::move(s), std::move(ctx));
    };
    options.shutdown = onExit;
    options.applicationVersion = build::kVersion;
    options.logger = logger;
    Result<int> status = shell::Run(std::move(options));
    if (!status) {
      std::fprintf(stderr, "Error: %s\n", status.error().Text().c_str());
      (void)onExit();
      theApp.reset();
      return 1;
    }
    theApp.reset();
    return *status;
  } catch (const std::exception& e) {
    logger.Error("start-up failed", slog::String("err", e.what()));
    std::fprintf(stderr, "Error: %s\n", e.what());
    (void)onExit();
    theApp.reset();
    return 1;
  }
}

}  // namespace orvanta::desktop
