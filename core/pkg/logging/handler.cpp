/*
 * Sends each log record to a platform sink and, when switched on, to a log file. A record is
 * redacted once, and the result feeds both outputs: the file's text handler under the file state's
 * mutex, then one line of text to the sink outside it. Derived handlers share the sink, the
 * threshold and the file state, so switching the file through one of them affects them all. The
 * file is opened on demand, which lets a record reopen it after a close or a failed open.
 */
#include "logging/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "logging/redact.h"
#include "utils/fs.h"

namespace orvanta::logging {

// ---- platform sink ----

namespace {

// Levels without a name get an empty label, so level 1 prints "desktop : m". Write errors are
// dropped because Log has no way to report them.
class consoleLogger final : public PlatformLogger {
 public:
  consoleLogger(std::string identifier, std::shared_ptr<slog::Writer> out)
      : identifier_(std::move(identifier)), out_(std::move(out)) {}

  void Log(slog::Level level, std::string_view message) override {
    std::string_view label;
    switch (level) {
      case slog::LevelInfo: label = "\u2139\uFE0F INFO"; break;
      case slog::LevelWarn: label = "\u26A0\uFE0F WARNING"; break;
      case slog::LevelError: label = "\U0001F534 ERROR"; break;
      case slog::LevelDebug: label = "\U0001FAB2 DEBUG"; break;
      default: break;
    }
    (void)out_->Write(fmt::format("{} {}: {}\n", identifier_, label, message));
  }

 private:
  std::string identifier_;
  std::shared_ptr<slog::Writer> out_;
};

}  // namespace

std::shared_ptr<PlatformLogger> NewConsoleLogger(std::string identifier, std::shared_ptr<slog::Writer> out) {
  return std::make_shared<consoleLogger>(std::move(identifier), std::move(out));
}

// ---- file log ----

namespace {

// An open log file; used only under the state's mutex.
class logFile final : public slog::Writer {
 public:
  logFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error Write(std::string_view line) override { return WriteAll(fd_.Get(), line, path_); }

