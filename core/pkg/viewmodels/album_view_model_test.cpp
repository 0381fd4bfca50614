/*
 * Drives the album browser model with events and checks two things against each other: the lines a
 * recording delegate logs and the states a handler receives. The delegate serves stored item lists
 * by path, and the fixture hands out models that are already loaded, with the log cleared, so a
 * test compares only the calls it caused. Events finish before HandleEvent returns, so their
 * results are checked at once. Background reloads run on the model's executor and must be waited
 * for, or joined with Close, before the log or the states are read.
 */
#include "viewmodels/album_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

// The slash goes in only once the output has text: {"A", "B"} gives "A/B" and the root gives "".
// The result serves both as the key into the stored listings and as the path text in the call log,
// so the two have to keep the same form.
std::string join(const AlbumPathSegments& path) {
  std::string out;
  for (const std::string& s : path) out += (out.empty() ? "" : "/") + s;
  return out;
}

// Copies the message's repeated field into a vector, so that paths from published states and paths
// from delegate calls are compared in one notation.
std::string join(const AlbumPath& path) { return join(AlbumPathSegments(path.segments().begin(), path.segments().end())); }

// Lists what was stored per path (joined by "/") and records every call as a line.
class recordingAlbumDelegate final : public AlbumDelegate, public CallLog {
 public:
  // The model asks this after a successful LoadPath, so a "blur" line following a "load" line
  // tells that the load got past its error and cancellation checks. The background tests wait for
  // this line.
  bool BlurHidden() override {
    add("blur");
    return blur;
  }
  Error CreateFolder(const AlbumPathSegments& parent, const std::string& name) override {
    add("create folder [" + join(parent) + "] " + name);
    return changeErr;
  }
  Error DeleteCollection(int64_t id) override {
    add("delete album " + std::to_string(id));
    return changeErr;
  }
  Error DeleteFolder(const AlbumPathSegments& path) override {
    add("delete folder [" + join(path) + "]");
    return changeErr;
  }
  // The two saved-setting getters log nothing, so attaching a delegate leaves the call log empty.
  // They only return fields, which keeps the rule that they must not call back into the model
  // while its lock is held.
  int64_t GetCollectionViewColumnCount() override { return savedColumns; }
  std::pair<AlbumSort, bool> GetCollectionViewSort() override { return {savedSort, savedInvert}; }
  // The call is logged first, so failing and cancelled loads leave a line too. The hook runs
  // before the mutex is taken and may therefore call SetLoadErr without deadlock. The map lookup
  // inserts a missing key, so a path nobody stored loads as an empty list and not as an error.
  Result<std::vector<AlbumItemData>> LoadPath(const AlbumPathSegments& path) override {
    add("load [" + join(path) + "]");
    if (onLoad) onLoad();
    std::lock_guard lock(mu_);
    if (loadErr) return Fail(loadErr);
    return listings[join(path)];
  }
  Error MoveCollection(int64_t id, const AlbumPathSegments& dest) override {
    add("move album " + std::to_string(id) + " to [" + join(dest) + "]");
    return changeErr;
  }
  Error MoveFolder(const AlbumPathSegments& path, const AlbumPathSegments& dest) override {
    add("move folder [" + join(path) + "] to [" + join(dest) + "]");
    return changeErr;
  }
  void OpenCollection(int64_t id) override { add("open album " + std::to_string(id)); }
  Error RenameCollection(int64_t id, const AlbumPathSegments& current, const std::string& name) override {
    add("rename album " + std::to_string(id) + " in [" + join(current) + "] " + name);
    return changeErr;
  }
  Error RenameFolder(const AlbumPathSegments& path, const std::string& name) override {
    add("rename folder [" + join(path) + "] " + name);
    return changeErr;
  }
  Error SetCollectionViewColumnCount(int32_t n) override {
    add("save columns " + std::to_string(n));
    // Both savers fail every time on purpose: the model has to keep and publish the new value
    // although saving it was refused, and the tests for columns and sort pass only if it does.
    return Error("not saved");
  }
  Error SetCollectionViewSort(AlbumSort sort, bool invert) override {
    add("save sort " + AlbumSort_Name(sort) + (invert ? " inverted" : ""));
    return Error("not saved");
  }

  // Takes the lock because a background reload may read the error on an executor thread meanwhile.
  // A default Error means success, so passing one makes loads succeed again.
  void SetLoadErr(Error err) {
    std::lock_guard lock(mu_);
    loadErr = std::move(err);
  }

  // Keyed by the joined path, with "" for the root. Tests fill it while no load is running, since
  // writing it from the test does not take the mutex.
  std::map<std::string, std::vector<AlbumItemData>> listings;
  bool blur = false;
  // Returned by the create, rename, delete and move calls alike; the default value means success.
  Error changeErr;
  int64_t savedColumns = 1;
  AlbumSort savedSort = ALBUM_SORT_NAME;
  bool savedInvert = false;
  // Runs inside LoadPath on the loading thread, which lets a test act in the middle of a load, for
  // instance to cancel its context.
  std::function<void()> onLoad;

 private:
  // Guards loadErr and the lookup in listings, which may insert. The other settings are plain
  // fields that tests set before the load or change that reads them.
  std::mutex mu_;
  Error loadErr;
};

