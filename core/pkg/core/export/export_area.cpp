// The export of the library into a local folder: decrypted originals under E/media, fetched by
// four workers of the export's own, and the album tree of links under E/collections; with the
// naming rules of core/export.h.
#include "core/export/export_area.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/export.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/scan.h"
#include "platform/zip_reader.h"
#include "progress/updater.h"
#include "sync/download.h"
#include "sync/remote_sync.h"
#include "utils/executor.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/measure_time.h"
#include "utils/reader.h"
#include "utils/scope_exit.h"
#include "utils/text.h"

namespace orvanta::core {

namespace {

constexpr int kExportWorkers = 4;
// A commit of the downloaded files waits for this many of them, or for its first to have waited
// this long; progress moves on with each commit.
constexpr size_t kCommitBatch = 256;
constexpr std::chrono::milliseconds kCommitPatience{100};
constexpr int64_t kLivePhoto = 2;
constexpr int64_t kLivePhotoVideoApart = 0;  // format of a live photo whose video is "live_orig"
constexpr int64_t kLiveVideoBytes = 3'145'728;
constexpr size_t kMaxNameBytes = 255;
constexpr mode_t kFolderMode = 0755;
constexpr std::string_view kLevelSeparator = "|||";

bool hasLiveVideo(int64_t type, int64_t format) { return type == kLivePhoto && format == kLivePhotoVideoApart; }

// The file name without its extension (from the last "."), + ".MOV".
std::string liveVideoName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  return std::string(fileName.substr(0, dot == std::string_view::npos ? fileName.size() : dot)) + ".MOV";
}

// Whether path lies inside root, lexically.
Error checkInside(const std::string& path, const std::string& root, std::string_view what) {
  if (platform::pathIsInsideDirectory(path, root)) return {};
  return Errorf("{} {} is outside the export folder", what, Quote(path));
}

// name as one path element joined below a folder (SanitizePathForOS: trailing spaces and dots
// dropped, so "." and ".." vanish; nothing after a NUL). Names without a separator, NUL or
// trailing space or dot, the usual case, come back as they are without the general pass.
std::string oneElement(std::string name) {
  const bool plain = !name.empty() && name.back() != ' ' && name.back() != '.' &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  return plain ? name : platform::SanitizePathForOS(name);
}

// Whether name, joined below a folder, names an entry of that folder itself.
bool isOneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// root/name when name is one path element as it is.
Result<std::string> joinPlain(const std::string& root, const std::string& name, std::string_view what) {
  std::string path = root + "/" + name;
  if (!isOneElement(name) || oneElement(name) != name) {
    return Fail(Errorf("{} {} is outside the export folder", what, Quote(path)));
  }
  return path;
}

// E/media/<service id><suffix>.
Result<std::string> mediaPath(const std::string& exportDir, const std::string& remoteId, std::string_view suffix) {
  return joinPlain(exportDir + "/media", remoteId + std::string(suffix), "export path");
}
Result<std::string> mediaPath(const std::string& exportDir, const db::Medium& m, std::string_view suffix) {
  if (!m.RemoteID) return Fail(Errorf("media with id {} has no remote id", m.ID));
  return mediaPath(exportDir, *m.RemoteID, suffix);
}

// A link's name in a folder: a safe name shortened with its extension kept, as one path element;
// may be empty.
std::string linkElement(std::string_view safeName) { return oneElement(shortenName(safeName, kMaxNameBytes, true)); }

std::string joinLink(const std::string& folder, const std::string& element) {
  return element.empty() ? folder : folder + "/" + element;
}

// The status of path without following a final link; errno is kept for the caller.
bool exists(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Whether the two files have the same bytes (read in pieces; false on any read failure).
bool sameContent(const std::string& a, const std::string& b) {
  auto ra = FileReader::Open(a);
  auto rb = FileReader::Open(b);
  if (!ra || !rb) return false;
  std::vector<uint8_t> ba(1 << 16), bb(1 << 16);
  for (;;) {
    auto na = ra->Read(ba);
    if (!na) return false;
    if (*na == 0) {
      auto nb = rb->Read(bb);
      return nb && *nb == 0;
    }
    if (ReadFull(*rb, std::span<uint8_t>(bb.data(), *na))) return false;
    if (!std::equal(ba.begin(), ba.begin() + int64_t(*na), bb.begin())) return false;
  }
}

// Whether existing names the original source already: the same file, or (where the album tree is
// made of copies) a regular file of the same size and bytes.
bool namesSameOriginal(const struct stat& existing, const std::string& existingPath, const std::string& source) {
  struct stat src;
  if (::stat(source.c_str(), &src) != 0) return false;
  if (existing.st_dev == src.st_dev && existing.st_ino == src.st_ino) return true;
  return S_ISREG(existing.st_mode) && existing.st_size == src.st_size && sameContent(existingPath, source);
}

// The heads of the export's temporary names: "<head><service id><extension>.XXXXXX", a download
// in E/media (as the download writes it) and a copy of such a file in the album tree.
constexpr std::string_view kDownloadTempHead = ".tmp-";
constexpr std::string_view kCopyTempHead = ".tmp-copy-";

// A copy of source (a file in E/media) at target, through a temporary name of its own shape, with
// source's permission bits.
Error copyFile(const std::string& source, const std::string& target) {
  auto reader = FileReader::Open(source);
  if (!reader) return reader.error();
  struct stat st;
  if (::fstat(reader->Fd(), &st) != 0) return PathError("stat", source, errno);
  const std::string temp = std::string(kCopyTempHead) + std::filesystem::path(source).filename().string() + ".XXXXXX";
  return WriteFileAtomicFrom(target, *reader, st.st_mode & 07777, temp);
}

// A hard link at target to source, or a copy where the file system refuses hard links: true
// when made, false when target exists already (nothing is made then).
Result<bool> makeLink(int (*hardLink)(const char*, const char*), const std::string& source, const std::string& target) {
  if (hardLink(source.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  if (err == EPERM || err == EXDEV || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP) {
    struct stat st;
    if (exists(target, st)) return false;
    if (errno != ENOENT) return Fail(Wrap(PathError("lstat", target, errno), "could not copy file"));
    if (Error copied = copyFile(source, target)) return Fail(Wrap(copied, "could not copy file"));
    return true;
  }
  return Fail(Wrap(PathError("link", target, err), "could not create hard link"));
}

// The album's folder levels: the name without one leading "|||", split at every "|||", each
// level made safe and cut to 255 bytes.
std::vector<std::string> albumLevels(std::string_view name) {
  if (name.starts_with(kLevelSeparator)) name.remove_prefix(kLevelSeparator.size());
  std::vector<std::string> levels;
  for (;;) {
    const size_t at = name.find(kLevelSeparator);
    levels.push_back(shortenName(sanitizeDirName(name.substr(0, at)), kMaxNameBytes, false));
    if (at == std::string_view::npos) break;
    name.remove_prefix(at + kLevelSeparator.size());
  }
  return levels;
}

// Whether s is the six letters and digits that mkstemp puts in place of "XXXXXX".
bool isTemporarySuffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Whether name is "<head><service id><extension>.XXXXXX": one of the export's temporary names, the
// extension as exportExtension gives it (".MOV" included) or none.
bool isTemporaryName(std::string_view name, std::string_view head) {
  if (!name.starts_with(head) || name.size() < head.size() + 8) return false;
  name.remove_prefix(head.size());
  if (!isTemporarySuffix(name.substr(name.size() - 6)) || name[name.size() - 7] != '.') return false;
  const std::string_view target = name.substr(0, name.size() - 7);
  const size_t digits = target.find_first_not_of("0123456789");
  if (digits == 0 || target.empty()) return false;
  if (digits == std::string_view::npos) return true;
  const std::string_view ext = target.substr(digits);
  return exportExtension(ext) == ext;
}

bool isDownloadTemporary(std::string_view name) { return isTemporaryName(name, kDownloadTempHead); }
bool isCopyTemporary(std::string_view name) { return isTemporaryName(name, kCopyTempHead); }

// One task of the download workers, and its answer.
struct downloadTask {
  db::Medium media;
  std::string targetPath;
};
struct downloadResult {
  int64_t mediaId = 0;
  std::optional<std::string> filePath;
  Error err;
  bool skipped = false;
  std::string fileName;
  std::vector<ExportArea::sidecarResult> sidecars;
  std::optional<media_cache::StagedFile> staged;  // the written original until the export places it
};

// The workers' answers, one per task; never full, since the calling thread takes them all.
class resultQueue {
 public:
  void Put(downloadResult r) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (results_.empty()) firstAt_ = std::chrono::steady_clock::now();
      results_.push_back(std::move(r));
      wake = results_.size() == 1 || results_.size() >= enough_;
    }
    if (wake) cv_.notify_one();
  }
  // The answers there are once `enough` of them are in, or the first of them has waited
  // `patience` (enough > 0). Each batch costs the caller a flush of the file system, so a fast
  // run of small files is committed in a few large batches rather than in one per answer.
  std::deque<downloadResult> TakeBatch(size_t enough, std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    enough_ = enough;
    cv_.wait(lock, [&] { return !results_.empty(); });
    cv_.wait_until(lock, firstAt_ + patience, [&] { return results_.size() >= enough; });
    return std::exchange(results_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<downloadResult> results_;
  std::chrono::steady_clock::time_point firstAt_;  // when the oldest answer waiting came
  size_t enough_ = 1;                              // the size of batch the taker waits for
};

// The tasks, handed out in order; closed before the workers start.
class taskQueue {
 public:
  explicit taskQueue(std::vector<downloadTask> tasks) : tasks_(std::move(tasks)) {}
  const downloadTask* Next() {
    std::lock_guard lock(mu_);
    return next_ < tasks_.size() ? &tasks_[next_++] : nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<downloadTask> tasks_;
  size_t next_ = 0;
};

bool isCancellation(const Error& err) { return Is(err, ErrorKind::Cancelled) || Is(err, ErrorKind::DeadlineExceeded); }

// The staged files of the export's results put in place, made durable together: a flush per file
// costs a journal commit and a disk cache flush each, which is most of a small file's export. One
// syncfs of the file system covers every file of a batch (and the renames of the batch before),
// then the batch's renames; the renames of the last batch are flushed with their folder. A crash
// thus leaves each target absent or whole.
class stagedCommitter {
 public:
  // folder: the folder of every staged file, open before any of them was written (so that its
  // syncfs reports a write error of theirs).
  stagedCommitter(UniqueFd folder, std::string folderPath)
      : folder_(std::move(folder)), folderPath_(std::move(folderPath)) {}

  // Places the batch's staged files; one that fails loses its path and gets the error. last: no
  // batch follows, so the folder is flushed (its failure fails the batch's placed files).
  void Commit(std::deque<downloadResult>& batch, bool last) {
    std::vector<pending> files;
    for (downloadResult& r : batch) {
      if (r.staged) files.push_back({&*r.staged, &r.err, &r.filePath});
      for (ExportArea::sidecarResult& s : r.sidecars) {
        if (s.staged) files.push_back({&*s.staged, &s.err, &s.filePath});
      }
    }
    // A syncfs reports a write error once, for the whole file system: after one, which file it
    // concerns is unknown, so each file is flushed on its own from then on, and its folder after
    // each batch.
    if (!files.empty() && !syncEach_) {
      if (::syncfs(folder_.Get()) == 0) {
        unflushedRenames_ = false;
      } else {
        syncEach_ = true;
      }
    }
    for (pending& f : files) {
      Error err = syncEach_ ? syncOne(*f.file) : Error();
      if (!err) err = f.file->Place();
      if (err) {
        f.fail(std::move(err));
      } else {
        unflushedRenames_ = true;
      }
    }
    if (!unflushedRenames_ || !(last || syncEach_)) return;
    unflushedRenames_ = false;
    if (::fsync(folder_.Get()) == 0 || errno == EINVAL) return;
    const Error err = PathError("sync", folderPath_, errno);
    for (pending& f : files) {
      if (!*f.err) f.fail(err);
    }
  }

 private:
  struct pending {
    media_cache::StagedFile* file;
    Error* err;
    std::optional<std::string>* path;
    void fail(Error e) {
      *err = std::move(e);
      path->reset();
    }
  };

  // The file's bytes flushed on their own (its write error, naming the target).
  static Error syncOne(const media_cache::StagedFile& file) {
    auto fd = OpenFile(file.Temporary(), O_RDONLY);
    if (!fd) return fd.error();
    if (::fsync(fd->Get()) != 0) return PathError("sync", file.Target(), errno);
    return fd->Close(file.Target());
  }

  UniqueFd folder_;
  std::string folderPath_;
  bool syncEach_ = false;
  bool unflushedRenames_ = false;  // renames that no syncfs or folder flush covers yet
};

}  // namespace

// ---- Names ----

std::string sanitizeDirName(std::string_view name) {
  static constexpr std::string_view kUnsafe = "/\\?%*:|\"<>,;=";
  std::string out(name);
  for (char& c : out) {
    if (kUnsafe.find(c) != std::string_view::npos) c = '_';
  }
  if (out == "." || out == "..") return "_";
  return out;
}

std::string exportExtension(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = fileName.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return "";
  for (char c : ext) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  return std::string(fileName.substr(dot));
}

std::string shortenName(std::string_view name, size_t max, bool withExtension) {
  if (name.size() <= max) return std::string(name);
  std::string ext = withExtension ? exportExtension(name) : std::string();
  if (ext.size() >= max) ext.clear();
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  size_t cut = std::min(max - ext.size(), stem.size());
  // stem[cut] is the first byte left out: never cut inside a UTF-8 sequence.
  while (cut > 0 && cut < stem.size() && (uint8_t(stem[cut]) & 0xC0) == 0x80) --cut;
  return std::string(stem.substr(0, cut)) + ext;
}

Result<std::string> buildCollectionDirectory(const std::string& exportDir, const std::vector<std::string>& levels) {
  std::string rel;
  for (const std::string& level : levels) {
    if (level.empty()) continue;
    if (!rel.empty()) rel += "/";
    rel += level;
  }
  const std::string root = CleanPath(exportDir + "/collections");
  rel = platform::SanitizePathForOS(rel);
  const std::string path = rel.empty() ? root : CleanPath(root + "/" + rel);
  if (path != root) {
    if (Error err = checkInside(path, root, "collection directory")) return Fail(err);
  }
  struct stat st;
  if (!exists(path, st)) {
    if (Error err = MakeFolders(path, kFolderMode)) return Fail(Wrap(err, "could not create collection directory"));
  }
  return path;
}

std::string buildFileName(const std::string& folder, std::string_view fileName, std::string_view serviceId) {
  const std::string safe = sanitizeDirName(fileName);
  const std::string plain = joinLink(folder, linkElement(safe));
  struct stat st;
  if (plain != folder && !exists(plain, st) && errno == ENOENT) return plain;
  return joinLink(folder, linkElement(std::string(serviceId) + "_" + safe));
}

Error SweepExportTemporaries(const std::string& exportDir) {
  namespace fs = std::filesystem;
  Error first;
  auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  auto sweep = [&](const fs::directory_entry& entry, bool (*matches)(std::string_view)) {
    std::error_code ec;
    if (!matches(entry.path().filename().string()) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) return;
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) note(PathError("remove", entry.path().string(), errno));
  };
  std::error_code ec;
  for (fs::directory_iterator it(exportDir + "/media", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    sweep(*it, isDownloadTemporary);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) note(PathError("open", exportDir + "/media", ec.value()));
  ec.clear();
  for (fs::recursive_directory_iterator it(exportDir + "/collections", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    sweep(*it, isCopyTemporary);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) note(PathError("open", exportDir + "/collections", ec.value()));
  return first;
}

// ---- Export ----

orvanta::Result<DownloadReport> ExportArea::Export(const CoreContext& ctx, const std::string& exportDir,
                                                   AsyncTaskObserver& observer) {
  return MeasureDurationV(rt.logger, "Export", [&]() -> orvanta::Result<DownloadReport> {
    exportResult r = ExportCtx(ctx, exportDir, observer);
    if (r.Err && !(r.Report && isCancellation(r.Err))) return Fail(r.Err);
    return r.Report ? std::move(*r.Report) : DownloadReport{};
  });
}

exportResult ExportArea::ExportCtx(const Context& parent, const std::string& exportDir, AsyncTaskObserver& progress) {
  rt.logger.Debug("called Export");
  exportResult out;
  out.Err = MeasureDurationE(rt.logger, "ExportCtx", [&]() -> Error {
    // Close of the core ends the export as the host's cancellation does.
    auto [ctx, cancel] = WithCancel(parent);
    CancelHook onClose = rt.closeContext().OnCancel(cancel);

    if (Error err = rt.requiredLoggedIn()) {
      rt.logger.Warn("export", slog::String("err", err.Text()));
      return err;
    }
    struct stat st;
    if (::stat(exportDir.c_str(), &st) != 0) return PathError("stat", exportDir, errno);
    if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", exportDir);
    if (Error err = MakeFolders(exportDir + "/media", kFolderMode)) {
      return Wrap(err, "could not create media directory");
    }
    if (Error err = MakeFolders(exportDir + "/collections", kFolderMode)) {
      return Wrap(err, "could not create collections directory");
    }
    // What an export killed part-way left, before this run and (on every way out) after it.
    auto sweep = [&] {
      if (Error err = SweepExportTemporaries(exportDir)) {
        rt.logger.Warn("could not remove the temporary files of an earlier export", slog::Err(err));
      }
    };
    sweep();
    const OnExit sweepAfter(sweep);
    if (auto pulled = rt.remoteSyncService->SyncRemoteChanges(ctx, rt.observer.get(), *rt.observer, nullptr); !pulled) {
      return pulled.error();
    }
    auto media = rt.repo->GetDownloadableMedia(ctx);
    if (!media) return Wrap(media.error(), "could not get downloadable media");
    progress.SetTotal(int64_t(media->size()));

    std::vector<downloadTask> tasks;
    tasks.reserve(media->size());
    for (db::Medium& m : *media) {
      auto target = mediaPath(exportDir, m, exportExtension(m.FileName));
      if (!target) return Wrap(target.error(), "could not find export path");
      tasks.push_back({std::move(m), std::move(*target)});
    }
    const size_t total = tasks.size();

    // A worker's task: answered as cancelled once ctx is done; else the original unless it
    // exists (a failed status read counts as existing), then its live video.
    auto downloadOne = [&](const Context& wctx, const downloadTask& task) {
      downloadResult r;
      r.mediaId = task.media.ID;
      r.fileName = task.media.FileName;
      if (Error err = wctx.Err()) {
        r.err = err;
        return r;
      }
      struct stat existing;
      if (!exists(task.targetPath, existing) && errno == ENOENT) {
        progress::NilUpdater nothing;
        auto written = sync::DownloadOriginalMedia(wctx, task.media, *rt.apiClient, task.targetPath, nothing,
                                                   media_cache::TransferLimits(), &r.staged);
        if (!written) {
          r.err = written.error();
          return r;
        }
        r.filePath = *written;
      } else {
        r.skipped = true;
      }
      r.sidecars = downloadMissingSidecars(wctx, exportDir, task.media);
      return r;
    };

    // Opened before any file is written there (stagedCommitter).
    const std::string mediaFolder = exportDir + "/media";
    auto folder = OpenFile(mediaFolder, O_RDONLY | O_DIRECTORY);
    if (!folder) return folder.error();
    stagedCommitter committer(std::move(*folder), mediaFolder);

    DownloadReport report;
    bool cancelled = false;
    {
      taskQueue queue(std::move(tasks));
      resultQueue results;
      Executor workers(ctx);
      for (int i = 0; i < kExportWorkers && i < int(total); ++i) {
        Error started = workers.Go("export", [&](const Context& wctx) {
          while (const downloadTask* task = queue.Next()) {
            downloadResult r;
            r.mediaId = task->media.ID;
            r.fileName = task->media.FileName;
            try {
              r = downloadOne(wctx, *task);
            } catch (...) {
              r.err = PanicError(CurrentExceptionText());
            }
            results.Put(std::move(r));
          }
        });
        if (started) return started;  // only once the executor is closed, which it is not here
      }
      int64_t finished = 0;
      for (size_t n = 0; n < total;) {
        std::deque<downloadResult> batch = results.TakeBatch(std::min(total - n, kCommitBatch), kCommitPatience);
        n += batch.size();
        committer.Commit(batch, n == total);
        for (downloadResult& r : batch) {
          progress.SetMessage(r.fileName);
          if (r.err && isCancellation(r.err)) {
            cancelled = true;
            continue;
          }
          if (r.skipped) {
            rt.logger.Debug("skipping download, already exists", slog::Int64("id", r.mediaId));
          } else if (r.err) {
            rt.logger.Error("failed to download original media", slog::Int64("id", r.mediaId),
                            slog::String("err", r.err.Text()));
            report.FailedIds.push_back(r.mediaId);
          } else {
            report.DownloadedIds.push_back(r.mediaId);
            if (r.filePath) report.DownloadedPaths.push_back(*r.filePath);
            rt.logger.Info("downloaded original media", slog::Int64("id", r.mediaId));
          }
          for (const sidecarResult& s : r.sidecars) {
            if (s.err && isCancellation(s.err)) {
              cancelled = true;
            } else if (s.err) {
              rt.logger.Error("failed to download sidecar", slog::Int64("id", r.mediaId),
                              slog::String("err", s.err.Text()));
              report.FailedIds.push_back(r.mediaId);
            } else if (s.filePath) {
              report.DownloadedPaths.push_back(*s.filePath);
            }
          }
          progress.SetFinished(++finished);
        }
      }
    }
    if (cancelled) {
      out.Report = std::move(report);
      return ctx.Err() ? ctx.Err() : Cancelled();
    }

    std::vector<int64_t> failedLinks;
    if (Error err = linkAlbumTree(ctx, exportDir, failedLinks)) {
      if (isCancellation(err) && ctx.Err()) {
        out.Report = std::move(report);  // stopped while linking: what was downloaded stands
        return err;
      }
      return Wrap(err, "failed to restore collections");
    }
    const std::set<int64_t> known(report.FailedIds.begin(), report.FailedIds.end());
    for (int64_t id : failedLinks) {
      if (!known.contains(id)) report.FailedIds.push_back(id);
    }
    out.Report = std::move(report);
    return {};
  });
  return out;
}

std::vector<ExportArea::sidecarResult> ExportArea::downloadMissingSidecars(const Context& ctx,
                                                                           const std::string& exportDir,
                                                                           const db::Medium& medium) {
  if (!hasLiveVideo(medium.Type, medium.Format)) return {};
  std::vector<sidecarResult> out(1);  // built in place: a staged file moves, never copies
  sidecarResult& r = out.front();
  r.fileName = liveVideoName(medium.FileName);
  auto path = mediaPath(exportDir, medium, ".MOV");
  if (!path) {
    r.err = Wrap(path.error(), "could not find sidecar export path");
    return out;
  }
  struct stat st;
  if (exists(*path, st)) return out;
  if (errno != ENOENT) {
    r.err = Wrap(PathError("lstat", *path, errno), "could not stat sidecar export path");
    return out;
  }
  progress::NilUpdater progress;
  auto written = sync::DownloadLivePhotoVideoSidecar(ctx, medium, *rt.apiClient, *path, progress,
                                                     media_cache::TransferLimits(), &r.staged);
  if (written) {
    r.filePath = *written;
  } else {
    r.err = written.error();
  }
  return out;
}

// ---- The album tree ----

Error ExportArea::RestoreCollections(const CoreContext& ctx, const std::string& exportDir,
                                     AsyncTaskObserver& observer) {
  return MeasureDurationE(rt.logger, "RestoreCollections",
                          [&] { return RestoreCollectionsCtx(ctx, exportDir, observer); });
}

Error ExportArea::RestoreCollectionsCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver&) {
  return MeasureDurationE(rt.logger, "RestoreCollectionsCtx", [&] {
    std::vector<int64_t> failed;
    return linkAlbumTree(ctx, exportDir, failed);
  });
}

Error ExportArea::linkAlbumTree(const Context& ctx, const std::string& exportDir, std::vector<int64_t>& failed) {
  auto rows = rt.repo->GetCollectionMediaAssociations(ctx);
  if (!rows) return Wrap(rows.error(), "could not get collection media associations");
  auto trash = buildCollectionDirectory(exportDir, {rt.translate("Trash")});
  if (!trash) return Wrap(trash.error(), "could not create trash directory");
  auto unsorted = buildCollectionDirectory(exportDir, {rt.translate("NotInAnyCollection")});
  if (!unsorted) return Wrap(unsorted.error(), "could not create NotInAnyCollection directory");

  std::set<int64_t> failedOnce;
  auto linkMedium = [&](const std::string& folder, int64_t id, const std::string& remoteId, const std::string& fileName,
                        int64_t type, int64_t format) {
    Error err;
    if (auto source = mediaPath(exportDir, remoteId, exportExtension(fileName)); !source) {
      err = Wrap(source.error(), "could not find export path for media");
    } else {
      err = linkFile(*source, folder, fileName, remoteId);
    }
    if (!err && hasLiveVideo(type, format)) {
      if (auto source = mediaPath(exportDir, remoteId, ".MOV"); !source) {
        err = Wrap(source.error(), "could not find export path for live photo sidecar");
      } else {
        err = linkFile(*source, folder, liveVideoName(fileName), remoteId);
      }
    }
    if (!err) return;
    rt.logger.Error("failed to link media", slog::Int64("id", id), slog::String("err", err.Text()));
    if (failedOnce.insert(id).second) failed.push_back(id);
  };

  std::map<std::string, std::string, std::less<>> folders;  // album name -> its folder
  for (const db::GetCollectionMediaAssociationsRow& row : *rows) {
    if (Error err = ctx.Err()) return err;
    if (!row.RemoteID) continue;
    std::string folder;
    if (row.State == db::MediaState::Trashed) {
      folder = *trash;
    } else if (auto known = folders.find(row.CollectionName); known != folders.end()) {
      folder = known->second;
    } else {
      auto made = buildCollectionDirectory(exportDir, albumLevels(row.CollectionName));
      if (!made) return made.error();
      folder = folders.emplace(row.CollectionName, *made).first->second;
    }
    linkMedium(folder, row.ID, *row.RemoteID, row.FileName, row.Type, row.Format);
  }

  auto loose = rt.repo->GetMediaWithoutCollection(ctx);
  if (!loose) return Wrap(loose.error(), "could not get media without collection");
  for (const db::GetMediaWithoutCollectionRow& row : *loose) {
    if (Error err = ctx.Err()) return err;
    if (!row.RemoteID) continue;  // nothing of it was exported
    linkMedium(row.State == db::MediaState::Trashed ? *trash : *unsorted, row.ID, *row.RemoteID, row.FileName, row.Type,
               row.Format);
  }
  return {};
}

Error ExportArea::linkFile(const std::string& source, const std::string& targetFolder, std::string_view fileName,
                           std::string_view serviceId) {
  int (*hardLink)(const char*, const char*) = hardLink_ ? hardLink_ : ::link;
  const std::string safe = sanitizeDirName(fileName);
  // The link is tried first: an existing name answers EEXIST, so a new tree costs one call per
  // link.
  if (const std::string plainName = linkElement(safe); isOneElement(plainName)) {
    const std::string plain = targetFolder + "/" + plainName;
    Result<bool> made = makeLink(hardLink, source, plain);
    if (!made) return made.error();
    struct stat st;
    if (*made || (exists(plain, st) && namesSameOriginal(st, plain, source))) return {};
  }
  const std::string prefixedName = linkElement(std::string(serviceId) + "_" + safe);
  const std::string prefixed = targetFolder + "/" + prefixedName;
  if (!isOneElement(prefixedName)) return Errorf("link path {} is outside the export folder", Quote(prefixed));
  Result<bool> made = makeLink(hardLink, source, prefixed);
  return made ? Error() : made.error();
}

// ---- Lookups and the estimate ----

orvanta::Result<std::string> ExportArea::FindExportPath(const std::string& exportDir, int64_t id) {
  return MeasureDurationV(rt.logger, "FindExportPath", [&]() -> orvanta::Result<std::string> {
    std::optional<db::Medium> m = rt.repo->FindMediaById(Context::Background(), id);
    if (!m) return Fail(Errorf("could not find media with id: {}", id));
    return mediaPath(exportDir, *m, exportExtension(m->FileName));
  });
}

orvanta::Result<std::string> ExportArea::FindSidecarExportPath(const std::string& exportDir, int64_t id,
                                                               int64_t sidecarType) {
  return MeasureDurationV(rt.logger, "FindSidecarExportPath", [&]() -> orvanta::Result<std::string> {
    std::optional<db::Medium> m = rt.repo->FindMediaById(Context::Background(), id);
    if (!m) return Fail(Errorf("could not find media with id: {}", id));
    if (!m->RemoteID) return Fail(Errorf("media with id {} has no remote id", id));
    if (sidecarType != 0) return Fail(Errorf("unknown sidecar type: {}", sidecarType));
    return mediaPath(exportDir, *m, ".MOV");
  });
}

orvanta::Result<ExportRepost> ExportArea::GetEstimatedExportSize(const CoreContext& ctx) {
  return MeasureDurationV(rt.logger, "GetEstimatedExportSize", [&]() -> orvanta::Result<ExportRepost> {
    if (auto pulled = rt.remoteSyncService->SyncRemoteChanges(ctx, rt.observer.get(), *rt.observer, nullptr); !pulled) {
      return Fail(pulled.error());
    }
    auto media = rt.repo->GetDownloadableMedia(ctx);
    if (!media) return Fail(Wrap(media.error(), "could not get downloadable media"));
    ExportRepost r;
    for (const db::Medium& m : *media) {
      auto md = m.GetMetaData();
      if (!md) return Fail(Wrap(md.error(), "could not get metadata"));
      const int64_t size = *md ? int64_t((*md)->FileSize) : 0;
      const api::MediaType type = *md ? (*md)->MediaType : api::MediaType::Photo;
      if (type == api::MediaType::Video) {
        ++r.Videos;
        r.VideosBytes += size;
      } else if (type == api::MediaType::LivePhoto && m.Format == kLivePhotoVideoApart) {
        ++r.LivePhotos;
        r.LivePhotosBytes += size + kLiveVideoBytes;
      } else {
        ++r.Photos;
        r.PhotosBytes += size;
      }
    }
    return r;
  });
}

}  // namespace orvanta::core
