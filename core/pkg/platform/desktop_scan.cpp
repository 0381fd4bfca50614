// The desktop platform's scans of its sync folders, rescans and single-file lookups.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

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

// The folder part of a reference ("" for none).
std::string_view folderOf(std::string_view reference) {
  // The result points into the argument and must not outlive it. "/a/b.jpg" gives "/a"; "b.jpg"
  // gives an empty view.
  const size_t slash = reference.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : reference.substr(0, slash);
}

// The last element of a path, as filepath.Base names it.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves a lone "/" standing, so "/a/b/" gives "b", "/" gives "/" and only an
  // empty path gets here.
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Compares the bytes, so "/a" does not find "/a/". Returns a copy because callers pass a temporary
// list that is gone after the call.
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

}  // namespace

Error DesktopPlatform::ScanForNewItems(const Context& ctx, const Time& /*cursor*/, const ScanCallback& callback) {
  // Read once, so all folders of a scan work with the same store even if another is attached
  // meanwhile.
  const KnownFilesStore store = knownFilesStore();
  // The loop walks its own copy, so the lock is free during walks and callbacks, and neither the
  // shell's changes nor SetLastScan below disturb it.
  for (const SyncDirectory& folder : Directories()) {
    logger_.Info("scanning directory", slog::String("directory", folder.Path));
    if (ctx.Done()) return ctx.Err();
    KnownFiles known;
    if (store.Load) {
      auto loaded = store.Load(ctx, folder.Path);
      if (!loaded) return Wrap(loaded.error(), "read the known files of " + folder.Path);
      known = std::move(*loaded);
    }
    // A last scan kept from before the library knew the files stands for every file unchanged
    // since: those become known as they are, once.
    auto listing = ListSupportedFiles(logger_, folder.Path, folder.LastScan.value_or(unixEpoch()), known, tools_);
    if (!listing) return listing.error();
    logger_.Debug(fmt::format("found {} items in {}", listing->Items.size(), folder.Path));
    // The items the library left out (a type or a folder not backed up) are handed on again by
    // the next scan, as is the video of a live photo left out.
    std::unordered_set<std::string_view> leftOut;
    std::unordered_set<std::string_view> leftOutFolders;
    // These sets hold views into the strings of listing->Items, which must stay unchanged until
    // the last lookup below.
    std::unordered_set<std::string_view> handedOn;
    for (const platform::LocalMediaItem& item : listing->Items) {
      if (ctx.Done()) return ctx.Err();
      Result<bool> taken = callback(ctx, item);
      // Leaves before Remember, so items of this folder already taken are not stored as known and
      // the next scan hands them on again.
      if (!taken) return Wrap(taken.error(), "import " + item.LocalReference);
      handedOn.insert(item.LocalReference);
      if (*taken) continue;
      leftOut.insert(item.LocalReference);
      leftOutFolders.insert(folderOf(item.LocalReference));
    }
    std::vector<ListedFile> remember;
    remember.reserve(listing->Files.size());
    for (ListedFile& file : listing->Files) {
      if (leftOut.contains(file.Reference)) continue;
      // Catches files marked as handed on that were no item themselves. The test goes by folder,
      // not by pair: with /p/a.heic taken and /p/b.heic left out, the videos of both are skipped,
      // and only a.heic is remembered. The price is that the video of a is listed once more.
      if (file.HandedOn && !handedOn.contains(file.Reference) && leftOutFolders.contains(folderOf(file.Reference))) {
        continue;
      }
      remember.push_back(std::move(file));
    }
    if (store.Remember) {
      // A failure here returns before the last scan is forgotten, so the next scan can still use
      // it.
      if (Error err = store.Remember(ctx, remember)) return Wrap(err, "remember the files of " + folder.Path);
    }
    // Must follow Remember: until the files are stored as known, this time is what keeps the
    // unchanged ones from being handed on again.
    if (folder.LastScan) {
      if (store.ForgetLastScan) {
        if (Error err = store.ForgetLastScan(ctx, folder.ID)) {
          return Wrap(err, "set directory scan cursor for " + folder.Path);
        }
      }
      // A false result is ignored: the list was replaced and no longer holds this folder.
      SetLastScan(folder.ID, std::nullopt);
    }
  }
  return {};
}