// Counts the states delivered to one handler; WaitFor waits, at most 10 s, until n arrived.
class stateCounter {
 public:
  explicit stateCounter(AlbumViewModel& vm) : vm_(vm) {
    // A notification may still run after the counter has unset its callback and ended (the view
    // model calls its callbacks outside its lock): the callback holds the count, not the counter.
    id_ = vm.SetHandler([c = count_](const AlbumViewModel::State&) {
      std::lock_guard lock(c->mu);
      ++c->n;
      c->cv.notify_all();
    });
  }
  ~stateCounter() { vm_.UnsetHandler(id_); }
  // The predicate is checked before sleeping and compares with "at least", so states that arrived
  // before the call count as well and none is missed. Returns false when the time runs out.
  bool WaitFor(size_t n) {
    std::unique_lock lock(count_->mu);
    return count_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return count_->n >= n; });
  }

 private:
  struct count {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
  };
  AlbumViewModel& vm_;
  // Member initializers run before the constructor body, so the count exists by the time the
  // handler copies the pointer.
  std::shared_ptr<count> count_ = std::make_shared<count>();
  int64_t id_;
};

// The path must not be empty, because its last segment becomes the name. Each cover is marked
// hidden and gets the URL "u", so the published blur flag of a folder cover depends on the
// delegate's blur setting alone.
AlbumItemData folder(const AlbumPathSegments& path, int64_t count = 0, std::vector<int64_t> covers = {}) {
  AlbumItemData d;
  d.StableID = "folder_" + join(path);
  d.DisplayName = path.back();
  AlbumFolderData f;
  f.Name = path.back();
  f.Path = path;
  f.ItemCount = count;
  f.CoverURLs.assign(covers.size(), "u");
  f.CoverMediaHidden.assign(covers.size(), true);
  // Moved last: the two parallel vectors above take their length from covers, which would no
  // longer be reliable after the move.
  f.CoverMediaIDs = std::move(covers);
  d.Folder = std::move(f);
  return d;
}

// Uses the name for the display name and the full name alike, so the album carries no folder
// segments. The update time stays empty, and tests that sort by it set it afterwards.
AlbumItemData album(int64_t id, const std::string& name, int64_t count = 0, bool received = false) {
  AlbumItemData d;
  d.StableID = "collection_" + std::to_string(id);
  d.DisplayName = name;
  AlbumCollectionData c;
  c.ID = id;
  c.Name = name;
  c.FullName = name;
  c.ItemCount = count;
  c.IsReceivedShare = received;
  d.Collection = std::move(c);
  return d;
}

AlbumItemRef albumRef(int64_t id) {
  AlbumItemRef r;
  r.set_kind(ALBUM_ITEM_KIND_COLLECTION);
  r.set_collection_id(id);
  return r;
}

// The path message is created only inside the loop, so an empty path yields a reference with no
// path at all, which the model treats as the root.
AlbumItemRef folderRef(const AlbumPathSegments& path) {
  AlbumItemRef r;
  r.set_kind(ALBUM_ITEM_KIND_FOLDER);
  for (const auto& s : path) r.mutable_path()->add_segments(s);
  return r;
}

AlbumPath pathOf(const AlbumPathSegments& path) {
  AlbumPath p;
  for (const auto& s : path) p.add_segments(s);
  return p;
}

// Keeps the order of the state's items, so comparing the result also checks the sort.
std::vector<std::string> names(const AlbumViewModel::State& s) {
  std::vector<std::string> out;
  for (const auto& item : s->items()) out.push_back(item.display_name());
  return out;
}

// GoogleTest builds a new fixture for each test, so the delegate's settings do not leak from one
// test to the next. Models created within one test do share the delegate, its log and its
// listings.
class AlbumViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<AlbumViewModel> newModel() {
    auto vm = NewAlbumViewModel();
    vm->SetDelegate(delegate);
    return vm;
  }
  // A model showing path, loaded, with the delegate's call log cleared.
  std::shared_ptr<AlbumViewModel> modelAt(const AlbumPathSegments& path) {
    // Both steps are needed. For the root, navigation does nothing because a new model already
    // shows it, and Refresh does the load; for another path, navigation loads it and Refresh loads
    // it again. The log is cleared last, so neither load appears in the calls a test checks.
    auto vm = newModel();
    AlbumEvent e;
    *e.mutable_navigate_to_path() = pathOf(path);
    vm->HandleEvent(e);
    vm->Refresh();
    delegate->ClearCalls();
    return vm;
  }

  std::shared_ptr<recordingAlbumDelegate> delegate = std::make_shared<recordingAlbumDelegate>();
};

