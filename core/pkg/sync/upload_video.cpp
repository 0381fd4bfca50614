// The upload of a video (UploadService::UploadVideo) and the video branch of UploadMediaItem:
// the rendition and its HLS segments, the source's byte parts, the create request, the encrypted
// transfer, the confirmation, and the clean-up of the work folder.
#include "sync/upload_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "api/metadata_codec.h"
#include "api/rest.h"
#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "platform/platform.h"
#include "platform/readers.h"
#include "platform/segmenter/split.h"
#include "sync/elapsed.h"
#include "sync/upload_service.h"
#include "utils/async_wrapper.h"
#include "utils/fs.h"
#include "utils/size.h"

namespace orvanta::sync {
namespace {

constexpr int64_t kMetaDataFormat = 3;
// The format of a video item: HLS representations.
constexpr int16_t kVideoFormat = 2;
// The two answers that uploadVideo treats apart: 409 ends as an empty result, after which the
// local row is deleted, and 507 becomes ErrStorageQuotaExceeded.
constexpr int kStatusConflict = 409;
constexpr int kStatusInsufficientStorage = 507;
// The upper limit of the rendition's bitrate, and the value used when the source's own bitrate is
// unknown.
constexpr double kMaxMbps = 4;
constexpr double kMinFps = 30;
// The copy buffer of SplitFile.
constexpr int64_t kSplitBufferBytes = int64_t(4) << 20;

// Gives 0 when the error did not come from the REST client, which matches none of the status codes
// compared here.
int refusedStatus(const Error& err) {
  const auto* rest = As<api::RestClientError>(err);
  return rest ? rest->StatusCode : 0;
}

// A reader handed to the preview maker without giving up its owner's ownership: the upload
// source owns it and outlives every use within one upload.
std::shared_ptr<media::ReadCloserWithSize> borrowed(media::ReadCloserWithSize* reader) {
  // The aliasing constructor with an empty owner: the pointer can be used but counts no references
  // and deletes nothing. Copies of it do not keep the reader alive.
  return std::shared_ptr<media::ReadCloserWithSize>(std::shared_ptr<void>(), reader);
}

// A work folder's path: data folder, "uploads" and the row id, joined as path components (an
// empty data folder leaves a relative path rather than one at the root).
std::string workFolder(const std::string& dataDir, int64_t id) {
  // For row 12, both "/data" and "/data/" give "/data/uploads/000012", and an empty folder gives
  // "uploads/000012".
  std::string out = dataDir;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + fmt::format("uploads/{:06d}", id);
}

// The descriptor of a reader that reads a file in place, so that the kernel copies its bytes;
// -1 for any other reader.
int fileDescriptorOf(Reader& reader) {
  // Two unrelated classes read files in place, one from the utilities and one from the platform,
  // so each needs its own cast.
  if (auto* f = dynamic_cast<FileReader*>(&reader)) return f->Fd();
  if (auto* f = dynamic_cast<platform::FileReader*>(&reader)) return f->File().Fd();
  return -1;
}

// Copies the parts of one source: in the kernel (copy_file_range) from a file, where the file
// system allows it, else through a buffer. Both go on from the reader's position.
class partCopier {
 public:
  explicit partCopier(Reader& reader) : reader_(reader), srcFd_(fileDescriptorOf(reader)) {}

