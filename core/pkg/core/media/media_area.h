// The media area: the library's media as host records (queries), the texts of a medium's details
// panel with the bulk metadata edit, and the user's changes to media rows (likes, hiding, the
// trash, deletion, leaving media out of the upload, description, capture-time and position
// edits), with the two walks that trash or empty the trash on the service.
//
// It owns no state of its own: it reads the runtime's collaborators (repository, hub, logger,
// translations, platform, clock, search service, REST client, view models) at each use and
// reaches the areas not yet extracted through the hooks the core wires. Every operation runs on
// its caller's thread (hosts, the grid delegate, the dedup task); only the sync start after a
// bulk change or a deletion runs on a task of the runtime's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/core_types.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {
struct Medium;
}

namespace orvanta::core {

class CoreRuntime;
// One of the six bulk flag changes (media_actions.cpp).
struct mediaBulkAction;

class MediaArea {
 public:
  // startSync: the core's StartSync (the sync task started, not waited for). startIndex: the
  // core's StartIndex. cachedSquarePicture: the path of the medium's cached "150sq" picture in
  // the access cache, "" when it holds none.
  MediaArea(CoreRuntime& rt, std::function<void()> startSync, std::function<void(const CoreContext&)> startIndex,
            std::function<std::string(int64_t id)> cachedSquarePicture);
  MediaArea(const MediaArea&) = delete;
  MediaArea& operator=(const MediaArea&) = delete;

  // ---- Queries (media_queries.cpp) ----
  // Guarded operations end with the runtime's recoverFunction: an exception gives no list and no
  // error, none, or false.

  // Guarded; DEBUG "called GetMedia" (`query`). Without a stored account: WARN "getMedia" (`err`)
  // and requiredLoggedIn's error. Then the query id, compared whole:
  //   ""                            GetMediaGridMedia (DEBUG "getMediaGridMedia": `query`,
  //                                 `items`, `sizeOfL`)
  //   "builtin:videos"              GetMediaGridMediaWhereType 1
  //   "builtin:query_photos"        GetMediaGridMediaWhereType 0
  //   "builtin:motion_photos"       GetMediaGridMediaWhereType 2
  //   "builtin:unsorted"            GetMediaGridMediaWithoutCollection
  //   "builtin:uploaded"            GetMediaGridMediaWhereState Uploaded
  //   "builtin:not_uploaded"        GetMediaGridMediaWhereStateNotUploaded
  //   "builtin:all_local"           GetLocalOnlyItems
  //   "builtin:query_liked"         GetLikedMedia
  //   "builtin:query_hidden"        GetHiddenMedia
  //   "builtin:query_trashed"       GetTrashedMedia
  //   "builtin:query_upload_error"  GetFailedUploads
  //   "builtin:query_on_this_day"   date labels starting with today's local "dd.mm." (INFO
  //                                 "Finding on this day with: <prefix>", DEBUG "getMedia found"
  //                                 with `query`, `items`); failure: "failed to fetch media for
  //                                 date <prefix>: <cause>"
  // then the prefixes "builtin:collection", "builtin:person", "builtin:labelid", in this order:
  // the query must split at ":" into exactly three parts ("invalid query: <query>"), the third a
  // signed decimal ("invalid query: <query> <cause>"); GetMediaForCollection, GetMediaForCluster
  // (DEBUG "GetMediaForCluster": `count`, `clusterId`; its rows carry no owner) or
  // SearchMediaWhereLabel, a failure wrapped as "failed to fetch media for collection|cluster|
  // label <id>: <cause>". Any other text is the search service's free-text search, which never
  // fails. The other queries' failures come back unchanged; no list comes with an error. One
  // record per row (mapMedium), in the rows' order.
  orvanta::Result<MediaList> GetMedia(const std::string& query);
  // Guarded, timed as "GetItem"; DEBUG "called GetItem" (`id`). None for an unknown id.
  std::optional<MediaItem> GetItem(int64_t id);
  // Guarded, timed as "ItemHasCollections"; DEBUG "called ItemHasCollections" (`id`). Whether the
  // medium has an active membership in any album; false when that cannot be read.
  bool ItemHasCollections(int64_t id);
  // Every distinct local reference the library stores, joined by "|||"; empty for none. The
  // repository's error unchanged. Not guarded, no login check.
  orvanta::Result<std::string> GetAllKnownLocalIdentifiers(const CoreContext& ctx);

