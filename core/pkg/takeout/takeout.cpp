/*
 * Turns a folder of export zips into media files paired with JSON sidecars. processZips collects
 * the archive paths and has processZip fill filesByBaseName, supplJsonFiles, albumMetadata and
 * mediaFilesToProcess; getMatches reads these and moves what it can pair from mediaFilesToProcess
 * to matches. The scan has to be complete before getMatches starts, since a photo, its sidecar and
 * its album file may lie in different zips. Both steps reach entries through archive(), which
 * opens a zip once and shares it until CloseArchives.
 */
#include "takeout/takeout.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "crypto/hash.h"
#include "platform/media_type.h"
#include "takeout/types_json.h"
#include "utils/file_name.h"
#include "utils/fs.h"

namespace orvanta::takeout {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the last element of an entry name; a .json entry with another name
// is filed as a sidecar.
constexpr std::string_view kAlbumMetadataNames[] = {
    "metadata.json",                 // English
    "métadonnées.json",              // French
    "metadati.json",                 // Italian
    "metadáta.json",                 // Slovak
    "Metadaten.json",                // German
    "метаданные.json",  // Russian
    "метаданни.json",     // Bulgarian
};

// Everything the reader yields, as text.
Result<std::string> readAll(Reader& reader) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    // A read may fill only part of buf, so just *n bytes are appended, and only a count of 0 ends
    // the loop. On an error the text gathered so far is dropped.
    Result<size_t> n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The steady clock keeps the duration right when the system time is changed meanwhile.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every path below root (root included) whose last element matches the archive pattern, in
// lexical order of each folder's entries. Symbolic links are not followed.
Error findArchives(const fs::path& root, std::vector<std::string>& out) {
  // Compiled once, on the first call. The number groups may repeat or be absent:
  // "takeout-20240102T030405Z-2-001.zip" matches, "takeout-20240102T030405Z (1).zip" does not.
  static const RE2 kArchive(R"(^takeout-\d{8}T\d{6}Z(-\d+)*\.zip$)");
  std::error_code ec;
  fs::file_status st = fs::symlink_status(root, ec);
  if (ec) return PathError("lstat", root.string(), ec.value());
  if (RE2::FullMatch(root.filename().string(), kArchive)) out.push_back(root.string());
  if (!fs::is_directory(st)) return {};
  std::vector<fs::path> children;
  // The children are collected first, so this folder's iterator is closed before the recursion
  // opens the next one. A failing increment ends the loop and is reported below.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return PathError("open", root.string(), ec.value());
  // Directory iteration has no defined order; sorting makes runs repeatable. The order is by
  // characters, not by number: "-10.zip" comes before "-2.zip".
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& child : children) {
    if (Error err = findArchives(child, out)) return err;
  }
  return {};
}

// Whether an entry name could lead outside its archive once joined to it, or would be changed
// by the archive readers' path cleaning so that they no longer find it: absolute names, drive
// letters, "\" separators, and "", "." or ".." elements.
bool unsafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  size_t i = 0;
  // The bound is <= so that a trailing "/" is noticed: for "a/" the second round starts at i = 2,
  // the size, and finds an empty element. For "a/b" i ends at 4 and the name passes.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view elem = name.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return true;
    i = j + 1;
  }
  return false;
}

// The folder of an entry name: everything before its last "/", "." when there is none.
std::string_view folderOf(std::string_view entryName) {
  // The result points into entryName, or at a literal, so a caller that keeps it must copy it.
  // "Takeout/Trip/a.jpg" gives "Takeout/Trip", the form in which albumMetadata is both filled and
  // searched.
  size_t slash = entryName.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : entryName.substr(0, slash);
}

}  // namespace

std::span<const std::string_view> AlbumMetadataNames() { return kAlbumMetadataNames; }

// ---- records ----

std::string FileInfo::FullPath() const { return zipPath + "/" + filePath; }