  // Copies up to limit bytes to fd; sets ended when the source ran out first.
  Result<int64_t> Copy(int fd, const std::string& path, int64_t limit, bool& ended) {
    int64_t copied = 0;
    while (srcFd_ >= 0 && copied < limit) {
      // With null offsets the kernel uses and advances the positions of both descriptors. That is
      // what lets the next part go on where this one stopped, and lets the buffered loop take over
      // without seeking.
      const ssize_t n = ::copy_file_range(srcFd_, nullptr, fd, nullptr, size_t(limit - copied), 0);
      if (n < 0 && errno == EINTR) continue;
      // These codes say that this pair of files cannot be copied in the kernel, for example
      // because they lie on different file systems. Other errors are real failures and are
      // returned. Since srcFd_ stays at -1, later parts go straight to the buffer.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        srcFd_ = -1;  // the buffer goes on from where the kernel stopped
        break;
      }
      if (n < 0) return Fail(PathError("copy_file_range", path, errno));
      // The source is exhausted. A part that reaches its limit exactly does not come here, so its
      // caller learns of the end only with the next part.
      if (n == 0) {
        ended = true;
        return copied;
      }
      copied += n;
    }
    // Allocated only when the kernel did not do the whole part, and then kept for the later ones.
    // Its size is the first limit or 4 MiB, whichever is smaller.
    if (buf_.empty() && copied < limit) buf_.resize(size_t(std::min(limit, kSplitBufferBytes)));
    while (copied < limit) {
      // Never asks for more than the part still needs; surplus bytes would be taken from the
      // reader and be missing from the next part.
      const size_t want = size_t(std::min<int64_t>(int64_t(buf_.size()), limit - copied));
      auto n = reader_.Read(std::span<uint8_t>(buf_.data(), want));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      if (Error err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf_.data()), *n), path)) {
        return Fail(err);
      }
      copied += int64_t(*n);
    }
    return copied;
  }

 private:
  Reader& reader_;
  int srcFd_;
  std::vector<uint8_t> buf_;
};

// Whether the parts cut from a source hold, in order, the content the row was hashed from: they
// are what leaves as the original. A row without both hashes has nothing to hold to.
Error holdsHashedContent(const db::Medium& medium, const std::vector<api::Segment>& parts) {
  // Reads the parts back from disk instead of hashing the source again, so the check covers the
  // files that will be sent. They have to be in source order, because one hasher runs across all
  // of them.
  if (!medium.Xxh3 || !medium.Sha1) return {};
  crypto::Hasher hasher;
  std::vector<uint8_t> buf(size_t(1) << 20);
  for (const api::Segment& part : parts) {
    auto file = FileReader::Open(part.Path);
    if (!file) return file.error();
    for (;;) {
      auto n = file->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      hasher.Update({buf.data(), *n});
    }
  }
  auto sums = hasher.Finish();
  if (!sums) return sums.error();
  // The row keeps the 64-bit hash as a signed number, so it is cast back before the comparison.
  // Both hashes must match.
  if (crypto::XxHash3ToUint64(sums->Xxh3) == uint64_t(*medium.Xxh3) && sums->Sha1 == *medium.Sha1) return {};
  return ContentChangedError(
      fmt::format("file {} does not hold the content hashed for it", medium.LocalReference.value_or("")));
}

}  // namespace

// Turns the prepared segments and previews into one list of transfers, each paired with the
// address the server gave for it. One missing or empty address fails the whole list, so the
// transfer does not start with part of the files. Segments are opened by path when needed, while
// previews are handed over as readers that are already open.
Result<sync::UploadFiles> VideoPreProcessingResult::UploadFiles(
    const std::string& localReference, const std::string& remoteId,
    const std::map<std::string, std::string>& previewUrls,
    const std::map<std::string, std::vector<std::string>>& chunkUrls, bool useChecksumHeader) const {
  sync::UploadFiles files;
  for (const auto& [rep, segments] : Chunks) {
    auto urls = chunkUrls.find(rep);
    for (size_t i = 0; i < segments.size(); ++i) {
      // Covers a representation without addresses, a list that is too short and an empty entry.
      // With three segments and two addresses it fails at index 2.
      if (urls == chunkUrls.end() || i >= urls->second.size() || urls->second[i].empty()) {
        return Fail(Errorf("missing upload address for {} {}", rep, i));
      }
      const std::string path = segments[i].Path;
      UploadFile file;
      // Opening is put off until the file is asked for, so building the list holds no descriptors.
      // The path is captured by value because the lambda can outlive this loop.
      file.openSource = [path]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
        auto opened = platform::NewPathReadCloserSizer(path);
        if (!opened) return Fail(opened.error());
        return std::shared_ptr<media::ReadCloserWithSize>(std::move(*opened));
      };
      file.Name = path;
      file.Url = urls->second[i];
      // The index has at least four digits: the third segment of a representation ends in "/0002".
      file.S3Key = fmt::format("{}/chunks/{}/{:04d}", remoteId, rep, i);
      // Already the encrypted size, as PrepareHLS and SplitFile store it; computing it again would
      // count the overhead twice. The previews below hold plain sizes and are converted there.
      file.Size = segments[i].Size;
      file.ProgressKey = fmt::format("video_{}_{:04d}", rep, i);
      file.UseXXH3ChecksumHeader = useChecksumHeader;
      files.UploadFiles.push_back(std::move(file));
    }
  }
  for (const auto& [name, reader] : Preview.FileMap) {
    auto url = previewUrls.find(name);
    if (url == previewUrls.end() || url->second.empty()) {
      return Fail(Errorf("missing upload address for preview {}", name));
    }
    std::shared_ptr<media::ReadCloserWithSize> source = reader;
    UploadFile file;
    // The captured pointer shares ownership and keeps the preview alive. Unlike the segments, each
    // call returns the same reader, with whatever position it has.
    file.openSource = [source]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> { return source; };
    file.Name = localReference + "_preview_" + name;
    file.Url = url->second;
    file.S3Key = remoteId + "/" + name;
    file.Size = crypto::EncryptedSize(source->Size());
    file.ProgressKey = "preview_" + name;
    file.UseXXH3ChecksumHeader = useChecksumHeader;
    files.UploadFiles.push_back(std::move(file));
  }
  return files;
}

