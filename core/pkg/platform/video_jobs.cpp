// The desktop platform's video operations: metadata, preview stills and H.264 renditions.
#include "platform/video_jobs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/video_metadata.h"
#include "platform/zip_reader.h"
#include "utils/fs.h"

namespace orvanta::platform {
namespace {

// A fresh 0700 folder below parent, named prefix and six random characters.
Result<std::string> makeTempFolder(const std::string& parent, std::string_view prefix) {
  std::string pattern = fmt::format("{}/{}XXXXXX", parent, prefix);
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathError("mkdtemp", pattern, errno));
  return pattern;
}

void removeFolder(const std::string& folder, const slog::Logger& logger) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec)
    logger.Warn("failed to remove extraction folder", slog::String("path", folder),
                slog::String("error", ec.message()));
}

// The rendition's file, made (or cut back to empty) owner-only before the tool writes it: the tool
// would create it readable by all, and it holds the user's video in the clear.
Error makePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = PathError("chmod", path, errno);
  ::close(fd);
  return err;
}

// A transcode: the target is made private when the run starts and removed when the run fails; a source extracted into a folder
// of its own (folder not empty) loses the folder when the run ends, or when the task is
// destroyed without having run.
class transcodeTask final : public AsyncTask {
 public:
  transcodeTask(std::shared_ptr<ToolTask> run, std::string target, std::string folder, slog::Logger logger)
      : run_(std::move(run)), target_(std::move(target)), folder_(std::move(folder)), logger_(std::move(logger)) {}
  ~transcodeTask() override { removeOnce(); }

  void CancelTask() override { run_->CancelTask(); }
  std::string Result() override { return run_->Result(); }
  Error StartTask() override {
    Error err = makePrivateFile(target_);
    if (err) err = Wrap(err, "failed to create rendition");
    if (!err) {
      err = run_->StartTask();
      // A failed run leaves no rendition, not even the empty file made for it.
      if (err) ::unlink(target_.c_str());
    }
    removeOnce();
    return err;
  }

 private:
  void removeOnce() {
    std::lock_guard lock(mu_);
    if (removed_ || folder_.empty()) return;
    removed_ = true;
    removeFolder(folder_, logger_);
  }

  std::shared_ptr<ToolTask> run_;
  const std::string target_;
  const std::string folder_;
  const slog::Logger logger_;
  std::mutex mu_;
  bool removed_ = false;
};

std::string parentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The fields the client uses of a probe, at DEBUG; never the tags, which carry positions and names.
const VideoMetaData& logMetaData(const slog::Logger& logger, const VideoMetaData& md) {
  logger.Debug("video metadata", slog::Int("width", md.Width), slog::Int("height", md.Height),
               slog::Float64("duration", md.DurationInSeconds), slog::Float64("fps", md.Fps),
               slog::Int("bits_per_second", md.BitsPerSecond));
  return md;
}

// The size of the file at path, 0 when it cannot be read (the tool then reports the failure).
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A scale side for the tool: 0 becomes -2, the size that keeps the aspect ratio and is even, as
// the H.264 encoder needs.
int scaleSide(int side) { return side == 0 ? -2 : side; }

}  // namespace

Result<std::shared_ptr<AsyncTask>> PrepareScaledVideoPreview(const std::string& reference,
                                                             const ResizeSettingList& settings,
                                                             DesktopPlatform& platform) {
  if (settings.Size() == 0) return Fail(Error("no resize settings provided"));
  std::string graph;
  for (int k = 0; k < settings.Size(); k++) {
    const ResizeSetting& s = settings.Get(k);
    if (k > 0) graph += ';';
    graph += fmt::format("[0:v]scale=w={}:h={}:force_original_aspect_ratio=increase,crop={}:{}[out{}]", s.Width,
                         s.Height, s.Width, s.Height, k);
  }
  Result<std::string> input = FileArgument(reference);
  if (!input) return Fail(input.error());
  std::vector<std::string> args = {"-y"};
  std::vector<std::string> confined = MediaInputOptions();
  args.insert(args.end(), confined.begin(), confined.end());
  args.insert(args.end(), {"-i", *input, "-ss", "00:00:00.000", "-filter_complex", graph});
  for (int k = 0; k < settings.Size(); k++) {
    const ResizeSetting& s = settings.Get(k);
    Result<std::string> target = FileArgument(s.TargetPath);
    if (!target) return Fail(target.error());
    // "-update" has the image writer take the name as it is, never "%d" in it as a frame number.
    args.insert(args.end(), {"-map", fmt::format("[out{}]", k), "-frames:v", "1", "-update", "1"});
    if (s.Quality > 0) args.insert(args.end(), {"-q:v", std::to_string(s.Quality)});
    args.push_back(*target);
  }
  Result<std::shared_ptr<ToolTask>> task = platform.CallFFMPEG("ffmpeg", std::move(args), fileSize(reference));
  if (!task) return Fail(task.error());
  return std::shared_ptr<AsyncTask>(*task);
}

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::GetVideoPreview(const std::string& reference,
                                                                    const ResizeSettingList& settings) {
  return PrepareScaledVideoPreview(reference, settings, *this);
}

