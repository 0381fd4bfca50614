/*
 * Produces what a local medium needs for display and upload: resized stills, video previews, the
 * moving part of live and motion photos, and video metadata. Platform tools write into a temporary
 * file next to the final one; finish() checks it and renames it to the path the file cache derives
 * from the key, so a file at such a path came from a completed run. Readers are then opened on
 * those paths. The upload path also sets the medium's type to live photo when it finds an embedded
 * video. After an upload the Release methods delete the cached files by the same keys.
 */
#include "media_cache/provider.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cache/file_cache.h"
#include "platform/live_photo.h"
#include "platform/motion_photo.h"
#include "platform/readers.h"
#include "utils/async_wrapper.h"
#include "utils/date.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/size.h"
#include "utils/time.h"

namespace orvanta::media_cache {
namespace {

constexpr int kQuality = 85;
constexpr int kLiveBitrateMbps = 4;
// The order counts: GetAllImageRepresentationReader pairs these names by index with its paths, its
// temporary files and its error texts. A new entry needs an error text at the same position.
const std::vector<std::string> kUploadImages = {"1920le", "250h", "150sq"};

// Throws where the other failures here come back as a Result. The callers run it first, because
// they dereference both the medium and its reference straight afterwards.
void checkMedium(const db::Medium* medium) {
  if (medium == nullptr || !medium->LocalReference) {
    throw std::invalid_argument("media item is nil or localReference is nil");
  }
}

bool isVideo(const db::Medium& m) { return m.Type == platform::kMediaTypeVideo; }

// Expects a path with a slash. Without one, find_last_of gives npos and the whole text comes back
// unchanged.
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// A new empty file beside `path` whose name keeps the extension, for a tool to write.
Result<std::string> newTempFor(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // "/c/7.jpg" becomes "/c/.tmp-7-XXXXXX.jpg". Staying in the target's folder keeps the later
  // rename within one file system, where it replaces the target in one step.
  std::string tmpl = folderOf(path) + "/.tmp-" + stem + "-XXXXXX" + ext;
  // The suffix length, 4 for ".jpg", tells mkostemps where the X's end. It writes the chosen name
  // into tmpl, and creating the file at once reserves that name. The descriptor is not needed,
  // since the tools open the file by name.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  ::close(fd);
  return tmpl;
}

// Removes the temporary files when they were not moved into place.
struct Temps {
  // Emptied by the owner once finish() has renamed the files. Until then any early return unlinks
  // them, and errors from that are ignored.
  std::vector<std::string> paths;
  ~Temps() {
    for (const std::string& p : paths) ::unlink(p.c_str());
  }
};

// The key's folder, made 0700; a type-70 key first clears the medium's orig folder.
Error prepareFolder(const cache::FileSystemCache& files, const cache::Key& key) {
  // Clearing comes before the folder is made, and both before a temporary file is created, which
  // would otherwise be deleted or have no folder to go into.
  if (key.Type == cache::kTypeOrig) {
    std::error_code ec;
    std::filesystem::remove_all(files.originalDir(key), ec);
    if (ec) return PathError("remove", files.originalDir(key), ec.value());
  }
  return MakeFolders(folderOf(files.keyToPath(key)), 0700);
}

// Checks that the tool wrote something and renames it to `path` (0600).
Error finish(const std::string& temp, const std::string& path, const std::string& reference) {
  // A tool may report success and still leave nothing usable, so a missing file and an empty one
  // are both failures.
  struct stat st {};
  Error cause;
  if (::stat(temp.c_str(), &st) != 0) {
    cause = PathError("stat", temp, errno);
  } else if (st.st_size == 0) {
    cause = Error("file is empty");
  }
  if (cause) {
    return WrapAs(cause, fmt::format("error resizing media validation {} -> {}: {}", reference, path, cause.Text()));
  }
  // The mode is set before the rename, so the file is already private when it appears under its
  // final name, even if the tool replaced the temporary file with one of its own.
  if (::chmod(temp.c_str(), 0600) != 0) return PathError("chmod", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  return {};
}

// The callers check the output file as soon as this returns, so it has to return only when the
// tool is done.
Error runTask(const Context& ctx, std::shared_ptr<AsyncTask> task) {
  return AsyncTaskWrapper(ctx, std::move(task)).Run();
}

Error wrapf(const Error& cause, std::string text) { return WrapAs(cause, text + ": " + cause.Text()); }

}  // namespace

Provider::Provider(std::shared_ptr<cache::AccessCache> cache, std::shared_ptr<platform::Platform> platform,
                   std::shared_ptr<platform::PlatformOriginalReader> originalReader, slog::Logger logger,
                   platform::ToolFolders tools)
    : Platform(std::move(platform)),
      cache_(std::move(cache)),
      originalReader_(std::move(originalReader)),
      logger_(std::move(logger)),
      tools_(std::move(tools)) {}

Result<std::unique_ptr<media::ReadCloserWithSize>> Provider::GetOriginalReader(const std::string& reference) const {
  return originalReader_->GetOriginalReader(reference);
}

// Opens a reader just to ask its size. The size is taken before closing, and the result of Close
// is dropped because the answer is already known.
Result<int64_t> Provider::GetOriginalSize(const std::string& reference) const {
  auto r = GetOriginalReader(reference);
  if (!r) return Fail(r.error());
  int64_t size = (*r)->Size();
  (void)(*r)->Close();
  return size;
}

// Returns the cached still if there is one, otherwise makes it: size from the metadata, folder,
// temporary file, tool run, check and rename, entry in the cache. An error at any step removes the
// temporary file.
Result<std::string> Provider::GetImageRepresentationPath(const Context& ctx, std::string_view rep,
                                                         const db::Medium* medium) const {
  checkMedium(medium);
  const std::string& reference = *medium->LocalReference;
  logger_.Debug("called GetImageRepresentationPath", slog::String("rep", rep), slog::Int64("mediaItem", medium->ID),
                slog::String("localReference", reference));
  // Photos serve both names straight from the local file, without scaling. For a video the same
  // names stand for a preview still and go on below.
  if ((rep == "orig" || rep == "1920le") && !isVideo(*medium)) return reference;

  const cache::Key key = cache::NewPhotoRepKey(rep, medium->ID);
  const cache::FileSystemCache& files = *cache_->Files();
  const std::string path = files.keyToPath(key);
  struct stat st {};
  // Existence is enough of a test, because finish() does not let an empty or half-written file
  // reach this path.
  if (::stat(path.c_str(), &st) == 0) return path;

  // Missing or unreadable metadata leaves 0 x 0, and CalculateWidthHeight decides what to do with
  // it. GetAllImageRepresentationReader treats the same situation as an error.
  int w = 0, h = 0;
  if (auto md = medium->GetMetaData(); md && *md) {
    w = static_cast<int>((*md)->Width);
    h = static_cast<int>((*md)->Height);
  }
  auto size = CalculateWidthHeight(w, h, rep);
  if (!size) return Fail(size.error());
  logger_.Debug("calculated width and height", slog::Int("width", size->width), slog::Int("height", size->height));

  if (auto err = prepareFolder(files, key)) return Fail(err);
  auto temp = newTempFor(path);
  if (!temp) return Fail(temp.error());
  Temps temps{{*temp}};
  platform::ResizeSettingList settings{{platform::ResizeSetting{size->width, size->height, kQuality, *temp}}};

  // Starts as a failure only to have a value; both branches assign it before it is used.
  Result<std::shared_ptr<AsyncTask>> task = Fail(Error());
  if (isVideo(*medium)) {
    task = Platform->GetVideoPreview(reference, settings);
    if (!task) return Fail(task.error());
  } else {
    task = Platform->ScaleMediaAll(reference, settings);
    if (!task) {
      return Fail(wrapf(task.error(), fmt::format("error scaleOriginalMedia {} ({}x{},smartcrop={},quality:{})", reference,
                                                  size->width, size->height, rep == "150sq", kQuality)));
    }
  }
  if (auto err = runTask(ctx, *task)) return Fail(err);
  if (auto err = finish(*temp, path, reference)) return Fail(err);
  temps.paths.clear();
  // The file already lies at the key's own path, so this call is about the cache's records. The
  // upload path and transcodeInto make no such call.
  if (auto err = cache_->MoveFileIntoCache(path, key)) return Fail(err);
  return path;
}

Result<std::unique_ptr<media::ReadCloserWithSize>> Provider::GetImageRepresentationReader(
    const Context& ctx, std::string_view rep, const db::Medium* medium) const {
  checkMedium(medium);
  // Only a photo's "orig" goes through the original reader. A photo's "1920le" takes the path
  // branch, which returns the local reference, and is opened from there.
  if (rep == "orig" && !isVideo(*medium)) return GetOriginalReader(*medium->LocalReference);
  auto path = GetImageRepresentationPath(ctx, rep, medium);
  if (!path) return Fail(path.error());
  auto reader = platform::NewPathReadCloserSizer(*path);
  if (!reader) return Fail(reader.error());
  return std::unique_ptr<media::ReadCloserWithSize>(std::move(*reader));
}

// Writes an H.264/AAC copy of source to the key's path, with the same temporary file, check and
// rename as the stills. It does not look for an earlier result, so every call runs the tool and
// replaces what was there. The caller opens the finished file itself.
Error Provider::transcodeInto(const Context& ctx, const std::string& source, const cache::Key& key) const {
  const cache::FileSystemCache& files = *cache_->Files();
  const std::string path = files.keyToPath(key);
  if (auto err = prepareFolder(files, key)) return err;
  auto temp = newTempFor(path);
  if (!temp) return temp.error();
  Temps temps{{*temp}};
  auto task = Platform->TranscodeOriginalVideoH264AAC(source, *temp, 0, 0, kLiveBitrateMbps);
  if (!task) return task.error();
  if (auto err = runTask(ctx, *task)) return err;
  if (auto err = finish(*temp, path, source)) return err;
  temps.paths.clear();
  return {};
}

// Gathers the readers for one upload. Photos and live photos get "orig", which is the caller's
// reader itself, and the three stills; a video gets the stills only. "live_web" is added when a
// moving part is found, and "live_orig" only when that part is a separate sidecar file.
Result<ReaderMap> Provider::GetAllImageRepresentationReader(const Context& ctx, db::Medium* medium,
                                                            std::shared_ptr<media::ReadCloserWithSize> original) const {
  checkMedium(medium);
  const std::string reference = *medium->LocalReference;
  auto decoded = medium->GetMetaData();
  // Two separate failures: metadata that cannot be decoded, and none stored at all. The sizes
  // below cannot be worked out without it. md refers into decoded, which therefore has to live to
  // the end of the method.
  if (!decoded) return Fail(wrapf(decoded.error(), "failed to get metadata for " + reference));
  if (!*decoded) return Fail(wrapf(Error("no metadata stored"), "failed to get metadata for " + reference));
  const api::MediaMetaData& md = **decoded;

  const cache::FileSystemCache& files = *cache_->Files();
  std::vector<std::string> paths;
  platform::ResizeSettingList settings;
  Temps temps;
  // Collects all three outputs first, so one tool run can write them together. Index i means the
  // same representation in paths, temps.paths, settings.Items and kUploadImages; an early return
  // removes the temporary files made so far.
  for (const std::string& rep : kUploadImages) {
    const cache::Key key = cache::NewPhotoRepKey(rep, medium->ID);
    auto size = CalculateWidthHeight(static_cast<int>(md.Width), static_cast<int>(md.Height), rep);
    if (!size) return Fail(size.error());
    paths.push_back(files.keyToPath(key));
    if (auto err = prepareFolder(files, key)) return Fail(err);
    auto temp = newTempFor(paths.back());
    if (!temp) return Fail(temp.error());
    temps.paths.push_back(*temp);
    settings.Items.push_back(platform::ResizeSetting{size->width, size->height, kQuality, *temp});
  }

  ReaderMap out;
  Result<std::shared_ptr<AsyncTask>> task = Fail(Error());
  if (isVideo(*medium)) {
    task = Platform->GetVideoPreview(reference, settings);
  } else {
    task = Platform->ScaleMediaAll(reference, settings);
    // Shared with the caller, not copied. The motion photo search below moves its position and
    // must bring it back to the start.
    out["orig"] = original;
  }
  if (!task) return Fail(task.error());
  if (auto err = runTask(ctx, *task)) return Fail(err);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto err = finish(temps.paths[i], paths[i], reference)) return Fail(err);
  }
  temps.paths.clear();