Result<EncodingSettingsMap> CalculateEncodingSettings(const std::optional<platform::VideoMetaData>& details, int width,
                                                      int height) {
  // Fits the source's dimensions to the one rendition made here; dimensions that cannot be fitted
  // end the preparation.
  auto size = CalculateWidthHeight(width, height, api::kVideoRep1920le);
  if (!size) return Fail(size.error());
  platform::EncodingSettings s;
  s.Codec = "h264";
  s.Mbps = kMaxMbps;
  s.Fps = kMinFps;
  s.Width = size->width;
  s.Height = size->height;
  if (details && details->BitsPerSecond != 0) {
    // Takes three quarters of the source's rate, at most 4. A source of 8,388,608 bit/s gives 6
    // and is capped to 4; one of 3,145,728 gives 2.25, which PrepareHLS passes on as 2.
    s.Mbps = std::min(kMaxMbps, 0.75 * double(details->BitsPerSecond) / 1048576.0);
    // The frame rate has a floor, not a cap: 25 becomes 30, and 60 stays 60. It is taken from the
    // source only when the bitrate is known as well.
    s.Fps = std::max(kMinFps, details->Fps);
  }
  return EncodingSettingsMap{{std::string(api::kVideoRep1920le), s}};
}

// For each setting, transcodes the original to video.mp4 in a folder named after the
// representation, then cuts that file into segments beside it. The first failure ends the whole
// call, and files written so far stay in the work folder, which uploadVideoItem removes.
Result<api::Chunks> PrepareHLS(const Context& ctx, const slog::Logger& logger, const db::Medium& medium,
                               const std::string& workDir, const EncodingSettingsMap& settings,
                               platform::Platform& platform) {
  api::Chunks chunks;
  for (const auto& [rep, s] : settings) {
    const std::string prefix = workDir + "/" + rep;
    (void)MakeFolders(prefix, 0700);  // a failure shows when the transcoder writes there
    const std::string target = prefix + "/video.mp4";
    // The whole megabits, at least one: the rendition runs at 1 to 4 Mbit/s.
    const int mbps = s.Mbps >= 1 ? int(s.Mbps) : 1;
    auto task =
        platform.TranscodeOriginalVideoH264AAC(medium.LocalReference.value_or(""), target, s.Width, s.Height, mbps);
    if (!task) return Fail(task.error());
    // Waits for the transcoder under the upload's context; the task's own result text is added to
    // the error.
    if (Error err = AsyncTaskWrapper(ctx, *task).Run()) {
      return Fail(WrapAs(err, fmt::format("task failed: {}: {}", err.Text(), (*task)->Result())));
    }

    struct stat st {};
    // A task that reports success is not enough: the file must exist and hold something before it
    // is cut.
    if (::stat(target.c_str(), &st) != 0) {
      Error statErr = PathError("stat", target, errno);
      return Fail(WrapAs(statErr, fmt::format("could not write intermediateFile, due to some trascoding error, file "
                                              "must not be empty {}: {}",
                                              statErr.Text(), target)));
    }
    if (st.st_size <= 0) {
      return Fail(
          Errorf("could not write intermediateFile, due to some trascoding error, file must not be empty: {}", target));
    }
    auto rendition = FileReader::Open(target);
    if (!rendition) return Fail(rendition.error());
    auto segments = platform::segmenter::SplitMP4ToFMP4(*rendition, prefix, kVideoSegmentStepMs);
    if (!segments) return Fail(Wrap(segments.error(), fmt::format("failed to split mp4 {}", target)));

    std::vector<api::Segment>& list = chunks[rep];
    for (const auto& seg : *segments) {
      logger.Info("created chunk: " + seg.Path, slog::Int64("duration", int64_t(seg.DurationMs)),
                  slog::Int64("size", int64_t(seg.Size)), slog::String("name", medium.FileName));
      // Segments are encrypted on the way out, so the size recorded is the encrypted one. The
      // create request and the transfer both use this number.
      list.push_back(api::Segment{crypto::EncryptedSize(int64_t(seg.Size)), int64_t(seg.DurationMs), seg.Path});
    }
  }
  return chunks;
}