Result<VideoMetaData> DesktopPlatform::GetVideoMetaData(const std::string& reference) {
  Result<platform::LocalMediaItem> item = LocalMediaItem(reference);
  if (!item) return Fail(item.error());
  const Context ctx = Context::Background();

  if (splitZipPath(reference).found) {
    auto reader = GetOriginalReader(reference);
    if (!reader) return Fail(reader.error());
    std::shared_ptr<media::ReadCloserWithSize> in(std::move(*reader));
    int64_t size = in->Size();
    Result<VideoMetaData> md = ExtractVideoMetaDataReader(ctx, *item, in, size, *this);
    (void)in->Close();
    if (md) logMetaData(logger_, *md);
    return md;
  }

  Result<FFMpegData> data = ExtractProbeData(ctx, reference, *this);
  if (!data) return Fail(data.error());
  auto reader = GetOriginalReader(reference);
  if (!reader) return Fail(reader.error());
  int64_t size = (*reader)->Size();
  (void)(*reader)->Close();
  Result<VideoMetaData> md = convertFFMpegDataToVideoMetaData(*data, *item, size, logger_);
  if (md) logMetaData(logger_, *md);
  return md;
}

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                                  const std::string& target, int width,
                                                                                  int height, int bitrateMbps) {
  // An archive member gets a folder of its own, so that runs for same-named members of different
  // archives never share a file.
  std::string input = source;
  std::string folder;
  auto fail = [&](Error err) -> Result<std::shared_ptr<AsyncTask>> {
    if (!folder.empty()) removeFolder(folder, logger_);
    return Fail(std::move(err));
  };
  if (splitZipPath(source).found) {
    Result<std::string> made = makeTempFolder(cacheDirectory_, "transcode-");
    if (!made) return fail(Wrap(made.error(), "failed to get unzipped path"));
    folder = *made;
    UnzippedPath unzipped = GetUnzippedPath(source, folder);
    if (unzipped.Err) return fail(Wrap(unzipped.Err, "failed to get unzipped path"));
    input = unzipped.Path;
  }
  // The rendition holds the user's video in the clear.
  if (Error err = MakeFolders(parentFolder(target), 0700)) return fail(Wrap(err, "failed to create directory"));

  Result<std::string> in = FileArgument(input);
  if (!in) return fail(in.error());
  Result<std::string> out = FileArgument(target);
  if (!out) return fail(out.error());
  std::vector<std::string> args = MediaInputOptions();
  args.insert(args.end(), {"-i", *in, "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "h264", "-profile:v", "high", "-level",
                           "4.0", "-pix_fmt", "yuv420p", "-b:v", fmt::format("{}M", bitrateMbps)});
  if (width > 0 || height > 0) {
    args.insert(args.end(), {"-vf", fmt::format("scale={}:{}", scaleSide(width), scaleSide(height))});
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y", *out});

  Result<std::shared_ptr<ToolTask>> task = CallFFMPEG("ffmpeg", std::move(args), fileSize(input));
  if (!task) return fail(task.error());
  return std::shared_ptr<AsyncTask>(std::make_shared<transcodeTask>(*task, target, folder, logger_));
}

}  // namespace orvanta::platform