  // Flushes to disk and closes; the flush error wins over the close error.
  Error Close() {
    // The flush needs the descriptor still open, so it comes before the close, which runs even if
    // the flush failed.
    Error syncErr;
    if (::fsync(fd_.Get()) != 0) syncErr = PathError("sync", path_, errno);
    Error closeErr = fd_.Close(path_);
    return syncErr ? syncErr : closeErr;
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

std::string parentFolder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

// `mu` guards the path, the file and its text handler. `enabled` is atomic so that Handle can test
// it without the lock while the file log is off. `file` and `handler` are set and cleared
// together.
struct FileLogState {
  std::mutex mu;
  std::atomic<bool> enabled{false};
  std::string path;
  std::shared_ptr<logFile> file;
  std::shared_ptr<const slog::Handler> handler;  // text back end over `file`
  std::shared_ptr<DefaultLeveler> leveler;

  // The caller holds `mu`. No error does not mean that a file is open: with an empty path nothing
  // happens and `handler` stays null.
  Error openLocked() {
    if (file || path.empty()) return {};
    if (Error err = MakeFolders(parentFolder(path), 0700)) return err;
    Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!fd) return fd.error();
    file = std::make_shared<logFile>(std::move(*fd), path);
    handler = slog::NewTextHandler(file, {leveler});
    return {};
  }

  // The caller holds `mu`. Both pointers are dropped even when closing fails, while `path` and
  // `enabled` stay, so the next openLocked opens the same path again.
  Error closeLocked() {
    if (!file) return {};
    Error err = file->Close();
    file.reset();
    handler.reset();
    return err;
  }
};

// ---- handler ----

Handler::Handler(std::shared_ptr<PlatformLogger> l, std::shared_ptr<DefaultLeveler> leveler,
                 std::shared_ptr<FileLogState> file, std::vector<slog::Attr> attrs)
    : l_(std::move(l)), leveler_(std::move(leveler)), file_(std::move(file)), attrs_(std::move(attrs)) {}

bool Handler::Enabled(slog::Level level) const { return level >= leveler_->Level(); }

Error Handler::Handle(const slog::Record& record) const {
  std::string message = SanitizeLogValue("message", record.message);
  std::vector<slog::Attr> attrs;
  attrs.reserve(attrs_.size() + record.attrs.size());
  // Copied as they are, since WithAttrs redacted them when they were added.
  attrs.insert(attrs.end(), attrs_.begin(), attrs_.end());
  for (const slog::Attr& a : record.attrs) attrs.push_back(SanitizeAttr(a));

  if (file_->enabled.load()) {
    std::lock_guard lock(file_->mu);
    // An empty `Error` tests false, so this reads "opened without error". The second test covers a
    // file log that is on but has no path.
    if (!file_->openLocked() && file_->handler) {
      (void)file_->handler->Handle(slog::Record{record.time, record.level, message, attrs});
    }
  }

  // The separator after the message is always written and each attribute brings its own space, so
  // "m" with k=v gives "m  k=v" with two spaces, and "m" alone gives "m ".
  std::string text = message;
  text += ' ';
  for (const slog::Attr& a : attrs) {
    text += ' ';
    text += a.Key();
    text += '=';
    a.value.AppendText(text);
  }
  // Called without the file lock, so a slow sink does not hold up the file log. Threads may enter
  // the sink at the same time, and it has to do its own locking.
  l_->Log(record.level, text);
  return {};
}

std::shared_ptr<const slog::Handler> Handler::WithAttrs(std::span<const slog::Attr> attrs) const {
  std::vector<slog::Attr> all = attrs_;
  for (const slog::Attr& a : attrs) all.push_back(SanitizeAttr(a));
  return std::make_shared<Handler>(l_, leveler_, file_, std::move(all));
}

// Needs a handler that is owned by a shared_ptr, as the ones from NewLogHandler and WithAttrs are.
std::shared_ptr<const slog::Handler> Handler::WithGroup(std::string_view) const { return shared_from_this(); }

void Handler::SetFileLoggingEnabled(bool enabled) const {
  std::lock_guard lock(file_->mu);
  file_->enabled.store(enabled);
  if (enabled) {
    (void)file_->openLocked();
    return;
  }
  (void)file_->closeLocked();
  if (!file_->path.empty()) ::unlink(file_->path.c_str());
}

Error Handler::SetLogFile(const std::string& path) const {
  // Done before any state changes: if the folder cannot be made, the current file and path stay in
  // use.
  if (Error err = MakeFolders(parentFolder(path), 0700)) return err;
  std::lock_guard lock(file_->mu);
  (void)file_->closeLocked();
  file_->path = path;
  if (file_->enabled.load()) return file_->openLocked();
  return {};
}

Error Handler::CloseLogFile() const {
  std::lock_guard lock(file_->mu);
  return file_->closeLocked();
}

std::shared_ptr<Handler> NewLogHandler(std::shared_ptr<PlatformLogger> l, std::shared_ptr<DefaultLeveler> leveler) {
  auto state = std::make_shared<FileLogState>();
  // Copied here because the next statement moves `leveler` away. The file's text handler and the
  // platform output thus follow one threshold.
  state->leveler = leveler;
  return std::make_shared<Handler>(std::move(l), std::move(leveler), std::move(state), std::vector<slog::Attr>{});
}

namespace {

// Null when the logger has another back end or none, which the callers treat as nothing to do.
const Handler* handlerOf(const slog::Logger& logger) { return dynamic_cast<const Handler*>(logger.GetHandler().get()); }

}  // namespace

Error SetLoggerLogFile(const slog::Logger& logger, const std::string& path) {
  const Handler* h = handlerOf(logger);
  return h ? h->SetLogFile(path) : Error();
}

void SetLoggerFileLoggingEnabled(const slog::Logger& logger, bool enabled) {
  if (const Handler* h = handlerOf(logger)) h->SetFileLoggingEnabled(enabled);
}

Error CloseLoggerLogFile(const slog::Logger& logger) {
  const Handler* h = handlerOf(logger);
  return h ? h->CloseLogFile() : Error();
}

Error ClearLogFiles(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

}  // namespace orvanta::logging
