/*
 * Builds the upload service, clears folders left by an earlier run, holds the concurrency setting
 * and queues single rows. The factory sweeps leftover folders before the service object exists, so
 * no upload of that service can own one of them. The constructor fixes a default concurrency of at
 * least 1; an override, shared between threads under a reader-writer lock, takes its place while
 * it is positive. Queuing goes through the repository first and reaches the observer only once the
 * mark has succeeded.
 */
#include "sync/upload_service.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/repo.h"
#include "platform/platform.h"
#include "utils/fs.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;

// An empty string is refused, so a bare "upload_" with no id after it is never taken for a staging
// folder.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the folders of `dir` (not symbolic links) whose names `matches`; a missing or
// unreadable folder is passed over, a failed removal logged at WARN.
template <class Match>
void removeFolders(const std::string& dir, Match matches, const slog::Logger& logger) {
  std::error_code ec;
  // A folder that cannot be opened yields the end iterator with ec set, and a failed increment
  // also sets ec, so either one ends the loop without throwing.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so a link to a folder passes it and needs the separate
    // is_symlink test. An entry whose type cannot be read counts as no directory and is skipped.
    if (!matches(it->path().filename().string()) || !it->is_directory(kind) || it->is_symlink(kind)) continue;
    // Kept apart from ec, which steers the loop: one failed removal must not stop the remaining
    // folders from being tried.
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) {
      logger.Warn("failed to remove the folder of an earlier upload",
                  slog::Err(PathError("remove", it->path().string(), removed.value())));
    }
  }
}

// What uploads of an earlier run of the program left when it ended before releasing them (a
// killed process runs no clean-up): the staging folders "upload_<id>" of archive members in
// <cache folder>/takeout and the video work folders "<id>" in <data folder>/uploads.
void removeLeftoverUploadFolders(platform::Platform& platform, const slog::Logger& logger) {
  if (auto cache = platform.CacheDirectory()) {
    // The prefix is 7 characters long and is tested first, so substr(7) cannot throw on a shorter
    // name. "upload_000042" leaves "000042" and matches; "upload_42.tmp" does not.
    auto staging = [](std::string_view name) { return name.starts_with("upload_") && allDigits(name.substr(7)); };
    removeFolders(*cache + "/takeout", staging, logger);
  }
  if (auto data = platform.DataDirectory()) {
    removeFolders(*data + "/uploads", allDigits, logger);
  }
}

}  // namespace

UploadService::UploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                             std::shared_ptr<media_cache::Provider> mediaProvider,
                             std::shared_ptr<platform::Platform> platform, api::ApiClient client,
                             api::HttpClient uploadClient, int uploadConcurrency)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      uploadClient_(std::move(uploadClient)),
      mediaProvider_(std::move(mediaProvider)),
      client_(std::move(client)),
      platform_(std::move(platform)),
      uploadConcurrency_(std::max(uploadConcurrency, 1)) {
  // Tests the members, since the parameters of the same meaning have already been moved from.
  if (!repo_ || !mediaProvider_ || !platform_) throw std::invalid_argument("upload service needs its collaborators");
}

std::shared_ptr<UploadService> NewUploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                                std::shared_ptr<media_cache::Provider> mediaProvider,
                                                std::shared_ptr<platform::Platform> platform, api::ApiClient client,
                                                api::HttpClient uploadClient, int uploadConcurrency) {
  // Must come before the moves below, which empty platform and logger. A null platform is passed
  // over here and rejected by the constructor.
  if (platform) removeLeftoverUploadFolders(*platform, logger);
  return std::make_shared<UploadService>(std::move(repo), std::move(logger), std::move(mediaProvider),
                                         std::move(platform), std::move(client), std::move(uploadClient),
                                         uploadConcurrency);
}

void UploadService::SetUploadConcurrencyOverride(int n) {
  std::unique_lock lock(overrideMu_);
  overrideConcurrency_ = n;
}

void UploadService::ClearUploadConcurrencyOverride() {
  std::unique_lock lock(overrideMu_);
  overrideConcurrency_ = 0;
}

int UploadService::currentUploadConcurrency() const {
  std::shared_lock lock(overrideMu_);
  // Zero or a negative override means none is set, so the result is never below 1.
  return overrideConcurrency_ > 0 ? overrideConcurrency_ : uploadConcurrency_;
}

Error UploadService::AddUpload(const Context& ctx, int64_t mediaId, MediaObserver& observer) {
  auto medium = repo_->FindMediaById(ctx, mediaId);
  if (!medium) return Errorf("could not find media with id: {}", mediaId);
  // Relies on the numeric order of the states: those above Unset return success without touching
  // the row.
  if (medium->State > db::MediaState::Unset) return {};
  if (Error err = repo_->MarkForUpload(ctx, mediaId)) return err;
  observer.MediaStateUpdated(mediaId, db::MediaState::Queued);
  return {};
}

}  // namespace orvanta::sync
