// The export of the library into a local folder E: records and the naming rules. The operations
// are the export area's (core/export/export_area.h), whose source defines these functions too.
//
// Layout below E:
// - E/media/<service id><extension>: one decrypted original per downloadable medium, 0600 as the
//   download writes it. The extension is the file name's from its last "." when it matches
//   ^\.[A-Za-z0-9]{1,10}$, else none (the name is set by any client of the account). A live photo
//   whose video is kept apart (type 2, format 0) also gets E/media/<service id>.MOV.
// - E/collections/: one folder per album (its name without one leading "|||", split at "|||",
//   each level through sanitizeDirName and shortened to 255 bytes; empty levels vanish), the
//   translated "Trash" folder for trashed media and the translated "NotInAnyCollection" folder
//   for media in no album (both names as translated). Folders 0755. In each, one link per
//   medium to its original, named by buildFileName.
// Every path built is checked to stay inside E.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta::core {

// The result of an export. Each list is empty, not absent, when nothing was added.
struct DownloadReport {
  std::vector<std::string> DownloadedPaths;  // every file this run wrote: originals, live videos
  std::vector<int64_t> DownloadedIds;        // local ids whose original was written
  std::vector<int64_t> FailedIds;            // local ids whose original, video or link failed
};

// The size estimate of an export (the system's spelling).
struct ExportRepost {
  int64_t Videos = 0;
  int64_t Photos = 0;
  int64_t LivePhotos = 0;
  int64_t PhotosBytes = 0;
  int64_t VideosBytes = 0;
  int64_t LivePhotosBytes = 0;
};

// Every "/", "\", "?", "%", "*", ":", "|", """, "<", ">", ",", ";" and "=" becomes "_"; a result
// that is exactly "." or ".." becomes "_".
std::string sanitizeDirName(std::string_view name);

// name cut to at most max bytes at a UTF-8 character boundary; withExtension keeps its
// extension (exportExtension) whole at the end. A name within max is returned as it is.
std::string shortenName(std::string_view name, size_t max, bool withExtension);

// The extension of a file name as the export uses it: from its last "." when that text matches
// ^\.[A-Za-z0-9]{1,10}$ (case kept), else "".
std::string exportExtension(std::string_view fileName);

// E/collections/ + levels joined and cleaned (empty levels vanish), created with its parents
// (0755) when missing. Errors: "collection directory %q is outside the export folder", "could not
// create collection directory: %w".
Result<std::string> buildCollectionDirectory(const std::string& exportDir, const std::vector<std::string>& levels);

// The link path for fileName in folder: folder/S with S = sanitizeDirName(fileName) shortened
// to 255 bytes (extension kept), when that path does not exist; otherwise (it exists, or its
// status cannot be read) folder/<serviceId>_S, shortened alike, without a further test.
std::string buildFileName(const std::string& folder, std::string_view fileName, std::string_view serviceId);

// Removes the temporary files that an export killed part-way leaves in the export folder E, and
// only those: in E/media the download names ".tmp-<service id><extension>.XXXXXX", in
// E/collections and every folder below it the names of copies made where hard links are refused,
// ".tmp-copy-<service id><extension>.XXXXXX" (the extension as exportExtension gives it, or
// ".MOV"; X a letter or digit). Only regular files go; symbolic links are not
// followed. Missing folders are no error; every file is tried and the first failure to list a
// folder or remove a file is returned.
Error SweepExportTemporaries(const std::string& exportDir);

}  // namespace orvanta::core
