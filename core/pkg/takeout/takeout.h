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
// The run (ProcessTakeout) then hands everything to the host's GoogleTakeoutImporter: the albums,
// every matched media file with its sidecar's metadata, every media file left without sidecar.
// A run stopped by cancellation while matched media are handed over resumes where it stopped
// when called again with the same folder.
//
// Every archive is opened once per run and kept open until CloseArchives (which every
// ProcessTakeout call does on its way out), so that entries are found by name through the
// archive's index instead of by reopening it.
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

// What the host did with a media file handed over.
enum class ImportOutcome {
  Imported,
  Skipped,  // left out by the host's settings (the backup of its type is off); a later run may take it
};

// The host's side of an import.
class GoogleTakeoutImporter {
 public:
  virtual ~GoogleTakeoutImporter() = default;
  // A media file, or a base name whose media files failed, could not be imported, or a media file
  // was imported without what its sidecar holds. reason says why; empty when the run's error or
  // the name says it all.
  virtual void FailedImport(const std::string& name, const std::string& reason) = 0;
  // Creates these albums.
  virtual Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>& albums) = 0;
  // Registers one media file, or skips it; metadata is absent for a file without sidecar.
  virtual Result<ImportOutcome> ImportTakeout(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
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
  // lexical order) and reads each with processZip, under its cleaned path. Folders on the way
  // whose names end in ".zip" are no archives (platform::splitZipPath), so they misdirect
  // nothing.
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

  // ---- the run ----

  // The whole import; the host's only entry point. Every importer call is made on the calling
  // thread. DEBUG "Previous path %s vs. current path %s".
  //
  // Resumed run, when folder equals sourcePath and matches still holds base names (the previous
  // call was stopped while matched media were handed over): TotalImportTakeout(total),
  // processAlbums, processMatches, processUnmatchedMedia; counter is not reset first, so the
  // running numbers go on from the stopped call.
  //
  // Fresh run otherwise: sourcePath is forgotten and the analysis state emptied; processZips,
  // INFO "Found"; without media files total = 0, TotalImportTakeout(0), success (no album is
  // handed over); else getMatches, sourcePath = folder, counter = 0, total = the number of media
  // files the run will hand over (matched plus unmatched files), TotalImportTakeout(total), then
  // processAlbums, processMatches, processUnmatchedMedia.
  //
  // Both end with counter = 0 on success, after INFO "Takeout import finished" with "files" (the
  // files handed over) and "skipped" (those the importer skipped, also kept in skipped). Errors of processZips come back as they are; the phases
  // wrap theirs: "failed to get matches: %w", "failed to process albums: %w", "failed to process
  // matches: %w", "failed to process unmatched media: %w". A cancellation comes back wrapped
  // (Is(err, ErrorKind::Cancelled) holds). Nothing handed over is taken back on failure.
  Error ProcessTakeout(const std::string& folder);

  // Every album of albumMetadata with a name (also none) in one ImportCollectionsFromTakeout
  // call: "failed to import albums: %w".
  Error processAlbums();
  // processMatch for each base name of matches; a finished one leaves matches. A failure stops
  // with "failed to process matched media %s: %w" (base name), after FailedImport(base name)
  // unless it is a cancellation. Cancellation is noticed before each base name, so the files of
  // one base name are handed over all or none and a resumed run hands no file twice; should the
  // importer itself report a cancellation part-way, counter goes back to where the base name
  // started, as the resumed run starts it again at its first file.
  Error processMatches();
  // Hands over each pair: the item (LocalReference = FilePath with "\" turned into "/", Type =
  // platform::MediaType of it, Name = its last element) with the sidecar's metadata and the
  // pair's albums. A file of type -1: ERROR "Unsupported media type for file %s", FailedImport
  // (FilePath, ""), next pair. A sidecar that cannot be read or decoded (or whose time is no
  // number) is left out: WARN "failed to get metadata from json" (`json`, `file`, `err`); the file
  // goes over without metadata, in the pair's albums and its own folder's, and once imported it is
  // reported: FailedImport(FilePath, "imported without its metadata: the sidecar <entry name>
  // could not be read: <error>"). counter += 1 before each ImportTakeout; its error is returned as
  // it is; a file it skipped adds 1 to skipped (DEBUG "Skipped by the importer").
  Error processMatch(const std::vector<MatchInfo>& list);
  // Hands over each file of mediaFilesToProcess without metadata, with its own folder's album:
  // "failed to import unmatched media file %s: %w" (full path). Checks cancellation before each.
  Error processUnmatchedMedia();

  // The metadata of the sidecar at jsonPath (a full path) for item. Bytes below 32 are removed
  // before decoding (GoogleMetaData::UnmarshalJSON). Time: photoTakenTime, creationTime, date in
  // this order, absent ones skipped, a timestamp that is no signed 64-bit decimal fails the call;
  // the first valid time (IsValidTimestamp: set and year 1900 or later; 0 is 1970-01-01) decides:
  // from photoTakenTime the metadata's Timestamp in UTC, from the others item.DateAdded as RFC
  // 3339 in UTC ("2019-07-04T10:11:12Z"). geoDataExif gives GpsCoords unless it is exactly 0, 0
  // (what the export writes for a photo without a place: no position); a description
  // is kept up to its first 2000 bytes, cut back to a character boundary; favorited sets
  // item.Liked. The item is changed only on success. Open, read and decoding errors as they are.
  Result<api::MediaMetaData> GetMetadataFromJson(platform::LocalMediaItem& item, const std::string& jsonPath);

  // ---- state, kept between calls ----
  TextMap<std::vector<MatchInfo>> matches;  // base name -> pairs
  TextMap<FileInfos> filesByBaseName;
  TextMap<MediaFileInfo> mediaFilesToProcess;  // full path -> media file
  std::vector<FileInfo> supplJsonFiles;        // every sidecar, in reading order
  TextMap<AlbumInfo> albumMetadata;            // folder -> album
  std::string sourcePath;
  // The archive whose reading stopped the last run: one that cannot be opened or listed, or whose
  // album file or media entry cannot be read; empty when no archive stopped it.
  std::string failedArchive;
  int64_t counter = 0;
  // The files of the current run that the importer skipped: 0 when a fresh run starts, counted
  // on by a resumed one, kept once the run has ended (the host's final report).
  int64_t skipped = 0;
  // Those of skipped that are videos (the others are photos).
  int64_t skippedVideos = 0;
  int64_t total = -1;

 private:
  // The archive at path, opened on first use and kept open.
  Result<std::shared_ptr<platform::ZipArchive>> archive(const std::string& path);
  Result<std::unique_ptr<platform::ZipFileReader>> openEntry(const FileInfo& file);
  // The member named by a full path, through the run's open archive.
  Result<std::unique_ptr<platform::ZipFileReader>> openFullPath(const std::string& fullPath);
  // The album of the folder of the media file at a full path (getCollection on its entry name).
  std::vector<std::string> ownAlbum(const std::string& fullPath) const;
  // ImportTakeout with counter as the running number, counting a skipped file.
  Result<ImportOutcome> handOver(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
                                 const std::vector<std::string>& albums);
  // Hands over one media file without metadata.
  Error importWithoutMetadata(const std::string& fullPath, std::string_view name);
  Error runPhases(bool resumed);

  slog::Logger logger_;
  std::shared_ptr<GoogleTakeoutImporter> importer_;
  ArchiveOpener openArchive_;
  TextMap<std::shared_ptr<platform::ZipArchive>> archives_;
};

// Removes every byte below 32 (control characters, tabs and line breaks).
std::string cleanInvalidChars(std::string_view text);

std::unique_ptr<GoogleTakeout> NewGoogleTakeout(Context ctx, slog::Logger logger,
                                                std::shared_ptr<GoogleTakeoutImporter> importer);

}  // namespace orvanta::takeout