// The last element decides before the whole entry name, so sidecars with similar file names become
// neighbours whatever their folder; matchNeighbors depends on that. The archive path is not
// compared: the same entry name in two zips counts as equal.
int FileInfo::Compare(const FileInfo& other) const {
  if (int c = fileName.compare(other.fileName)) return c;
  return filePath.compare(other.filePath);
}

orvanta::Time googTimeObject::Time() const {
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  // The whole text has to be one signed 64-bit decimal. "1562235072" gives 2019-07-04T10:11:12Z;
  // an empty text, "12a", an overflowing number and 0 all give the default Time.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || seconds == 0) return {};
  return orvanta::Time::Unix(seconds);
}

Result<AlbumInfo> getAlbumInfoFromJson(std::shared_ptr<platform::ZipArchive> archive, const std::string& entryName) {
  auto reader = platform::NewZipFileReaderFromZipReader(std::move(archive), entryName);
  if (!reader) return Fail(reader.error());
  Result<std::string> text = readAll(**reader);
  // Closed before either result is looked at, so a failed read does not leave the reader open. The
  // read error is reported ahead of the close error.
  Error closeErr = (*reader)->Close();
  if (!text) return Fail(text.error());
  if (closeErr) return Fail(closeErr);
  auto info = api::json::Unmarshal<GoogleAlbumInfo>(*text);
  if (!info) return Fail(info.error());
  return AlbumInfo{info->title, info->date.Time()};
}

// ---- GoogleTakeout ----

GoogleTakeout::GoogleTakeout(Context ctx, slog::Logger logger, std::shared_ptr<GoogleTakeoutImporter> importer,
                             ArchiveOpener openArchive)
    : Ctx(std::move(ctx)),
      logger_(std::move(logger)),
      importer_(std::move(importer)),
      openArchive_(std::move(openArchive)) {}

// A destructor cannot report close errors, so they are dropped. After an earlier CloseArchives the
// map is empty and nothing is closed twice.
GoogleTakeout::~GoogleTakeout() { (void)CloseArchives(); }

std::unique_ptr<GoogleTakeout> NewGoogleTakeout(Context ctx, slog::Logger logger,
                                                std::shared_ptr<GoogleTakeoutImporter> importer) {
  return std::make_unique<GoogleTakeout>(std::move(ctx), std::move(logger), std::move(importer));
}

Result<std::shared_ptr<platform::ZipArchive>> GoogleTakeout::archive(const std::string& path) {
  // The key is the path text itself, so another spelling of the same path would open the archive a
  // second time. A failed open is not stored, and the next call tries again.
  if (auto it = archives_.find(path); it != archives_.end()) return it->second;
  auto opened = openArchive_(path);
  if (!opened) return Fail(opened.error());
  archives_.emplace(path, *opened);
  return *opened;
}

Result<std::unique_ptr<platform::ZipFileReader>> GoogleTakeout::openEntry(const FileInfo& file) {
  auto za = archive(file.zipPath);
  if (!za) return Fail(za.error());
  return platform::NewZipFileReaderFromZipReader(*za, file.filePath);
}

Error GoogleTakeout::CloseArchives() {
  std::vector<Error> errs;
  for (auto& [path, za] : archives_) {
    // One failure does not stop the others from being closed. The map is emptied even then, so a
    // later archive() call opens afresh.
    if (Error err = za->Close()) errs.push_back(std::move(err));
  }
  archives_.clear();
  return JoinErrors(errs);
}

Error GoogleTakeout::processZips(const std::string& folder) {
  std::vector<std::string> zips;
  if (Error err = findArchives(folder, zips)) return err;
  // Cleaned as the readers clean a reference, so that a full path names its archive as found.
  for (std::string& zip : zips) zip = CleanPath(zip);
  logger_.Info(fmt::format("Found {} ZIP files to process", zips.size()));
  std::vector<std::string> unsupported;
  for (size_t i = 0; i < zips.size(); ++i) {
    if (Ctx.Done()) return Ctx.Err();
    const std::string& zip = zips[i];
    // Sent before the archive is read, hence i + 1: with three archives the first message says 1/3
    // while the first one is being scanned.
    importer_->SetTakeoutProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(zips.size()),
                                  fmt::format("Scanning ZIP file {}/{}: {}", i + 1, zips.size(), lastElement(zip)));
    if (Error err = processZip(zip, unsupported)) {
      // A cancellation says nothing about the archive, so it is not recorded as the one that
      // failed.
      if (!Is(err, ErrorKind::Cancelled)) failedArchive = zip;
      return err;
    }
  }
  logger_.Info(fmt::format("Unsupported: [{}]", fmt::join(unsupported, " ")));
  return {};
}

