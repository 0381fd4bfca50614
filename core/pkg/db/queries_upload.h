// Named statements of the upload queue and of a media row's state: queue pages and counts,
// queueing, failed attempts, trash, tombstones and deletion.
//
// Media states: -6 not queued (manual backup), -5 queued, -4 to -2 in the upload pipeline,
// 1 uploaded, 2 trashed, 3 deleted and waiting to be sent; types 0 photo, 1 video, 2 live or
// motion photo. Every `ErrorCount` parameter is an exclusive limit: rows take part while their
// `error_count` is below it.
//
// A full row is a Medium read from every column of `media`. Updates and deletes addressed by an
// id or service id that no row has change nothing and succeed. Deleting a row removes its album
// and search-label memberships and clears album covers that point to it (foreign keys); its
// face vectors are the caller's to delete. Errors of the database come back unchanged. Thread
// safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

struct InsertMediaUploadParams {
  std::optional<std::string> LocalReference;
  std::optional<int64_t> LocalSize;
  std::string FileName;
  std::string LocalBucket;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  std::optional<Time> Ts;
  std::optional<Bytes> MetaData;
  int64_t Liked = 0;
  ORVANTA_DB_FIELDS(LocalReference, LocalSize, FileName, LocalBucket, Type, State, Sha1, Xxh3, Ts, MetaData, Liked)
};

struct GetUnfinishedItemsParams {
  int64_t ErrorCount = 0;
  int64_t Type = 0;
  int64_t ID = 0;
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(ErrorCount, Type, ID, Limit)
};

struct CountUnfinishedItemsByTypeParams {
  int64_t ErrorCount = 0;
  int64_t Type = 0;
  ORVANTA_DB_FIELDS(ErrorCount, Type)
};

struct GetUploadsParams {
  MediaState State = MediaState::Unset;
  int64_t ErrorCount = 0;
  ORVANTA_DB_FIELDS(State, ErrorCount)
};

struct MarkForUploadParams {
  MediaState State = MediaState::Unset;  // the new state
  int64_t ID = 0;
  MediaState State_2 = MediaState::Unset;  // the state the row must have
  ORVANTA_DB_FIELDS(State, ID, State_2)
};

struct SwapNotUploadedBackupStateParams {
  MediaState State = MediaState::Unset;    // the new state
  MediaState State_2 = MediaState::Unset;  // the state to replace
  ORVANTA_DB_FIELDS(State, State_2)
};

struct SetMediaStateParams {
  MediaState State = MediaState::Unset;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(State, ID)
};

struct UploadIncrementErrorParams {
  std::optional<std::string> ErrorMessage;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ErrorMessage, ID)
};

struct SetMediaErrorMessageParams {
  std::optional<std::string> ErrorMessage;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ErrorMessage, ID)
};

// The queue.
//
// A new row for a local file, returned whole, `sort_order` 0 until the caller's SetSortOrder.
Result<Medium> InsertMediaUpload(const Queries& q, const Context& ctx, const InsertMediaUploadParams& arg);
// One page of the queue: queued rows (-5) of `Type` without a service id, below the error
// limit, with an id above `ID`, by id ascending, at most `Limit`. Pass the last id of a page to
// get the next; a page shorter than `Limit` is the last.
Result<std::vector<Medium>> GetUnfinishedItems(const Queries& q, const Context& ctx,
                                               const GetUnfinishedItemsParams& arg);
// Queued rows below the error limit, with or without a service id.
Result<int64_t> CountUnfinishedItems(const Queries& q, const Context& ctx, int64_t errorCount);
Result<int64_t> CountUnfinishedItemsByType(const Queries& q, const Context& ctx,
                                           const CountUnfinishedItemsByTypeParams& arg);
// Queued rows without a service id below the error limit.
Result<int64_t> GetUploadCount(const Queries& q, const Context& ctx, int64_t errorCount);
// Queued rows without a service id that no attempt has failed yet.
Result<int64_t> GetWaitingUploadCount(const Queries& q, const Context& ctx);
// Queued rows without a service id whose last attempt failed, whatever their error count.
Result<int64_t> GetFailedUploadCount(const Queries& q, const Context& ctx);
// Uploaded rows (state 1) of `type`.
Result<int64_t> GetMediaCount(const Queries& q, const Context& ctx, int64_t type);
// Rows in `State` below the error limit, newest first (sort_order descending).
Result<std::vector<Medium>> GetUploads(const Queries& q, const Context& ctx, const GetUploadsParams& arg);
Result<std::vector<Medium>> GetAllMediaWithState(const Queries& q, const Context& ctx, MediaState state);
// Rows with at least one failed attempt, in any state, newest first.
Result<std::vector<Medium>> GetFailedUploads(const Queries& q, const Context& ctx);
// The rows GetFailedUploadCount counts, by id.
Result<std::vector<Medium>> GetFailedWaitingUploads(const Queries& q, const Context& ctx);
// Rows not on the service (state < 1), newest first.
Result<std::vector<Medium>> GetFailedMedia(const Queries& q, const Context& ctx);

