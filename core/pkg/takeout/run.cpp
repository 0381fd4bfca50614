// The import run: the phases that hand albums and media to the importer, and the sidecars'
// metadata.

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "platform/media_type.h"
#include "takeout/takeout.h"
#include "takeout/types_json.h"
#include "utils/date.h"
#include "utils/text.h"

namespace orvanta::takeout {

namespace {

// Counts bytes, not characters; the cut may keep up to three bytes fewer to avoid splitting a
// sequence.
constexpr size_t kMaxDescriptionBytes = 2000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A full path split into its archive path and entry name, as the upload pipeline will split the
// reference made of it (platform::splitZipPath).
struct fullPathParts {
  std::string archive;
  std::string entry;
  bool found = false;
};
// The entry is rest without its first character, so rest must not be empty when found is set:
// substr(1) throws on an empty string. A path that cannot be split gives empty parts and found ==
// false.
fullPathParts splitFullPath(std::string_view fullPath) {
  platform::zipPathParts parts = platform::splitZipPath(fullPath);
  if (!parts.found) return {};
  return {std::move(parts.archive), parts.rest.substr(1), true};
}

// The reference the upload pipeline reads: "\" turned into "/".
std::string referenceOf(std::string_view fullPath) {
  std::string out(fullPath);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// Collects the whole stream in memory, 16 KiB at most per read. A read of zero bytes marks the
// end, and an error discards what was read so far.
Result<std::string> readAll(Reader& reader) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    Result<size_t> n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A signed 64-bit decimal, with an optional sign, as the export writes its timestamps.
Result<int64_t> parseTimestamp(std::string_view text) {
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is checked before range. On overflow from_chars still consumes all the digits, so a
  // plain 20-digit number reaches the range error below, while the same number followed by a
  // letter stops short of the end and counts as invalid syntax.
  if ((plus && digits.starts_with('-')) || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
  }
  return value;
}

// text cut to at most max bytes, backed off so that no UTF-8 sequence is split.
std::string cutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte to be dropped and exists because the text is longer than max. With
  // max 2000 and a three-byte character starting at 1999, text[2000] is a continuation byte, so
  // end moves to 1999 and the whole character goes.
  size_t end = max;
  // Back off over continuation bytes (at most three) to the start of the split sequence.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

// Drops the bytes below 32, tabs and line breaks included. JSON does not allow them raw inside
// strings and does not need them between tokens; an escaped "\n" is two printable bytes and stays.
std::string cleanInvalidChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed, and would be dropped as well.
    if (static_cast<unsigned char>(c) >= 32) out.push_back(c);
  }
  return out;
}

// Tries the form with an albumData wrapper first and falls back to the flat form when that fails
// to parse or has no albumData. The error of the first attempt is discarded, so the caller sees
// the flat form's error, and on failure the object keeps its old contents.
Error GoogleMetaData::UnmarshalJSON(std::string_view text) {
  if (auto wrapped = api::json::Unmarshal<wrappedGoogleMetaData>(text); wrapped && wrapped->albumData) {
    *this = std::move(*wrapped->albumData);
    return {};
  }
  auto flat = api::json::Unmarshal<GoogleMetaData>(text);
  if (!flat) return flat.error();
  *this = std::move(*flat);
  return {};
}

// The caller closes the returned reader. The archive behind it is not closed here; ProcessTakeout
// calls CloseArchives at the end of the run.
Result<std::unique_ptr<platform::ZipFileReader>> GoogleTakeout::openFullPath(const std::string& fullPath) {
  fullPathParts parts = splitFullPath(fullPath);
  if (!parts.found) return Fail(Errorf("invalid file path: {}", fullPath));
  auto za = archive(parts.archive);
  if (!za) return Fail(za.error());
  return platform::NewZipFileReaderFromZipReader(*za, parts.entry);
}

// Gives one album or none, looked up by the entry name inside the archive rather than by the full
// path.
std::vector<std::string> GoogleTakeout::ownAlbum(const std::string& fullPath) const {
  std::vector<std::string> albums;
  if (auto album = getCollection(splitFullPath(fullPath).entry)) albums.push_back(std::move(*album));
  return albums;
}

// Writes to item only after every step that can fail, so on an error the item is as the caller
// passed it. processMatch relies on this, because it imports the item even when the sidecar cannot
// be read.
Result<api::MediaMetaData> GoogleTakeout::GetMetadataFromJson(platform::LocalMediaItem& item,
                                                             const std::string& jsonPath) {
  auto reader = openFullPath(jsonPath);
  if (!reader) return Fail(reader.error());
  Result<std::string> text = readAll(**reader);
  // Closed before the read result is checked, so that a failed read does not leave the entry open.
  // If both fail, the read error is reported.
  Error closeErr = (*reader)->Close();
  if (!text) return Fail(text.error());
  if (closeErr) return Fail(closeErr);

  GoogleMetaData sidecar;
  if (Error err = sidecar.UnmarshalJSON(cleanInvalidChars(*text))) return Fail(err);

  api::MediaMetaData metadata;
  std::string dateAdded;
  // The order is the priority: the first time that is present and valid wins. An absent or
  // implausible one passes the turn to the next, but one that is present and does not parse, an
  // empty text included, fails the whole sidecar.
  const std::optional<googTimeObject>* candidates[] = {&sidecar.photoTakenTime, &sidecar.creationTime,
                                                       &sidecar.date};
  for (const std::optional<googTimeObject>* candidate : candidates) {
    if (!candidate->has_value()) continue;
    auto seconds = parseTimestamp((*candidate)->timestamp);
    if (!seconds) return Fail(seconds.error());
    Time t = Time::Unix(*seconds).UTC();
    if (!IsValidTimestamp(t)) continue;
    // Only photoTakenTime says when the picture was taken. A time from creationTime or date goes
    // to DateAdded instead, and metadata.Timestamp stays unset.
    if (candidate == &sidecar.photoTakenTime) {
      metadata.Timestamp = t;
    } else {
      dateAdded = t.RFC3339();
    }
    break;
  }
  // The export writes 0, 0 for a photo without a place: no position, so the photo's own stays.
  if (sidecar.geoDataExif && (sidecar.geoDataExif->latitude != 0 || sidecar.geoDataExif->longitude != 0)) {
    // One zero alone does not discard the place: latitude 0 with longitude 9.5 is a point on the
    // equator.
    metadata.GpsCoords = api::GpsCoordinates{sidecar.geoDataExif->latitude, sidecar.geoDataExif->longitude};
  }
  if (!sidecar.description.empty()) metadata.Description = cutAtCharacter(sidecar.description, kMaxDescriptionBytes);

  // Item fields are only ever set here, not cleared: without a fallback date DateAdded keeps its
  // value, and a sidecar that is not a favourite leaves Liked alone.
  if (!dateAdded.empty()) item.DateAdded = std::move(dateAdded);
  if (sidecar.favorited) item.Liked = true;
  return metadata;
}

// ---- the run ----

Error GoogleTakeout::ProcessTakeout(const std::string& folder) {
  logger_.Debug(fmt::format("Previous path {} vs. current path {}", sourcePath, folder));
  // processMatches erases each base name it finishes, so what is left in matches after an
  // interrupted run is the work still to do. A call with the same folder continues there without
  // scanning again; another folder, or no matches left, starts afresh.
  const bool resumed = folder == sourcePath && !matches.empty();
  failedArchive.clear();
  Error err;
  if (resumed) {
    // total still holds the figure of the interrupted run and counter goes on from where it
    // stopped, so progress keeps its scale.
    importer_->TotalImportTakeout(total);
    err = runPhases(true);
  } else {
    sourcePath.clear();  // set again once this run's matching is done
    skipped = 0;
    skippedVideos = 0;
    matches.clear();
    filesByBaseName.clear();
    albumMetadata.clear();
    mediaFilesToProcess.clear();
    supplJsonFiles.clear();
    auto start = std::chrono::steady_clock::now();
    err = processZips(folder);
    if (!err) {
      logger_.Info("Found", slog::Int64("Media filesByBaseName", static_cast<int64_t>(filesByBaseName.size())),
                   slog::Int64("JSON Files", static_cast<int64_t>(supplJsonFiles.size())),
                   slog::Int64("Collections", static_cast<int64_t>(albumMetadata.size())),
                   slog::Int64("total media files", static_cast<int64_t>(mediaFilesToProcess.size())),
                   slog::Float64("duration", secondsSince(start)));
      // With no media there is nothing to match or hand over, so albums are not imported either,
      // and total 0 suppresses the closing message below.
      if (mediaFilesToProcess.empty()) {
        total = 0;
        logger_.Info("No media files to import");
        importer_->TotalImportTakeout(0);
      } else {
        start = std::chrono::steady_clock::now();
        if (Error matchErr = getMatches()) {
          err = Wrap(matchErr, "failed to get matches");
        } else {
          logger_.Info("produced matches", slog::Int64("matches", static_cast<int64_t>(matches.size())),
                       slog::Float64("duration", secondsSince(start)));
          // Until this point a failure leaves sourcePath empty, so the next call scans again
          // instead of resuming with incomplete matches.
          sourcePath = folder;
          counter = 0;
          // What the run hands over: every matched file and every file left without a sidecar.
          total = static_cast<int64_t>(mediaFilesToProcess.size());
          // Matched files of an unsupported type are left out because processMatch passes over
          // them without advancing counter. With 3 unmatched files and 6 matched ones, one of them
          // unsupported, total is 8.
          for (const auto& [base, list] : matches) {
            total += std::ranges::count_if(
                list, [](const MatchInfo& m) { return platform::MediaType(referenceOf(m.FilePath)) != -1; });
          }
          importer_->TotalImportTakeout(total);
          if (logger_.Enabled(slog::LevelDebug)) {
            logger_.Debug(fmt::format("Total unmatched media filesByBaseName: {}", mediaFilesToProcess.size()));
            for (const auto& [path, media] : mediaFilesToProcess) {
              logger_.Debug(fmt::format("Unmatched media file: {}", path));
            }
          }
          err = runPhases(false);
        }
      }
    }
  }
  // Reached after success and failure alike. A failed close is only logged, since it does not
  // change what was imported.
  if (Error closeErr = CloseArchives()) logger_.Warn("failed to close the export's archives", slog::Err(closeErr));
  if (!err) {
    if (total > 0) logger_.Info("Takeout import finished", slog::Int64("files", counter), slog::Int64("skipped", skipped));
    // Reset only after success; after an error the value is kept for a resumed run.
    counter = 0;
  }
  return err;
}

// Runs the three phases in a fixed order, and the first error ends the run. Matched media must be
// finished before unmatched media, because a non-empty matches is what lets ProcessTakeout resume.
// The flag changes only the logging: a resumed run hands over the albums again in full.
Error GoogleTakeout::runPhases(bool resumed) {
  auto start = std::chrono::steady_clock::now();
  if (Error err = processAlbums()) return Wrap(err, "failed to process albums");
  if (!resumed) {
    logger_.Info("processed albums", slog::Int64("albums", static_cast<int64_t>(albumMetadata.size())),
                 slog::Float64("duration", secondsSince(start)));
  }
  start = std::chrono::steady_clock::now();
  if (Error err = processMatches()) return Wrap(err, "failed to process matches");
  if (!resumed) {
    logger_.Info("processed matches", slog::Int64("matches", static_cast<int64_t>(matches.size())),
                 slog::Float64("duration", secondsSince(start)));
  }
  start = std::chrono::steady_clock::now();
  if (Error err = processUnmatchedMedia()) return Wrap(err, "failed to process unmatched media");
  if (resumed) {
    logger_.Info(fmt::format("Time taken to processUnmatchedMedia {:f}", secondsSince(start)));
  } else {
    logger_.Info("processed unmatched media", slog::Float64("duration", secondsSince(start)));
  }
  return {};
}

Error GoogleTakeout::processAlbums() {
  std::vector<AlbumInfo> albums;
  for (const auto& [folder, album] : albumMetadata) {
    // Folders whose metadata carries no album name are not handed over as albums.
    if (!album.Name.empty()) albums.push_back(album);
  }
  if (Error err = importer_->ImportCollectionsFromTakeout(albums)) return Wrap(err, "failed to import albums");
  return {};
}

Error GoogleTakeout::processMatches() {
  // The loop header does not advance the iterator: erase returns the next element. Erasing only
  // after success keeps a failed base name in the map for a resumed run.
  for (auto it = matches.begin(); it != matches.end();) {
    const std::string& baseName = it->first;
    logger_.Debug(fmt::format("Check match for {}", baseName));
    const int64_t counterAtStart = counter;
    const int64_t skippedAtStart = skipped;
    const int64_t skippedVideosAtStart = skippedVideos;
    if (Error err = processMatch(it->second)) {
      // A cancelled base name stays in matches and is processed again from its first file on
      // resume, so its files must not remain counted. If counter was 10 and two files went over
      // before the stop, it returns to 10. Cancellation is not reported to the importer as a
      // failed import.
      const bool cancelled = Is(err, ErrorKind::Cancelled);
      if (cancelled) {
        counter = counterAtStart;
        skipped = skippedAtStart;
        skippedVideos = skippedVideosAtStart;
      } else {
        importer_->FailedImport(baseName, "");
      }
      return Wrap(err, fmt::format("failed to process matched media {}", baseName));
    }
    it = matches.erase(it);
  }
  return {};
}

// Hands over the files of one base name. An unsupported type or an unreadable sidecar does not
// stop the list, but an error from the importer does, and the caller then keeps the whole base
// name.
Error GoogleTakeout::processMatch(const std::vector<MatchInfo>& list) {
  // A stop is noticed before a base name's first file only: its files go over together.
  if (Ctx.Done()) return Ctx.Err();
  for (const MatchInfo& match : list) {
    std::string reference = referenceOf(match.FilePath);
    const int type = platform::MediaType(reference);
    if (type == -1) {
      logger_.Error(fmt::format("Unsupported media type for file {}", match.FilePath));
      importer_->FailedImport(match.FilePath, "");
      continue;
    }
    platform::LocalMediaItem item;
    // Name is copied out before the next line moves reference away, because lastElement returns a
    // view into it.
    item.Name = std::string(lastElement(reference));
    item.LocalReference = std::move(reference);
    item.Type = type;
    api::MediaMetaData metadata;
    // A copy, so that an album added below does not alter the stored match, which may be processed
    // again.
    std::vector<std::string> albums = match.Collections;
    Error sidecarErr;
    if (!match.Json.empty()) {
      auto read = GetMetadataFromJson(item, match.Json);
      if (read) {
        metadata = std::move(*read);
      } else {
        // The file is imported all the same, without the sidecar's metadata, in the albums of
        // its copies and its own folder's.
        sidecarErr = read.error();
        logger_.Warn("failed to get metadata from json", slog::String("json", match.Json),
                     slog::String("file", match.FilePath), slog::Err(sidecarErr));
        // The own album is added only if the match does not list it already, so no album is named
        // twice because of this step.
        for (std::string& own : ownAlbum(match.FilePath)) {
          if (std::ranges::find(albums, own) == albums.end()) albums.push_back(std::move(own));
        }
      }
    }
    if (logger_.Enabled(slog::LevelDebug)) {
      logger_.Debug("Adding match", slog::String("file", match.FilePath), slog::String("json", match.Json),
                    slog::String("collections", fmt::format("[{}]", fmt::join(albums, " "))));
    }
    // Raised before the call because handOver passes counter to the importer: the first file of a
    // new run is number 1.
    counter += 1;
    // A null pointer stands for a sidecar that could not be read. A match without any sidecar
    // passes an empty metadata object instead.
    auto outcome = handOver(sidecarErr ? nullptr : &metadata, item, albums);
    if (!outcome) return outcome.error();
    // The lost metadata is reported only for a file that was really imported; a skipped one gets
    // no such notice.
    if (sidecarErr && *outcome == ImportOutcome::Imported) {
      fullPathParts sidecar = splitFullPath(match.Json);
      importer_->FailedImport(match.FilePath,
                              fmt::format("imported without its metadata: the sidecar {} could not be read: {}",
                                          sidecar.found ? sidecar.entry : match.Json, sidecarErr.Text()));
    }
  }
  return {};
}

// The one place where files reach the importer, for matched and unmatched media. Callers must
// raise counter beforehand. A skipped file is a success, not an error, and a skipped video counts
// in both skipped and skippedVideos.
Result<ImportOutcome> GoogleTakeout::handOver(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
                                              const std::vector<std::string>& albums) {
  auto outcome = importer_->ImportTakeout(metadata, item, albums, counter);
  if (!outcome) return Fail(outcome.error());
  if (*outcome == ImportOutcome::Skipped) {
    ++skipped;
    if (item.Type == platform::kMediaTypeVideo) ++skippedVideos;
    logger_.Debug("Skipped by the importer", slog::String("file", item.LocalReference));
  }
  return *outcome;
}

// Hands over one file with null metadata, so the album of its own folder is all that is known
// about it. The original fullPath is used for that lookup, while the item gets the form with
// forward slashes.
Error GoogleTakeout::importWithoutMetadata(const std::string& fullPath, std::string_view name) {
  std::vector<std::string> albums = ownAlbum(fullPath);
  platform::LocalMediaItem item;
  item.LocalReference = referenceOf(fullPath);
  item.Type = platform::MediaType(item.LocalReference);
  item.Name = std::string(name);
  if (logger_.Enabled(slog::LevelDebug)) {
    logger_.Debug("Adding unmatched media file", slog::String("file", fullPath),
                  slog::String("collections", fmt::format("[{}]", fmt::join(albums, " "))));
  }
  counter += 1;
  auto outcome = handOver(nullptr, item, albums);
  return outcome ? Error() : outcome.error();
}

// Starts only once matches is empty, so after a stop or an error here the next ProcessTakeout call
// scans the folder anew instead of resuming. Unlike in processMatch, a stop is noticed before each
// file, as these files do not belong together.
Error GoogleTakeout::processUnmatchedMedia() {
  for (const auto& [fullPath, media] : mediaFilesToProcess) {
    if (Ctx.Done()) return Ctx.Err();
    logger_.Debug("Adding unmatched media file", slog::String("file", fullPath));
    if (Error err = importWithoutMetadata(fullPath, media.fileName)) {
      return Wrap(err, fmt::format("failed to import unmatched media file {}", fullPath));
    }
  }
  return {};
}

}  // namespace orvanta::takeout
