// The core's plain records and the free helpers that need no core object: contexts, the
// receiver of asynchronous calls, what the façade's operations answer, folders and names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/export.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace re2 {
class RE2;
}

namespace orvanta::core {

// ---- Contexts ----

// A cancellable context that the host hands to a long core operation and cancels to stop it.
// It answers a context's questions by forwarding to its context and converts to one wherever a
// Context is expected. Copies share the context. (The system's record also forwards `Value`:
// contexts carry no values here.)
class CoreContext {
 public:
  CoreContext(Context ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  std::optional<SteadyClock::time_point> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  Error Err() const { return ctx_.Err(); }
  void Cancel() const { cancel_(); }

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: handed wherever a context goes

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// A cancellable child of the background context.
CoreContext NewCoreContext();
// A cancellable child of parent: done when either is.
CoreContext NewCoreContextWithParent(const Context& parent);

// ---- Asynchronous calls ----

// The receiver of one asynchronous call's outcome (`asyncCallback`, the system's name).
template <class R>
class asyncCallback {
 public:
  virtual ~asyncCallback() = default;
  virtual void Error(const std::string& message) = 0;
  virtual void Result(const R& result) = 0;
};

// ---- Façade records ----

// The stored account as the screens show it.
struct AccountInfo {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AccountID;
  std::string SupportToken;
};

// The account's storage: the used fraction of the available bytes (not multiplied by 100), the
// sizes, and the sizes in readable form (FormatBytes).
struct StorageInfo {
  double StorageUsedPercent = 0;
  int64_t StorageAvailableBytes = 0;
  int64_t StorageUsedBytes = 0;
  std::string StorageAvailableHuman;
  std::string StorageUsedHuman;
};

// Whether the service answers, and its version text.
struct ServerInfo {
  std::string Url;
  std::string Version;
  bool Online = false;
};

// An album to create (InsertNewCollections): its stored name and its creation time.
struct LocalCollectionInfo {
  std::string Name;
  Time CreationTime;
};

// ---- Sign-in records ----

// What an asynchronous login reports: Success, or the text to show (empty on success).
struct LoginResult {
  bool Success = false;
  std::string Error;
};

// LoginCallback (core/observer.h) also gets the account service's progress in State
// ("shuffling", "login") while the first attempt runs.

// Lower-cased, then trimmed of white space at both ends.
std::string normalizeEmail(std::string_view email);

// ---- Directories and names ----

// Creates the three folders with their missing parents, mode 0700, in this order; the first
// failure ends it: "error creating data directory <path>: <cause>" (resp. "cache", "crashLogs"),
// the cause kept as the error's cause.
Error setupDirectories(const std::string& dataDir, const std::string& cacheDir, const std::string& crashLogsDir);

// The folder-name pattern: any one of / \ ? % * : | " < > , ; = (prepared once, at first use).
const re2::RE2& folderNamePattern();

// ---- Media addresses ----

// The cache representation of a host name: "large" is "1920le", "thumb_square" is "150sq"; any
// other fails with "requested invalid representation %q".
orvanta::Result<std::string> imageRepresentation(const std::string& rep);

// ---- Index control records ----

// The density-based face clustering's parameters: the minimum number of neighbours and the
// distance threshold.
struct FaceRecognitionParams {
  int64_t DbScanMinDensity = 0;
  double DbScanThreshold = 0;
};

// ---- Operation results ----

// What ExportCtx answers: the report (none when the export failed) and the error; a cancelled
// export has both.
struct exportResult {
  std::optional<DownloadReport> Report;
  Error Err;
};

// What became of an entry of an imported archive.
enum class ImportedEntry {
  Registered,  // a row holds it (a new one, or the one stored before)
  Skipped,     // the backup of its type is off: no row, nothing told; a later import with the
               // backup on registers it
};

}  // namespace orvanta::core
