// Test support for the timeline grid: a real migrated library to seed media, albums and users
// into (db/repo_testing.h), a grid delegate that records every call and answers what a test set,
// and builders of events and readers of snapshots.
//
//   class GridTest : public grid_viewmodel_testing::GridLibraryTest {};
//   TEST_F(GridTest, ...) {
//     int64_t id = Seed({.ts = "2024-03-01 12:00:00+00:00", .type = 1, .videoSeconds = 3725});
//     auto grid = NewGrid();
//     auto delegate = std::make_shared<grid_viewmodel_testing::RecordingGridDelegate>();
//     delegate->SetMediaUrl(id, "/cache/150sq/1");
//     grid->SetDelegate(delegate);
//   }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/metadata.h"
#include "db/models.h"
#include "db/repo_testing.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/slog.h"
#include "utils/time.h"
#include "viewmodels/grid_delegate.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels::grid_viewmodel_testing {

// One medium to seed; its sort key is made from its capture time and id as the library does.
struct SeedMedium {
  std::optional<std::string> ts = "2024-03-01 12:00:00+00:00";  // SQLite time text; none: no capture time
  int64_t type = 0;
  int64_t state = 1;
  bool hidden = false;
  bool liked = false;
  bool fromShare = false;
  std::optional<int64_t> owner;  // a user's service id (AddUser first)
  std::optional<int64_t> size;
  std::optional<double> videoSeconds;  // a length in the metadata record
  std::string fileName = "f.jpg";
};

class GridLibraryTest : public db::repo_testing::RepoFixture {
 protected:
  // The new medium's id.
  int64_t Seed(const SeedMedium& m) {
    std::optional<Bytes> metaData;
    if (m.videoSeconds) {
      api::MediaMetaData md;
      md.MediaType = api::MediaType::Video;
      md.VideoMetaData = api::VideoMetaData{.DurationInSeconds = static_cast<float>(*m.videoSeconds)};
      auto encoded = db::EncodeMetaData(md);
      EXPECT_OK(encoded);
      if (encoded) metaData = *encoded;
    }
    const int64_t id = Scalar<int64_t>(
        "INSERT INTO media (file_name, ts, type, state, hidden, liked, from_share, owner_id, local_size, meta_data, "
        "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) RETURNING id",
        m.fileName, m.ts, m.type, m.state, m.hidden, m.liked, m.fromShare, m.owner, m.size, metaData);
    // The sort key of the capture time (whole seconds since 1900) and the id; a medium without a
    // capture time keys below every timed one.
    MustExec(
        "UPDATE media SET sort_order = CASE WHEN ts IS NULL THEN id ELSE ((unixepoch(ts) + 2208988800) << 30) | id END "
        "WHERE id = ?",
        id);
    return id;
  }

  // n photos, the first at ts and each further one step seconds earlier (newest first), in one
  // statement; their ids ascending.
  std::vector<int64_t> SeedSeries(int64_t n, const std::string& ts, int64_t step) {
    const int64_t before = Scalar<int64_t>("SELECT COALESCE(MAX(id), 0) FROM media");
    MustExec(R"(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?)
      INSERT INTO media (file_name, ts, type, state, sort_order)
      SELECT 'IMG_' || i || '.jpg', datetime(unixepoch(?) - i * ?, 'unixepoch') || '+00:00', 0, 1, 0 FROM n)",
             n, ts, step);
    MustExec("UPDATE media SET sort_order = ((unixepoch(ts) + 2208988800) << 30) | id WHERE id > ?", before);
    return ScanAll<int64_t>("SELECT id FROM media WHERE id > ? ORDER BY id", before);
  }

  // An album; a received share belongs to owner (AddUser first) with its permission.
  int64_t NewAlbum(const std::string& name, bool receivedShare = false, std::optional<int64_t> owner = std::nullopt,
                   std::optional<int64_t> permission = std::nullopt) {
    return Scalar<int64_t>(
        "INSERT INTO collection (name, updated_at, received_share, owner_id, permission) "
        "VALUES (?, '2024-01-01 00:00:00+00:00', ?, ?, ?) RETURNING id",
        name, receivedShare, owner, permission);
  }
  void AddToAlbum(int64_t album, int64_t media) {
    MustExec(
        "INSERT INTO collection_media (media_id, collection_id, state, updated_at) "
        "VALUES (?, ?, 0, '2024-01-01 00:00:00+00:00')",
        media, album);
  }
  void AddUser(int64_t remoteId, const std::string& first, const std::string& last) {
    MustExec("INSERT INTO user (remote_id, first_name, last_name) VALUES (?, ?, ?)", remoteId, first, last);
  }

  // Makes every later write of the setting fail, as a full or read-only disk would.
  void FailSettingWrites(const std::string& key) {
    MustExec(
        fmt::format("CREATE TRIGGER fail_insert_{0} BEFORE INSERT ON settings WHEN NEW.key = '{0}' "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END; "
                    "CREATE TRIGGER fail_update_{0} BEFORE UPDATE ON settings WHEN NEW.key = '{0}' "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                    key));
  }

  std::shared_ptr<GridViewModel> NewGrid() { return NewGridViewModel(repo, translations, log.logger, clock); }

  // Log lines (without their time) of the grid's measured query name.
  size_t QueryLines(std::string_view name) { return LogLinesWith(fmt::format("name={} ", name)).size(); }

  std::shared_ptr<i18n::Translations> translations = i18n::NewTranslations();
};

