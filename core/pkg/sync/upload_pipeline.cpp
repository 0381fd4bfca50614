#include "sync/upload_pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "db/repo.h"
#include "media_cache/provider.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "platform/zip_reader.h"
#include "search/search_service.h"
#include "sync/upload_service.h"

namespace orvanta::sync {

namespace {

bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

bool cancelled(const Error& err) { return Is(err, ErrorKind::Cancelled) || Is(err, ErrorKind::DeadlineExceeded); }

// Whether the file, seen as `seen`, was modified less than the quiet time before now: a copy may
// still be writing it. A time further ahead than the quiet time (a camera's clock, kept by the
// copy) tells nothing of a writer.
bool modifiedLately(const FileVersion& seen) {
  using std::chrono::nanoseconds;
  const nanoseconds quiet = kQuietTime;
  const nanoseconds age = std::chrono::system_clock::now().time_since_epoch() - nanoseconds(seen.ModifiedNs);
  return age > -quiet && age < quiet;
}

// Runs its action when the scope ends, also while an exception passes; what the action throws
// is logged and dropped, since it may run during unwinding.
class atScopeEnd {
 public:
  atScopeEnd(const slog::Logger& logger, std::function<void()> action) : logger_(logger), action_(std::move(action)) {}
  atScopeEnd(const atScopeEnd&) = delete;
  atScopeEnd& operator=(const atScopeEnd&) = delete;
  ~atScopeEnd() {
    try {
      action_();
    } catch (const std::exception& e) {
      logger_.Error("upload clean-up failed", slog::String("err", e.what()));
    } catch (...) {
      logger_.Error("upload clean-up failed", slog::String("err", "unknown exception"));
    }
  }

