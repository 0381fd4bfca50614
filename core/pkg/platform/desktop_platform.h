// The desktop implementation of Platform.
//
// The shell builds exactly one at start-up (the doctor builds its own), hands it to the core and
// keeps it to fill in the sync folders. Host facts (UTC offset, locale, processors) are read once
// at construction (platform/host.h); only SetLocale and SetTimeZoneMinutes change them later.
//
// Collaborators. The tool folders come with the constructor. The runners, the crash handler and
// the library's last-scan setter are attached (Attach…) by the service container and the shell
// while the process starts, before the platform is shared with other threads; nothing else
// writes into the platform after construction, and only the container looks past Platform.
//
// Thread safety: every operation may be called from any thread. One lock guards the sync-folder
// list with its last-scan times, the locale, the UTC offset and the attachments, so the shell may
// replace the list while a scan reads it and records scan times. Attachments are read under the
// lock and called outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/resizer.h"
#include "platform/scan.h"
#include "platform/tools.h"
#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::platform {

// A lazy run of ffmpeg or ffprobe (DesktopPlatform::CallFFMPEG). When started, it runs the tool
// under its own context (CancelTask kills the tool) and keeps what the tool wrote: Result is the
// standard output followed directly by the standard error, Stdout and Stderr give them apart.
// Another start runs the tool again. Thread-safe.
class ToolTask final : public AsyncTask {
 public:
  ToolTask(slog::Logger logger, ToolFolders where, std::string tool, std::vector<std::string> args,
           std::shared_ptr<Reader> in, std::chrono::milliseconds limit);

  void CancelTask() override;
  std::string Result() override;
  // Logs "calling <tool> <args>" and, after the run, "<tool> finished" with the exit code and the
  // sizes of both outputs (never the outputs, which carry the media's tags) at DEBUG, and returns
  // wrapCommandOutputError of the run. A run still going after its limit is killed and reaped,
  // and fails with "<tool> ran past its time limit of <limit>: context deadline exceeded".
  Error StartTask() override;
  std::string Stdout();
  std::string Stderr();
  // The last run's exit status: -1 before a run and for one that never started or was killed.
  int ExitCode();

 private:
  const slog::Logger logger_;
  const ToolFolders where_;
  const std::string tool_;
  const std::vector<std::string> args_;
  const std::shared_ptr<Reader> in_;
  const std::chrono::milliseconds limit_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards the outputs
  std::string stdout_;
  std::string stderr_;
  int exitCode_ = -1;
};

class DesktopPlatform : public Platform, public PlatformOriginalReader, public folderRescanCommitter {
 public:
  // Creates dataDirectory and its folder "cache" 0700, missing folders above them 0755 (before
  // the umask); existing data and cache folders lose any permission of group and others (a mode
  // that cannot be changed is logged at WARN, "could not make folder private"). Throws
  // std::runtime_error with the creation error when a folder cannot be made, since start-up
  // cannot go on without them. name is "cli" when isCli, else "desktop"; logger gets the attribute
  // logger="desktop"; the worker count is the processors this process may run on, at least 2.
  // The tools (ffmpeg, ffprobe, vipsthumbnail) are looked up in `tools` (platform/tools.h).
  // Builds the resizer, whose probe runs `vipsthumbnail` (platform/resizer.h).
  DesktopPlatform(std::string deviceId, std::string dataDirectory, const slog::Logger& logger, bool isCli,
                  ToolFolders tools = DefaultToolFolders());

