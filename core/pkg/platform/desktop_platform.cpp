// Construction, host facts, simple getters and the sync-folder list of the desktop platform.
#include "platform/desktop_platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/host.h"
#include "utils/build.h"
#include "utils/fs.h"

namespace orvanta::platform {
namespace {

// The data folder holds the library, the cache of decrypted media and the logs: it and every
// folder below it are the user's alone. Missing folders above it are made as any other.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kParentFolderMode = 0755;

// A trailing slash is not doubled: "/data" and "/data/" both give "/data/cache".
std::string joinCache(const std::string& dataDirectory) {
  if (!dataDirectory.empty() && dataDirectory.back() == '/') return dataDirectory + "cache";
  return dataDirectory + "/cache";
}

// Both folders, or an exception: the process cannot start without them. Folders that exist
// already (made before they were private) lose the permissions of group and others; a mode that
// cannot be changed is only logged.
void makeFolders(const std::string& dataDirectory, const std::string& cacheDirectory, const slog::Logger& logger) {
  // Trailing slashes would make the folder its own parent below: "/home/u/lib//" becomes
  // "/home/u/lib", whose parent is "/home/u". A lone "/" stays.
  std::string data = dataDirectory;
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  // Parents are made first and with the wider mode. A relative name without a slash, or a folder
  // directly under the root, has no parent to make.
  if (size_t slash = data.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(data.substr(0, slash), kParentFolderMode)) throw std::runtime_error(err.Text());
  }
  // The data folder comes before the cache folder inside it, so both are made with the private
  // mode.
  for (const std::string* dir : {&std::as_const(data), &cacheDirectory}) {
    if (Error err = MakeFolders(*dir, kPrivateFolderMode)) throw std::runtime_error(err.Text());
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    // Clears only the bits of group and others, so 0755 becomes 0700 while the owner's and special
    // bits stay.
    if (::chmod(dir->c_str(), st.st_mode & 07700) != 0) {
      logger.Warn("could not make folder private", slog::String("path", *dir),
                  slog::String("error", std::strerror(errno)));
    }
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so dataDirectory_ has to be
// declared before cacheDirectory_, which is built from it. At least two workers are used even on a
// single processor. An offset of -20670 seconds gives -344 minutes.
DesktopPlatform::DesktopPlatform(std::string deviceId, std::string dataDirectory, const slog::Logger& logger,
                                 bool isCli, ToolFolders tools)
    : WorkerCount(std::max(2, AvailableProcessorCount())),
      dataDirectory_(std::move(dataDirectory)),
      cacheDirectory_(joinCache(dataDirectory_)),
      id_(std::move(deviceId)),
      logger_(logger.With(slog::String("logger", "desktop"))),
      name_(isCli ? "cli" : "desktop"),
      tools_(std::move(tools)),
      tzMinutes_(static_cast<int>(LocalUTCOffsetSeconds() / 60)),  // toward zero
      locale_(LocaleFromEnvironment()) {
  makeFolders(dataDirectory_, cacheDirectory_, logger_);
  resizer_ = NewDesktopResizer(Context::Background(), logger_, NewOriginalOpener(), tools_);
}

std::shared_ptr<DesktopPlatform> NewDesktopPlatform(std::string deviceId, std::string dataDirectory,
                                                    const slog::Logger& logger, bool isCli, ToolFolders tools) {
  return std::make_shared<DesktopPlatform>(std::move(deviceId), std::move(dataDirectory), logger, isCli,
                                           std::move(tools));
}

Result<std::string> DesktopPlatform::CacheDirectory() { return cacheDirectory_; }

Result<std::string> DesktopPlatform::DataDirectory() { return dataDirectory_; }

Result<std::string> DesktopPlatform::DeviceID() { return id_; }

std::string DesktopPlatform::GetConnectionType() { return "wifi"; }

// mu_ guards the time zone, locale, folder list and attached objects, which setters may change
// while other threads read them.
Result<int> DesktopPlatform::GetCurrenUTCOffsetMinutes() {
  std::lock_guard lock(mu_);
  return tzMinutes_;
}

Result<std::string> DesktopPlatform::GetLocale() {
  std::lock_guard lock(mu_);
  return locale_;
}

Result<int> DesktopPlatform::GetWorkerCount() { return WorkerCount; }

Result<std::string> DesktopPlatform::Name() { return name_; }

Result<std::string> DesktopPlatform::Version() { return ProcessBuildInfo().String(); }

// The first folder in the list counts as the library. The lock's scope ends before the warning, so
// the logger is not called under mu_.
std::string DesktopPlatform::LibraryDirectory() {
  {
    std::lock_guard lock(mu_);
    if (!directories_.empty()) return directories_.front().Path;
  }
  logger_.Warn("LibraryDirectory called without a library directory, returning empty string");
  return "";
}

void DesktopPlatform::SetLocale(std::string locale) {
  std::lock_guard lock(mu_);
  locale_ = std::move(locale);
}

void DesktopPlatform::SetTimeZoneMinutes(int minutes) {
  std::lock_guard lock(mu_);
  tzMinutes_ = minutes;
}

// The handler is copied under the lock and called outside it, so it may call methods that take
// mu_. Without a handler the report is dropped and the result is still an empty Error.
Error DesktopPlatform::ReportCrash(const std::string& a, const std::string& b) {
  CrashHandlerFunc handler;
  {
    std::lock_guard lock(mu_);
    handler = crashHandler_;
  }
  if (handler) handler(a, b);
  return {};
}

// Only raises the flag, without taking mu_; nothing here clears it.
void DesktopPlatform::SessionInvalidated() { SessionInvalid.store(true); }

void DesktopPlatform::AttachOcrRunner(std::shared_ptr<platform::OcrRunner> runner) {
  std::lock_guard lock(mu_);
  ocrRunner_ = std::move(runner);
}

void DesktopPlatform::AttachOnnxRunner(std::shared_ptr<platform::OnnxRunner> runner) {
  std::lock_guard lock(mu_);
  onnxRunner_ = std::move(runner);
}

void DesktopPlatform::AttachCrashHandler(CrashHandlerFunc handler) {
  std::lock_guard lock(mu_);
  crashHandler_ = std::move(handler);
}

void DesktopPlatform::AttachKnownFiles(KnownFilesStore store) {
  std::lock_guard lock(mu_);
  knownFiles_ = std::move(store);
}

// Returns a share of the runner, null when none is attached, so a caller can go on using it after
// another is attached.
std::shared_ptr<platform::OnnxRunner> DesktopPlatform::AttachedOnnxRunner() const {
  std::lock_guard lock(mu_);
  return onnxRunner_;
}

std::shared_ptr<platform::OcrRunner> DesktopPlatform::AttachedOcrRunner() const {
  std::lock_guard lock(mu_);
  return ocrRunner_;
}

DesktopPlatform::KnownFilesStore DesktopPlatform::knownFilesStore() const {
  std::lock_guard lock(mu_);
  return knownFiles_;
}

// A snapshot: later calls to SetDirectories or SetLastScan do not show in it.
std::vector<SyncDirectory> DesktopPlatform::Directories() const {
  std::lock_guard lock(mu_);
  return directories_;
}

// Replaces the whole list, scan times included; the path of its first entry becomes what
// LibraryDirectory returns.
void DesktopPlatform::SetDirectories(std::vector<SyncDirectory> directories) {
  std::lock_guard lock(mu_);
  directories_ = std::move(directories);
}

// Updates the first folder with this id and returns false when none has it, for example after
// SetDirectories replaced the list. An empty lastScan clears the stored time.
bool DesktopPlatform::SetLastScan(int64_t id, const std::optional<Time>& lastScan) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(directories_.begin(), directories_.end(), [id](const SyncDirectory& d) { return d.ID == id; });
  if (it == directories_.end()) return false;
  it->LastScan = lastScan;
  return true;
}

}  // namespace orvanta::platform