// Records each call as one line ("GetMediaUrl 7", "GetCollectionPermissions 3") and answers what
// the test set: thumbnail addresses by media id (empty when unset), album permissions by album id
// (both false when unset), AutomaticBackup as set (false), no error except for the calls made
// to fail. A hook may run inside GetCollectionPermissions, to hold a load there. Thread-safe.
class RecordingGridDelegate : public GridDelegate, public wait_testing::CallLog {
 public:
  void SetMediaUrl(int64_t id, std::string url) {
    std::lock_guard lock(mu_);
    urls_[id] = std::move(url);
  }
  void SetPermissions(int64_t album, CollectionPermissions p) {
    std::lock_guard lock(mu_);
    permissions_[album] = p;
  }
  void OnPermissions(std::function<void(int64_t)> hook) {
    std::lock_guard lock(mu_);
    onPermissions_ = std::move(hook);
  }
  void SetAutomaticBackup(bool on) {
    std::lock_guard lock(mu_);
    automaticBackup_ = on;
  }
  // The call recorded as exactly line ("DeleteItem 7", "LikeItems 3,4") answers an error.
  void FailCall(std::string line) {
    std::lock_guard lock(mu_);
    failing_.push_back(std::move(line));
  }
  // The calls whose line starts with name and a space.
  std::vector<std::string> CallsOf(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (c.rfind(name + " ", 0) == 0 || c == name) out.push_back(c);
    }
    return out;
  }

  Error AddToBackup(const std::vector<int64_t>& ids) override { return record("AddToBackup", ids); }
  Error AddToCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) override {
    return record(fmt::format("AddToCollectionBulk {}", collectionId), ids);
  }
  bool AutomaticBackup() override {
    add("AutomaticBackup");
    std::lock_guard lock(mu_);
    return automaticBackup_;
  }
  void BackupItem(int64_t id) override { add(fmt::format("BackupItem {}", id)); }
  Error DeleteItem(int64_t id) override { return answer(fmt::format("DeleteItem {}", id)); }
  CollectionPermissions GetCollectionPermissions(int64_t collectionId) override {
    add(fmt::format("GetCollectionPermissions {}", collectionId));
    std::function<void(int64_t)> hook;
    CollectionPermissions p;
    {
      std::lock_guard lock(mu_);
      hook = onPermissions_;
      if (auto it = permissions_.find(collectionId); it != permissions_.end()) p = it->second;
    }
    if (hook) hook(collectionId);
    return p;
  }
  ViewerItemInfo GetItem(int64_t id) override {
    add(fmt::format("GetItem {}", id));
    return {};
  }
  std::string GetMediaUrl(int64_t id) override {
    add(fmt::format("GetMediaUrl {}", id));
    std::lock_guard lock(mu_);
    auto it = urls_.find(id);
    return it == urls_.end() ? std::string() : it->second;
  }
  std::optional<ViewerMetaData> GetMetaData(int64_t id) override {
    add(fmt::format("GetMetaData {}", id));
    return std::nullopt;
  }
  std::vector<ViewerLabelData> GetViewerLabels(int64_t id) override {
    add(fmt::format("GetViewerLabels {}", id));
    return {};
  }
  ViewerPageSource GetViewerPageSource(int64_t id) override {
    add(fmt::format("GetViewerPageSource {}", id));
    return {};
  }
  Error HideItems(const std::vector<int64_t>& ids) override { return record("HideItems", ids); }
  Error LikeItems(const std::vector<int64_t>& ids) override { return record("LikeItems", ids); }
  bool MediaItemHasCollections(int64_t id) override {
    add(fmt::format("MediaItemHasCollections {}", id));
    return false;
  }
  void OpenItem(int64_t id) override { add(fmt::format("OpenItem {}", id)); }
  void PrefetchViewerMedia(int64_t id) override { add(fmt::format("PrefetchViewerMedia {}", id)); }
  Error RemoveFromCollection(int64_t collectionId, int64_t mediaId) override {
    add(fmt::format("RemoveFromCollection {} {}", collectionId, mediaId));
    return {};
  }
  Error RemoveFromCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) override {
    return record(fmt::format("RemoveFromCollectionBulk {}", collectionId), ids);
  }
  Error RemoveGPS(int64_t id) override {
    add(fmt::format("RemoveGPS {}", id));
    return {};
  }
  void RequestCache(int64_t id) override { add(fmt::format("RequestCache {}", id)); }
  Error SetCollectionCover(int64_t collectionId, int64_t mediaId) override {
    return answer(fmt::format("SetCollectionCover {} {}", collectionId, mediaId));
  }
  void StartRemoteSync() override { add("StartRemoteSync"); }
  Error TrashItems(const std::vector<int64_t>& ids) override { return record("TrashItems", ids); }
  Error UnHideItems(const std::vector<int64_t>& ids) override { return record("UnHideItems", ids); }
  Error UnLikeItems(const std::vector<int64_t>& ids) override { return record("UnLikeItems", ids); }
  Error UnTrashItems(const std::vector<int64_t>& ids) override { return record("UnTrashItems", ids); }
  Error UpdateDescription(int64_t id, const std::string& description) override {
    add(fmt::format("UpdateDescription {} {}", id, description));
    return {};
  }
  Error UpdateGPS(int64_t id, double latitude, double longitude) override {
    add(fmt::format("UpdateGPS {} {} {}", id, latitude, longitude));
    return {};
  }
  Error UpdateTimestamp(int64_t id, int64_t seconds) override {
    add(fmt::format("UpdateTimestamp {} {}", id, seconds));
    return {};
  }

 private:
  Error record(const std::string& name, const std::vector<int64_t>& ids) {
    return answer(fmt::format("{} {}", name, fmt::join(ids, ",")));
  }
  Error answer(std::string line) {
    bool fail;
    {
      std::lock_guard lock(mu_);
      fail = std::ranges::find(failing_, line) != failing_.end();
    }
    Error err = fail ? Error("failed: " + line) : Error();
    add(std::move(line));
    return err;
  }

  std::mutex mu_;
  std::map<int64_t, std::string> urls_;
  std::map<int64_t, CollectionPermissions> permissions_;
  std::function<void(int64_t)> onPermissions_;
  bool automaticBackup_ = false;
  std::vector<std::string> failing_;
};

