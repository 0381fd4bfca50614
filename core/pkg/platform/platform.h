// The host as the portable core sees it.
//
// The core never touches the host system directly: it holds one `Platform`. Operations that take
// time (text recognition, neural-network runs, ...) return a lazy task (utils/async_wrapper.h):
// building it only checks arguments; the work runs when the caller starts the task, as a rule
// through AsyncTaskWrapper under the caller's context. The errors of the plain getters exist for
// hosts whose answers can fail; the desktop never fails them.
//
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/read_closer_with_size.h"
#include "platform/float_array.h"
#include "platform/types.h"
#include "utils/async_wrapper.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::platform {

// A host's plain line logger.
class Logger {
 public:
  virtual ~Logger() = default;
  // Levels are those of the structured logger: -4 debug, 0 info, 4 warning, 8 error.
  virtual void Log(slog::Level level, std::string_view message) = 0;
};

// Text recognition of an image file; never attached on the desktop.
class OcrRunner {
 public:
  virtual ~OcrRunner() = default;
  virtual Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) = 0;
};

// Runs a named neural-network model over input bytes of the given shape and returns its output
// rows. Implementations serialise runs themselves; callable from any thread.
class OnnxRunner {
 public:
  virtual ~OnnxRunner() = default;
  virtual Result<FloatRows> RunOnnx(const std::string& modelName, std::span<const uint8_t> input,
                                    std::span<const int64_t> shape) = 0;
};

// Opens the original of a local reference: a file, or a member of a zip archive when the
// reference names one (platform/zip_reader.h). The caller owns the reader.
class PlatformOriginalReader {
 public:
  virtual ~PlatformOriginalReader() = default;
  virtual Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& reference) = 0;
};

// Offered by hosts whose folder rescans move a last-scan time once the core has registered the
// listed items; the core tests its platform for it.
class folderRescanCommitter {
 public:
  virtual ~folderRescanCommitter() = default;
  virtual Error CommitFolderRescan(const std::string& folderPath, const std::string& cursor) = 0;
};

// Offered by an Android host (Name "android"); the core tests its platform for it. The desktop
// offers neither of the mobile interfaces.
class AndroidMediaPlatform {
 public:
  virtual ~AndroidMediaPlatform() = default;
  // The device's media folders (buckets), their names joined by "|||"; empty for none.
  virtual Result<std::string> GetMediaBuckets() = 0;
  // The device's media after cursor as a serialised LocalMediaItems message
  // (platform/protobuf/platform.proto).
  virtual Result<std::vector<uint8_t>> LocalMediaItems(const std::string& cursor) = 0;
};

// Offered by an Android host: the media access its user granted, as the onboarding screen reads
// it ("fullAccess" for every photo and video).
class AndroidPlatform {
 public:
  virtual ~AndroidPlatform() = default;
  virtual Result<std::string> GetMediaPermission() = 0;
};

// Offered by an iOS host (Name "iOS"); the core tests its platform for it.
class IOSMediaPlatform {
 public:
  virtual ~IOSMediaPlatform() = default;
  // The device's album names as a serialised LocalMediaAlbums message.
  virtual Result<std::vector<uint8_t>> GetMediaAlbums() = 0;
  // As AndroidMediaPlatform::LocalMediaItems.
  virtual Result<std::vector<uint8_t>> LocalMediaItems(const std::string& cursor) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Result<std::string> CacheDirectory() = 0;
  virtual Result<std::string> DataDirectory() = 0;
  virtual Result<std::string> DeviceID() = 0;
  virtual std::string GetConnectionType() = 0;
  // The local zone's UTC offset in minutes.
  virtual Result<int> GetCurrenUTCOffsetMinutes() = 0;
  virtual Result<std::shared_ptr<AsyncTask>> GetImageClassification(const std::string& path) = 0;
  // A culture name such as "de-AT".
  virtual Result<std::string> GetLocale() = 0;
  // The displayed width and height of the photo at a local reference.
  virtual Result<Dimensions> GetOriginalImageDimensions(const std::string& reference) = 0;
  // A video's displayed size, duration, rates, capture time, camera and position.
  virtual Result<VideoMetaData> GetVideoMetaData(const std::string& reference) = 0;
  // Stills of the video's first frame, one per setting, each scaled to cover the setting's size
  // and cropped to it exactly, written to its TargetPath when the task runs.
  virtual Result<std::shared_ptr<AsyncTask>> GetVideoPreview(const std::string& reference,
                                                             const ResizeSettingList& settings) = 0;
  // How many jobs the core may run at once.
  virtual Result<int> GetWorkerCount() = 0;
  // One local file by its reference (platform/scan.h for the desktop's rules).
  virtual Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) = 0;
  virtual std::shared_ptr<platform::Logger> Logger() = 0;
  virtual Result<std::string> Name() = 0;
  // A full listing of one sync folder as a serialised LocalMediaItems message
  // (platform/protobuf/platform.proto) whose next_cursor the core commits once it has registered
  // the items (folderRescanCommitter).
  virtual Result<std::vector<uint8_t>> RescanFolder(const std::string& folderPath) = 0;
  virtual Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) = 0;
  // A task that writes the representations of the photo at a local reference, one per setting in
  // list order (largest first); its result is "ok" or "error".
  virtual Result<std::shared_ptr<AsyncTask>> ScaleMediaAll(const std::string& reference,
                                                           const ResizeSettingList& settings) = 0;
  // The task's result is the model's output rows as EncodeFloatsArray bytes.
  virtual std::shared_ptr<AsyncDataTask> RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                                      const IntegerList& shape) = 0;
  // Re-encodes the video as an H.264 (High, level 4.0, yuv420p) and AAC MP4 file at target, at
  // bitrateMbps megabits per second, scaled to width × height when either is above 0 (the other
  // then follows the aspect ratio).
  virtual Result<std::shared_ptr<AsyncTask>> TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                           const std::string& target, int width,
                                                                           int height, int bitrateMbps) = 0;
  virtual Result<std::string> Version() = 0;
};

}  // namespace orvanta::platform
