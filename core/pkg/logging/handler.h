// The log back end and the optional log file behind it.
//
// `Handler` is a back end of the structured logger. Records reach it already redacted by the
// process-wide redaction (utils/process.h, see redact.h), which main installs. It appends each
// record to a log file in the text line format when the file log is on, and then hands one line
// of text to the host platform's `PlatformLogger`: the message, one space, then " key=value" per attribute (a group as
// "[k=v k2=v2]"). Groups opened by WithGroup are ignored. Handle never fails: a log file that
// cannot be opened or written only loses the file copy of the record.
//
// The file log is off until SetFileLoggingEnabled(true). One file state is shared by a handler and
// every handler derived from it by WithAttrs. Files are created 0600 in folders made 0700.
// All operations are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/leveler.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::logging {

// The host platform's log sink: one text line per record; never fails.
class PlatformLogger {
 public:
  virtual ~PlatformLogger() = default;
  virtual void Log(slog::Level level, std::string_view message) = 0;
};

// The desktop's sink: writes "<identifier> <label>: <message>\n" to `out`, the label being
// "ℹ️ INFO", "⚠️ WARNING", "🔴 ERROR" or "🪲 DEBUG" for the four named levels and empty otherwise.
std::shared_ptr<PlatformLogger> NewConsoleLogger(std::string identifier,
                                                 std::shared_ptr<slog::Writer> out = slog::StdoutWriter());

struct FileLogState;

class Handler final : public slog::Handler {
 public:
  Handler(std::shared_ptr<PlatformLogger> l, std::shared_ptr<DefaultLeveler> leveler,
          std::shared_ptr<FileLogState> file, std::vector<slog::Attr> attrs);

  // Level at or above the shared threshold.
  bool Enabled(slog::Level level) const override;
  // Writes the file log when on, forwards to the platform sink. Always no error.
  Error Handle(const slog::Record& record) const override;
  // A handler sharing the sink, threshold and file state, with these attributes after its own.
  std::shared_ptr<const slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override;
  // This same handler: later attributes keep their plain keys.
  std::shared_ptr<const slog::Handler> WithGroup(std::string_view name) const override;

  // On: opens the file when a path is set (a failure is retried at the next record). Off: closes
  // the file and deletes it.
  void SetFileLoggingEnabled(bool enabled) const;
  // Creates the parent folders, closes the current file, stores the path and, when the file log is
  // on, opens the new file (appending). Returns a folder or open error.
  Error SetLogFile(const std::string& path) const;
  // Flushes and closes the file; the file log stays on and the next record reopens it.
  Error CloseLogFile() const;

 private:
  std::shared_ptr<PlatformLogger> l_;
  std::shared_ptr<DefaultLeveler> leveler_;
  std::shared_ptr<FileLogState> file_;
  std::vector<slog::Attr> attrs_;  // redacted, owned
};

// A handler with the file log off and no path. Records are redacted by the process-wide
// redaction (utils/process.h), which main installs.
std::shared_ptr<Handler> NewLogHandler(std::shared_ptr<PlatformLogger> l, std::shared_ptr<DefaultLeveler> leveler);

// The file-log operations for a logger whose back end is a Handler; for any other back end they
// do nothing and report no error.
Error SetLoggerLogFile(const slog::Logger& logger, const std::string& path);
void SetLoggerFileLoggingEnabled(const slog::Logger& logger, bool enabled);
Error CloseLoggerLogFile(const slog::Logger& logger);

// Deletes the file; a missing file is no error.
Error ClearLogFiles(const std::string& path);

}  // namespace orvanta::logging