Error GoogleTakeout::processZip(const std::string& zipPath, std::vector<std::string>& unsupported) {
  logger_.Info(fmt::format("zip is {}", zipPath));
  auto za = archive(zipPath);
  if (!za) return za.error();
  std::vector<platform::ZipArchive::Entry> entries = (*za)->Entries();
  // An upper bound, since entries can share a base name; it spares rehashing while this archive is
  // read.
  filesByBaseName.reserve(filesByBaseName.size() + entries.size());
  mediaFilesToProcess.reserve(mediaFilesToProcess.size() + entries.size());
  for (const platform::ZipArchive::Entry& entry : entries) {
    if (Ctx.Done()) return Ctx.Err();
    if (entry.folder) continue;
    std::string name(entry.name);
    // A view into name, so name must stay unchanged until the end of this round.
    std::string_view fileName = lastElement(name);
    std::string baseName = getBaseName(name);
    // Creates the group even if the entry is skipped further down. Such groups may stay empty;
    // getMatches counts them in its progress total and passes over them.
    FileInfos& group = filesByBaseName[baseName];
    logger_.Debug("processing file", slog::String("file", name), slog::String("zipFile", zipPath),
                  slog::String("baseName", baseName));
    // Comes before the name check, so hidden files are not listed as unsupported. A name whose
    // last element is ".." also ends here.
    if (fileName.starts_with('.')) {
      logger_.Debug("Skipping hidden file", slog::String("file", name));
      continue;
    }
    // Placed ahead of every use of the name as a reference, so no album file, sidecar or media
    // file is recorded under a refused name.
    if (unsafeEntryName(name)) {
      unsupported.push_back(fmt::format("{} ({})", zipPath, name));
      continue;
    }
    FileInfo info{std::string(fileName), name, zipPath, kFileTypeMedia};
    if (extension(name) == ".json") {
      if (std::ranges::find(kAlbumMetadataNames, fileName) != std::end(kAlbumMetadataNames)) {
        auto album = getAlbumInfoFromJson(*za, name);
        if (!album) return Wrap(album.error(), fmt::format("failed to get album info from json {}", name));
        // Keyed by folder without the archive, so an album split over several zips is found from
        // each of them. A later metadata file for the same folder replaces the earlier one.
        albumMetadata[std::string(folderOf(name))] = std::move(*album);
      } else {
        info.fileType = kFileTypeJson;
        // Kept twice: in the group for the pass by base name, and in supplJsonFiles for the
        // neighbour search. Pairing removes a sidecar from neither, so one sidecar can serve
        // several media files.
        group.JsonFiles.push_back(info);
        supplJsonFiles.push_back(std::move(info));
      }
      continue;
    }
    if (platform::MediaType(name) == -1) {
      unsupported.push_back(info.FullPath());
      continue;
    }
    group.MediaFiles.push_back(info);
    // Built before info is moved from. As the archive path is part of the key, equal entry names
    // in two zips remain two media files.
    std::string fullPath = info.FullPath();
    mediaFilesToProcess[fullPath] = MediaFileInfo{std::move(info), {}};
  }
  return {};
}

std::optional<std::string> GoogleTakeout::getCollection(std::string_view entryName) const {
  std::optional<std::string> name;
  // An album file without a title counts as no album. TextMap's transparent hash lets the view be
  // searched without building a string.
  if (auto it = albumMetadata.find(folderOf(entryName)); it != albumMetadata.end() &&
                                                                       !it->second.Name.empty()) {
    name = it->second.Name;
  }
  // Tested first so that the message is not formatted for every file when debug output is off.
  if (logger_.Enabled(slog::LevelDebug)) {
    logger_.Debug(fmt::format("Collection for {} is {}", entryName, name.value_or("")));
  }
  return name;
}

