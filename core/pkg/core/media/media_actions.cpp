// The media area's actions: likes, hiding, the trash, deletion, leaving media out of the upload,
// and the description, capture-time and position edits.
#include "core/media/media_area.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/api.h"
#include "api/media.h"
#include "api/metadata.h"
#include "api/paging.h"
#include "api/sync_listings.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"
#include "utils/text.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {

// What one bulk flag change reads, writes and tells.
struct mediaBulkAction {
  // Serves both as the debug message and as the name of the measured duration.
  const char* name;
  // Whether the row takes part.
  bool (*applies)(const db::Medium& row);
  // The one statement over the kept ids.
  Error (*write)(db::Repo& repo, const Context& ctx, const std::vector<int64_t>& ids);
  // The hub's event for a kept row, as it was before the write.
  void (*tell)(coreObserver& hub, const db::Medium& row);
};

namespace {

// For the actions that take no context from their caller. TrashAll and EmptyTrashSync use the
// caller's context instead and can be cancelled.
Context background() { return Context::Background(); }

// Compared with std::string::size() after trimming, so it counts bytes: 1000 two-byte letters fill
// it.
constexpr size_t kMaxDescriptionBytes = 2000;

// The page size asked for. One page leads to at most one change request, so it also sets how many
// ids such a request normally carries.
constexpr int32_t kServicePageSize = 1000;

// An untrashed row goes back to the service's copy when it has one, else to the upload queue.
db::MediaState untrashedState(const db::Medium& row) {
  // The state before trashing is not kept anywhere, so the service id alone decides. The bulk path
  // gives the same two states to UntrashMediaBulk, and both must follow this rule.
  return row.RemoteID ? db::MediaState::Uploaded : db::MediaState::Queued;
}

using Ids = std::vector<int64_t>;

// Rows already liked are filtered out, so they are neither written nor told about again.
const mediaBulkAction kLike{
    .name = "LikeItems",
    .applies = [](const db::Medium& m) { return m.Liked != 1; },
    .write = [](db::Repo& r, const Context& ctx, const Ids& ids) { return r.SetMediaLikedBulk(ctx, ids, true); },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaLikeChanged(m.ID, true); },
};
// The test is for "not 0" here and for "not 1" in kLike, so a stored value such as 2 would be
// brought to a plain 0 or 1 by either action.
const mediaBulkAction kUnLike{
    .name = "UnLikeItems",
    .applies = [](const db::Medium& m) { return m.Liked != 0; },
    .write = [](db::Repo& r, const Context& ctx, const Ids& ids) { return r.SetMediaLikedBulk(ctx, ids, false); },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaLikeChanged(m.ID, false); },
};
const mediaBulkAction kHide{
    .name = "HideItems",
    .applies = [](const db::Medium& m) { return m.Hidden != 1; },
    .write = [](db::Repo& r, const Context& ctx, const Ids& ids) { return r.SetMediaHiddenBulk(ctx, ids, true); },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaHideChanged(m.ID, true); },
};
const mediaBulkAction kUnHide{
    .name = "UnHideItems",
    .applies = [](const db::Medium& m) { return m.Hidden != 0; },
    .write = [](db::Repo& r, const Context& ctx, const Ids& ids) { return r.SetMediaHiddenBulk(ctx, ids, false); },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaHideChanged(m.ID, false); },
};
// Relies on the order of the enum's values: NotQueued, Queued and Uploaded lie below Trashed and
// take part, while a Trashed or Deleted row is left alone.
const mediaBulkAction kTrash{
    .name = "TrashItems",
    .applies = [](const db::Medium& m) { return m.State < db::MediaState::Trashed; },
    .write = [](db::Repo& r, const Context& ctx,
                const Ids& ids) { return r.SetMediaStateBulk(ctx, ids, db::MediaState::Trashed); },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaStateUpdated(m.ID, db::MediaState::Trashed); },
};
// Asks for exactly Trashed, so a Deleted row is not brought back.
const mediaBulkAction kUnTrash{
    .name = "UnTrashItems",
    .applies = [](const db::Medium& m) { return m.State == db::MediaState::Trashed; },
    .write =
        [](db::Repo& r, const Context& ctx, const Ids& ids) {
          // The statement gets both target states because one list can mix rows with and without a
          // service id. The event below works out its state from the row as it was read, so it has
          // to agree with what is written here.
          return r.UntrashMediaBulk(ctx, ids, db::MediaState::Queued, db::MediaState::Uploaded);
        },
    .tell = [](coreObserver& hub, const db::Medium& m) { hub.MediaStateUpdated(m.ID, untrashedState(m)); },
};

// The ids as Go prints a list of numbers: "[1 2 3]".
std::string idsText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

}  // namespace

// ---- Shared steps ----

