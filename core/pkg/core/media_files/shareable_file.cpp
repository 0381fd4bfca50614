// Shareable files: a real file of one medium for a host's share dialog.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "core/media_files/media_files_area.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "media/read_closer_with_size.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// A path with this prefix that stat cannot find gets its size from the media provider and is
// handed over unchanged, without a copy.
constexpr std::string_view kContentScheme = "content://";

// The size of the file at path: "stat <path>: <reason>".
Result<int64_t> statSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// Passes the original through to the atomic write and notes how far the write got, so that a
// failure can be told apart: no read yet (the target could not be created), reading, or the
// whole original read (the target could not be finished).
class trackedCopy final : public Reader {
 public:
  // Keeps only a reference, so the source must outlive this object.
  explicit trackedCopy(Reader& src) : src_(src) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    // Set before the read, so that a first read that fails already counts as a failed copy and not
    // as a target that could not be created.
    started = true;
    Result<size_t> n = src_.Read(dst);
    // A successful read of 0 bytes is the end of the original. A failed read leaves both ended and
    // copied as they were.
    if (n && *n == 0) ended = true;
    if (n) copied += static_cast<int64_t>(*n);
    return n;
  }

  bool started = false;
  bool ended = false;
  int64_t copied = 0;

 private:
  Reader& src_;
};

}  // namespace

// Answers with a path, its size and whether Finish may delete the file. Photos and live photos use
// an existing file where there is one and copy the original otherwise; videos are written to a new
// file.
Result<ShareableFile> MediaFilesArea::GetShareableFile(int64_t mediaId, const std::string& rep) {
  return rt.guarded([&]() -> Result<ShareableFile> {
    rt.logger.Debug("called GetShareableFile", slog::Int64("mediaId", mediaId), slog::String("rep", rep));
    return MeasureDurationV(rt.logger, "GetShareableFile", [&]() -> Result<ShareableFile> {
      const Context ctx = Context::Background();
      std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, mediaId);
      if (!medium) {
        rt.logger.Error("GetShareableFile invalid mediaId", slog::Int64("mediaId", mediaId));
        return Fail(Errorf("invalid mediaID: {}", mediaId));
      }
      // Must run before the path lookup, which is given only the id: a photo whose local file was
      // deleted is then answered with the service's original.
      if (auto local = receiveLocalUrlAndClearStaleReference(ctx, &*medium); !local) {
        rt.logger.Error("GetShareableFile failed to clear stale local reference", slog::Int64("mediaId", mediaId),
                        slog::Err(local.error()));
        return Fail(local.error());
      }
      // The id keeps media with equal names apart: 7 and 8, both named a.jpg, give 7-a.jpg and
      // 8-a.jpg. The representation is not part of the name, so two requests for one medium share
      // one target.
      const std::string targetFile = fmt::format("{}/{}-{}", rt.cacheDir, mediaId, SanitizeFileName(medium->FileName));

      if (medium->Type == 0 || medium->Type == 2) {
        std::optional<std::string> thumbPath;
        // Without a thumbnail cache the path stays empty and the request fails as an invalid
        // thumbnailPath.
        if (thumbnails_) thumbPath = thumbnails_->GetThumbnailPath(ctx, mediaId, rep);
        if (!thumbPath) {
          rt.logger.Error("GetShareableFile invalid thumbnailPath", slog::Int64("mediaId", mediaId),
                          slog::String("rep", rep));
          return Fail(Errorf("invalid thumbnailPath: {}", rep));
        }
        // stat decides whether the path is a real file. A member of an archive, such as
        // takeout.zip/Album/orig.jpg, fails here because takeout.zip is not a folder.
        Result<int64_t> size = statSize(*thumbPath);
        if (size) return ShareableFile{.Path = *thumbPath, .Size = *size, .shouldDelete = false};
        rt.logger.Info("GetShareableFile thumbnail not found, might be iOS/Android local reference",
                       slog::Int64("mediaId", mediaId), slog::String("rep", rep), slog::String("thumbPath", *thumbPath),
                       slog::Err(size.error()));

        if (thumbPath->starts_with(kContentScheme)) {
          Result<int64_t> contentSize = mediaProvider_->GetOriginalSize(*thumbPath);
          if (!contentSize) return Fail(Wrap(contentSize.error(), "could not get size of content URI"));
          return ShareableFile{.Path = *thumbPath, .Size = *contentSize, .shouldDelete = false};
        }
        // With no reference there is nothing to copy from, so the stat error from above is the
        // answer.
        if (!medium->LocalReference || medium->LocalReference->empty()) {
          rt.logger.Error("GetShareableFile targetFile stat failed", slog::Err(size.error()));
          return Fail(size.error());
        }

        // Opens the stored reference, not thumbPath, so the copy holds the original whichever
        // representation was asked for.
        auto reader = mediaProvider_->GetOriginalReader(*medium->LocalReference);
        if (!reader) {
          rt.logger.Error("GetShareableFile GetOriginalReader failed", slog::Int64("mediaId", mediaId),
                          slog::Err(reader.error()));
          return Fail(reader.error());
        }
        media::ReadCloserWithSize& original = **reader;
        // Releases and then closes on each way out of this branch. It is declared after reader and
        // so destroyed before it, while the original still exists.
        struct releaseAndClose {
          media::ReadCloserWithSize& r;
          ~releaseAndClose() {
            (void)r.Release();
            (void)r.Close();
          }
        } done{original};

        trackedCopy copy(original);
        if (Error err = WriteFileAtomicFrom(targetFile, copy, 0600); err) {
          // Not started means the target failed before any read; ended means the failure came
          // after the last byte was read; anything else broke in between.
          const char* what = !copy.started ? "GetShareableFile create targetFile failed"
                             : copy.ended  ? "GetShareableFile close targetFile failed"
                                           : "GetShareableFile copy targetFile failed";
          rt.logger.Error(what, slog::Int64("mediaId", mediaId), slog::String("targetFile", targetFile),
                          slog::Err(err));
          return Fail(err);
        }
        // A negative size means unknown, and the counted bytes stand in: reads of 4096 and 100
        // bytes give 4196.
        const int64_t known = original.Size();
        return ShareableFile{.Path = targetFile, .Size = known >= 0 ? known : copy.copied, .shouldDelete = true};
      }

      if (medium->Type == 1) {
        // Here the provider writes targetFile itself, so the size is taken from the finished file
        // afterwards.
        Error err = thumbnails_ ? thumbnails_->GetVideoRepresentationPath(ctx, *medium, rep, targetFile)
                                : Error("no thumbnail cache provider");
        if (err) {
          rt.logger.Error("GetShareableFile GetVideoRepresentationPath failed", slog::Int64("mediaId", mediaId),
                          slog::String("rep", rep), slog::Err(err));
          return Fail(err);
        }
        Result<int64_t> size = statSize(targetFile);
        if (!size) {
          rt.logger.Error("GetShareableFile targetFile stat failed", slog::Int64("mediaId", mediaId),
                          slog::String("rep", rep), slog::Err(size.error()));
          return Fail(size.error());
        }
        return ShareableFile{.Path = targetFile, .Size = *size, .shouldDelete = true};
      }

      rt.logger.Error("GetShareableFile invalid mediaType", slog::Int64("mediaType", medium->Type));
      return Fail(Errorf("invalid mediaType: {}", medium->Type));
    });
  });
}

}  // namespace orvanta::core