Result<std::vector<MediaFileInfo>> GoogleTakeout::deduplicateMediaFiles(const std::vector<FileInfo>& files) {
  std::unordered_map<uint64_t, MediaFileInfo> kept;
  for (const FileInfo& file : files) {
    std::optional<std::string> album = getCollection(file.filePath);
    auto reader = openEntry(file);
    if (!reader) {
      failedArchive = file.zipPath;
      return Fail(Wrap(reader.error(), fmt::format("failed to open file {}", file.filePath)));
    }
    Result<crypto::Xxh3Hash> hash = crypto::XxHash3Reader(**reader);
    Error closeErr = (*reader)->Close();
    // A hash error takes the place of a close error; the reader has been closed in both cases.
    if (!hash) closeErr = hash.error();
    if (closeErr) {
      failedArchive = file.zipPath;
      return Fail(Wrap(closeErr, fmt::format("failed to hash file {}", file.filePath)));
    }
    // The first file with a given hash is kept. If A (album "Trip") and B (album "Best") have the
    // same content, A stays with both albums and B leaves mediaFilesToProcess, so B is not taken
    // for an unmatched file later.
    auto [it, first] = kept.try_emplace(crypto::XxHash3ToUint64(*hash), MediaFileInfo{file, {}});
    if (!first) mediaFilesToProcess.erase(file.FullPath());
    std::vector<std::string>& albums = it->second.Collections;
    if (album && std::ranges::find(albums, *album) == albums.end()) albums.push_back(std::move(*album));
  }
  std::vector<MediaFileInfo> out;
  out.reserve(kept.size());
  for (auto& [key, media] : kept) out.push_back(std::move(media));
  return out;
}