  // The type is read before the search in the other branch may change a photo to a live photo, so
  // a medium takes one branch only. A live photo without a sidecar is no error: it simply gets no
  // video entries.
  if (medium->Type == platform::kMediaTypeLivePhoto) {
    if (auto sidecar = platform::findLivePhotoSidecarVideoByFilename(reference, logger_, tools_)) {
      logger_.Debug("detected live photo sidecar video", slog::String("photo", reference),
                    slog::String("video", *sidecar));
      auto liveOrig = platform::NewPathReadCloserSizer(*sidecar);
      if (!liveOrig) return Fail(wrapf(liveOrig.error(), "failed to open live photo sidecar video for " + reference));
      out["live_orig"] = std::move(*liveOrig);
      const cache::Key webKey = cache::NewPhotoRepKey("live_web", medium->ID);
      // A sidecar is transcoded without asking needsTranscoding first, unlike a video found inside
      // a photo.
      if (auto err = transcodeInto(ctx, *sidecar, webKey)) {
        return Fail(wrapf(err, "failed to transcode live photo sidecar video for " + reference));
      }
      auto liveWeb = platform::NewPathReadCloserSizer(files.keyToPath(webKey));
      if (!liveWeb) {
        return Fail(wrapf(liveWeb.error(), "failed to open transcoded live photo sidecar video for " + reference));
      }
      out["live_web"] = std::move(*liveWeb);
    }
  } else if (medium->Type == platform::kMediaTypePhoto) {
    // Dereferences original, so a photo needs a reader that is not null. A result holding an empty
    // pointer means an ordinary photo and adds no entry.
    auto motion = extractEmbeddedMotionPhotoVideo(ctx, *medium, md, *original);
    if (!motion) return Fail(motion.error());
    if (*motion) out["live_web"] = std::move(*motion);
  }