// ---- Events and snapshots ----

inline GridViewEvent ContextEvent(const std::string& query, int64_t album) {
  GridViewEvent e;
  e.mutable_setcontext()->set_query(query);
  e.mutable_setcontext()->set_collectionid(album);
  return e;
}
inline GridViewEvent ToggleEvent(int64_t start, int64_t end) {
  GridViewEvent e;
  e.mutable_toggleselection()->set_start(start);
  e.mutable_toggleselection()->set_end(end);
  return e;
}
inline GridViewEvent ActionEvent(AvailableActions action) {
  GridViewEvent e;
  e.set_performaction(action);
  return e;
}
inline GridViewEvent AlbumChosenEvent(int64_t album) {
  GridViewEvent e;
  e.set_addtoalbumresponse(album);
  return e;
}

// The loaded item of a medium, or null.
inline const InViewItem* ItemOf(const GridViewSnapshot& s, int64_t id) {
  for (const GridEntry& e : s.entries()) {
    if (e.has_media() && e.media().id() == id) return &e.media();
  }
  return nullptr;
}
// The ids of the loaded media in visual order.
inline std::vector<int64_t> LoadedMedia(const GridViewSnapshot& s) {
  std::vector<int64_t> out;
  for (const GridEntry& e : s.entries()) {
    if (e.has_media()) out.push_back(e.media().id());
  }
  return out;
}
// The ids of the loaded media whose item says selected, ascending.
inline std::vector<int64_t> SelectedItems(const GridViewSnapshot& s) {
  std::vector<int64_t> out;
  for (const GridEntry& e : s.entries()) {
    if (e.has_media() && e.media().selected()) out.push_back(e.media().id());
  }
  std::sort(out.begin(), out.end());
  return out;
}
inline std::vector<AvailableActions> OfferedActions(const GridViewSnapshot& s) {
  std::vector<AvailableActions> out;
  for (int a : s.availableactions()) out.push_back(static_cast<AvailableActions>(a));
  return out;
}
// Toggles the entry of each loaded medium in turn; one that is not loaded fails the test.
inline void SelectLoaded(GridViewModel& grid, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    const auto s = grid.Render();
    const InViewItem* item = ItemOf(*s, id);
    ASSERT_NE(item, nullptr) << id << " is not loaded";
    grid.HandleEvent(ToggleEvent(item->index(), item->index()));
  }
}
// A log back end that holds the first line containing `part` until the gate opens: a grid whose
// logger writes to it is held where it logs that line (a load after its measured query, before it
// installs). Thread-safe.
class HoldingLogWriter final : public slog::Writer {
 public:
  explicit HoldingLogWriter(std::string part) : part_(std::move(part)) {}
  Error Write(std::string_view line) override {
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      if (!held_ && line.find(part_) != std::string_view::npos) held_ = hold = true;
    }
    if (hold) {
      EXPECT_TRUE(gate.Wait());
    }
    return {};
  }
  gate_testing::Gate gate;

 private:
  std::mutex mu_;
  std::string part_;
  bool held_ = false;
};

}  // namespace orvanta::viewmodels::grid_viewmodel_testing