void MediaArea::startSyncInBackground() {
  // The media change is already stored when this runs, so a refused start is logged and not
  // returned. The task captures this, so the area must outlive it.
  Error err = rt.goAsync("StartSync", [this](const Context&) { startSync_(); });
  if (err) rt.logger.Error("could not start sync", slog::String("err", err.Text()));
}

// A medium is foreign when it came through a share and names an owner other than the signed-in
// account. A shared row without an owner counts as the user's own.
bool MediaArea::canModifyMedium(const db::Medium& medium) {
  if (!medium.FromShare || !medium.OwnerID) return true;
  const int64_t accountId = rt.repo->GetAccountId();
  // Account id 0 never matches. Without that test, a shared row with owner 0 would pass as the
  // user's own while no account is there.
  if (accountId != 0 && *medium.OwnerID == accountId) return true;
  rt.logger.Error("cannot modify foreign medium", slog::Int64("id", medium.ID));
  return false;
}

// There are three outcomes: an error when the write failed, false when nothing was written (row
// missing, foreign, or declined by change), and true when the row was stored. The callers here
// tell the hub and start a sync on true alone.
orvanta::Result<bool> MediaArea::modifyItem(const Context& ctx, int64_t id,
                                            const std::function<bool(db::Medium&)>& change) {
  std::optional<db::Medium> row = rt.repo->FindMediaById(ctx, id);
  if (!row) {
    rt.logger.Warn("medium not found", slog::Int64("id", id));
    return false;
  }
  if (!canModifyMedium(*row)) return false;
  // change edits a copy of the row, so when it returns false, whatever it did to the copy is
  // dropped.
  if (!change(*row)) return false;
  // Set after change has run, so each edit gets its mark and its time here and no callback has to
  // remember them.
  row->Dirty = 1;
  row->UpdatedAt = rt.clock->Now().UTC();
  if (Error err = rt.repo->UpdateMediaItem(ctx, *row)) return Fail(std::move(err));
  return true;
}

// Works in three passes: read and filter the rows, write the kept ids with one statement, then
// send one event per kept row in the order of the given list.
Error MediaArea::changeMediaBulk(const mediaBulkAction& action, const std::vector<int64_t>& ids) {
  rt.logger.Debug(action.name, slog::Int("count", int64_t(ids.size())), slog::String("ids", idsText(ids)));
  return MeasureDurationE(rt.logger, action.name, [&]() -> Error {
    const Context ctx = background();
    std::vector<db::Medium> kept;
    for (int64_t id : ids) {
      std::optional<db::Medium> row = rt.repo->FindMediaById(ctx, id);
      if (!row) {
        rt.logger.Warn("medium not found", slog::Int64("id", id));
        continue;
      }
      // Ownership is checked first, so a foreign row is logged even if the action would not have
      // applied to it. An id given twice is kept twice, because all reads come before the write.
      if (canModifyMedium(*row) && action.applies(*row)) kept.push_back(std::move(*row));
    }
    // With nothing to change there is no statement, no event and no sync, and the call succeeds.
    if (kept.empty()) return {};
    std::vector<int64_t> keptIds;
    keptIds.reserve(kept.size());
    for (const db::Medium& row : kept) keptIds.push_back(row.ID);
    // Must come before the events: a failed write returns here, and observers never hear of a
    // change that was not stored.
    if (Error err = action.write(*rt.repo, ctx, keptIds)) return err;
    for (const db::Medium& row : kept) action.tell(*rt.observer, row);
    // Handed to an asynchronous call, while the text forms below call startSync_ directly.
    startSyncInBackground();
    return {};
  });
}

// ---- Bulk flag changes ----

Error MediaArea::LikeItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kLike, ids); }
Error MediaArea::UnLikeItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kUnLike, ids); }
Error MediaArea::HideItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kHide, ids); }
Error MediaArea::UnHideItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kUnHide, ids); }
Error MediaArea::TrashItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kTrash, ids); }
Error MediaArea::UnTrashItems(const std::vector<int64_t>& ids) { return changeMediaBulk(kUnTrash, ids); }

// ---- Single changes ----

namespace {

// The signed decimal ids of a "|||"-joined text, in order, empty parts skipped; the first part
// that is not a number gives ParseInt64's error after fn ran for the parts before it. fn's first
// error ends the walk.
template <class F>
Error forEachIdPart(std::string_view text, F&& fn) {
  constexpr std::string_view kSep = "|||";
  size_t start = 0;
  // The bound is inclusive because start may equal the size, after a trailing separator or for an
  // empty text. For "5|||", start goes from 0 to 4, the part there is empty and skipped, and the
  // walk ends.
  while (start <= text.size()) {
    size_t end = text.find(kSep, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      orvanta::Result<int64_t> id = ParseInt64(part);
      if (!id) return id.error();
      if (Error err = fn(*id)) return err;
    }
    if (end == text.size()) break;
    start = end + kSep.size();
  }
  return {};
}

}  // namespace