  static const char* const kOpenErrors[] = {"failed to get medium representation for ",
                                            "failed to get 250h representation for ",
                                            "failed to get 150sq representation for "};
  for (size_t i = 0; i < paths.size(); ++i) {
    auto reader = platform::NewFileReader(paths[i]);
    if (!reader) {
      // The map is not returned on this path, so the readers in it are closed here, among them the
      // caller's own for photos.
      for (auto& [name, r] : out) (void)r->Close();
      return Fail(wrapf(reader.error(), kOpenErrors[i] + reference));
    }
    out[kUploadImages[i]] = std::move(*reader);
  }
  return out;
}

Result<std::shared_ptr<media::ReadCloserWithSize>> Provider::extractEmbeddedMotionPhotoVideo(
    const Context& ctx, db::Medium& medium, const api::MediaMetaData& md, media::ReadCloserWithSize& original) const {
  // The search leaves the original at some position in the middle, yet it is uploaded from its
  // start afterwards. It is therefore reset whatever the outcome. If both steps fail, the search
  // error is the one returned; a failed reset alone is an error even when no video was found.
  auto video = findEmbeddedVideo(ctx, medium, md, original);
  Error reset = original.Reset();
  if (reset && video) return Fail(wrapf(reset, "failed to reset original reader"));
  return video;
}

