// Finding the photos and videos of one sync folder, and naming the collection of a file.
//
// The walk is depth-first over openat/getdents, entries of each folder in byte order of their
// names. Below the sync folder (which may itself be a link the user chose) symbolic links are
// never followed: a link is neither walked nor listed, and neither is any other file that is not
// a regular file. A file is a candidate when its name ends in one of the
// media extensions (platform/media_type.h) and its path contains no "cache" in any letter case;
// names starting with "." or "$~" are hidden files and skipped, but folders starting with "."
// are walked. One statx per candidate, relative to its folder's descriptor, gives its size and
// times. A scan lists the candidates the library does not know by their path, and those whose
// size, modification or status-change time differ from what it knows (FileStamp); the status
// change counts because a file rewritten or copied over with its times kept changes it. A walk
// given a `since` treats an unknown file as unchanged since then when the latest of its birth,
// modification and status-change times lies before it. DateAdded is the earlier of the birth
// (where the file system reports one) and modification times, in UTC.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tools.h"
#include "platform/types.h"
#include "utils/error.h"
#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::platform {

// RFC 3339 in UTC ("Z") with the fraction of the scan (up to nine digits, trailing zeros
// dropped) or without any fraction (the single-file lookup).
std::string ScanTimeText(const Time& t);
std::string LookupTimeText(const Time& t);

// How far a scan's cutoff (a folder's next last scan, a rescan's cursor) lies before the clock
// reading it is taken from. A file's times lag the clock (they come from the kernel's coarse
// clock, and FAT keeps modification times to 2 s), so a file written just after the reading may
// carry an earlier time; the margin covers the coarsest of them. Files changed within it are
// listed again by the next scan, which the import takes as the rows they already are.
inline constexpr int64_t kScanCutoffMarginSeconds = 2;

// Every supported file below folder changed at or after since, sorted ascending by their DateAdded
// texts compared byte by byte (equal texts keep the walk's order). References are absolute,
// cleaned paths. The sync folder missing or unreadable, any other failure to list a folder, and
// a candidate whose times cannot be read fail the whole walk: "walk directory <folder>: <cause>"
// (cause kept, so a missing folder is of kind NotExist); no item is returned then. A folder below
// the sync folder that this user may not open, list or search (access denied, as for a
// root-owned lost+found) is left out with WARN "skipping unreadable directory <path>" and err,
// and the walk goes on; its files are not listed (ListSupportedFiles names such folders).
// Logs DEBUG "Scanning media source in <folder>" with lastScan, DEBUG "skipping <path>" for
// files that are not candidates, DEBUG "skipping hidden file <path>", and ERROR "failed to walk
// directory <folder>" with err.
// Last, live photos are paired (markAndFilterFilenameLivePhotos, platform/live_photo.h, with the
// tools found in `tools`): a pair's photo becomes type 2 and its video leaves the list.
Result<std::vector<LocalMediaItem>> ScanSupportedFilesWithPaginationAndSort(
    const slog::Logger& logger, const std::string& folder, const Time& since,
    const ToolFolders& tools = DefaultToolFolders());

// A file as a walk saw it: its size, and its modification and status-change times in
// nanoseconds since the Unix epoch. A file replaced, rewritten or moved in changes at least one.
struct FileStamp {
  int64_t Size = 0;
  int64_t Modified = 0;
  int64_t Changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Looks paths up by string_view without making a string of them.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

// What the library knows of a folder's files: each reference a scan handed on (or found unchanged
// since a last scan, see ListSupportedFiles) with the stamp it had then.
using KnownFiles = std::unordered_map<std::string, FileStamp, PathHash, std::equal_to<>>;

// A file of a listing that the library is to know from now on: handed on as an item (or dropped
// as the video of a live photo), or found unchanged since `since` without being handed on.
struct ListedFile {
  std::string Reference;
  FileStamp Stamp;
  bool HandedOn = true;
};

// One walk's listing: the items as ScanSupportedFilesWithPaginationAndSort lists them, narrowed by
// what is known: a file whose reference is in `known` with the stamp it has now is not listed;
// one that is not in `known` and whose times all lie before `since` is not listed either, but is
// among Files as not handed on. Files: the stamps of every file listed or so found, in no set
// order. LeftOut: the folders below the sync folder that the walk left out as unreadable (paths
// as the walk forms them, in walk order), whose files it could not list.
struct FolderListing {
  std::vector<LocalMediaItem> Items;
  std::vector<ListedFile> Files;
  std::vector<std::string> LeftOut;
};
Result<FolderListing> ListSupportedFiles(const slog::Logger& logger, const std::string& folder, const Time& since,
                                         const KnownFiles& known, const ToolFolders& tools = DefaultToolFolders());

// The supported files below a folder by type: photos and videos by their extensions.
struct MediaFileCounts {
  int64_t Photos = 0;
  int64_t Videos = 0;
};

// How many of the files that the walk above lists lie below folder, whatever their times: no
// file's times are read, and live photos are not paired (a pair's still counts as a photo, its
// clip as a video). The same as long as the folder's files stay the same. Fails as the walk does.
Result<MediaFileCounts> CountSupportedFiles(const slog::Logger& logger, const std::string& folder);

// The collection of a file: its folder relative to the sync folder (both cleaned), with one
// leading ".", then one "/", then one "\" removed, every "\" and "/" turned into "|||", every
// "." removed and spaces trimmed at both ends. Empty for a file directly in the folder and for a
// path outside it.
std::string ExtractCollection(std::string_view filePath, std::string_view folderPath);

// Whether path lies below folder (lexically, after cleaning both); a folder is not inside
// itself.
bool pathIsInsideDirectory(std::string_view path, std::string_view folder);

// path relative to base, lexically, with the rules of Go's path/filepath on "/"; false when it
// cannot be formed (one absolute and the other not, or base reaches above path through "..").
bool RelativePath(std::string_view base, std::string_view path, std::string& out);

}  // namespace orvanta::platform