// Saved columns 0 and -5 become 1, 9 becomes 4 and 3 stays. Saved sorts 4 and -1 lie outside 0 to
// 3 and fall back to the name sort, while the inversion is taken over in every row.
TEST_F(AlbumViewModelTest, SetDelegateTakesTheSavedViewSettingsClamped) {
  struct testCase {
    int64_t columns;
    int sort;
    int32_t wantColumns;
    AlbumSort wantSort;
  };
  const std::vector<testCase> cases = {
      {0, 1, 1, ALBUM_SORT_CREATION_DATE},
      {-5, 3, 1, ALBUM_SORT_COUNT},
      {9, 4, 4, ALBUM_SORT_NAME},
      {3, -1, 3, ALBUM_SORT_NAME},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.columns);
    delegate->savedColumns = tc.columns;
    delegate->savedSort = static_cast<AlbumSort>(tc.sort);
    delegate->savedInvert = true;
    auto vm = NewAlbumViewModel();
    StateRecorder<AlbumState> rec(*vm);
    vm->SetDelegate(delegate);
    // The recorder was attached before the delegate, so this one state is the one SetDelegate
    // publishes.
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.Last()->column_count(), tc.wantColumns);
    EXPECT_EQ(rec.Last()->current_sort(), tc.wantSort);
    EXPECT_TRUE(rec.Last()->invert_sort_order());
  }
  auto vm = NewAlbumViewModel();
  StateRecorder<AlbumState> rec(*vm);
  // A null delegate has no settings to give, yet the change is still published once.
  vm->SetDelegate(nullptr);
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(AlbumViewModelTest, ColumnCountIsClampedAndTheCurrentValueIsNotSaved) {
  struct testCase {
    int32_t set;
    int32_t want;
  };
  for (const testCase tc : std::vector<testCase>{{0, 1}, {-3, 1}, {7, 4}, {2, 2}, {4, 4}}) {
    SCOPED_TRACE(tc.set);
    // Starting from 3 makes each row a real change, since the clamped targets are 1, 1, 4, 2 and
    // 4. A row that ended at the starting value would neither save nor publish.
    delegate->savedColumns = 3;
    auto vm = newModel();
    delegate->ClearCalls();
    StateRecorder<AlbumState> rec(*vm);
    AlbumEvent e;
    e.set_set_column_count(tc.set);
    vm->HandleEvent(e);
    EXPECT_THAT(delegate->Calls(), ElementsAre("save columns " + std::to_string(tc.want)));
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.Last()->column_count(), tc.want);

    // Again: the current value is neither saved nor published.
    vm->HandleEvent(e);
    // The comparison uses the clamped value: after 7 was stored as 4, a second 7 becomes 4 again
    // and counts as no change.
    EXPECT_EQ(delegate->Calls().size(), 1u);
    EXPECT_EQ(rec.Count(), 1u);
  }
}

TEST_F(AlbumViewModelTest, SortOrders) {
  // Display names: "alpha", "Beta", "ALPHA2", "öl", "Ölberg", "zebra".
  std::vector<AlbumItemData> items;
  // Creation keys are 3 for alpha, 9 for Beta and 7 for ALPHA2, so the descending order is Beta,
  // ALPHA2, alpha. The update times give the same order, as ISO dates compare correctly as text.
  // Under the name sort "alpha" precedes "alpha2" because it is a prefix of it.
  items.push_back(album(3, "alpha", 5));
  items.back().Collection->UpdatedAt = "2024-01-01";
  items.push_back(folder({"Beta"}, 5));
  items.back().Folder->MaxCollectionID = 9;
  items.back().Folder->MaxUpdatedAt = "2025-01-01";
  items.push_back(album(7, "ALPHA2", 10));
  items.back().Collection->UpdatedAt = "2024-06-01";

  struct testCase {
    AlbumSort sort;
    bool invert;
    std::vector<std::string> want;
  };
  const std::vector<testCase> cases = {
      {ALBUM_SORT_NAME, false, {"alpha", "ALPHA2", "Beta"}},
      {ALBUM_SORT_NAME, true, {"Beta", "ALPHA2", "alpha"}},
      {ALBUM_SORT_CREATION_DATE, false, {"Beta", "ALPHA2", "alpha"}},
      {ALBUM_SORT_UPDATED, false, {"Beta", "ALPHA2", "alpha"}},
      {ALBUM_SORT_UPDATED, true, {"alpha", "ALPHA2", "Beta"}},
      // 10 first; "alpha" and "Beta" tie at 5 and go by lowered name, the inversion reverses that too.
      {ALBUM_SORT_COUNT, false, {"ALPHA2", "alpha", "Beta"}},
      {ALBUM_SORT_COUNT, true, {"Beta", "alpha", "ALPHA2"}},
      // Out of range: by name.
      {static_cast<AlbumSort>(17), false, {"alpha", "ALPHA2", "Beta"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(AlbumSort_Name(tc.sort) + (tc.invert ? " inverted" : ""));
    std::vector<AlbumItemData> sorted = items;
    sortAlbumItemData(sorted, tc.sort, tc.invert);
    std::vector<std::string> got;
    for (const auto& d : sorted) got.push_back(d.DisplayName);
    EXPECT_EQ(got, tc.want);
  }

  // Unicode lower case: "Ölberg" sorts as "ölberg", after "öl"; an ASCII-only lowering would
  // leave "Ö" (C3 96) before "ö" (C3 B6).
  std::vector<AlbumItemData> umlauts = {album(1, "Ölberg"), album(2, "zebra"), album(3, "öl")};
  sortAlbumItemData(umlauts, ALBUM_SORT_NAME, false);
  // The comparison goes by bytes and not by a language's alphabet: "z" is 7A and "ö" starts with
  // C3, so zebra comes before both umlaut names.
  EXPECT_EQ(umlauts[0].DisplayName, "zebra");
  EXPECT_EQ(umlauts[1].DisplayName, "öl");
  EXPECT_EQ(umlauts[2].DisplayName, "Ölberg");
}

TEST_F(AlbumViewModelTest, SortTiesAndItemsWithoutData) {
  // Takes the items by value, so the sort works on a copy and the same input can be used for
  // several orders.
  const auto names = [](std::vector<AlbumItemData> items, AlbumSort sort, bool invert) {
    sortAlbumItemData(items, sort, invert);
    std::vector<std::string> out;
    for (const auto& d : items) out.push_back(d.DisplayName);
    return out;
  };
  // "Alpha" and "alpha" tie under the name sort and may come in either order.
  const std::vector<AlbumItemData> named = {album(1, "beta"), album(2, "Alpha"), folder({"alpha"})};
  auto got = names(named, ALBUM_SORT_NAME, false);
  // Both names lower to "alpha" and the sort is not stable, so only the set of the first two is
  // fixed. Checking an exact order here would tie the test to the sort algorithm.
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 2), UnorderedElementsAre("Alpha", "alpha"));
  EXPECT_EQ(got[2], "beta");
  got = names(named, ALBUM_SORT_NAME, true);
  EXPECT_EQ(got[0], "beta");

  // The counts are 3, 10, 5 and 5: ten leads, three ends, and the tie at 5 goes by lowered name,
  // "apple" before "zed". Comparing unlowered names would put "Zed" first.
  EXPECT_THAT(names({folder({"three"}, 3), album(1, "ten", 10), album(2, "Zed", 5), folder({"apple"}, 5)},
                    ALBUM_SORT_COUNT, false),
              ElementsAre("ten", "apple", "Zed", "three"));

  // Neither folder nor album data: key 0 or empty, so last under every descending sort even
  // though its name comes first.
  AlbumItemData bare;
  bare.StableID = "bare";
  bare.DisplayName = "aaa";
  AlbumItemData one = album(2, "one", 1);
  one.Collection->UpdatedAt = "2024-01-01";
  AlbumItemData two = folder({"two"}, 1);
  two.Folder->MaxCollectionID = 1;
  two.Folder->MaxUpdatedAt = "2023-01-01";
  // The creation keys are 2, 1 and 0, the update keys are two dates and an empty text, and the
  // counts are 1, 1 and 0. The bare item is the unique minimum each time, so the tie between the
  // other two counts does not affect the check.
  for (const AlbumSort sort : {ALBUM_SORT_CREATION_DATE, ALBUM_SORT_UPDATED, ALBUM_SORT_COUNT}) {
    SCOPED_TRACE(AlbumSort_Name(sort));
    got = names({bare, one, two}, sort, false);
    EXPECT_EQ(got.back(), "aaa");
  }
  EXPECT_EQ(names({one, bare, two}, ALBUM_SORT_NAME, false).front(), "aaa");
}