  // ---- Platform ----
  Result<std::string> CacheDirectory() override;
  Result<std::string> DataDirectory() override;
  Result<std::string> DeviceID() override;
  // Always "wifi".
  std::string GetConnectionType() override;
  Result<int> GetCurrenUTCOffsetMinutes() override;
  // Not offered on the desktop: throws std::logic_error("not implemented").
  Result<std::shared_ptr<AsyncTask>> GetImageClassification(const std::string& path) override;
  Result<std::string> GetLocale() override;
  // Looks the item up (LocalMediaItem, its error unchanged) and probes the original under a
  // background context, so the call cannot be cancelled: a file through ExtractProbeData, an
  // archive member through ExtractVideoMetaDataReader fed from the member's stream. Size is the
  // original's (the member's uncompressed size). Logs "video metadata" with the sizes, duration,
  // rate and bit rate at DEBUG, never the tags. platform/video_metadata.h has the rest.
  Result<VideoMetaData> GetVideoMetaData(const std::string& reference) override;
  // PrepareScaledVideoPreview (platform/video_jobs.h).
  Result<std::shared_ptr<AsyncTask>> GetVideoPreview(const std::string& reference,
                                                     const ResizeSettingList& settings) override;
  // The extension of the reference's last element, lower-cased, decides the reader
  // (platform/image_decode.h getImageSize); the original is closed on every path; errors of
  // opening and reading unchanged.
  Result<Dimensions> GetOriginalImageDimensions(const std::string& reference) override;
  Result<int> GetWorkerCount() override;
  // A reference that names an archive member (IsArchiveMember) gives Type, Name and the reference alone, without touching the
  // file system. Otherwise one statx of the file gives DateAdded (the earlier of birth and modification,
  // UTC, no fraction) and Size; Collection comes from the first sync folder, in list order, that
  // holds the cleaned reference (empty for none). Type is -1 for an unsupported extension.
  // A failing statx gives its error ("statx <path>: ..."); a missing file is of kind NotExist.
  // A file that is only away (a disk not mounted) counts as gone too: the scan that finds it
  // again hands it on, as the library no longer knows it once its row went.
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override;
  // A line logger on standard output: "<device id> <tag>: <message>\n", tags "🪲 DEBUG",
  // "ℹ️ INFO", "⚠️ WARNING", "🔴 ERROR" for -4, 0, 4, 8 and an empty tag for any other level.
  std::shared_ptr<platform::Logger> Logger() override;
  Result<std::string> Name() override;
  // Lists every supported file of the sync folder whose Path equals folderPath byte for byte
  // ("sync folder not found: <path>" otherwise) into a LocalMediaItems message: items in scan
  // order, each with its collection as the only collections element (none when empty),
  // next_cursor the time taken before the walk less kScanCutoffMarginSeconds (platform/scan.h)
  // in the scan form (UTC). A failed walk gives
  // "rescan folder <path>: <cause>". Changes no state.
  Result<std::vector<uint8_t>> RescanFolder(const std::string& folderPath) override;
  // Through the attached OCR runner; without one, logs WARN "RunOcr called without a ocrRunner,
  // returning dummy error task" and returns a task that fails with "not available".
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) override;
  // Logs "Scaling media" at DEBUG with "uri" and "settings"; the task runs the resizer
  // (platform/resizer.h) under its own context: result "ok", or "error" with the error.
  Result<std::shared_ptr<AsyncTask>> ScaleMediaAll(const std::string& reference,
                                                   const ResizeSettingList& settings) override;
  // The shape is copied now and the ONNX runner attached now is kept. When started, the task runs
  // it and leaves the rows as EncodeFloatsArray bytes. It fails with "no ONNX runner attached"
  // without a runner, and with "failed to run ONNX model <model>: <cause>" (cause kept) when the
  // run fails.
  std::shared_ptr<AsyncDataTask> RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                              const IntegerList& shape) override;
  // An archive member is first extracted into a fresh 0700 folder below the cache folder ("failed
  // to get unzipped path: <cause>"), which goes away with its file when the task's run ends, when
  // building the task fails, or when the task is destroyed without having run. The target's
  // folder is created 0700 ("failed to create directory: <cause>"). The task runs ffmpeg with
  // MediaInputOptions (platform/tools.h), "-i" <source>, "-map" "0:v:0" "-map" "0:a:0?" "-c:v" "h264" "-profile:v" "high" "-level" "4.0"
  // "-pix_fmt" "yuv420p" "-b:v" "<n>M", then "-vf" "scale=<w>:<h>" when a side is above 0 (a side
  // of 0 written as -2, an even size that keeps the aspect ratio), "-c:a" "aac" "-b:a" "128k"
  // "-movflags" "+faststart" "-y" <target>; paths as "file:" arguments. A source that is no
  // container of a medium (a playlist, a concat list) fails the run. The run first makes the
  // target an empty 0600 file ("failed to create rendition: <cause>"), which a failed run
  // removes; the run's time limit follows the source's size.
  Result<std::shared_ptr<AsyncTask>> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                                   int width, int height, int bitrateMbps) override;
  // The one-line text of the process's build information.
  Result<std::string> Version() override;

  // ---- originals ----
  // A ZipFileReader when the reference names an archive member (IsArchiveMember), else a PathReadCloserSizer; the
  // opening error unchanged.
  Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& reference) override;
  // The original's Size(); the opening error unchanged.
  Result<int64_t> GetOriginalSize(const std::string& reference);
  // XXH3-64 (8 bytes, most significant first) and SHA-1 (20 bytes) of the original's whole
  // content; opening and read errors unchanged. The reader is closed on every path.
  Result<std::vector<uint8_t>> XxHashMedia(const std::string& reference);
  Result<std::vector<uint8_t>> Sha1HashMedia(const std::string& reference);

  // ---- desktop operations ----
  bool AutoUpdateSupported() const { return false; }
  // The Path of the first sync folder; without folders, logs WARN "LibraryDirectory called
  // without a library directory, returning empty string" and returns "".
  std::string LibraryDirectory();
  void SetLocale(std::string locale);
  void SetTimeZoneMinutes(int minutes);
  // Hands both texts to the attached crash handler, if any; never fails.
  Error ReportCrash(const std::string& a, const std::string& b);
  // Marks the session invalid (SessionInvalid); nothing on the desktop reads the mark.
  void SessionInvalidated();

  // ---- external tools (platform/tools.h) ----
  // Lazy runs of ffmpeg or ffprobe (tool "ffmpeg" or "ffprobe") with these arguments; building
  // never fails. When started, the task logs "calling <tool> <args>" at DEBUG, runs the tool
  // through the process runner (killed when the task is cancelled), logs the sizes of its output
  // and error output at DEBUG, keeps both (ToolTask) and returns wrapCommandOutputError of the run. The
  // reader variant feeds `in` to the tool's standard input; the task holds it until it is
  // destroyed. Tools are looked up in Tools(). The run's time limit is ToolLimit().For(inputBytes),
  // the size of the medium it reads (0 when not known: the floor).
  Result<std::shared_ptr<ToolTask>> CallFFMPEG(const std::string& tool, std::vector<std::string> args,
                                               int64_t inputBytes = 0);
  Result<std::shared_ptr<ToolTask>> CallFFMPEGReader(const std::string& tool, std::vector<std::string> args,
                                                     std::shared_ptr<Reader> in, int64_t inputBytes = 0);
  // The time limits of tool runs made from now on; the default ToolTimeLimit until set.
  void SetToolLimit(ToolTimeLimit limit);
  ToolTimeLimit ToolLimit() const;

  // The platform's logger (attribute logger="desktop").
  const slog::Logger& DesktopLogger() const { return logger_; }

  // ---- sync folders ----
  // A copy of the watched folders; empty until the shell sets them.
  std::vector<SyncDirectory> Directories() const;
  // Replaces the folders (the shell does so from front-end calls and before every sync).
  void SetDirectories(std::vector<SyncDirectory> directories);
  // Records the last-scan time (absent: none) of the folder with this id in the list; false when
  // the list holds no such folder (it was replaced meanwhile). The library's copy goes through the
  // attached last-scan setter.
  bool SetLastScan(int64_t id, const std::optional<Time>& lastScan);

  // ---- scans (platform/scan.h) ----
  // Called once per item handed on, on the scanning thread, in list order: true when the library
  // took the item, false when it left it out (a type or a folder not backed up); an error ends
  // the scan.
  using ScanCallback = std::function<Result<bool>(const Context&, const platform::LocalMediaItem&)>;
  // Scans a copy of the folder list, in list order; the time argument is not consulted. Per
  // folder: logs INFO "scanning directory" with directory; ends with ctx's error when ctx is done;
  // loads what the library knows of the folder's files (the attached store's Load, whose error
  // ends the scan as "read the known files of <path>: <cause>") and hands on every supported
  // file that it does not know with the stamp the file has now (ListSupportedFiles, with the
  // folder's LastScan, kept from before the library knew the files, as `since`). A failed walk is
  // returned unchanged; logs DEBUG "found <n> items in <path>"; before each item ends with ctx's
  // error when ctx is done, then calls callback, whose error ends the scan as
  // "import <reference>: <cause>". Then the store's Remember with the listing's files but those
  // the library left out (and a live photo's video of a folder where one was left out): "remember
  // the files of <path>: <cause>". A folder with a LastScan has it forgotten (the store's
  // ForgetLastScan, "set directory scan cursor for <path>: <cause>", then SetLastScan with none).
  // A folder below the sync folder that cannot be read is left out; its files are found once it
  // can be. Folders finished before a failure keep what they remembered.
  Error ScanForNewItems(const Context& ctx, const Time& cursor, const ScanCallback& callback);
  // Parses cursor (RFC 3339) first: "parse rescan cursor for <path>: <cause>"; then finds the
  // folder whose Path equals folderPath byte for byte ("sync folder not found: <path>"). Stores
  // nothing: the next scan hands on whatever the library does not know.
  Error CommitFolderRescan(const std::string& folderPath, const std::string& cursor) override;

  // ---- collaborators and marks ----
  // Where the tools are looked up, as given at construction.
  const ToolFolders& Tools() const { return tools_; }

  // The library's knowledge of the files its scans handed on (the core attaches it): the known
  // files below a folder path, storing files as known, and forgetting a folder's LastScan (by
  // its ID). A part left empty does nothing.
  struct KnownFilesStore {
    std::function<Result<KnownFiles>(const Context&, const std::string&)> Load;
    std::function<Error(const Context&, const std::vector<ListedFile>&)> Remember;
    std::function<Error(const Context&, int64_t)> ForgetLastScan;
  };
  using CrashHandlerFunc = std::function<void(const std::string&, const std::string&)>;
  // Each attaches its collaborator under the lock, replacing the one attached before. The
  // service container and the shell attach them while the process starts, before the platform
  // is shared; a task keeps the runner that was attached when the task was built.
  void AttachOcrRunner(std::shared_ptr<platform::OcrRunner> runner);
  void AttachOnnxRunner(std::shared_ptr<platform::OnnxRunner> runner);
  void AttachCrashHandler(CrashHandlerFunc handler);
  void AttachKnownFiles(KnownFilesStore store);
  // The runners attached now; null for none.
  std::shared_ptr<platform::OnnxRunner> AttachedOnnxRunner() const;
  std::shared_ptr<platform::OcrRunner> AttachedOcrRunner() const;

  // Parallelism offered to the core; set at construction.
  const int WorkerCount;
  std::atomic<bool> SessionInvalid{false};

 private:
  // The store attached now, read under the lock.
  KnownFilesStore knownFilesStore() const;

  const std::string dataDirectory_;
  const std::string cacheDirectory_;
  const std::string id_;
  const slog::Logger logger_;
  const std::string name_;
  const ToolFolders tools_;
  // Made at construction, its probe run with the platform's tool folders; shared with the
  // tasks of ScaleMediaAll, so they may outlive the platform.
  std::shared_ptr<Resizer> resizer_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<SyncDirectory> directories_;
  int tzMinutes_;
  std::string locale_;
  std::shared_ptr<platform::OcrRunner> ocrRunner_;
  std::shared_ptr<platform::OnnxRunner> onnxRunner_;
  CrashHandlerFunc crashHandler_;
  KnownFilesStore knownFiles_;
  ToolTimeLimit toolLimit_;
};

// A shared DesktopPlatform, as the shell and the doctor hold it; throws like the constructor.
std::shared_ptr<DesktopPlatform> NewDesktopPlatform(std::string deviceId, std::string dataDirectory,
                                                    const slog::Logger& logger, bool isCli,
                                                    ToolFolders tools = DefaultToolFolders());

}  // namespace orvanta::platform