// Cuts the reader's content into at most count files of equal length, the last one shorter, going
// on from the reader's current position. The caller has to rewind first. An empty source gives an
// empty list and no error.
Result<std::vector<api::Segment>> SplitFile(const slog::Logger& logger, Reader& reader, int64_t totalSize,
                                            const std::string& dir, int count, double totalDurationSeconds) {
  logger.Debug("splitting file", slog::Int64("totalSize", totalSize), slog::Int64("chunkCount", count),
               slog::Float64("totalDurationInSeconds", totalDurationSeconds));
  // Also guards the divisions below.
  if (count < 1) return Fail(Errorf("invalid part count {}", count));
  // The extra byte makes count parts enough for the remainder: 10 bytes in 3 parts have length 4
  // and come out as 4, 4 and 2. It can also give fewer parts than asked: 6 bytes in 5 parts have
  // length 2 and fill only three. A negative size counts as 0.
  const int64_t partLen = std::max<int64_t>(totalSize, 0) / count + 1;
  // Each part gets the same nominal share, since the cuts follow bytes and not time: 10 seconds in
  // 4 parts is 2500 ms each.
  const int64_t partDuration = int64_t(totalDurationSeconds / count * 1000);
  // One copier serves all parts, so the source position, the choice between kernel and buffer, and
  // the buffer itself carry over.
  partCopier copier(reader);
  std::vector<api::Segment> parts;
  bool ended = false;
  for (int i = 0; i < count && !ended; ++i) {
    const std::string path = fmt::format("{}/seg{:04d}.m4s", dir, i);
    // Truncating matters when an earlier attempt left a longer file of this name; its tail would
    // otherwise follow the new bytes.
    auto fd = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Fail(Wrap(fd.error(), fmt::format("could not create part file {}", path)));
    auto copied = copier.Copy(fd->Get(), path, partLen, ended);
    if (!copied) return Fail(copied.error());
    // Closed explicitly because a write error may show only then; the descriptor's destructor
    // could not return it.
    if (Error err = fd->Close(path)) return Fail(err);
    if (*copied == 0) {
      // The source ended on the previous part's last byte: an empty part could never be sent.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      break;
    }
    parts.push_back(api::Segment{crypto::EncryptedSize(*copied), partDuration, path});
  }
  return parts;
}

