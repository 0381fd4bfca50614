// The desktop platform's scans of its sync folders, rescans and single-file lookups.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/desktop_platform.h"
#include "platform/media_type.h"
#include "platform/protobuf/platform.pb.h"
#include "platform/scan.h"
#include "platform/zip_reader.h"
#include "utils/file_name.h"
#include "utils/fs.h"

namespace orvanta::platform {
namespace {

Time unixEpoch() { return Time::Date(1970, 1, 1, 0, 0, 0, 0, 0); }

// The clock now, moved back by the margin that file times may lag it.
Time scanCutoff() { return Time::Now().UTC().AddSeconds(-kScanCutoffMarginSeconds); }

// The last element of a path, as filepath.Base names it.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::optional<SyncDirectory> findFolder(const std::vector<SyncDirectory>& folders, const std::string& path) {
  for (const SyncDirectory& d : folders) {
    if (d.Path == path) return d;
  }
  return std::nullopt;
}

std::string folderListText(const std::vector<SyncDirectory>& folders) {
  std::string out = "[";
  for (size_t i = 0; i < folders.size(); i++) {
    if (i > 0) out += ' ';
    out += folders[i].Path;
  }
  out += ']';
  return out;
}

// The folder whose presence tells a missing file from an unreachable one: the first sync folder,
// in list order, that holds the cleaned path (with that folder), else the path's own folder.
struct holder {
  std::string path;
  std::optional<SyncDirectory> folder;
};
holder holdingFolder(const std::vector<SyncDirectory>& folders, const std::string& cleaned) {
  for (const SyncDirectory& folder : folders) {
    std::string path = CleanPath(folder.Path);
    if (pathIsInsideDirectory(cleaned, path)) return {std::move(path), folder};
  }
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return {".", std::nullopt};
  return {slash == 0 ? "/" : cleaned.substr(0, slash), std::nullopt};
}

// Whether path is a folder without a single entry; its open or read error when it cannot be listed.
Result<bool> emptyFolder(const std::string& path) {
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const ssize_t n = ::getdents64(fd->Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name != "." && name != "..") return false;
    }
  }
  if (Error err = fd->Close(path)) return Fail(err);
  return true;
}

}  // namespace

Result<uint64_t> DesktopPlatform::FolderDevice(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_dev);
}

std::string DesktopPlatform::notThePlaceItWas(const SyncDirectory& folder, bool empty) const {
  if (empty) return "it is empty";
  std::optional<uint64_t> scanned;
  {
    std::lock_guard lock(mu_);
    if (auto it = scanDevices_.find(folder.ID); it != scanDevices_.end()) scanned = it->second;
  }
  if (!scanned) return "";
  Result<uint64_t> device = FolderDevice(folder.Path);
  if (device && *device != *scanned) return "it is on another device than at its last scan";
  return "";
}

void DesktopPlatform::recordScanDevice(const SyncDirectory& folder) {
  Result<uint64_t> device = FolderDevice(folder.Path);
  std::lock_guard lock(mu_);
  if (device) {
    scanDevices_[folder.ID] = *device;
  } else {
    scanDevices_.erase(folder.ID);
  }
}

Error DesktopPlatform::ScanForNewItems(const Context& ctx, const Time& /*cursor*/, const ScanCallback& callback) {
  for (const SyncDirectory& folder : Directories()) {
    logger_.Info("scanning directory", slog::String("directory", folder.Path));
    if (ctx.Done()) return ctx.Err();
    Time since = folder.LastScan ? *folder.LastScan : unixEpoch();
    const Time now = scanCutoff();
    // A folder that is evidently not the place its last scan saw (a disk not mounted leaves an
    // empty mount point, or another device) has its files listed whatever their times once it is
    // back: an empty one keeps no last scan, one on another device is listed whole now.
    Result<bool> empty = emptyFolder(folder.Path);
    if (const std::string why = empty ? notThePlaceItWas(folder, *empty) : ""; !why.empty()) {
      if (*empty) {
        logger_.Info("sync folder is empty; keeping no last scan", slog::String("directory", folder.Path));
        if (folder.LastScan) {
          if (Error err = storeLastScan(ctx, folder, std::nullopt)) {
            return Wrap(err, "set directory scan cursor for " + folder.Path);
          }
        }
        continue;
      }
      logger_.Warn("sync folder is not the place it was, listing every file", slog::String("directory", folder.Path),
                   slog::String("why", why));
      since = unixEpoch();
    }
    auto listing = ListSupportedFiles(logger_, folder.Path, since, tools_);
    if (!listing) return listing.error();
    logger_.Debug(fmt::format("found {} items in {}", listing->Items.size(), folder.Path));
    for (const platform::LocalMediaItem& item : listing->Items) {
      if (ctx.Done()) return ctx.Err();
      if (Error err = callback(ctx, item)) return Wrap(err, "import " + item.LocalReference);
    }
    // The files of a folder left out are as old as they may be once it can be read: the cutoff
    // stays where it was, so that the scan after that lists them.
    if (!listing->LeftOut.empty()) {
      logger_.Info("keeping the last scan of a folder that was not read whole", slog::String("directory", folder.Path));
      continue;
    }
    if (Error err = storeLastScan(ctx, folder, now)) return Wrap(err, "set directory scan cursor for " + folder.Path);
  }
  return {};
}

