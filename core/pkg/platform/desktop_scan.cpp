// The desktop platform's scans of its sync folders, rescans and single-file lookups.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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
// in list order, that holds the cleaned path, else the path's own folder.
std::string holdingFolder(const std::vector<SyncDirectory>& folders, const std::string& cleaned) {
  for (const SyncDirectory& folder : folders) {
    const std::string path = CleanPath(folder.Path);
    if (pathIsInsideDirectory(cleaned, path)) return path;
  }
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// Empty when path is a folder that can be listed.
Error readableFolder(const std::string& path) {
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return fd->Close(path);
}

}  // namespace

Error DesktopPlatform::ScanForNewItems(const Context& ctx, const Time& /*cursor*/, const ScanCallback& callback) {
  for (const SyncDirectory& folder : Directories()) {
    logger_.Info("scanning directory", slog::String("directory", folder.Path));
    if (ctx.Done()) return ctx.Err();
    const Time since = folder.LastScan ? *folder.LastScan : unixEpoch();
    const Time now = scanCutoff();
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
    bool stored = true;
    if (const DirectoryLastScanFunc store = directoryLastScanSetter()) {
      auto done = store(ctx, folder.ID, folder.ScanResets, now);
      if (!done) return Wrap(done.error(), "set directory scan cursor for " + folder.Path);
      stored = *done;
    }
    SetLastScan(folder.ID, stored ? std::optional(now) : std::nullopt);
  }
  return {};
}

Result<std::vector<uint8_t>> DesktopPlatform::RescanFolder(const std::string& folderPath) {
  std::optional<SyncDirectory> folder = findFolder(Directories(), folderPath);
  if (!folder) return Fail(Errorf("sync folder not found: {}", folderPath));
  const Time start = scanCutoff();
  auto listing = ListSupportedFiles(logger_, folder->Path, unixEpoch(), tools_);
  if (!listing) return Fail(Wrap(listing.error(), "rescan folder " + folderPath));
  const std::vector<platform::LocalMediaItem>& items = listing->Items;

  ::platform::LocalMediaItems message;
  // A listing that left folders out moves the last scan to the epoch: the next scan lists all.
  message.set_next_cursor(ScanTimeText(listing->LeftOut.empty() ? start : unixEpoch()));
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
  bool stored = true;
  if (const DirectoryLastScanFunc store = directoryLastScanSetter()) {
    auto done = store(Context::Background(), folder->ID, folder->ScanResets, *at);
    if (!done) return Wrap(done.error(), "set rescan cursor for " + folderPath);
    stored = *done;
  }
  SetLastScan(folder->ID, stored ? std::optional(*at) : std::nullopt);
  return {};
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
    // Missing counts as gone only where the folder that should hold the file can be read: a
    // sync folder on a disk that is not mounted hides its files without their being deleted.
    const std::string holder = holdingFolder(folders, cleaned);
    if (Error unreadable = readableFolder(holder)) {
      return Fail(Errorf("{}: folder {} is not available: {}", err.Text(), holder, unreadable.Text()));
    }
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