// Makes the rendition first, because the number of its segments decides into how many parts the
// original is cut. The result has no previews yet; UploadVideo adds them.
Result<VideoPreProcessingResult> UploadService::prepareVideo(const Context& ctx, const db::Medium& medium,
                                                             const std::string& workDir,
                                                             media::ReadCloserWithSize& reader) {
  auto md = medium.GetMetaData();
  // A successful lookup without a record is turned into an error, so that the next line handles
  // both cases and the later dereference has something to point to.
  if (md && !*md) md = Fail(Error("no metadata record"));
  if (!md) return Fail(Wrap(md.error(), fmt::format("failed to get metadata for {}", medium.ID)));
  VideoPreProcessingResult result;
  result.MetaData = std::move(**md);
  result.WorkDir = workDir;

  std::optional<platform::VideoMetaData> details;
  if (const auto& video = result.MetaData.VideoMetaData) {
    details.emplace();
    // The stored bitrate is unsigned and the target signed; without the limit a huge value would
    // turn negative.
    details->BitsPerSecond = int64_t(std::min<uint64_t>(video->Bitrate, std::numeric_limits<int64_t>::max()));
    details->Fps = video->Fps;
  }
  logger_.Debug("video metadata from db", slog::String("url", medium.LocalReference.value_or("")),
                slog::String("md", details ? details->String() : "nil"));

  auto settings = CalculateEncodingSettings(details, int(result.MetaData.Width), int(result.MetaData.Height));
  if (!settings) return Fail(settings.error());
  for (const auto& [rep, s] : *settings) logger_.Debug(fmt::format("encoding setting -> {}: {}", rep, s.String()));

  auto chunks = PrepareHLS(ctx, logger_, medium, workDir, *settings, *platform_);
  if (!chunks) return Fail(chunks.error());
  result.Chunks = std::move(*chunks);

  const std::vector<api::Segment>& rendition = result.Chunks[std::string(api::kVideoRep1920le)];
  double duration = 0;
  if (result.MetaData.VideoMetaData && result.MetaData.VideoMetaData->DurationInSeconds > 0) {
    duration = result.MetaData.VideoMetaData->DurationInSeconds;
  } else {
    // No duration recorded: the rendition's own length.
    int64_t ms = 0;
    for (const auto& seg : rendition) ms += seg.Duration;
    duration = double(ms) / 1000;
  }
  const std::string origDir = workDir + "/" + std::string(api::kVideoRepOrig);
  (void)MakeFolders(origDir, 0700);  // a failure shows when the first part is created
  // The previews were made from this same reader, which may stand anywhere by now. SplitFile
  // copies from the current position, so without the rewind the start of the original could be
  // missing.
  if (Error err = reader.Reset()) return Fail(err);
  // One original part for each rendition segment, and at least one, since SplitFile refuses a
  // count of 0.
  auto parts = SplitFile(logger_, reader, reader.Size(), origDir, int(std::max<size_t>(rendition.size(), 1)), duration);
  if (!parts) return Fail(parts.error());
  // Catches a source that changed since the row was hashed, or that was longer or shorter than its
  // reported size. This comes before the create request, so nothing has been announced for such a
  // file.
  if (Error err = holdsHashedContent(medium, *parts)) return Fail(err);
  result.Chunks[std::string(api::kVideoRepOrig)] = std::move(*parts);
  return result;
}

// Returns the remote id when the video is uploaded, an empty optional when the server already has
// it, and an error otherwise. The claim on the row is held until the function returns, so it spans
// the preparation and the transfer as well as the announcement. The observer may be null here.
Result<std::optional<api::ID>> UploadService::UploadVideo(const Context& ctx, db::Medium& medium,
                                                          const std::string& workDir, UploadObserver* observer,
                                                          std::shared_ptr<media::ReadCloserWithSize> reader,
                                                          const std::optional<FileVersion>& hashed) {
  const std::optional<api::ID> collectionId = repo_->GetDefaultCollectionId(ctx);
  const Bytes collectionKey = repo_->GetDefaultCollectionKey(ctx);
  // A new key for each call. It encrypts the metadata and the files, and is itself sent encrypted
  // with the collection key.
  const Bytes mediaKey = crypto::NewKey();
  if (!collectionId || collectionKey.empty()) {
    return Fail(Error("failed to get defaultCollectionId or defaultCollectionKey"));
  }

  // An earlier announcement of the row is finished or withdrawn before a new one.
  AnnouncementClaim claim(*this, medium.ID, true);
  // An error or an id ends the upload here; an id means that the earlier announcement has been
  // settled as an upload. Only an empty answer leads to a new one.
  if (auto settled = settleBeforeAnnouncing(ctx, medium); !settled || *settled) return settled;

  if (observer) observer->Processing(medium.ID);
  auto previews = mediaProvider_->GetAllImageRepresentationReader(ctx, &medium, reader);
  if (!previews) return Fail(previews.error());
  auto prepared = prepareVideo(ctx, medium, workDir, *reader);
  if (!prepared) return Fail(Wrap(prepared.error(), fmt::format("video pre-processing failed for {}", medium.ID)));
  // Added after prepareVideo has succeeded; uploadVideo needs the previews for the sizes in its
  // request and for the list of files.
  prepared->Preview.FileMap = std::move(*previews);
  return uploadVideo(ctx, medium, observer, *prepared, *collectionId, collectionKey, mediaKey, hashed);
}