// Writes id by id, unlike TrashItems, which uses one statement. For "7|||abc|||9", 7 is trashed
// and told, "abc" ends the call with its error, 9 is not reached and no sync starts.
Error MediaArea::TrashItemsString(const std::string& ids) {
  return MeasureDurationE(rt.logger, "TrashItems", [&]() -> Error {
    const Context ctx = background();
    bool changed = false;
    Error err = forEachIdPart(ids, [&](int64_t id) -> Error {
      auto written = modifyItem(ctx, id, [](db::Medium& m) {
        // Declines rows that are already Trashed or Deleted; modifyItem then answers false, so
        // they cause neither an event nor a sync.
        if (m.State > db::MediaState::Uploaded) return false;
        m.State = db::MediaState::Trashed;
        return true;
      });
      if (!written) return written.error();
      if (*written) {
        changed = true;
        rt.observer->MediaStateUpdated(id, db::MediaState::Trashed);
      }
      return {};
    });
    if (err) return err;
    if (changed) startSync_();
    return {};
  });
}

Error MediaArea::UnTrashItemsString(const std::string& ids) {
  return MeasureDurationE(rt.logger, "UnTrashItems", [&]() -> Error {
    const Context ctx = background();
    bool changed = false;
    Error err = forEachIdPart(ids, [&](int64_t id) -> Error {
      // modifyItem does not hand the changed row back, so the chosen state is carried out of the
      // callback here. It is read only after a true answer, and by then the callback has set it.
      db::MediaState state{};
      auto written = modifyItem(ctx, id, [&](db::Medium& m) {
        if (m.State != db::MediaState::Trashed) return false;
        state = m.State = untrashedState(m);
        return true;
      });
      if (!written) return written.error();
      if (*written) {
        changed = true;
        rt.observer->MediaStateUpdated(id, state);
      }
      return {};
    });
    if (err) return err;
    if (changed) startSync_();
    return {};
  });
}

// Marks the row as Deleted and leaves it in the library. Observers get a removal instead of a
// state change.
Error MediaArea::DeleteItem(int64_t id) {
  return MeasureDurationE(rt.logger, "DeleteItem", [&]() -> Error {
    auto written = modifyItem(background(), id, [](db::Medium& m) {
      // Lets through everything up to and including Trashed, so a medium can be deleted without
      // passing through the trash. A second call on the same medium changes nothing.
      if (m.State > db::MediaState::Trashed) return false;
      m.State = db::MediaState::Deleted;
      return true;
    });
    if (!written) return written.error();
    if (*written) {
      rt.observer->MediaRemoved(id);
      startSyncInBackground();
    }
    return {};
  });
}

// Runs one repository call that does not say which rows it changed. No events are sent for that
// reason, and the sync starts even when the trash was empty.
Error MediaArea::EmptyTrash() {
  return MeasureDurationE(rt.logger, "EmptyTrash", [&]() -> Error {
    if (Error err = rt.repo->EmptyTrash(background())) return err;
    startSync_();
    return {};
  });
}

// Goes through SetMediaState instead of modifyItem and starts no sync. The upload list is changed
// only after the write has succeeded, so a failure leaves the item both stored and listed as
// before.
Error MediaArea::IgnoreUploadItem(int64_t id) {
  if (Error err = rt.repo->SetMediaState(background(), id, db::MediaState::NotQueued)) return err;
  // Both the registry and the upload view model may be absent; the state change and its event do
  // not depend on them.
  if (rt.viewModels && rt.viewModels->UploadViewModel) rt.viewModels->UploadViewModel->RemoveItem(id);
  rt.observer->MediaStateUpdated(id, db::MediaState::NotQueued);
  return {};
}

// ---- Metadata edits ----

Error MediaArea::UpdateMediaDescription(int64_t id, const std::string& description) {
  // Trimming comes before the length check, so surrounding blanks neither count towards the limit
  // nor get stored.
  const std::string trimmed(TrimSpace(description));
  if (trimmed.size() > kMaxDescriptionBytes) return Error("description exceeds maximum length");
  rt.logger.Debug("UpdateMediaDescription", slog::Int64("id", id));
  return MeasureDurationE(rt.logger, "UpdateMediaDescription", [&]() -> Error {
    if (Error err = rt.repo->SetDescription(background(), id, trimmed)) return err;
    startSync_();
    return {};
  });
}

// The timestamp is in Unix seconds: 1700000000 is stored as 2023-11-14 22:13:20 UTC.
Error MediaArea::UpdateMediaTimestamp(int64_t id, int64_t timestamp) {
  rt.logger.Debug("UpdateMediaTimestamp", slog::Int64("id", id), slog::Int64("timestamp", timestamp));
  return MeasureDurationE(rt.logger, "UpdateMediaTimestamp", [&]() -> Error {
    if (Error err = rt.repo->SetTimestamp(background(), id, Time::Unix(timestamp).UTC())) return err;
    startSync_();
    return {};
  });
}