TEST_F(AlbumViewModelTest, SortEventsSaveAndReload) {
  delegate->listings[""] = {album(1, "b", 1), album(2, "a", 2)};
  auto vm = modelAt({});
  StateRecorder<AlbumState> rec(*vm);

  AlbumEvent e;
  e.set_set_sort(ALBUM_SORT_COUNT);
  vm->HandleEvent(e);
  // The new sort is saved before the reload starts, and the saver's error does not stop the
  // reload. The counts 2 for a and 1 for b give the same order as the names, so the calls and the
  // current sort show the change, not the order.
  EXPECT_THAT(delegate->Calls(), ElementsAre("save sort ALBUM_SORT_COUNT", "load []", "blur"));
  ASSERT_EQ(rec.Count(), 2u);  // loading, then loaded
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_THAT(names(rec.Last()), ElementsAre("a", "b"));
  EXPECT_FALSE(rec.Last()->is_loading());

  // The current sort: nothing.
  delegate->ClearCalls();
  vm->HandleEvent(e);
  EXPECT_THAT(delegate->Calls(), IsEmpty());
  EXPECT_EQ(rec.Count(), 2u);

  // An out-of-range sort selects the name sort.
  e.set_set_sort(static_cast<AlbumSort>(-2));
  vm->HandleEvent(e);
  // The sort in force was by count, so falling back to the name sort is a change and takes effect.
  // Had the name sort been current already, the event would have done nothing.
  EXPECT_EQ(rec.Last()->current_sort(), ALBUM_SORT_NAME);
  EXPECT_THAT(names(rec.Last()), ElementsAre("a", "b"));

  delegate->ClearCalls();
  AlbumEvent inv;
  inv.set_invert_sort_order(true);
  vm->HandleEvent(inv);
  EXPECT_THAT(delegate->Calls(), ElementsAre("save sort ALBUM_SORT_NAME inverted", "load []", "blur"));
  EXPECT_TRUE(rec.Last()->invert_sort_order());
  EXPECT_THAT(names(rec.Last()), ElementsAre("b", "a"));

  // A false flag does nothing.
  const size_t before = rec.Count();
  inv.set_invert_sort_order(false);
  vm->HandleEvent(inv);
  EXPECT_EQ(rec.Count(), before);
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(AlbumViewModelTest, NavigationAndRender) {
  delegate->listings[""] = {folder({"A"}, 3)};
  delegate->listings["A/B"] = {album(5, "own", 2), album(6, "theirs", 1, true)};
  auto vm = modelAt({});
  StateRecorder<AlbumState> rec(*vm);

  const auto root = vm->Render();
  EXPECT_THAT(root->breadcrumbs(), IsEmpty());
  EXPECT_THAT(root->current_folder_actions(), IsEmpty());
  EXPECT_THAT(root->screen_actions(), ElementsAre(ALBUM_ACTION_CREATE_FOLDER, ALBUM_ACTION_CREATE_ALBUM));
  ASSERT_EQ(root->items_size(), 1);
  EXPECT_THAT(root->items(0).actions(), ElementsAre(ALBUM_ACTION_OPEN, ALBUM_ACTION_MOVE));
  EXPECT_EQ(join(root->items(0).folder().path()), "A");

  // Back at the root and the current path: nothing.
  AlbumEvent back;
  back.set_navigate_back(true);
  vm->HandleEvent(back);
  AlbumEvent here;
  // Calling the mutable accessor is enough to set the event's payload. The path in it stays empty,
  // which means the root, the folder already shown.
  here.mutable_navigate_to_path();
  vm->HandleEvent(here);
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->Calls(), IsEmpty());

  AlbumEvent down;
  *down.mutable_navigate_to_path() = pathOf({"A", "B"});
  vm->HandleEvent(down);
  EXPECT_THAT(delegate->Calls(), ElementsAre("load [A/B]", "blur"));
  // Navigation publishes twice: first the new path with an empty list and the loading flag, then
  // the loaded list. The old folder's items therefore never appear under the new path.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_THAT(rec.State(0)->items(), IsEmpty());
  const auto s = rec.Last();
  EXPECT_FALSE(s->is_loading());
  EXPECT_EQ(join(s->current_path()), "A/B");
  ASSERT_EQ(s->breadcrumbs_size(), 2);
  EXPECT_EQ(s->breadcrumbs(0).title(), "A");
  EXPECT_EQ(join(s->breadcrumbs(0).path()), "A");
  EXPECT_EQ(s->breadcrumbs(1).title(), "B");
  EXPECT_EQ(join(s->breadcrumbs(1).path()), "A/B");
  EXPECT_THAT(s->current_folder_actions(), ElementsAre(ALBUM_ACTION_RENAME, ALBUM_ACTION_DELETE));
  ASSERT_EQ(s->items_size(), 2);
  // Names sort "own" before "theirs", so index 0 is the own album and index 1 the received one.
  // The received album lacks the rename and share actions.
  EXPECT_THAT(s->items(0).actions(),
              ElementsAre(ALBUM_ACTION_OPEN, ALBUM_ACTION_OPEN_DETAILS, ALBUM_ACTION_SELECT, ALBUM_ACTION_MOVE,
                          ALBUM_ACTION_RENAME, ALBUM_ACTION_SHARE, ALBUM_ACTION_DELETE));
  EXPECT_THAT(s->items(1).actions(), ElementsAre(ALBUM_ACTION_OPEN, ALBUM_ACTION_OPEN_DETAILS, ALBUM_ACTION_SELECT,
                                                 ALBUM_ACTION_MOVE, ALBUM_ACTION_DELETE));
  EXPECT_TRUE(s->items(1).collection().is_received_share());
  EXPECT_EQ(vm->CurrentPath(), (AlbumPathSegments{"A", "B"}));

  delegate->ClearCalls();
  vm->HandleEvent(back);
  // Nothing is stored for "A", so this load succeeds with an empty list.
  EXPECT_THAT(delegate->Calls(), ElementsAre("load [A]", "blur"));
  EXPECT_EQ(join(rec.Last()->current_path()), "A");

  // The route sync opens the parameter split at the separator; other routes are ignored.
  vm->SyncNavigationRoute(APP_ROUTE_COLLECTION_DETAIL, "A|||B");
  EXPECT_EQ(vm->CurrentPath(), (AlbumPathSegments{"A"}));
  vm->SyncNavigationRoute(APP_ROUTE_COLLECTION_OVERVIEW, "A|||B");
  EXPECT_EQ(vm->CurrentPath(), (AlbumPathSegments{"A", "B"}));
  vm->SyncNavigationRoute(APP_ROUTE_COLLECTION_OVERVIEW, "");
  EXPECT_THAT(vm->CurrentPath(), IsEmpty());

  // Opening a folder item navigates; opening an album clears the selection and asks the delegate.
  AlbumEvent open;
  *open.mutable_open_item() = folderRef({"A", "B"});
  vm->HandleEvent(open);
  EXPECT_EQ(vm->CurrentPath(), (AlbumPathSegments{"A", "B"}));
  AlbumEvent select;
  *select.mutable_select_item() = albumRef(5);
  // Album 5 can be selected because opening the folder above has already loaded the list that
  // contains it.
  vm->HandleEvent(select);
  EXPECT_EQ(rec.Last()->selected_item().collection().id(), 5);
  delegate->ClearCalls();
  *open.mutable_open_item() = albumRef(5);
  vm->HandleEvent(open);
  // No load line follows: opening an album changes the selection but neither the path nor the
  // list.
  EXPECT_THAT(delegate->Calls(), ElementsAre("open album 5"));
  EXPECT_FALSE(vm->Render()->has_selected_item());
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(AlbumViewModelTest, CoverBlurAndItemsWithoutPayload) {
  AlbumItemData bare;
  bare.StableID = "x";
  bare.DisplayName = "bare";
  AlbumItemData a = album(1, "a");
  a.Collection->CoverMediaIDs = {10, 11};
  a.Collection->CoverURLs = {"u10", "u11"};
  a.Collection->CoverMediaHidden = {true, false};
  delegate->listings[""] = {a, bare, folder({"f"}, 1, {12})};
  for (bool blur : {false, true}) {
    SCOPED_TRACE(blur);
    // Set before the model is built, because the model asks for it during the load and the flags
    // in the state come from that load.
    delegate->blur = blur;
    auto vm = modelAt({});
    const auto s = vm->Render();
    ASSERT_EQ(s->items_size(), 3);
    EXPECT_THAT(s->items(0).collection().cover_media_ids(), ElementsAre(10, 11));
    EXPECT_THAT(s->items(0).collection().cover_urls(), ElementsAre("u10", "u11"));
    // A cover is blurred only if it is hidden and the delegate wants blurring. Cover 10 is hidden
    // and follows the setting; cover 11 is not hidden and stays clear in both rounds.
    EXPECT_THAT(s->items(0).collection().cover_media_blur(), ElementsAre(blur, false));
    EXPECT_FALSE(s->items(1).has_ref());
    EXPECT_THAT(s->items(1).actions(), IsEmpty());
    EXPECT_EQ(s->items(1).payload_case(), AlbumItem::PAYLOAD_NOT_SET);
    EXPECT_EQ(s->items(1).stable_id(), "x");
    EXPECT_THAT(s->items(2).folder().cover_media_blur(), ElementsAre(blur));
  }
}

TEST_F(AlbumViewModelTest, SelectionTogglesAndFollowsTheList) {
  delegate->listings[""] = {album(1, "a"), album(2, "b"), folder({"f"})};
  auto vm = modelAt({});
  StateRecorder<AlbumState> rec(*vm);
  const auto select = [&](const AlbumItemRef& ref) {
    AlbumEvent e;
    *e.mutable_select_item() = ref;
    vm->HandleEvent(e);
  };
  select(albumRef(1));
  EXPECT_EQ(rec.Last()->selected_item().stable_id(), "collection_1");
  select(albumRef(1));
  EXPECT_FALSE(rec.Last()->has_selected_item());
  select(folderRef({"f"}));
  EXPECT_EQ(rec.Last()->selected_item().stable_id(), "folder_f");
  select(albumRef(99));  // not listed
  EXPECT_FALSE(rec.Last()->has_selected_item());
  select(AlbumItemRef());  // unspecified kind
  EXPECT_FALSE(rec.Last()->has_selected_item());
  // Each of the five select events publishes one state, even the last, which leaves an already
  // empty selection empty.
  EXPECT_EQ(rec.Count(), 5u);

  // A reload keeps a selection that is still listed and drops one that is not.
  select(albumRef(2));
  vm->Refresh();
  EXPECT_EQ(rec.Last()->selected_item().stable_id(), "collection_2");
  // Album 2 disappears from the listing while it is selected, so the next reload finds no item
  // with an equal reference and drops the selection.
  delegate->listings[""] = {album(1, "a")};
  vm->Refresh();
  EXPECT_FALSE(rec.Last()->has_selected_item());

  select(albumRef(1));
  AlbumEvent clear;
  clear.set_clear_selection(true);
  vm->HandleEvent(clear);
  EXPECT_FALSE(rec.Last()->has_selected_item());
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(AlbumViewModelTest, FailedLoads) {
  delegate->listings["A"] = {album(1, "a")};
  auto vm = modelAt({"A"});
  StateRecorder<AlbumState> rec(*vm);
  AlbumEvent select;
  *select.mutable_select_item() = albumRef(1);
  vm->HandleEvent(select);

  // In the background the list and selection stay.
  delegate->SetLoadErr(Error("disk gone"));
  {
    // Registered before the reload starts, so its single publication cannot slip past the wait.
    stateCounter published(*vm);
    vm->RefreshInBackground();
    ASSERT_TRUE(published.WaitFor(1));
  }
  // One state comes from the selection and one from the failed reload. A background load publishes
  // no loading state, otherwise there would be three.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Last()->error_message(), "disk gone");
  EXPECT_THAT(names(rec.Last()), ElementsAre("a"));
  EXPECT_TRUE(rec.Last()->has_selected_item());

  // With the indicator they are emptied; the next successful load clears the message.
  vm->Refresh();
  EXPECT_EQ(rec.Last()->error_message(), "disk gone");
  EXPECT_THAT(rec.Last()->items(), IsEmpty());
  EXPECT_FALSE(rec.Last()->has_selected_item());
  EXPECT_FALSE(rec.Last()->is_loading());
  delegate->SetLoadErr(Error());
  vm->Refresh();
  EXPECT_EQ(rec.Last()->error_message(), "");
  EXPECT_THAT(names(rec.Last()), ElementsAre("a"));

  // Without a delegate a load ends empty and without error.
  vm->SetDelegate(nullptr);
  vm->Refresh();
  EXPECT_THAT(rec.Last()->items(), IsEmpty());
  EXPECT_EQ(rec.Last()->error_message(), "");
  EXPECT_FALSE(rec.Last()->is_loading());
}

TEST_F(AlbumViewModelTest, ALoadCancelledMeanwhilePublishesNothing) {
  delegate->listings[""] = {album(1, "a")};
  auto vm = modelAt({});
  delegate->listings[""] = {album(1, "a"), album(2, "b")};
  StateRecorder<AlbumState> rec(*vm);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function runs inside LoadPath, after the loading state was published and before the
  // result is used, which is exactly the window this test needs. The listing above gained album
  // "b", so a wrongly published result would show up in the names.
  delegate->onLoad = cancel;
  vm->RefreshWithContext(ctx);
  ASSERT_EQ(rec.Count(), 1u);  // the loading state only
  EXPECT_TRUE(rec.Last()->is_loading());
  EXPECT_TRUE(vm->Render()->is_loading());
  EXPECT_THAT(names(vm->Render()), ElementsAre("a"));

  // Already done: not even the loading state.
  AlbumEvent refresh;
  refresh.set_refresh(true);
  // The context stays cancelled, so this refresh returns before it publishes or calls the
  // delegate.
  vm->HandleEventWithContext(ctx, refresh);
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(AlbumViewModelTest, ChangesReloadOrShowTheirError) {
  struct testCase {
    std::string name;
    AlbumEvent event;
    std::string wantCall;
  };
  std::vector<testCase> cases;
  {
    AlbumEvent e;
    *e.mutable_create_folder()->mutable_parent_path() = pathOf({"A"});
    e.mutable_create_folder()->set_name("N");
    cases.push_back({"create", e, "create folder [A] N"});
    // The event was copied into the first case, so clearing the parent here affects only the
    // second one. A missing parent path means the root.
    e.mutable_create_folder()->clear_parent_path();
    cases.push_back({"create at the root", e, "create folder [] N"});
  }
  {
    AlbumEvent e;
    *e.mutable_rename_item()->mutable_target() = albumRef(4);
    e.mutable_rename_item()->set_new_name("R");
    cases.push_back({"rename album", e, "rename album 4 in [A] R"});
  }
  {
    AlbumEvent e;
    *e.mutable_delete_item()->mutable_target() = albumRef(4);
    cases.push_back({"delete album", e, "delete album 4"});
  }
  {
    AlbumEvent e;
    *e.mutable_move_item()->mutable_target() = albumRef(4);
    *e.mutable_move_item()->mutable_destination_path() = pathOf({"X"});
    cases.push_back({"move album", e, "move album 4 to [X]"});
  }
  {
    AlbumEvent e;
    *e.mutable_move_item()->mutable_target() = folderRef({"A", "C"});
    // The destination is left out, which means the root. The folder lies in "A", so this is a real
    // move, and the shown path "A" stays because it is not inside the moved folder.
    cases.push_back({"move folder to the root", e, "move folder [A/C] to []"});
  }
  for (const auto& tc : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(tc.name + (fail ? " failing" : ""));
      delegate->listings["A"] = {album(4, "four")};
      auto vm = modelAt({"A"});
      StateRecorder<AlbumState> rec(*vm);
      delegate->changeErr = fail ? Error("refused") : Error();
      vm->HandleEvent(tc.event);
      if (fail) {
        EXPECT_THAT(delegate->Calls(), ElementsAre(tc.wantCall));
        // A refused change publishes a single state that differs in its message only; without a
        // reload there is no loading state and the list stays.
        ASSERT_EQ(rec.Count(), 1u);
        EXPECT_EQ(rec.Last()->error_message(), "refused");
        EXPECT_THAT(names(rec.Last()), ElementsAre("four"));
      } else {
        EXPECT_THAT(delegate->Calls(), ElementsAre(tc.wantCall, "load [A]", "blur"));
        ASSERT_EQ(rec.Count(), 2u);
        EXPECT_TRUE(rec.State(0)->is_loading());
        EXPECT_EQ(rec.Last()->error_message(), "");
      }
      EXPECT_EQ(vm->CurrentPath(), (AlbumPathSegments{"A"}));
    }
  }
  delegate->changeErr = Error();

  // Without a target, or of no kind: nothing is called; a kindless target only reloads.
  auto vm = modelAt({"A"});
  AlbumEvent e;
  // Sets the payload but no target, which the model ignores entirely. The second event below has a
  // target of unspecified kind: no delete call is made, but it ends like a successful change and
  // reloads.
  e.mutable_delete_item();
  vm->HandleEvent(e);
  EXPECT_THAT(delegate->Calls(), IsEmpty());
  e.mutable_delete_item()->mutable_target();
  vm->HandleEvent(e);
  EXPECT_THAT(delegate->Calls(), ElementsAre("load [A]", "blur"));
}

TEST_F(AlbumViewModelTest, FolderChangesRewriteTheCurrentPath) {
  struct testCase {
    std::string name;
    AlbumPathSegments shown;
    std::function<void(AlbumEvent&)> make;
    std::vector<std::string> wantCalls;  // empty: nothing at all
    AlbumPathSegments wantPath;
  };
  const auto move = [](AlbumPathSegments target, AlbumPathSegments dest) {
    // Captures by value, because the returned function runs long after the parameters are gone.
    return [=](AlbumEvent& e) {
      *e.mutable_move_item()->mutable_target() = folderRef(target);
      if (!dest.empty()) *e.mutable_move_item()->mutable_destination_path() = pathOf(dest);
    };
  };
  const auto rename = [](AlbumPathSegments target, std::string name) {
    return [=](AlbumEvent& e) {
      *e.mutable_rename_item()->mutable_target() = folderRef(target);
      e.mutable_rename_item()->set_new_name(name);
    };
  };
  const auto del = [](AlbumPathSegments target) {
    return [=](AlbumEvent& e) { *e.mutable_delete_item()->mutable_target() = folderRef(target); };
  };
  // A moved ancestor keeps its own name under the destination, and the rest of the shown path
  // follows: showing A/B while A moves to X gives X, then A, then B. Renaming the shown folder
  // replaces its last segment, and deleting it shows its parent. The load line proves that the
  // path is rewritten before the reload.
  const std::vector<testCase> cases = {
      {"move into its own subfolder", {"A", "B"}, move({"A"}, {"A", "B"}), {}, {"A", "B"}},
      {"move into itself", {}, move({"A"}, {"A"}), {}, {}},
      {"move into the folder it lies in", {}, move({"A"}, {}), {}, {}},
      {"move a nested one into its parent", {}, move({"X", "A"}, {"X"}), {}, {}},
      {"move the root", {}, move({}, {"X"}), {}, {}},
      {"move the shown folder's ancestor",
       {"A", "B"},
       move({"A"}, {"X"}),
       {"move folder [A] to [X]", "load [X/A/B]", "blur"},
       {"X", "A", "B"}},
      {"move a sibling", {"A", "B"}, move({"C"}, {"X"}), {"move folder [C] to [X]", "load [A/B]", "blur"}, {"A", "B"}},
      {"rename the shown folder",
       {"A", "B"},
       rename({"A", "B"}, "Z"),
       {"rename folder [A/B] Z", "load [A/Z]", "blur"},
       {"A", "Z"}},
      {"rename an ancestor", {"A", "B"}, rename({"A"}, "Z"), {"rename folder [A] Z", "load [A/B]", "blur"}, {"A", "B"}},
      {"delete the shown folder", {"A", "B"}, del({"A", "B"}), {"delete folder [A/B]", "load [A]", "blur"}, {"A"}},
      {"delete an ancestor", {"A", "B"}, del({"A"}), {"delete folder [A]", "load [A/B]", "blur"}, {"A", "B"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vm = modelAt(tc.shown);
    StateRecorder<AlbumState> rec(*vm);
    AlbumEvent e;
    tc.make(e);
    vm->HandleEvent(e);
    EXPECT_THAT(delegate->Calls(), ElementsAreArray(tc.wantCalls));
    // A rejected move publishes nothing, while an accepted change publishes the loading state and
    // the loaded one.
    EXPECT_EQ(rec.Count(), tc.wantCalls.empty() ? 0u : 2u);
    EXPECT_EQ(vm->CurrentPath(), tc.wantPath);
  }
}

TEST_F(AlbumViewModelTest, BackgroundReloadsNeedAHandlerAndAShownCover) {
  delegate->listings[""] = {folder({"f"}, 1, {12}), album(1, "a")};

  // No handler: nothing starts, whatever the medium.
  {
    auto vm = modelAt({});
    vm->RefreshInBackgroundIfActive();
    vm->RefreshCoverInBackgroundIfActive(12);
    vm->RefreshInBackground();  // the one reload that runs
    // Waiting comes before Close because Close cancels, and a load cancelled too early would never
    // reach this line. Close then joins the task, so the log is final when it is compared; a
    // reload started by either of the two calls above would add lines to it.
    ASSERT_TRUE(delegate->WaitFor("blur"));
    vm->Close();
    EXPECT_THAT(delegate->Calls(), ElementsAre("load []", "blur"));
  }
  // With a handler: a medium no shown item uses starts nothing; a shown cover reloads.
  {
    auto vm = modelAt({});
    StateRecorder<AlbumState> rec(*vm);
    vm->RefreshCoverInBackgroundIfActive(99);
    vm->RefreshCoverInBackgroundIfActive(12);
    ASSERT_TRUE(delegate->WaitFor("blur"));
    vm->Close();
    EXPECT_THAT(delegate->Calls(), ElementsAre("load []", "blur"));
    // The state is published after the "blur" line, so the count is certain only once Close has
    // joined the task. It is 1 because a background load has no loading state.
    EXPECT_EQ(rec.Count(), 1u);
    EXPECT_FALSE(rec.Last()->is_loading());

    delegate->ClearCalls();
    // Building this model logs a load of its own, but modelAt clears the log afterwards, so the
    // wait below sees only the background reload.
    auto active = modelAt({});
    StateRecorder<AlbumState> rec2(*active);
    active->RefreshInBackgroundIfActive();
    ASSERT_TRUE(delegate->WaitFor("blur"));
    active->Close();  // the reload's notification reaches rec2 before rec2 ends
  }
}

}  // namespace
}  // namespace orvanta::viewmodels