Error DesktopPlatform::storeLastScan(const Context& ctx, const SyncDirectory& folder, const std::optional<Time>& at) {
  bool stored = true;
  if (const DirectoryLastScanFunc store = directoryLastScanSetter()) {
    auto done = store(ctx, folder.ID, folder.ScanResets, at);
    if (!done) return done.error();
    stored = *done;
  }
  SetLastScan(folder.ID, stored ? at : std::nullopt);
  if (stored && at) recordScanDevice(folder);
  return {};
}

Result<std::vector<uint8_t>> DesktopPlatform::RescanFolder(const std::string& folderPath) {
  std::optional<SyncDirectory> folder = findFolder(Directories(), folderPath);
  if (!folder) return Fail(Errorf("sync folder not found: {}", folderPath));
  const Time start = scanCutoff();
  auto listing = ListSupportedFiles(logger_, folder->Path, unixEpoch(), tools_);
  if (!listing) return Fail(Wrap(listing.error(), "rescan folder " + folderPath));
  const std::vector<platform::LocalMediaItem>& items = listing->Items;
  Result<bool> empty = emptyFolder(folder->Path);

  ::platform::LocalMediaItems message;
  // A listing that left folders out, or of a folder found empty (a disk not mounted), moves the
  // last scan to the epoch: the next scan lists all.
  const bool whole = listing->LeftOut.empty() && empty && !*empty;
  message.set_next_cursor(ScanTimeText(whole ? start : unixEpoch()));
  message.set_count(static_cast<int64_t>(items.size()));
  message.mutable_items()->Reserve(static_cast<int>(items.size()));
  for (const platform::LocalMediaItem& item : items) {
    ::platform::LocalMediaItemData* data = message.add_items();
    data->set_uri(item.LocalReference);
    data->set_name(item.Name);
    data->set_timestamp(item.DateAdded);
    if (!item.Collection.empty()) data->add_collections(item.Collection);
    data->set_type(static_cast<::platform::LocalMediaItemType>(item.Type));
  }
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  if (!bytes.empty() && !message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Errorf("rescan folder {}: cannot serialise the listing", folderPath));
  }
  return bytes;
}

Error DesktopPlatform::CommitFolderRescan(const std::string& folderPath, const std::string& cursor) {
  auto at = Time::ParseRFC3339(cursor);
  if (!at) return Wrap(at.error(), "parse rescan cursor for " + folderPath);
  std::optional<SyncDirectory> folder = findFolder(Directories(), folderPath);
  if (!folder) return Errorf("sync folder not found: {}", folderPath);
  return Wrap(storeLastScan(Context::Background(), *folder, *at), "set rescan cursor for " + folderPath);
}

Result<platform::LocalMediaItem> DesktopPlatform::LocalMediaItem(const std::string& reference) {
  platform::LocalMediaItem item;
  item.LocalReference = reference;
  item.Type = MediaType(reference);
  item.Name = baseName(reference);
  if (IsArchiveMember(reference)) return item;

  if (reference.find('\0') != std::string::npos) return Fail(Error("invalid argument"));
  const std::vector<SyncDirectory> folders = Directories();
  const std::string cleaned = CleanPath(reference);
  struct statx sx {};
  if (::statx(AT_FDCWD, reference.c_str(), 0, STATX_MTIME | STATX_BTIME | STATX_SIZE, &sx) != 0) {
    Error err = PathError("statx", reference, errno);
    if (!Is(err, ErrorKind::NotExist)) return Fail(err);
    // Missing counts as gone only where the folder that should hold the file can be read and,
    // for a sync folder, is the place it was: a disk that is not mounted hides its files without
    // their being deleted, and may leave an empty mount point in their place.
    const holder h = holdingFolder(folders, cleaned);
    Result<bool> empty = emptyFolder(h.path);
    const std::string why = !empty ? empty.error().Text() : h.folder ? notThePlaceItWas(*h.folder, *empty) : "";
    if (!why.empty()) return Fail(Errorf("{}: folder {} is not available: {}", err.Text(), h.path, why));
    return Fail(err);
  }
  logger_.Debug("looking for library directory", slog::String("uri", reference),
                slog::String("directories", folderListText(folders)));
  for (const SyncDirectory& folder : folders) {
    if (!pathIsInsideDirectory(cleaned, CleanPath(folder.Path))) continue;
    item.Collection = ExtractCollection(reference, folder.Path);
    logger_.Debug("found library directory", slog::String("uri", reference), slog::String("directory", folder.Path),
                  slog::String("collection", item.Collection));
    break;
  }
  Time modified = Time::Date(1970, 1, 1, 0, 0, 0, sx.stx_mtime.tv_nsec, 0).AddSeconds(sx.stx_mtime.tv_sec);
  Time added = modified;
  if ((sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
    Time born = Time::Date(1970, 1, 1, 0, 0, 0, sx.stx_btime.tv_nsec, 0).AddSeconds(sx.stx_btime.tv_sec);
    if (born.Before(modified)) added = born;
  }
  item.DateAdded = LookupTimeText(added);
  item.Size = static_cast<int64_t>(sx.stx_size);
  return item;
}

}  // namespace orvanta::platform