// A position out of range is logged and answered with success, without a write or a sync. The
// limits themselves are valid, for example latitude -90 with longitude 180.
Error MediaArea::UpdateMediaGPS(int64_t id, double latitude, double longitude) {
  rt.logger.Debug("UpdateMediaGPS", slog::Int64("id", id), slog::Float64("lat", latitude),
                  slog::Float64("lon", longitude));
  // Written so that NaN, which compares false with everything, is out of range too.
  const bool latitudeOk = std::isfinite(latitude) && latitude >= -90 && latitude <= 90;
  const bool longitudeOk = std::isfinite(longitude) && longitude >= -180 && longitude <= 180;
  // Both coordinates are reported before the return, so latitude 95 with longitude 200 gives two
  // log lines.
  if (!latitudeOk) rt.logger.Error("invalid latitude", slog::Float64("latitude", latitude));
  if (!longitudeOk) rt.logger.Error("invalid longitude", slog::Float64("longitude", longitude));
  if (!latitudeOk || !longitudeOk) return {};
  return MeasureDurationE(rt.logger, "UpdateMediaGPS", [&]() -> Error {
    const api::GpsCoordinates position{.Latitude = latitude, .Longitude = longitude};
    if (Error err = rt.repo->SetGPS(background(), id, position)) return err;
    startSync_();
    return {};
  });
}

Error MediaArea::RemoveMediaGPS(int64_t id) {
  rt.logger.Debug("RemoveMediaGPS", slog::Int64("id", id));
  return MeasureDurationE(rt.logger, "RemoveMediaGPS", [&]() -> Error {
    // An empty optional clears the position through the same write that stores one.
    if (Error err = rt.repo->SetGPS(background(), id, std::nullopt)) return err;
    startSync_();
    return {};
  });
}

// ---- On the service ----

namespace {

// Walks the service's media listing with its cursor and hands send the ids of each page's media
// in status `wanted` (when there are any); the number handed over. A medium the walk changes
// moves to the listing's end with another status, so it is met again but not sent again.
orvanta::Result<int64_t> forEachListedPage(const Context& ctx, const api::ApiClient& client, api::MediaStatus wanted,
                                           const std::function<Error(const api::TrashMediasRequest&)>& send) {
  int64_t count = 0;
  std::string cursor;
  // Keeps track of the cursors used. Next fails on a repeated one, which stops a listing that does
  // not advance from looping without end.
  api::CursorTrail trail(cursor);
  while (true) {
    // Checked before each page, so a context that is already cancelled sends no request at all.
    if (Error err = ctx.Err()) return Fail(std::move(err));
    // In the order of the last change, as the media pull reads the listing.
    auto page = client.SyncMedia(
        ctx, api::PageRequest{
                 .Cursor = cursor, .Count = kServicePageSize, .SortField = "updatedAt", .SortDirection = "asc"});
    if (!page) return Fail(page.error());
    // An empty page ends the walk even if the service says that more follow.
    if (page->Result.empty()) break;
    api::TrashMediasRequest request;
    for (const api::MediaWithKey& m : page->Result) {
      if (m.Status == wanted) request.MediaIds.push_back(m.Id);
    }
    // Changed media met again leave the request empty, so they are not changed, and moved, a
    // second time. That lets the walk end: 2500 matching media go out as 1000, 1000 and 500.
    if (!request.MediaIds.empty()) {
      if (Error err = send(request)) return Fail(std::move(err));
      // Counted after the request has succeeded. If a later page fails, the error replaces the
      // count, and the pages already sent stay changed.
      count += int64_t(request.MediaIds.size());
    }
    if (!page->HasNext) break;
    if (Error err = trail.Next(page->NextCursor)) return Fail(std::move(err));
    cursor = page->NextCursor;
  }
  return count;
}

}  // namespace

// Acts on the service alone: no local row is written and no observer is told.
orvanta::Result<int64_t> MediaArea::TrashAll(const CoreContext& ctx) {
  return forEachListedPage(
      ctx, *rt.apiClient, api::MediaStatus::OnService,
      [&](const api::TrashMediasRequest& request) { return rt.apiClient->TrashMedias(ctx, request); });
}

// The counterpart of TrashAll for media already in the service's trash. EmptyTrash, in contrast,
// marks the local rows and starts a sync.
orvanta::Result<int64_t> MediaArea::EmptyTrashSync(const CoreContext& ctx) {
  return forEachListedPage(ctx, *rt.apiClient, api::MediaStatus::Trashed, [&](const api::TrashMediasRequest& request) {
    return rt.apiClient->EmptyTrash(ctx, request);
  });
}

}  // namespace orvanta::core