Result<std::shared_ptr<media::ReadCloserWithSize>> Provider::findEmbeddedVideo(const Context& ctx, db::Medium& medium,
                                                                             const api::MediaMetaData& md,
                                                                             media::ReadCloserWithSize& original) const {
  using Video = std::shared_ptr<media::ReadCloserWithSize>;
  const std::string& reference = *medium.LocalReference;
  const int64_t originalSize = original.Size();
  // Finding the video takes seeking. A reader that cannot seek is read into memory, up to the
  // smaller of its size and kMaxMotionSearchBuffer. seekable does not own its target, so buffered
  // is declared out here to outlive it.
  ReadSeeker* seekable = dynamic_cast<ReadSeeker*>(&original);
  std::optional<BytesReader> buffered;
  if (seekable == nullptr) {
    auto b = platform::GetBufferReadSeeker(original, std::min(originalSize, kMaxMotionSearchBuffer));
    if (!b) return Fail(wrapf(b.error(), "failed to get buffer read seeker from reader"));
    buffered.emplace(std::move(*b));
    seekable = &*buffered;
  }

  auto offset = platform::motionPhotoVideoOffset(*seekable, LowerExtension(md.Name), originalSize);
  // Being unable to tell is treated like finding nothing, so the photo still uploads as a plain
  // picture. Failures after a video was located are returned as errors instead.
  if (!offset) {
    logger_.Warn("failed to get motion video offset, defaulting to not motion photo", slog::Err(offset.error()));
    return Video();
  }
  if (*offset == -1) {
    logger_.Debug("no motion video offset found, not a motion photo");
    return Video();
  }

  // Places the reader at the first video byte, and Put then reads on from there. With 5,000,000
  // bytes and an offset of 4,000,000, the last 1,000,000 are what is left to cache.
  if (auto pos = seekable->Seek(*offset, Whence::Start); !pos) {
    return Fail(wrapf(pos.error(), "failed to seek to motion video offset"));
  }
  const cache::Key origKey = cache::NewPhotoRepKey("live_orig", medium.ID);
  if (auto err = cache_->Put(origKey, *seekable)) return Fail(wrapf(err, "failed to cache motion video"));
  const std::string origPath = cache_->Reference(origKey);
  auto file = platform::NewFileReader(origPath);
  if (!file) return Fail(wrapf(file.error(), "failed to get motion video from cache"));
  const int64_t size = (*file)->Size();

  platform::transcodeDecision decision = platform::needsTranscoding(**file, size);
  // A payload without a video stream is deleted from the cache and the medium stays a photo. Any
  // other error leaves the question open, and transcoding is the choice that does not depend on
  // the answer.
  if (decision.err) {
    if (Is(decision.err, platform::ErrNoMotionPhotoVideo())) {
      logger_.Warn("extracted motion photo payload has no video stream, uploading as regular photo",
                   slog::Err(decision.err));
      (void)(*file)->Close();
      if (auto err = cache_->Delete(origKey)) {
        logger_.Warn("failed to delete invalid motion video from cache: " + err.Text());
      }
      return Video();
    }
    logger_.Warn("failed to check if motion video needs transcoding, defaulting to transcoding", slog::Err(decision.err));
    decision.transcode = true;
  }
  // needsTranscoding has read from the file, and the same reader may be handed out for upload, so
  // it goes back to the start.
  if (auto err = (*file)->Reset()) return Fail(wrapf(err, "failed to reset cache file"));

  if (!decision.transcode) {
    logger_.Info("motion video does not need transcoding, using extracted video directly", slog::Int64("size", size));
    // The returned reader is open on the cached "live_orig" file, so that entry stays until
    // ReleasePhotoUploadRepresentations deletes it.
    medium.Type = platform::kMediaTypeLivePhoto;
    return Video(std::move(*file));
  }

  logger_.Info("motion video needs transcoding, transcoding", slog::Int64("size", size));
  (void)(*file)->Close();
  const cache::Key webKey = cache::NewPhotoRepKey("live_web", medium.ID);
  if (auto err = transcodeInto(ctx, origPath, webKey)) {
    return Fail(wrapf(err, "failed to transcode motion video for " + reference));
  }
  auto web = platform::NewPathReadCloserSizer(cache_->Reference(webKey));
  if (!web) return Fail(wrapf(web.error(), "failed to open transcoded motion video for " + reference));
  // Set only once the transcoded file is open, so a failed attempt leaves the type as it was. The
  // extracted video was the source of the transcoding and is dropped last; failing to delete it is
  // only logged.
  medium.Type = platform::kMediaTypeLivePhoto;
  if (auto err = cache_->Delete(origKey)) logger_.Warn("failed to delete motion video from cache: " + err.Text());
  return Video(std::move(*web));
}