Error GoogleTakeout::getMatches() {
  const auto groups = static_cast<int64_t>(filesByBaseName.size());
  logger_.Info("Processing matches...", slog::Int64("distinct base filenames", groups));
  importer_->SetTakeoutProgress(0, groups, "Matching media files with metadata...");
  std::span<const Matcher> matchers = GetMatchers();
  int64_t i = 0;
  for (auto& [baseName, group] : filesByBaseName) {
    // Reported for every 100th group only: with 250 groups at 0, 100 and 200.
    if (i % 100 == 0) importer_->SetTakeoutProgress(i, groups, fmt::format("Matching files: {}/{}", i, groups));
    ++i;
    if (group.MediaFiles.empty()) continue;
    // Pairs one media file with the first sidecar of its group that a matcher accepts.
    auto match = [&](const FileInfo& file, const std::vector<std::string>& albums) -> Error {
      // Sidecars are tried in reading order, each against all matchers, so an earlier sidecar wins
      // over a later one whichever matcher accepts it. This pass compares whole entry names, the
      // neighbour search only last elements.
      for (const FileInfo& json : group.JsonFiles) {
        if (Ctx.Done()) return Ctx.Err();
        if (!std::ranges::any_of(matchers, [&](Matcher m) { return m(json.filePath, file.filePath); })) continue;
        logger_.Debug("Found match in baseName matching", slog::String("file", file.filePath),
                      slog::String("json", json.filePath));
        std::string fullPath = file.FullPath();
        matches[baseName].push_back(MatchInfo{albums, json.FullPath(), fullPath});
        // Takes the file out of the second pass. A file without a match is no error: it stays in
        // the map and is tried again there.
        mediaFilesToProcess.erase(fullPath);
        break;
      }
      return {};
    };
    // A lone file has nothing to be compared with, so its content need not be read and hashed.
    if (group.MediaFiles.size() == 1) {
      std::vector<std::string> albums;
      if (auto album = getCollection(group.MediaFiles.front().filePath)) albums.push_back(std::move(*album));
      if (Error err = match(group.MediaFiles.front(), albums)) return err;
      continue;
    }
    // Copies are looked for within one base name only; equal content under different base names is
    // kept as separate files.
    auto kept = deduplicateMediaFiles(group.MediaFiles);
    if (!kept) return kept.error();
    for (const MediaFileInfo& file : *kept) {
      if (Error err = match(file, file.Collections)) return err;
    }
  }
  if (mediaFilesToProcess.empty()) return {};

  logger_.Info("Processing unmatched media files...",
               slog::Int64("distinct base filenames", static_cast<int64_t>(mediaFilesToProcess.size())));
  auto start = std::chrono::steady_clock::now();
  // The binary search and the neighbour search need this order, the same one lower_bound uses
  // below. The reading order is lost from here on.
  std::sort(supplJsonFiles.begin(), supplJsonFiles.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Compare(b) < 0; });
  logger_.Debug("Sorted JSON files", slog::Int64("files", static_cast<int64_t>(supplJsonFiles.size())),
                slog::Float64("duration", secondsSince(start)));
  std::vector<std::string> unmatched;
  unmatched.reserve(mediaFilesToProcess.size());
  // The paths are copied because the next loop erases from the map, which would invalidate an
  // iterator over it.
  for (const auto& [fullPath, media] : mediaFilesToProcess) unmatched.push_back(fullPath);
  for (const std::string& fullPath : unmatched) {
    const MediaFileInfo& media = mediaFilesToProcess.at(fullPath);
    // Finds the first sidecar that does not sort before the media file. "IMG_1.jpg" among
    // "IMG_0.jpg.json", "IMG_1.jpg.json" and "IMG_2.jpg.json" gives position 1, because a prefix
    // sorts before the longer name.
    auto at = std::lower_bound(supplJsonFiles.begin(), supplJsonFiles.end(), media,
                               [](const FileInfo& a, const FileInfo& b) { return a.Compare(b) < 0; });
    const FileInfo* json = matchNeighbors(media, matchers, at - supplJsonFiles.begin(), 0, 3);
    if (!json) continue;
    logger_.Debug("Found match in search matching", slog::String("file", media.filePath),
                  slog::String("json", json->filePath));
    std::vector<std::string> albums;
    // The sidecar's folder decides the album here, while the first pass uses the media file's
    // folder; the two may differ, as neighbours are chosen by file name.
    if (auto album = getCollection(json->filePath)) albums.push_back(std::move(*album));
    matches[getBaseName(media.fileName)].push_back(MatchInfo{std::move(albums), json->FullPath(), fullPath});
    // Must come last: it destroys the element media refers to.
    mediaFilesToProcess.erase(fullPath);
  }
  return {};
}

// Goes outwards one step per recursion, the lower neighbour before the higher. With position 1,
// three sidecars and maxDepth 3 it tries 1, 0 and 2; depths 2 and 3 fall outside the list and
// depth 4 ends the search. The pointer returned refers into supplJsonFiles and holds until that
// vector is changed or sorted.
const FileInfo* GoogleTakeout::matchNeighbors(const FileInfo& media, std::span<const Matcher> matchers,
                                              int64_t position, int depth, int maxDepth) const {
  const auto size = static_cast<int64_t>(supplJsonFiles.size());
  auto tryAt = [&](int64_t p) -> const FileInfo* {
    // Near one end of the list a neighbour may not exist; null lets the search go on at the other
    // side.
    if (p < 0 || p >= size) return nullptr;
    const FileInfo& json = supplJsonFiles[static_cast<size_t>(p)];
    for (Matcher m : matchers) {
      if (m(json.fileName, media.fileName)) return &json;
    }
    return nullptr;
  };
  if (depth == 0) {
    if (position < 0 || position >= size) return nullptr;
    if (const FileInfo* json = tryAt(position)) return json;
    return matchNeighbors(media, matchers, position, 1, maxDepth);
  }
  if (depth > maxDepth) return nullptr;
  if (const FileInfo* json = tryAt(position - depth)) return json;
  if (const FileInfo* json = tryAt(position + depth)) return json;
  return matchNeighbors(media, matchers, position, depth + 1, maxDepth);
}

}  // namespace orvanta::takeout