  // ---- Details (media_details.cpp; the texts in core/media_details.h) ----

  // Crash-guarded; DEBUG "called GetMetaData" (`id`), timed as "GetMetaData": the details of the
  // medium's metadata record (ConvertApiMetaData); without a record (none stored, or bytes that
  // do not decode), those of its local file (convertLocalMediaItem of the platform's
  // LocalMediaItem). None for an unknown id, a medium with neither, or an exception; a failed or
  // empty file lookup also logs ERROR "failed to fetch local item for metadata"
  // (`localReference`). Never an error.
  std::optional<MediaMetaData> GetMetaData(int64_t id);
  // DEBUG "called BulkEditMetadata" (`count`), timed as "BulkEditMetadata"; not guarded, no
  // login check. The ids read in index order; a capture time given and not empty is parsed as
  // RFC 3339 (fraction allowed), else "failed to parse timestamp: %w" and nothing changes;
  // Repo::BulkUpdateMetadata then writes the time and the position to every listed medium in
  // one transaction (all or none), its failure ("Nothing to update" when neither is given)
  // wrapped as "failed to bulk update metadata: %w". On success startIndex with ctx, so that
  // the date and place labels follow.
  Error BulkEditMetadata(const CoreContext& ctx, const IDList& ids, const std::optional<GPSCoordinates>& position,
                         const std::optional<std::string>& captureTime);

  // ---- Actions and edits (media_actions.cpp) ----
  // Every one but IgnoreUploadItem marks the rows dirty and starts the sync task, which pushes
  // them; observers are told at once, on the caller's thread. None is crash-guarded; each runs
  // under the background context, and the library's failures come back unchanged. Missing media
  // (WARN "medium not found", `id`) and media the account may not change (canModifyMedium) are
  // skipped and count as success.

  // The bulk flag changes: DEBUG "<name>" (`count`, `ids`), timed under the name. A listed id is
  // kept when its row exists, canModifyMedium allows it and the row meets the condition:
  //   LikeItems / UnLikeItems     liked is not 1 / not 0      MediaLikeChanged (id, true / false)
  //   HideItems / UnHideItems     hidden is not 1 / not 0     MediaHideChanged (id, true / false)
  //   TrashItems                  below Trashed -> Trashed    MediaStateUpdated (id, Trashed)
  //   UnTrashItems                Trashed -> Uploaded with a service id, Queued without
  //                                                           MediaStateUpdated (id, its new state)
  // The kept ids are written in one statement (version + 1, updated now, dirty), the hub is told
  // in list order, and a task of the runtime's executor starts the sync; nothing kept writes
  // nothing, tells nothing and starts no sync. A failed write tells nothing.
  Error LikeItems(const std::vector<int64_t>& ids);
  Error UnLikeItems(const std::vector<int64_t>& ids);
  Error HideItems(const std::vector<int64_t>& ids);
  Error UnHideItems(const std::vector<int64_t>& ids);
  Error TrashItems(const std::vector<int64_t>& ids);
  Error UnTrashItems(const std::vector<int64_t>& ids);

  // Ids as signed decimal texts joined by "|||" (empty parts skipped), each changed through
  // modifyItem in order, timed as "TrashItems" resp. "UnTrashItems". Trash: a row in a state
  // below Trashed becomes Trashed (MediaStateUpdated (id, Trashed)); untrash: a Trashed row
  // becomes Uploaded with a service id, else Queued (MediaStateUpdated with it). A part that is
  // not a number ends the call with ParseInt64's error, as does a failed write; earlier changes
  // stay (and are pushed by the next sync). After the last part startSync when a row changed.
  Error TrashItemsString(const std::string& ids);
  Error UnTrashItemsString(const std::string& ids);
  // Timed as "DeleteItem": through modifyItem, a row in a state up to Trashed becomes Deleted
  // (waiting to be sent), MediaRemoved (id) is told and the sync starts on a task of the
  // runtime's executor; a row above Trashed (Deleted) stays as it is.
  Error DeleteItem(int64_t id);
  // Timed as "EmptyTrash": every own trashed medium becomes deleted and waits to be sent
  // (Repo::EmptyTrash); then startSync. The hub is not told.
  Error EmptyTrash();
  // Leaves the medium out of the upload: state NotQueued (not dirty), the item leaves the
  // upload view model's list, MediaStateUpdated (id, NotQueued). No sync. Not timed.
  Error IgnoreUploadItem(int64_t id);