Result<std::vector<uint8_t>> DesktopPlatform::RescanFolder(const std::string& folderPath) {
  std::optional<SyncDirectory> folder = findFolder(Directories(), folderPath);
  if (!folder) return Fail(Errorf("sync folder not found: {}", folderPath));
  // Taken before the walk, so a file that arrives while the walk runs is not older than the
  // cursor.
  const Time start = scanCutoff();
  auto items = ScanSupportedFilesWithPaginationAndSort(logger_, folder->Path, unixEpoch(), tools_);
  if (!items) return Fail(Wrap(items.error(), "rescan folder " + folderPath));

  ::platform::LocalMediaItems message;
  message.set_next_cursor(ScanTimeText(start));
  message.set_count(static_cast<int64_t>(items->size()));
  message.mutable_items()->Reserve(static_cast<int>(items->size()));
  for (const platform::LocalMediaItem& item : *items) {
    ::platform::LocalMediaItemData* data = message.add_items();
    data->set_uri(item.LocalReference);
    data->set_name(item.Name);
    data->set_timestamp(item.DateAdded);
    // An item without a collection gets an empty list, not a list with one empty name.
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
  // The next scan hands on whatever the library does not know; the cursor narrows nothing.
  if (!findFolder(Directories(), folderPath)) return Errorf("sync folder not found: {}", folderPath);
  return {};
}

Result<platform::LocalMediaItem> DesktopPlatform::LocalMediaItem(const std::string& reference) {
  platform::LocalMediaItem item;
  item.LocalReference = reference;
  item.Type = MediaType(reference);
  item.Name = baseName(reference);
  // Leaves with DateAdded, Size and Collection still at their defaults.
  if (IsArchiveMember(reference)) return item;

  // c_str() ends at the first NUL for statx, so "/a.jpg", a NUL and more text would otherwise
  // describe /a.jpg, a different reference.
  if (reference.find('\0') != std::string::npos) return Fail(Error("invalid argument"));
  const std::vector<SyncDirectory> folders = Directories();
  const std::string cleaned = CleanPath(reference);
  struct statx sx {};
  // With flags 0 statx follows symbolic links, so size and times are those of the target.
  if (::statx(AT_FDCWD, reference.c_str(), 0, STATX_MTIME | STATX_BTIME | STATX_SIZE, &sx) != 0) {
    return Fail(PathError("statx", reference, errno));
  }
  logger_.Debug("looking for library directory", slog::String("uri", reference),
                slog::String("directories", folderListText(folders)));
  for (const SyncDirectory& folder : folders) {
    // The first match wins: with /a listed before /a/b, the file /a/b/x.jpg gets its collection
    // relative to /a.
    if (!pathIsInsideDirectory(cleaned, CleanPath(folder.Path))) continue;
    item.Collection = ExtractCollection(reference, folder.Path);
    logger_.Debug("found library directory", slog::String("uri", reference), slog::String("directory", folder.Path),
                  slog::String("collection", item.Collection));
    break;
  }
  // Nanoseconds count forward from the second even before 1970: -1 s with 500000000 ns is half a
  // second before the epoch.
  Time modified = Time::Date(1970, 1, 1, 0, 0, 0, sx.stx_mtime.tv_nsec, 0).AddSeconds(sx.stx_mtime.tv_sec);
  Time added = modified;
  // Not every file system records a birth time. The mask tells whether one was given, and zero
  // counts as none, since 1970 would otherwise win as the earlier time.
  if ((sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
    Time born = Time::Date(1970, 1, 1, 0, 0, 0, sx.stx_btime.tv_nsec, 0).AddSeconds(sx.stx_btime.tv_sec);
    // A copy that kept its 2019 modification time but was born today stays at 2019; a file edited
    // after its creation gets its birth time.
    if (born.Before(modified)) added = born;
  }
  item.DateAdded = LookupTimeText(added);
  item.Size = static_cast<int64_t>(sx.stx_size);
  return item;
}

}  // namespace orvanta::platform
