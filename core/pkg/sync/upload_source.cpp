// Opening and releasing the file of one upload (UploadService::PrepareUploadSource, UploadSource).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media_cache/provider.h"
#include "platform/platform.h"
#include "platform/readers.h"
#include "platform/zip_reader.h"
#include "sync/upload_service.h"
#include "utils/fs.h"

namespace orvanta::sync {
namespace {

// Removes a folder with everything in it; a missing one is no error.
Error removeAll(const std::string& path) {
  // The overload with an error code does not throw on file system errors, which matters because
  // the destructor and the noexcept move assignment call this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? PathError("remove", path, ec.value()) : Error();
}

}  // namespace

Result<FileVersion> CurrentFileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // The time is joined into one count of nanoseconds: 1,700,000,000 s and 5 ns give
  // 1,700,000,000,000,000,005, which fits in 64 bits.
  return FileVersion{.Size = int64_t(st.st_size),
                     .ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Without a recorded version there is nothing to compare and the check passes. A file that can no
// longer be examined counts as changed.
Error UnchangedSinceHashed(const std::string& path, const std::optional<FileVersion>& hashed) {
  if (!hashed) return {};
  auto now = CurrentFileVersion(path);
  if (now && *now == *hashed) return {};
  return ContentChangedError(fmt::format("file {} changed since it was hashed", path));
}

// The exchanges leave the other source without a staging path, so exactly one object removes the
// folder. A plain move would leave the optional engaged and the string unspecified.
UploadSource::UploadSource(UploadSource&& other) noexcept
    : Reader(std::move(other.Reader)),
      LocalReference(std::move(other.LocalReference)),
      Hashed(std::exchange(other.Hashed, std::nullopt)),
      stagingDirectory(std::exchange(other.stagingDirectory, {})) {}

UploadSource& UploadSource::operator=(UploadSource&& other) noexcept {
  if (this != &other) {
    if (!stagingDirectory.empty()) (void)removeAll(stagingDirectory);
    Reader = std::move(other.Reader);
    LocalReference = std::move(other.LocalReference);
    Hashed = std::exchange(other.Hashed, std::nullopt);
    stagingDirectory = std::exchange(other.stagingDirectory, {});
  }
  return *this;
}

UploadSource::~UploadSource() {
  // The reader goes first: its file lies in the folder.
  Reader.reset();
  if (!stagingDirectory.empty()) (void)removeAll(stagingDirectory);
}

// The folder is removed even when the reader's release failed, and both errors are returned
// together. If removal fails the path is kept, so another call or the destructor tries again.
Error UploadSource::Release() {
  Error readerErr = Reader ? Reader->Release() : Error();
  Error folderErr;
  if (!stagingDirectory.empty()) {
    folderErr = removeAll(stagingDirectory);
    if (!folderErr) stagingDirectory.clear();
  }
  return JoinErrors({readerErr, folderErr});
}

// A plain path is opened in place and the source owns no folder; an archive member is first
// extracted to a folder named after the row.
Result<UploadSource> UploadService::PrepareUploadSource(int64_t mediaId, const std::string& localReference) {
  UploadSource source;
  if (!platform::IsArchiveMember(localReference)) {
    auto reader = mediaProvider_->GetOriginalReader(localReference);
    if (!reader) return Fail(reader.error());
    if (!*reader) return Fail(Errorf("failed to get original reader for {}: nil reader returned", localReference));
    source.Reader = std::move(*reader);
    source.LocalReference = localReference;
    return source;
  }

  auto cacheDir = platform_->CacheDirectory();
  if (!cacheDir) return Fail(cacheDir.error());
  // Row 42 gets "takeout/upload_000042" below the cache folder.
  const std::string staging = fmt::format("{}/takeout/upload_{:06d}", *cacheDir, mediaId);
  // Every failure from here on takes the staging folder with it.
  auto fail = [&](const Error& err) { return Fail(JoinErrors({err, removeAll(staging)})); };

  platform::UnzippedPath unzipped = platform::GetUnzippedPath(localReference, staging);
  if (unzipped.Err) return fail(unzipped.Err);
  // The archive went away between the two looks.
  if (!unzipped.IsArchive) return fail(Errorf("invalid file path: {}", localReference));
  auto reader = platform::NewPathReadCloserSizer(unzipped.Path);
  if (!reader) return fail(reader.error());
  source.Reader = std::move(*reader);
  source.LocalReference = unzipped.Path;
  // Set last: until here fail() removes the folder, from here on the source does.
  source.stagingDirectory = staging;
  return source;
}

}  // namespace orvanta::sync
