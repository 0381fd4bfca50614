// Importing a Takeout export: a folder of zip archives holding photos and videos, one JSON
// sidecar per media file and one metadata file per album folder.
//
// The analysis finds the archives (processZips), sorts their entries into media files,
// sidecars, album metadata files and unsupported entries, merges media files with identical
// content (deduplicateMediaFiles) and pairs every media file with its sidecar (getMatches):
// first within its base-name group, then, for what is left, among the sorted sidecars near its
// own name. A media file is referred to by its full path, the archive path, "/" and the entry
// name (platform/zip_reader.h); entries whose name could lead outside the archive are refused.
//
// Every archive is opened once per run and kept open until CloseArchives, so that entries are
// found by name through the archive's index instead of by reopening it.
//
// An object runs on one thread at a time (the host runs one import at a time); cancellation
// arrives through Ctx from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/metadata.h"
#include "platform/types.h"
#include "platform/zip_reader.h"
#include "takeout/matchers.h"
#include "takeout/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::takeout {

// Hashes text keys so that maps keyed by std::string are searched with a std::string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The host's side of an import.
class GoogleTakeoutImporter {
 public:
  virtual ~GoogleTakeoutImporter() = default;
  // A media file, or a base name whose media files failed, could not be imported.
  virtual void FailedImport(const std::string& name) = 0;
  // Creates these albums.
  virtual Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>& albums) = 0;
  // Registers one media file; metadata is absent for a file without sidecar.
  virtual Error ImportTakeout(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
                              const std::vector<std::string>& collections, int64_t number) = 0;
  // Progress of the analysis.
  virtual void SetTakeoutProgress(int64_t done, int64_t total, const std::string& message) = 0;
  // The number announced for the import.
  virtual void TotalImportTakeout(int64_t total) = 0;
};

// Opens an archive for a run; platform::ZipArchive::Open unless a test counts the opens.
using ArchiveOpener = std::function<Result<std::shared_ptr<platform::ZipArchive>>(const std::string& path)>;

// The names of album metadata files, one per export language.
std::span<const std::string_view> AlbumMetadataNames();

// Reads an album metadata file from an open archive; open, read and decoding errors as they are.
Result<AlbumInfo> getAlbumInfoFromJson(std::shared_ptr<platform::ZipArchive> archive, const std::string& entryName);

class GoogleTakeout {
 public:
  GoogleTakeout(Context ctx, slog::Logger logger, std::shared_ptr<GoogleTakeoutImporter> importer,
                ArchiveOpener openArchive = platform::ZipArchive::Open);
  ~GoogleTakeout();
  GoogleTakeout(const GoogleTakeout&) = delete;
  GoogleTakeout& operator=(const GoogleTakeout&) = delete;

  // The context of the current call; the host puts a fresh one in before each call.
  Context Ctx;

  // ---- analysis ----

  // Finds every archive named like "takeout-20240102T030405Z-001.zip" below folder (walked in
  // lexical order) and reads each with processZip. An archive whose path holds ".zip" before its
  // own name is refused before anything is read: "archive path holds .zip before its own name: %s".
  Error processZips(const std::string& folder);
  // Sorts one archive's entries into the groups, sidecars, albums and media files to process;
  // unsupported entries are appended to unsupported (also when the run is cancelled midway).
  Error processZip(const std::string& zipPath, std::vector<std::string>& unsupported);
  // The album of an entry's folder, when that folder has a metadata file with a title.
  std::optional<std::string> getCollection(std::string_view entryName) const;
  // Keeps one media file per content (XXH3 of the whole entry) and gathers the albums of the
  // copies dropped; the dropped copies leave mediaFilesToProcess. Result in hash-map order.
  Result<std::vector<MediaFileInfo>> deduplicateMediaFiles(const std::vector<FileInfo>& files);
  // Pairs media files with sidecars into matches; what stays unmatched stays in
  // mediaFilesToProcess.
  Error getMatches();
  // The sidecar near position in the sorted supplJsonFiles that one of the matchers pairs with
  // media by last elements: positions p, p-1, p+1, ... p-maxDepth, p+maxDepth. Null when none.
  const FileInfo* matchNeighbors(const FileInfo& media, std::span<const Matcher> matchers, int64_t position,
                                 int depth, int maxDepth) const;

  // Closes the archives the run opened (every member reader made over them must be closed).
  Error CloseArchives();

  // ---- state, kept between calls ----
  TextMap<std::vector<MatchInfo>> matches;  // base name -> pairs
  TextMap<FileInfos> filesByBaseName;
  TextMap<MediaFileInfo> mediaFilesToProcess;  // full path -> media file
  std::vector<FileInfo> supplJsonFiles;        // every sidecar, in reading order
  TextMap<AlbumInfo> albumMetadata;            // folder -> album
  std::string sourcePath;
  int64_t counter = 0;
  int64_t total = -1;

 private:
  // The archive at path, opened on first use and kept open.
  Result<std::shared_ptr<platform::ZipArchive>> archive(const std::string& path);
  Result<std::unique_ptr<platform::ZipFileReader>> openEntry(const FileInfo& file);

  slog::Logger logger_;
  std::shared_ptr<GoogleTakeoutImporter> importer_;
  ArchiveOpener openArchive_;
  TextMap<std::shared_ptr<platform::ZipArchive>> archives_;
};

std::unique_ptr<GoogleTakeout> NewGoogleTakeout(Context ctx, slog::Logger logger,
                                                std::shared_ptr<GoogleTakeoutImporter> importer);

}  // namespace orvanta::takeout