  // The metadata edits write the decoded record in a transaction of their own, without the
  // repository's lock (the repository never writes a medium from a share there); on success
  // startSync.
  // The text trimmed of white space at both ends; more than 2000 bytes then fails with
  // "description exceeds maximum length" before anything is written. DEBUG
  // "UpdateMediaDescription" (`id`); timed under that name. An empty text removes it.
  Error UpdateMediaDescription(int64_t id, const std::string& description);
  // DEBUG "UpdateMediaTimestamp" (`id`, `timestamp`); the capture time becomes the instant
  // `timestamp` seconds after 1970-01-01 UTC, shown in UTC; timed under that name.
  Error UpdateMediaTimestamp(int64_t id, int64_t timestamp);
  // DEBUG "UpdateMediaGPS" (`id`, `lat`, `lon`). A latitude outside -90..90 (ERROR "invalid
  // latitude", `latitude`) or a longitude outside -180..180 (ERROR "invalid longitude",
  // `longitude`), a value that is not finite included, stores nothing and succeeds. Else timed
  // under the name.
  Error UpdateMediaGPS(int64_t id, double latitude, double longitude);
  // DEBUG "RemoveMediaGPS" (`id`); the record's position removed, timed under the name.
  Error RemoveMediaGPS(int64_t id);

  // One row's change: the row read (none: WARN "medium not found", `id`, and false); a foreign
  // row stays (false); else change edits the row and answers whether it changed it; a change is
  // written with dirty 1 and updated now (Repo::UpdateMediaItem: version, liked, hidden, state,
  // updated-at, dirty). True when a row was written; the write's error unchanged. The caller
  // tells the hub after a successful write.
  orvanta::Result<bool> modifyItem(const Context& ctx, int64_t id, const std::function<bool(db::Medium&)>& change);

  // On the service alone; the library is not changed. Both walk the service's media listing
  // (SyncMedia) from its start with its cursor, 1000 per page, until a page is empty or has no
  // successor; ctx is checked before each page. The first failure answers itself and no count; a
  // next cursor met before in the walk fails it ("listing repeated its cursor %q"). Only media
  // in the right listing status take part, so that media changed here (which move to the
  // listing's end) are not sent twice, and the walk ends.
  // Every medium on the service (status 1) to the trash (TrashMedias), one request per page
  // that has any; the number sent.
  orvanta::Result<int64_t> TrashAll(const CoreContext& ctx);
  // Every medium in the service's trash (status 2) deleted for good (the REST client's
  // EmptyTrash), one request per page that has any; the number deleted. Media not in the trash
  // are never sent.
  orvanta::Result<int64_t> EmptyTrashSync(const CoreContext& ctx);

 private:
  // The host record of one medium (the free mapMedium, core/media_item.h) with url() as its
  // address and the repository's account id. A record that cannot be built: WARN "mapMedium"
  // (`err`) and an empty record in its place.
  MediaItem mapMedium(const db::Medium& medium);
  // The display address: the cached "150sq" file of the medium, else its local reference, else
  // "". Never a download, never the loopback media service's address.
  std::string url(const db::Medium& medium);

  // The ownership rule: a medium with the from-share mark and an owner may be changed only by
  // its owner, the stored account (Repo::GetAccountId); with no account id stored it counts as
  // foreign, so nothing is changed on an unknown account's behalf. A foreign medium is logged
  // ERROR "cannot modify foreign medium" (`id`). Every other medium may be changed.
  bool canModifyMedium(const db::Medium& medium);
  // The bulk flag change of one action over ids.
  Error changeMediaBulk(const mediaBulkAction& action, const std::vector<int64_t>& ids);
  // startSync on a task of the runtime's executor, not waited for; once the executor is closed:
  // ERROR "could not start sync" (`err`) and nothing starts.
  void startSyncInBackground();

  CoreRuntime& rt;
  const std::function<void()> startSync_;
  const std::function<void(const CoreContext&)> startIndex_;
  const std::function<std::string(int64_t id)> cachedSquarePicture_;
};

}  // namespace orvanta::core