// State changes and failed attempts.
//
// Moves the row to `State` and clears its error count, only while it is in `State_2`.
Error MarkForUpload(const Queries& q, const Context& ctx, const MarkForUploadParams& arg);
// Moves every row in `State_2` to `State`.
Error SwapNotUploadedBackupState(const Queries& q, const Context& ctx, const SwapNotUploadedBackupStateParams& arg);
Error SetMediaState(const Queries& q, const Context& ctx, const SetMediaStateParams& arg);
// Adds 1 to the row's error count and stores the message (NULL when absent).
Error UploadIncrementError(const Queries& q, const Context& ctx, const UploadIncrementErrorParams& arg);
// Stores the message; the error count stays.
Error SetMediaErrorMessage(const Queries& q, const Context& ctx, const SetMediaErrorMessageParams& arg);
// Clears the error count and message of every row but those whose file failed for its content.
Error ResetUploadErrors(const Queries& q, const Context& ctx);
// Clears the error count and message of one row.
Error ResetUploadError(const Queries& q, const Context& ctx, int64_t mediaId);

// Rows whose file cannot be decoded (`upload_content_failures`), each with the fingerprint of
// the file that failed. The upload queue and its counts leave them out.
Error MarkUploadContentFailed(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& fingerprint);
// The fingerprint; a row without a failure is a no-rows error.
Result<std::string> GetUploadContentFailure(const Queries& q, const Context& ctx, int64_t mediaId);
Error ClearUploadContentFailure(const Queries& q, const Context& ctx, int64_t mediaId);
Error ClearUploadContentFailures(const Queries& q, const Context& ctx);

// Media items announced to the service and not yet seen confirmed (`upload_announcements`).
// Recording replaces the medium's earlier announcement and its checksums.
Error RecordUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& remoteId,
                               const Bytes& mediaKey);
// Only while the medium's announcement is the one of remoteId.
Error SetUploadAnnouncementChecksums(const Queries& q, const Context& ctx, int64_t mediaId,
                                     const std::string& remoteId, const std::string& checksums);
// Every announcement by media id; the one of a medium (none or one).
Result<std::vector<UploadAnnouncement>> GetUploadAnnouncements(const Queries& q, const Context& ctx);
Result<std::vector<UploadAnnouncement>> GetUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId);
// Only while the medium's announcement is the one of remoteId.
Error DeleteUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& remoteId);
Error ClearUploadAnnouncements(const Queries& q, const Context& ctx);

// Trash, tombstones and deletion.
//
// Turns every own trashed row (state 2, not from a received share) into a tombstone to be sent:
// state 3, `updated_at` as given, dirty.
Error EmptyTrash(const Queries& q, const Context& ctx, const std::optional<Time>& updatedAt);
// State 3 and not dirty.
Error TombstoneMediaById(const Queries& q, const Context& ctx, int64_t id);
// Deletes the tombstones that are not dirty (their deletion has been sent).
Error ClearTombstoneMedia(const Queries& q, const Context& ctx);
Error DeleteMediaById(const Queries& q, const Context& ctx, int64_t id);
Error DeleteMediaByRemoteId(const Queries& q, const Context& ctx, const std::optional<std::string>& remoteID);
// Deletes every row.
Error ClearAllMedias(const Queries& q, const Context& ctx);

// Face vectors of the rows a deletion above is about to remove (the vector table has no
// cascade): run each before its deletion, on the same transaction.
//
// Of the tombstones ClearTombstoneMedia deletes.
Error DeleteTombstoneFaceEmbeddings(const Queries& q, const Context& ctx);
// Of the row DeleteNotImportedItem deletes.
Error DeleteNotImportedItemFaceEmbeddings(const Queries& q, const Context& ctx,
                                          const std::optional<std::string>& localReference);
// Of the rows DeleteNotImportedMediaByType, resp. DeleteNotImportedMediaByCollection, deletes.
Error DeleteNotImportedFaceEmbeddingsByType(const Queries& q, const Context& ctx, int64_t type);
Error DeleteNotImportedFaceEmbeddingsByCollection(const Queries& q, const Context& ctx, const std::string& localBucket);

}  // namespace orvanta::db
