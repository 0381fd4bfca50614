/*
 * Captures crashes as files and delivers them in batches. Recover turns a caught exception into an
 * error and a stack text; CaptureCrashWithTrace builds an event from these and the stored context,
 * writes it to the folder and then starts an upload, which reads the folder again instead of
 * taking the event from memory. The folder is thus the queue: the code here removes a file after
 * an accepted upload or through Clear. mutex_ is held for short copies of the settings, sendMutex_
 * for a whole upload, so slow network traffic does not block the setters.
 */
#include "crash/handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "crash/upload.h"
#include "utils/build_constants.h"
#include "utils/fs.h"
#include "utils/slog.h"
#include "utils/uuid.h"

namespace orvanta::crash {

namespace {

namespace fs = std::filesystem;

// Both limits count bytes, not characters; TruncateBytes may end up to three bytes below them.
constexpr size_t kMaxMessageBytes = 1000;
constexpr size_t kMaxStackBytes = 16384;
constexpr std::chrono::seconds kUploadLimit{2};

// Entries of the folder in name order; a folder that cannot be listed counts as empty.
std::vector<fs::path> listFolder(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep a failing folder from throwing. An error in mid-listing ends the
  // loop and keeps the entries found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The error a guard reports for a caught exception: a thrown Error keeps its text, anything
// else reads "panic: <text>"; always of kind Panic.
Error panicError(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Error& e) {
    // An empty Error means success to callers, so a thrown one gets a text here; otherwise the
    // failed operation would look successful.
    if (!e) return PanicError("<nil>");
    return e.Kind() == ErrorKind::Panic ? e : Error(e.Text(), ErrorKind::Panic);
  } catch (...) {
    // CurrentExceptionText takes no argument, so it has to run inside this handler, while the
    // rethrown exception is the current one.
    return PanicError(CurrentExceptionText());
  }
}

// "module(mangled+0x1f) [0x...]" with the mangled name demangled when possible.
std::string demangleFrame(std::string_view frame) {
  size_t open = frame.find('(');
  // The search starts at the parenthesis so that a plus sign in the module path, as in libstdc++,
  // is not taken for the offset.
  size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(frame);
  // For "app(_ZN1a1bEv+0x1f) [0x40]", open is 3 and plus is 13, so the 9 characters between them
  // give "app(a::b()+0x1f) [0x40]". A frame like "app(+0x1f)" has no name and was returned above.
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return std::string(frame);
  std::string out = fmt::format("{}({}{}", frame.substr(0, open), name, frame.substr(plus));
  // __cxa_demangle allocates the name with malloc, so the caller has to free it, after format has
  // copied it.
  std::free(name);
  return out;
}

}  // namespace

std::string RuntimeDescription() {
#if defined(__clang__)
  constexpr std::string_view toolchain = "clang " __clang_version__;
#else
  constexpr std::string_view toolchain = "gcc " __VERSION__;
#endif
  return fmt::format("{}-{}: {}", build::kOS, build::kArch, toolchain);
}

std::string CurrentStackTrace() {
  void* frames[64];
  // At most 64 frames are kept; on a deeper stack the outermost callers are missing.
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc block for the array and its strings, so a single free
  // releases both. It is null when memory runs out, and then the bare addresses are printed below.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; i++) {
    out += symbols ? demangleFrame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

Result<std::shared_ptr<CrashHandler>> NewCrashHandler(std::string folder, std::string endpoint,
                                                      std::string appVersion, std::string device) {
  Error err = MakeFolders(folder, 0700);
  // Events hold messages, stacks and account details: a folder left open by an earlier run
  // is closed again.
  if (!err && ::chmod(folder.c_str(), 0700) != 0) err = PathError("chmod", folder, errno);
  if (err) return Fail(WrapAs(err, fmt::format("could not create crash logs directory {}: {}", folder, err.Text())));
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  std::shared_ptr<CrashHandler> h(
      new CrashHandler(std::move(folder), std::move(endpoint), std::move(appVersion), std::move(device)));
  (void)h->trySendingCrashReports();
  return h;
}

CrashHandler::CrashHandler(std::string folder, std::string endpoint, std::string appVersion, std::string device)
    : AppVersion(std::move(appVersion)),
      Device(std::move(device)),
      Runtime(RuntimeDescription()),
      logDirectory_(std::move(folder)),
      endpoint_(std::move(endpoint)) {}

void CrashHandler::SetContext(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  context_[std::move(key)] = std::move(value);
}

void CrashHandler::ClearContext() {
  std::unique_lock lock(mutex_);
  context_.clear();
}

void CrashHandler::SetEndpoint(std::string address) {
  std::unique_lock lock(mutex_);
  endpoint_ = std::move(address);
}

void CrashHandler::SetOnCrash(std::function<void()> onCrash) {
  std::unique_lock lock(mutex_);
  onCrash_ = std::move(onCrash);
}

Error CrashHandler::Recover(std::exception_ptr exception) {
  if (!exception) return {};
  // Unwinding has already removed the frames below the catch, so the trace shows where the
  // exception was caught, not where it was thrown.
  std::string stack = CurrentStackTrace();
  Error err = panicError(exception);
  slog::Logger log = slog::Default();
  log.Error("recovering from panic", slog::Err(err));
  log.Error(stack);
  CaptureCrashWithTrace(err.Text(), stack);
  return err;
}

void CrashHandler::CaptureCrashWithTrace(std::string_view message, std::string_view stackTrace) {
  auto runOnCrash = [this] {
    std::function<void()> onCrash;
    {
      std::shared_lock lock(mutex_);
      // The callback is copied under the lock and run after its release, so it may call SetContext
      // or SetOnCrash without deadlock.
      onCrash = onCrash_;
    }
    if (onCrash) onCrash();
  };
  try {
    slog::Logger log = slog::Default();
    log.Debug(fmt::format("capturing error: {}", message));
    CrashEvent event;
    {
      std::shared_lock lock(mutex_);
      event.Id = NewUUID();
      event.Timestamp = Time::Now();
      event.AppVersion = AppVersion;
      event.Device = Device;
      event.Runtime = Runtime;
      event.Message = TruncateBytes(message, kMaxMessageBytes);
      event.StackTrace = TruncateBytes(stackTrace, kMaxStackBytes);
      event.Context = context_;
    }
    // The file has to be written first because the upload collects its events from the folder. If
    // writing fails, older events are still tried.
    if (Error err = PersistCrashLog(event)) log.Error(err.Text());
    if (Error err = trySendingCrashReports()) log.Debug(fmt::format("failed delivering crash logs: {}", err.Text()));
  } catch (...) {
    runOnCrash();
    throw;
  }
  // This call stands outside the try block, so a callback that throws is not run a second time by
  // the handler above.
  runOnCrash();
}

Error CrashHandler::PersistCrashLog(const CrashEvent& event) const {
  std::string path =
      (fs::path(logDirectory_) / fmt::format("{}_{}.log", event.Timestamp.UnixMilli(), event.Id)).string();
  // O_NOFOLLOW makes open fail if the name is a symbolic link. The mode given here applies only to
  // a new file and is reduced by the umask, hence the fchmod that follows.
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd && ::fchmod(fd->Get(), 0600) != 0) fd = Fail(PathError("chmod", path, errno));
  if (!fd) {
    return WrapAs(fd.error(), fmt::format("failed to create new crash log {}: {}", path, fd.error().Text()));
  }
  Error err = WriteAll(fd->Get(), MarshalCrashEvent(event) + "\n", path);
  (void)fd->Close(path);
  if (err) return WrapAs(err, fmt::format("failed to serialize new crash log {}: {}", path, err.Text()));
  return {};
}

void CrashHandler::Clear() const {
  for (const fs::path& p : listFolder(logDirectory_)) {
    std::error_code ec;
    // fs::remove is not recursive, so a subfolder that still has content stays.
    fs::remove(p, ec);
  }
}

Error CrashHandler::trySendingCrashReports() {
  slog::Logger log = slog::Default();
  // The lock is held until return, through the deletion of the files, so two attempts on this
  // handler cannot send the same file twice in parallel.
  std::unique_lock sending(sendMutex_, std::try_to_lock);
  if (!sending.owns_lock()) {
    log.Debug("crash reports already being sent, skipping");
    return {};
  }
  if (!SendCrashLogs.load()) {
    log.Debug("not sending crash logs due to config");
    return {};
  }
  std::string endpoint;
  {
    std::shared_lock lock(mutex_);
    endpoint = endpoint_;
  }
  if (endpoint.empty()) {
    log.Debug("not sending crash logs due to missing endpoint");
    return {};
  }

  // Keeps each event with its file, so that exactly the files that were sent are deleted, not ones
  // added since the listing.
  struct pending {
    CrashEvent event;
    fs::path path;
  };
  std::vector<pending> found;
  for (const fs::path& p : listFolder(logDirectory_)) {
    Result<std::string> text = ReadFile(p.string());
    if (!text) continue;
    Result<CrashEvent> event = UnmarshalCrashEvent(*text);
    if (!event) continue;
    found.push_back({std::move(*event), p});
  }
  if (found.empty()) return {};

  // Name order compares digits as text and puts "10000_x.log" before "9000_y.log", so the
  // timestamps decide. Events with equal times keep their name order.
  std::stable_sort(found.begin(), found.end(),
                   [](const pending& a, const pending& b) { return a.event.Timestamp < b.event.Timestamp; });
  std::vector<CrashEvent> events;
  events.reserve(found.size());
  for (const pending& p : found) events.push_back(p.event);
  Result<std::string> body = MarshalCrashEventsRequest(events);
  if (!body) return Wrap(body.error(), "failed to marshal crash reports");

  log.Debug(fmt::format("trying to send crash logs: POST {}", endpoint), slog::Int("count", int64_t(events.size())));
  Result<int> status = PostCrashReports(endpoint, *body, kUploadLimit);
  if (!status) return status.error();
  // Both ends of the range count as accepted. A redirect such as 302 is an error here and the
  // files stay.
  if (*status < 200 || *status > 299) return Errorf("POST {} backend returned status {}", endpoint, *status);

  for (const pending& p : found) {
    log.Debug(fmt::format("cleanup crashlog at {}", p.path.string()));
    std::error_code ec;
    // A file that cannot be removed stays pending and goes out again with the next attempt.
    fs::remove(p.path, ec);
  }
  return {};
}

}  // namespace orvanta::crash