// Announces the video, sends its files and confirms it, in that order. The server's answer
// supplies the id and the addresses, so no file can be sent before the request. From
// recordAnnouncement on, a failure leaves a recorded announcement behind, which the next attempt
// settles first.
Result<std::optional<api::ID>> UploadService::uploadVideo(const Context& ctx, db::Medium& medium,
                                                          UploadObserver* observer,
                                                          const VideoPreProcessingResult& prepared,
                                                          api::ID collectionId, const Bytes& collectionKey,
                                                          const Bytes& mediaKey,
                                                          const std::optional<FileVersion>& hashed) {
  if (observer) observer->Uploading(medium.ID);
  // Read once, so a change of the override during the transfer applies to the next upload.
  const int concurrency = currentUploadConcurrency();

  auto encoded = api::MetadataCodec().Encode(prepared.MetaData);
  if (!encoded) return Fail(encoded.error());
  auto cryMeta = crypto::Encrypt(*encoded, mediaKey);
  if (!cryMeta) return Fail(cryMeta.error());
  auto cryKey = crypto::Encrypt(mediaKey, collectionKey);
  if (!cryKey) return Fail(Wrap(cryKey.error(), "failed to encrypt media key"));

  api::CreateVideoRequest request;
  request.MetaDataFormat = kMetaDataFormat;
  request.CollectionId = collectionId;
  request.Preview.UploadSizes = prepared.Preview.UploadSizes();
  request.CryMeta = std::move(*cryMeta);
  request.CryKey = std::move(*cryKey);
  // The sizes announced here are those of the encrypted segments, the same numbers the transfer
  // uses later.
  request.Chunks = prepared.Chunks;
  request.AspectRatio = prepared.MetaData.AspectRatio();
  request.Timestamp = prepared.MetaData.Timestamp;
  request.Type = api::MediaType::Video;
  request.Format = kVideoFormat;
  request.Hidden = medium.Hidden == 1;
  request.Liked = medium.Liked == 1;

  auto created = client_.CreateVideoMediaRequest(ctx, request);
  // A conflict arrives as an ordinary answer with its status, not as an error. It has to be
  // handled before the answer's id is looked at, because the empty-id check below would report a
  // failure.
  if (created && created->Status == kStatusConflict) return std::nullopt;
  if (!created && refusedStatus(created.error()) == kStatusInsufficientStorage) {
    return Fail(ErrStorageQuotaExceeded);
  }
  if (!created) return Fail(Wrap(created.error(), "failed to create media for"));
  const api::CreateVideoResponse& answer = created->Value;
  // A default id would end up in the row and in each storage key, so it is refused before anything
  // is recorded.
  if (answer.Id == api::ID()) return Fail(Wrap(Error("no media record in the answer"), "failed to create media for"));
  // Stored before the first byte is sent: if the process stops during the transfer, the id and the
  // key are still known to the next attempt.
  if (Error err = recordAnnouncement(ctx, medium, answer.Id, mediaKey)) return Fail(err);

  auto files = prepared.UploadFiles(medium.LocalReference.value_or(""), answer.Id.String(), answer.UploadUrls.Preview,
                                    answer.UploadUrls.Chunks, answer.UseXxh3ChecksumHeader);
  if (!files) return Fail(Wrap(files.error(), "failed to create upload files"));
  logger_.Debug("Upload files: " + files->String());

  auto tracker = newItemUploadProgressTracker(medium.ID, files->TotalSize(), observer);
  auto checksums =
      files->UploadEncrypted(logger_, ctx, uploadClient_, fileThreads_, concurrency, tracker.get(), mediaKey);
  if (!checksums) return Fail(Wrap(checksums.error(), "failed to upload file"));
  // Checked after the transfer and before the confirmation, so a file modified while its upload
  // was running is not confirmed with metadata that belongs to its earlier content.
  if (Error err = UnchangedSinceHashed(medium.LocalReference.value_or(""), hashed)) return Fail(err);
  // Also precedes the confirmation, so the checksums are on record if confirming fails.
  if (Error err = recordChecksums(ctx, medium, answer.Id, *checksums)) return Fail(err);

  if (observer) observer->Confirming(medium.ID);
  return confirmAndStore(ctx, medium, answer.Id, *checksums, prepared.MetaData, mediaKey);
}