Result<api::MediaMetaData> Provider::GetVideoMetaData(const Context&, const platform::LocalMediaItem& item) const {
  const std::string& reference = item.LocalReference;
  auto vm = Platform->GetVideoMetaData(reference);
  if (!vm) return Fail(wrapf(vm.error(), "unable to get video metadata for " + reference));
  logger_.Debug("video metadata", slog::String("localReference", reference), slog::String("metadata", vm->String()));

  api::MediaMetaData md;
  md.MediaType = api::MediaType::Video;
  md.Name = vm->Name;
  md.FileSize = static_cast<uint32_t>(vm->Size);
  md.Width = vm->GetCorrectedWidth();
  md.Height = vm->GetCorrectedHeight();
  if (vm->GpsCoordinates) md.GpsCoords = api::GpsCoordinates{vm->GpsCoordinates->Latitude, vm->GpsCoordinates->Longitude};
  if (vm->DeviceInfo) md.Device = api::DeviceInfo{vm->DeviceInfo->Maker, vm->DeviceInfo->Model};
  md.VideoMetaData = api::VideoMetaData{static_cast<float>(vm->DurationInSeconds), static_cast<float>(vm->Fps),
                                        static_cast<uint64_t>(vm->BitsPerSecond)};

  // A timestamp in the video decides alone: if it does not parse or is out of range the call
  // fails, with no turn to the fallback.
  if (!vm->Timestamp.empty()) {
    auto ts = Time::ParseRFC3339(vm->Timestamp);
    if (!ts) return Fail(wrapf(ts.error(), "parse video timestamp for " + reference));
    if (!IsValidTimestamp(*ts)) return Fail(Errorf("invalid video timestamp for {}: {}", reference, vm->Timestamp));
    md.Timestamp = *ts;
  } else {
    // Checked here only to report a bad date as an error; the parsed value is not kept.
    // EnforceTimestamp gets the text itself, which may be empty, along with the file name and the
    // UTC offset.
    if (!item.DateAdded.empty()) {
      auto added = Time::ParseRFC3339(item.DateAdded);
      if (!added) return Fail(wrapf(added.error(), "parse video fallback date for " + reference));
      if (!IsValidTimestamp(*added)) {
        return Fail(Errorf("invalid video fallback date for {}: {}", reference, item.DateAdded));
      }
    }
    auto tz = Platform->GetCurrenUTCOffsetMinutes();
    if (!tz) return Fail(wrapf(tz.error(), "get video fallback timezone"));
    md.Timestamp = EnforceTimestamp(Time(), item.DateAdded, item.Name, *tz);
  }
  return md;
}

