// The backup run and its neighbours: Sync, adding sync folders, the post-login set-up, opening
// files, folders and the downloads page, and the update check.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/settings.h"
#include "core/update_check.h"
#include "db/models.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "platform/desktop_platform.h"
#include "platform/scan.h"
#include "platform/types.h"
#include "utils/build_constants.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/text.h"
#include "utils/time.h"

namespace orvanta::desktop {

namespace {

// Carries out the backup and the calls around it that bindBackupMethods registers by name. Sync
// hands the folders that exist to the platform, whose scan feeds files into the core, then
// recounts the folders and starts the core's pass and uploads. Folder choices go through
// chosenFolders_: OpenFolder records the exact bytes behind the text it answers, and
// AddSyncDirectory and OpenFile look them up again with chosenPath. NewVersionAvailable stores
// what OpenDownloadsPage later reads, so a page opens only after a check has found something.
// chosenMu_ guards the folder map, updateInfoMu_ the update state.
constexpr const char* kCursorSetting = "localMediaCursor";
constexpr const char* kSyncDirTitle = "error.dir.sync_dir_title";

// Sends an error event with its ErrorMessage.
void sendError(App& app, std::string_view event, ErrorMessage message) {
  Json out;
  if (Error err = api::json::Codec<ErrorMessage>::Write(message, out)) {
    app.logger().Error("cannot send error event", slog::String("event", event), slog::Err(err));
    return;
  }
  app.emit(event, out);
}

// The scheme of an address ("javascript" of "javascript:x"): letters, then letters, digits,
// "+", "-" or ".", then ":". None for anything else (a path).
std::optional<std::string_view> schemeOf(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = address.substr(0, colon);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A colon further along makes no scheme: "/home/u/a:b" gives the candidate "/home/u/a", which
  // fails here on its first character.
  if (!letter(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The view points into the caller's text and is valid only as long as that text is.
  return scheme;
}

// The path with every link, "." and ".." resolved; none (errno set) when it cannot be.
std::optional<std::string> realPath(const std::string& path) {
  // realpath allocates its answer with malloc when given no buffer, so free has to release it. On
  // failure the pointer is null and free is not called, which leaves errno for the caller to
  // report.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

Error checkWebAddress(std::string_view address) {
  const std::optional<std::string_view> scheme = schemeOf(address);
  if (!scheme) return Error("refusing to open an address without a scheme in the browser");
  if (!EqualFoldAscii(*scheme, "http") && !EqualFoldAscii(*scheme, "https")) {
    return Errorf("refusing to open an address with the scheme {} in the browser: only http and https are opened",
                  Quote(*scheme));
  }
  std::string_view rest = address.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return Errorf("refusing to open an {} address without a host", Quote(*scheme));
  rest.remove_prefix(2);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return Errorf("refusing to open an {} address without a host", Quote(*scheme));
  // The whole address is searched, not the host alone. The cast matters where char is signed:
  // bytes from 0x80 up would be negative there and be refused as control characters.
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Error("refusing to open an address with spaces or control characters in the browser");
    }
  }
  return {};
}

// ---- Sync ----

Error App::Sync() {
  logger_.Info("starting sync");
  const Context ctx = context();
  auto folders = core_->GetSyncDirectories(ctx);
  // The one failure that Sync returns. Later ones are logged, some also sent as events, and the
  // run goes on.
  if (!folders) return folders.error();

  // A folder that is not there (a disk unplugged) is reported and left out of this scan; the
  // others are backed up all the same.
  std::vector<platform::SyncDirectory> directories;
  directories.reserve(folders->size());
  for (const db::SyncFolder& folder : *folders) {
    if (DirectoryExists(folder.Directory)) {
      directories.push_back({folder.ID, folder.Directory, folder.LastScan});
      continue;
    }
    logger_.Warn("directory removed", slog::String("dir", folder.Directory));
    Json data;
    if (Error err = api::json::Codec<db::SyncFolder>::Write(folder, data)) {
      logger_.Error("cannot write the removed folder", slog::Err(err));
    }
    sendError(*this, "directory_removed_error",
              {.Title = "error.dir.not_on_disk_title", .Description = "error.dir.not_on_disk_descr", .Data = data});
  }
  // Has to come before the scan, which is given no folders of its own.
  platform_->SetDirectories(std::move(directories));

  // The platform narrows each folder by its own last scan; the cursor is kept for the hosts that
  // read it.
  Time lastScan;
  // A missing or unreadable cursor is no obstacle: lastScan keeps its default value and the scan
  // runs.
  if (const std::string stored = core_->GetSetting(kCursorSetting); !stored.empty()) {
    if (auto parsed = Time::ParseRFC3339(stored)) {
      lastScan = *parsed;
    } else {
      logger_.Error("failed to parse last scan time", slog::Err("error", parsed.error()));
    }
  }
  // Taken before the scan starts. If a scan runs from 10:00 to 10:05, the stored cursor is 10:00,
  // and a file that arrives at 10:03 lies after it rather than before.
  const Time next = Time::Now();
  Error scanErr = platform_->ScanForNewItems(
      ctx, lastScan, [core = core_](const Context& scanCtx, const platform::LocalMediaItem& item) -> Result<bool> {
        // Each item gets its own context below the scan's, cancelled as soon as the core has
        // answered for that item.
        core::CoreContext itemCtx = core::NewCoreContextWithParent(scanCtx);
        Result<bool> taken =
            core->AddScannedLocalMediaItem(itemCtx, item.LocalReference, item.DateAdded, item.Type, item.Collection);
        itemCtx.Cancel();
        return taken;
      });
  // The cursor moves only after a scan without error. A failed one leaves the old value in place
  // and is reported with its text, and the counts, the pass and the uploads below still follow.
  if (scanErr) {
    logger_.Error("local media scan failed", slog::Err("error", scanErr));
    logger_.Warn("skipping update of localMediaCursor due to errors during scan/import");
    sendError(*this, "error_upload",
              {.Title = kSyncDirTitle, .Description = "error.dir.scan_failed", .Data = Json(scanErr.Text())});
  } else if (Error err = core_->SetSetting(kCursorSetting, next.UTC().RFC3339())) {
    logger_.Error(err.Text());
  }
  // The folders' photo and video counts are those of their files, which merged copies and failed
  // uploads leave as they are; the live-photo and ignored counts are the library's decisions. The
  // last scan is the scan's to forget: the one read here is not written back.
  if (auto scanned = core_->GetSyncDirectories(ctx)) {
    for (const db::SyncFolder& folder : *scanned) {
      auto files = platform::CountSupportedFiles(logger_, folder.Directory);
      // A folder whose files cannot be counted keeps the counts it has stored.
      if (!files) continue;
      auto counted = core_->CountSyncDirectoryMedia(ctx, folder);
      if (!counted) continue;
      // Replaces the two counts taken from the library. With three good photos, one of them a
      // copy, a broken .jpg, an .mp4 and a .txt, the folder shows 4 photos and 1 video, even after
      // the copy's row has been merged.
      counted->ImageCount = files->Photos;
      counted->VideoCount = files->Videos;
      counted->LastScan.reset();
      (void)core_->UpdateSyncDirectory(ctx, *counted);
    }
  }

  logger_.Info("starting core sync");
  core_->StartSync();
  // Uploads start only once the pass has ended. Nothing here waits for the uploads themselves, so
  // Sync can return while they run.
  core_->WaitForSync();
  core_->StartFastUploads();
  return {};
}

// ---- Sync folders ----

Result<std::optional<db::SyncFolder>> App::AddSyncDirectory(const std::string& path) {
  // The lookup comes before the cleaning, because the map's keys are the texts as OpenFolder
  // answered them; a cleaned text might no longer match its key.
  const std::string folder = CleanPath(chosenPath(path));
  if (!folder.starts_with('/') || path.find('\0') != std::string::npos) {
    return Fail(Errorf("a sync folder must be an absolute path: {}", Quote(path)));
  }
  // Sent after the path check, so a relative path raises an error and no event. It carries the
  // path as the caller gave it, not the exact bytes looked up for it.
  emit("start_import", Json(path));
  const Context ctx = context();
  auto folders = core_->GetSyncDirectories(ctx);
  if (!folders) return Fail(folders.error());

  // Only noted in the loop, because a synced parent later in the list takes precedence. With /a/b
  // and /a both synced, choosing /a/b again answers parent_synced, whichever of the two is listed
  // first.
  bool same = false;
  for (const db::SyncFolder& existing : *folders) {
    if (platform::pathIsInsideDirectory(folder, existing.Directory)) {
      sendError(*this, "error_upload", {.Title = kSyncDirTitle, .Description = "error.dir.parent_synced"});
      return std::nullopt;
    }
    same = same || CleanPath(existing.Directory) == folder;
  }
  if (same) {
    sendError(*this, "error_upload", {.Title = kSyncDirTitle, .Description = "error.dir.already_synced"});
    return std::nullopt;
  }
  auto added = core_->AddSyncDirectory(ctx, folder);
  if (!added) {
    // The check above and this insert are separate steps, so another call may add the folder in
    // between. The database's uniqueness rule then refuses it, and the page gets the same message
    // as for a folder found in the list.
    if (added.error().Text().find("UNIQUE constraint failed") != std::string::npos) {
      sendError(*this, "error_upload", {.Title = kSyncDirTitle, .Description = "error.dir.already_synced"});
    }
    return std::nullopt;
  }
  return std::optional<db::SyncFolder>(std::move(*added));
}

// Makes the library folder, adds it to the sync folders unless it is there, and sets the backup
// mode to "all". If the folder cannot be made, it returns early and the mode stays as it was; a
// failure to read or add sync folders is only logged, and the mode is still set.
void App::PostLoginSetup() {
  auto data = platform_->DataDirectory();
  const std::string library = data ? CleanPath(*data + "/library") : std::string();
  if (Error err = data ? MakeFolders(library, 0755) : data.error()) {
    logger_.Error("failed to create library directory", slog::Err("error", err));
    return;
  }
  // Every login after the first finds the folder synced already: nothing to add, no error.
  const Context ctx = context();
  auto folders = core_->GetSyncDirectories(ctx);
  // False also when the list could not be read; the branch below tests for that first, so nothing
  // is added on the strength of a failed read.
  const bool synced = folders && std::ranges::any_of(*folders, [&](const db::SyncFolder& f) {
                        return CleanPath(f.Directory) == library;
                      });
  if (!folders) {
    logger_.Error("failed to add library directory", slog::Err("error", folders.error()));
  } else if (!synced) {
    if (auto added = core_->AddSyncDirectory(ctx, library); !added) {
      logger_.Error("failed to add library directory", slog::Err("error", added.error()));
    }
  }
  core_->Settings()->SetBackupMode("all");
}

// ---- Opening files, folders and the downloads page ----

Error App::OpenFile(const std::string& shown) {
  const std::string path = chosenPath(shown);
  const std::string clean = CleanPath(path);
  logger_.Info("Opening file", slog::String("path", clean));
  // stat and realpath take C strings and would stop at the NUL, judging a shorter path than the
  // one given.
  if (path.find('\0') != std::string::npos) return Error("open file: the path holds a NUL character");
  if (!clean.starts_with('/')) {
    // Decides only the wording of the refusal; whatever is not absolute is refused either way.
    if (std::optional<std::string_view> scheme = schemeOf(path)) {
      return Errorf("open file: refusing an address with the scheme {}: only local paths are opened", Quote(*scheme));
    }
    return Errorf("open file: not an absolute path: {}", Quote(path));
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return Wrap(PathError("stat", clean, errno), "open file");
  // The path as the shell's handler will reach it, links resolved, within one of the folders.
  const std::optional<std::string> real = realPath(clean);
  if (!real) return Wrap(PathError("realpath", clean, errno), "open file");
  const std::vector<std::string> folders = openableFolders();
  // Both sides have their links resolved. The added "/" keeps neighbours apart:
  // /home/u/Pictures2/b.jpg begins with /home/u/Pictures but not with /home/u/Pictures/. The root
  // already ends in a slash, and "//" would match nothing.
  const bool inside = std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return *real == folder || real->starts_with(folder == "/" ? folder : folder + "/");
  });
  if (!inside) return Errorf("open file: {} is not in a folder of the library", Quote(clean));
  std::shared_ptr<Shell> s = shell();
  if (!s) return Error("open file: the window is not ready");
  return s->OpenPath(clean);
}

// Collects the sync folders, the export folder, the cache folder and those chosen in the dialog,
// each with its links resolved. A source that cannot be read or resolved is left out, which
// narrows what OpenFile accepts.
std::vector<std::string> App::openableFolders() {
  std::vector<std::string> candidates;
  if (auto folders = core_->GetSyncDirectories(context())) {
    for (const db::SyncFolder& f : *folders) candidates.push_back(f.Directory);
  } else {
    logger_.Warn("cannot read the sync folders to open a file", slog::Err(folders.error()));
  }
  candidates.push_back(core_->Settings()->GetExportPath());
  if (auto cache = platform_->CacheDirectory()) candidates.push_back(*cache);
  {
    // Held for the copying alone; the file system calls below run without it.
    std::lock_guard lock(chosenMu_);
    for (const auto& [shown, folder] : chosenFolders_) candidates.push_back(folder);
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // An empty entry names no folder, and realpath would resolve a relative one against the
    // working directory.
    if (c.empty() || !c.starts_with('/')) continue;
    if (std::optional<std::string> real = realPath(c)) out.push_back(std::move(*real));
  }
  return out;
}

Result<std::string> App::OpenFolder() {
  std::shared_ptr<Shell> s = shell();
  if (!s) return Fail(Error("open folder: the window is not ready"));
  Result<std::string> chosen = s->ChooseFolder();
  // An empty answer means the dialog was cancelled. It is passed on as it is, and nothing is
  // recorded.
  if (!chosen || chosen->empty()) return chosen;
  // The page would repair the path on its way; the exact bytes stay here.
  std::string shown = ToValidUTF8(*chosen);
  std::lock_guard lock(chosenMu_);
  // Two names that differ only in invalid bytes can be shown as the same text; the latest choice
  // then wins.
  chosenFolders_.insert_or_assign(shown, std::move(*chosen));
  return shown;
}

// A path that did not come from the dialog is returned unchanged. The answer is a copy, so it
// stays valid after the lock is released.
std::string App::chosenPath(const std::string& path) {
  std::lock_guard lock(chosenMu_);
  auto it = chosenFolders_.find(path);
  return it == chosenFolders_.end() ? path : it->second;
}

Error App::OpenLogFile() {
  auto cache = platform_->CacheDirectory();
  if (!cache) return cache.error();
  // Passes OpenFile's checks because the cache folder is among openableFolders. Until the log
  // exists, the answer is the error from stat.
  return OpenFile(*cache + "/log.txt");
}

Error App::OpenDownloadsPage() {
  std::optional<core::UpdateInfo> info;
  {
    std::lock_guard lock(updateInfoMu_);
    info = updateInfo_;
  }
  // Having no update to show counts as success: nothing opens and no error is returned.
  if (!info) return {};
  if (Error err = checkWebAddress(info->DownloadURL)) return err;
  std::shared_ptr<Shell> s = shell();
  if (!s) return Error("open downloads page: the window is not ready");
  return s->OpenAddress(info->DownloadURL);
}

// ---- Updates ----

bool App::NewVersionAvailable() {
  logger_.Info("Checking for updates");
  std::string base;
  {
    // Released before the check, so that other users of the update state need not wait for it.
    std::lock_guard lock(updateInfoMu_);
    base = downloadBaseUrl_;
  }
  auto found = core::CheckForUpdateComponent(Context::Background(), build::kVersion, "desktop", base);
  if (!found) {
    logger_.Error("Failed to check for updates", slog::Err("error", found.error()));
    return false;
  }
  {
    std::lock_guard lock(updateInfoMu_);
    // Reached only when the check succeeded. After 99.0.1 was found, a failed check keeps it,
    // while a successful one that finds nothing newer clears it.
    updateInfo_ = *found;
  }
  if (*found) {
    logger_.Info("New version available", slog::String("version", (*found)->Version));
    return true;
  }
  logger_.Info(std::string("No new version available, current version: ") + build::kVersion);
  return false;
}

// Takes effect with the next check; an update already stored keeps its own download address.
void App::SetDownloadBaseUrl(std::string url) {
  std::lock_guard lock(updateInfoMu_);
  downloadBaseUrl_ = std::move(url);
}

// The strings are the names callers use, as in Call(app, "OpenFile", ...), so changing one breaks
// its callers even though the code still compiles.
void bindBackupMethods(Bindings& t) {
  Bind(t, "Sync", &App::Sync, {}, Raises);
  Bind(t, "AddSyncDirectory", &App::AddSyncDirectory, {"path"}, Raises);
  Bind(t, "PostLoginSetup", &App::PostLoginSetup);
  Bind(t, "OpenFile", &App::OpenFile, {"path"});
  Bind(t, "OpenFolder", &App::OpenFolder, {}, Raises);
  Bind(t, "OpenLogFile", &App::OpenLogFile);
  Bind(t, "NewVersionAvailable", &App::NewVersionAvailable);
  Bind(t, "OpenDownloadsPage", &App::OpenDownloadsPage);
}

}  // namespace orvanta::desktop