// Runs one video from the work folder to the clean-up and reports the outcome to the observer.
// None of the three outcomes returns early, because the clean-up at the end has to follow each of
// them. The returned error is that of the upload alone; clean-up failures are logged.
Error UploadService::uploadVideoItem(const Context& ctx, db::Medium& medium, UploadObserver& observer,
                                     media::ReadCloserWithSize& reader, const std::optional<FileVersion>& hashed,
                                     std::chrono::steady_clock::time_point start) {
  const std::string reference = medium.LocalReference.value_or("");
  logger_.Debug("uploading video", slog::Int64("id", medium.ID), slog::String("name", medium.FileName),
                slog::Int64("size", medium.LocalSize.value_or(0)), slog::String("localReference", reference));
  std::string dataDir;
  // A missing data folder is logged and does not stop the upload; the work folder then becomes a
  // relative path.
  if (auto dir = platform_->DataDirectory()) {
    dataDir = *dir;
  } else {
    logger_.Error(dir.error().Text());
  }
  const std::string workDir = workFolder(dataDir, medium.ID);
  (void)MakeFolders(workDir, 0700);  // a failure shows when the upload writes there

  const auto videoStart = std::chrono::steady_clock::now();
  auto uploaded = UploadVideo(ctx, medium, workDir, &observer, borrowed(&reader), hashed);
  Error result;
  if (!uploaded) {
    // A changed file is not shown to the observer as a failed upload, but the error is still
    // returned so that the caller can act on it.
    if (!IsContentChanged(uploaded.error())) observer.Error(medium.ID, uploaded.error());
    result = uploaded.error();
  } else if (!*uploaded) {
    // The server already has this video, so the local row is dropped and the call succeeds. A
    // failed deletion is only logged.
    if (Error err = repo_->DeleteMedia(ctx, medium.ID)) logger_.Error(err.Text());
    logger_.Warn("video is already uploaded", slog::Int64("id", medium.ID), slog::String("name", medium.FileName));
  } else {
    observer.Uploaded(medium.ID);
    logger_.Info("uploaded video", slog::Int64("id", medium.ID), slog::String("remoteId", (*uploaded)->String()),
                 slog::String("duration", ElapsedMs(videoStart)));
    logger_.Debug("uploading took ", slog::Int64("id", medium.ID), slog::String("localRef", reference),
                  slog::String("duration", ElapsedMs(start)));
    // The upload already stands at this point, so a failure here is a warning and does not change
    // the result.
    if (Error err = repo_->MarkCollectionsDirtyByCoverMedia(ctx, medium.ID)) {
      logger_.Warn("failed to mark collections dirty by cover media", slog::Int64("id", medium.ID), slog::Err(err));
    }
  }

  // The clean-up runs also after a cancellation, so it does not take the upload's context.
  const Context cleanup = Context::Background();
  // The preview keys and representations are released before the work folder goes, and each step
  // runs even if the one before it failed.
  if (Error err = mediaProvider_->ReleaseAllMediaKeys(cleanup, medium.ID)) logger_.Error(err.Text());
  if (Error err = mediaProvider_->ReleaseVideoUploadRepresentations(medium.ID, medium.FileName)) {
    logger_.Warn("failed to clean video upload", slog::Int64("id", medium.ID), slog::Err(err));
  }
  std::error_code ec;
  // Removes the rendition, its segments and the original's parts. UploadVideo has returned, so the
  // transfer no longer needs them. A folder left by a killed process is removed when a service is
  // next built.
  std::filesystem::remove_all(workDir, ec);
  if (ec) logger_.Error("failed to cleanup video work directory: " + ec.message());
  return result;
}

}  // namespace orvanta::sync