 private:
  const slog::Logger& logger_;
  std::function<void()> action_;
};

}  // namespace

UploadPipeline::UploadPipeline(std::shared_ptr<db::Repo> repo, std::shared_ptr<UploadService> uploadService,
                               std::shared_ptr<platform::Platform> platform,
                               std::shared_ptr<media_cache::Provider> mediaProvider,
                               std::shared_ptr<search::SearchService> searchService, slog::Logger logger,
                               std::string platformName)
    : repo_(std::move(repo)),
      uploadService_(std::move(uploadService)),
      platform_(std::move(platform)),
      mediaProvider_(std::move(mediaProvider)),
      searchService_(std::move(searchService)),
      logger_(std::move(logger)),
      platformName_(std::move(platformName)) {
  if (!repo_ || !uploadService_ || !platform_ || !mediaProvider_ || !searchService_) {
    throw std::invalid_argument("upload pipeline needs its collaborators");
  }
}

bool UploadPipeline::outsideAllowedBuckets(const std::string& collection,
                                           const std::optional<std::vector<std::string>>& allowed) const {
  if (platformName_ == "iOS" || collection.empty() || !allowed || allowed->empty()) return false;
  return std::find(allowed->begin(), allowed->end(), collection) == allowed->end();
}

Error UploadPipeline::removeItem(const Context& ctx, const db::Medium& gone, UploadReporter& reporter) {
  // The queue lets go of the item: it counts as done with.
  reporter.ItemState(gone.ID, db::MediaState::Queued);
  Error err = repo_->DeleteMedia(ctx, gone.ID);
  // Its path goes with it: a file that comes back is found again by the next scan.
  if (!err && gone.LocalReference) err = repo_->ForgetLocalFile(ctx, *gone.LocalReference);
  if (err) {
    logger_.Error("failed to delete upload item", slog::Int64("id", gone.ID), slog::String("file", gone.FileName),
                  slog::String("err", err.Text()));
  }
  reporter.MediaRemoved(gone.ID);
  return err;
}

Result<UploadOutcome> UploadPipeline::Run(const Context& ctx, const db::Medium* medium,
                                          const std::optional<std::vector<std::string>>& allowedBuckets,
                                          const std::string& backupMode, UploadReporter& reporter) {
  if (!medium) return Fail(Error("upload item is nil"));
  const db::Medium& m = *medium;
  if (!present(m.LocalReference)) return Fail(Errorf("upload item {} has no local reference", m.ID));
  const std::string& reference = *m.LocalReference;

  // A file gone, or a folder not to be backed up, takes its row along.
  auto removed = [&](const db::Medium& gone, UploadOutcome why) -> Result<UploadOutcome> {
    if (Error err = removeItem(ctx, gone, reporter)) return Fail(std::move(err));
    return why;
  };

  logger_.Info("Processing upload item: " + reference);
  logger_.Debug("processing needs import", slog::Int64("id", m.ID), slog::String("file", reference));

  // The version of a plain file when the attempt first looks at it: one modified within the quiet
  // time is not read, and an attempt that fails while the file changes is no failure of the file.
  // The staged copy of an archive member changes under nobody's hand.
  std::optional<FileVersion> first;
  if (!platform::IsArchiveMember(reference)) {
    if (auto seen = CurrentFileVersion(reference)) first = *seen;
  }
  // A file still being written: the row stays queued, its attempts uncounted, for a later run.
  auto stillChanging = [&](const db::Medium& changing) -> Result<UploadOutcome> {
    logger_.Info("file is still being written, left for a later run", slog::Int64("id", changing.ID),
                 slog::String("file", reference));
    reporter.ItemState(changing.ID, db::MediaState::Queued);
    reporter.MediaStateUpdated(changing.ID, db::MediaState::Queued);
    return UploadOutcome::StillChanging;
  };
  auto changedUnder = [&](const Error& err) {
    return !cancelled(err) && (IsContentChanged(err) || UnchangedSinceHashed(reference, first));
  };

  Result<platform::LocalMediaItem> found = platform_->LocalMediaItem(reference);
  if (!found) {
    logger_.Warn("local media lookup failed before import", slog::Int64("id", m.ID),
                 slog::String("local_reference", reference), slog::String("err", found.error().Text()),
                 slog::Bool("nil_item", true));
    // Only a file that is gone takes its row along; the row stays for a later attempt otherwise.
    if (!LocalFileGone(found.error())) return Fail(found.error());
    return removed(m, UploadOutcome::FileGone);
  }
  platform::LocalMediaItem item = std::move(*found);

  if (m.MetaData && !m.MetaData->empty() && !m.LocalBucket.empty()) item.Collection = m.LocalBucket;

  if (outsideAllowedBuckets(item.Collection, allowedBuckets)) {
    logger_.Debug("removing due to upload bucket", slog::Int64("id", m.ID), slog::String("file", reference),
                  slog::String("bucket", item.Collection));
    return removed(m, UploadOutcome::OutsideBuckets);
  }

  Result<UploadSource> opened = uploadService_->PrepareUploadSource(m.ID, item.LocalReference);
  if (!opened) return Fail(opened.error());
  UploadSource source = std::move(*opened);
  const atScopeEnd releaseSource(logger_, [&] {
    if (Error err = source.Release()) {
      logger_.Error("failed to release original reader", slog::Int64("id", m.ID), slog::String("file", m.FileName),
                    slog::String("err", err.Text()));
    }
  });

  if (first && source.StagingDirectory().empty() && modifiedLately(*first)) return stillChanging(m);

  Result<std::optional<db::Medium>> imported =
      uploadService_->ImportNotImportedMediaItem(ctx, m, item, backupMode, source);
  if (!imported && changedUnder(imported.error())) return stillChanging(m);
  if (!imported) return Fail(imported.error());
  if (!*imported) {
    // The import found the file gone and deleted the row itself: as a vanished file above.
    reporter.ItemState(m.ID, db::MediaState::Queued);
    reporter.MediaRemoved(m.ID);
    return UploadOutcome::FileGone;
  }
  db::Medium m2 = std::move(**imported);

  if (m2.ID != m.ID) {
    // The library held the content already: the queue says so.
    reporter.ItemAlreadyUploaded(m.ID);
    reporter.MediaRemoved(m.ID);
    logger_.Debug("duplicate item removed", slog::Int64("id", m.ID), slog::String("file", m2.FileName));
    return UploadOutcome::MergedIntoDuplicate;
  }

  if (m2.State != db::MediaState::Queued) {
    reporter.ItemState(m2.ID, db::MediaState::Queued);
    return UploadOutcome::NotQueued;
  }
  // The import hashed another version than the run first saw: the file was written meanwhile.
  if (first && source.Hashed && *source.Hashed != *first) return stillChanging(m2);

  if (!present(m2.LocalReference)) return Fail(Errorf("upload item {} has no local reference after import", m2.ID));

  logger_.Debug("processing needs upload", slog::Int64("id", m2.ID), slog::String("file", *m2.LocalReference));
  Result<platform::LocalMediaItem> again = platform_->LocalMediaItem(*m2.LocalReference);
  if (!again) {
    logger_.Warn("local media lookup failed before upload", slog::Int64("id", m2.ID),
                 slog::String("local_reference", *m2.LocalReference), slog::String("err", again.error().Text()),
                 slog::Bool("nil_item", true));
    if (!LocalFileGone(again.error())) return Fail(again.error());
    return removed(m2, UploadOutcome::FileGone);
  }

  if (outsideAllowedBuckets(again->Collection, allowedBuckets)) {
    logger_.Debug("removing due to upload bucket", slog::Int64("id", m2.ID), slog::String("file", *m2.LocalReference),
                  slog::String("bucket", again->Collection));
    return removed(m2, UploadOutcome::OutsideBuckets);
  }

  // Declared after the source's guard, so the representations go first.
  reporter.ItemState(m2.ID, db::MediaState::Processing);
  reporter.MediaStateUpdated(m2.ID, db::MediaState::Processing);
  const atScopeEnd releaseRepresentations(logger_, [&] { cleanupUploadRepresentations(m2); });

  reporter.ItemState(m2.ID, db::MediaState::Uploading);

  if (Error err = uploadService_->UploadMediaItem(ctx, m2, reporter.UploadSteps(), source)) {
    if (changedUnder(err)) return stillChanging(m2);
    logger_.Error("failed to upload media item", slog::Int64("id", m2.ID), slog::String("file", m2.FileName),
                  slog::String("err", err.Text()));
    return Fail(std::move(err));
  }

  reporter.ItemState(m2.ID, db::MediaState::Confirming);
  reporter.MediaStateUpdated(m2.ID, db::MediaState::Confirming);

  if (Error err = searchService_->IndexMediaItem(ctx, m2)) {
    logger_.Warn("failed to index upload item", slog::Int64("id", m2.ID), slog::String("file", m2.FileName),
                 slog::String("err", err.Text()));
  }

  reporter.ItemState(m2.ID, db::MediaState::Uploaded);
  reporter.MediaStateUpdated(m2.ID, db::MediaState::Uploaded);
  return UploadOutcome::Uploaded;
}

void UploadPipeline::cleanupUploadRepresentations(const db::Medium& medium) {
  logger_.Debug("cleaning up", slog::Int64("id", medium.ID), slog::String("filename", medium.FileName));
  if (medium.Type == 0 || medium.Type == 2) {
    if (Error err = mediaProvider_->ReleasePhotoUploadRepresentations(medium.ID, medium.FileName)) {
      logger_.Warn("failed to clean photo upload", slog::Int64("id", medium.ID), slog::String("err", err.Text()));
    }
  } else if (medium.Type == 1) {
    if (Error err = mediaProvider_->ReleaseVideoUploadRepresentations(medium.ID, medium.FileName)) {
      logger_.Warn("failed to clean video upload", slog::Int64("id", medium.ID), slog::String("err", err.Text()));
    }
  }
}

}  // namespace orvanta::sync