// Stops at the first failed delete and leaves the keys after it in place, so a caller that sees an
// error should not assume the rest is gone.
Error Provider::ReleasePhotoUploadRepresentations(int64_t mediaID, const std::string& fileName) const {
  if (auto err = cache_->Delete(cache::NewOrigKey(mediaID, fileName))) return err;
  for (const char* rep : {"250h", "1920le"}) {
    if (auto err = cache_->Delete(cache::NewPhotoRepKey(rep, mediaID))) return err;
  }
  auto name = Platform->Name();
  // The square still is kept on other platforms, and also when the platform's name cannot be read.
  if (name && (*name == "desktop" || *name == "cli")) {
    if (auto err = cache_->Delete(cache::NewPhotoRepKey("150sq", mediaID))) return err;
  }
  // Either may be there: a motion photo used directly leaves "live_orig", a transcoded one
  // "live_web".
  for (const char* rep : {"live_web", "live_orig"}) {
    if (auto err = cache_->Delete(cache::NewPhotoRepKey(rep, mediaID))) return err;
  }
  return {};
}

Error Provider::ReleaseVideoUploadRepresentations(int64_t mediaID, const std::string& fileName) const {
  if (auto err = cache_->Delete(cache::NewOrigKey(mediaID, fileName))) return err;
  if (auto err = cache_->Delete(cache::NewVideoPreviewOrigKey(mediaID))) return err;
  // The upload's three stills were written straight to their keys' paths without accounting:
  // left behind, eviction would never see them.
  for (const char* rep : {"250h", "1920le", "150sq"}) {
    if (auto err = cache_->Delete(cache::NewPhotoRepKey(rep, mediaID))) return err;
  }
  return {};
}

// Needs no file name and therefore does not touch the key made by NewOrigKey. Unlike the photo
// release it removes "150sq" on every platform.
Error Provider::ReleaseAllMediaKeys(const Context&, int64_t mediaID) const {
  if (auto err = cache_->Delete(cache::NewVideoPreviewOrigKey(mediaID))) return err;
  for (const char* rep : {"250h", "1920le", "150sq", "live_web", "live_orig"}) {
    if (auto err = cache_->Delete(cache::NewPhotoRepKey(rep, mediaID))) return err;
  }
  return {};
}

}  // namespace orvanta::media_cache
