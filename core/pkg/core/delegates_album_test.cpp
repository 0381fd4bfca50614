/*
 * Checks the album browser's and the create-album dialog's delegates against a real desktop core
 * built over a logged-in test library. The first two tests call the setting parsers directly. The
 * fixture then builds the core, takes its albums area and makes a delegate of its own on the
 * core's runtime, so that tests can set up rows and cache files, call the delegate and read the
 * result back from the repo, the cache request log or the returned items. The last tests go
 * through the core's view models instead, sending events and reading the rendered state. The
 * delegate borrows from the core and the core runs on the library, so they are torn down in that
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/albums/albums_area.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/delegates_album.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/create_album_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Segments = viewmodels::AlbumPathSegments;
// One cache request as the core logs it: id, host name, deferred.
using Req = core_testing::CacheRequest;

// The same 32 bytes serve as key for each medium made here, so tests tell media apart by id and
// file name.
Bytes mediaKey() { return Bytes(32, 7); }

// ---- Stored view settings ----

TEST(CollectionViewSettingsTest, ColumnCountReadsNeverFail) {
  // The stored words are matched by case: "three" is no word and no number, so it reads as 1,
  // while "THREE" gives 3. "7" parses and is cut to 4. "3x" must give 1 and not 3, so a number
  // followed by other text counts as not parsed.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 1}, {"", 1},   {"DEFAULT", 1}, {"TWO", 2}, {"THREE", 3}, {"three", 1}, {"7", 4},
      {"0", 1},          {"-2", 1}, {"junk", 1},    {"3x", 1},  {"4", 4},     {"2", 2},
  };
  for (const auto& [stored, want] : cases) {
    EXPECT_EQ(parseCollectionViewColumnCount(stored), want) << stored.value_or("<absent>");
  }
}

// The accepted range is 0 to 3: "5" lies above it, "-1" below it, and "x" is no number, so they
// read as the name sort just like an absent value. The number is the enum's own value, so changing
// the order of the enum would change what stored settings mean.
TEST(CollectionViewSettingsTest, SortReadsFallBackToName) {
  const std::vector<std::pair<std::optional<std::string>, ::AlbumSort>> cases = {
      {std::nullopt, ALBUM_SORT_NAME}, {"", ALBUM_SORT_NAME},  {"5", ALBUM_SORT_NAME},
      {"-1", ALBUM_SORT_NAME},         {"x", ALBUM_SORT_NAME}, {"1", ALBUM_SORT_CREATION_DATE},
      {"3", ALBUM_SORT_COUNT},
  };
  for (const auto& [stored, want] : cases) {
    EXPECT_EQ(parseCollectionViewSort(stored), want) << stored.value_or("<absent>");
  }
}

// ---- Over a core ----

class AlbumDelegateTest : public fake::LoggedInLibraryTest {
 protected:
  // A fatal assertion in the base SetUp leaves that function but not this one, so its outcome is
  // checked here before lib is used. When this returns early, core and delegate stay null, which
  // TearDown allows for.
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    if (HasFatalFailure() || !lib) return;
    // The core gets the library's own platform and components, so rows and cache files that tests
    // write through lib are the ones the core reads.
    auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    albums = &CoreAccess::Albums(*core);
    // A delegate besides the one the core attaches to its view model. The delegate keeps no state,
    // so calling this one gives the same results without going through screen events.
    delegate = std::make_unique<albumDelegate>(CoreAccess::Runtime(*core), CoreAccess::Albums(*core),
                                               CoreAccess::Cache(*core));
  }
  // The delegate holds references into the core and goes first. The core is closed before it is
  // dropped, and the library it runs on is taken down last. core is null when SetUp stopped early,
  // hence the check.
  void TearDown() override {
    delegate.reset();
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }

  std::shared_ptr<db::Repo> Repo() { return CoreAccess::Repo(*core); }

  // A local medium; the new id.
  int64_t Medium(const std::string& fileName, bool hidden = false) {
    // Written straight to the table, past the import code, so the row holds just what the covers
    // need. The file name matters: the cache key of an original is made from the id and this name.
    // If the insert fails the test is marked failed and 0 comes back.
    api::MediaMetaData md;
    md.Name = fileName;
    int64_t id = 0;
    EXPECT_OK(lib->di->Db.Get()
                  ->QueryRowContext(lib->ctx,
                                    "INSERT INTO media (key, meta_data, type, state, file_name, local_bucket, hidden) "
                                    "VALUES (?, ?, 0, 1, ?, '', ?) RETURNING id",
                                    mediaKey(), db::EncodeMetaData(md).value(), fileName, hidden ? 1 : 0)
                  .Scan(id));
    return id;
  }
  // An album holding the media, the first one its chosen cover.
  int64_t Album(const std::string& name, const std::vector<int64_t>& media = {}) {
    // The name is the full joined one: "A|||B|||Trip" makes album Trip in folder B of folder A,
    // and a name ending in "|||" makes an empty folder. Returns 0 when the creation fails.
    auto made = albums->CreateCollection(name);
    EXPECT_OK(made);
    if (!made) return 0;
    if (!media.empty()) {
      EXPECT_OK(albums->AddToCollection(made->Id, coreIdList(media)));
    }
    return made->Id;
  }
  std::string StoredName(int64_t id) {
    auto c = Repo()->GetCollectionById(lib->ctx, id);
    return c ? c->Name : "<none>";
  }
  // Folders made without albums are in this list too, as names that end in the separator, such as
  // "Top|||".
  std::vector<std::string> StoredNames() {
    auto all = albums->GetCollections();
    EXPECT_OK(all);
    std::vector<std::string> out;
    if (all) {
      for (const Collection& c : all->Collections) out.push_back(c.FullName);
    }
    return out;
  }
  // Puts a file in the cache under key; its path.
  std::string Cache(const cache::Key& key) {
    // Reference gives the path that belongs to the key whether or not a file is there, so the
    // folders above it are made first. The content is arbitrary because tests compare paths and do
    // not read the picture.
    std::string path = lib->accessCache->Reference(key);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "cached";
    return path;
  }
  // The cache requests logged since `from` lines.
  std::vector<Req> RequestsSince(size_t from) { return core_testing::CacheRequestsIn(lib->log.Lines(), from); }
  // The result points into the caller's vector and is good as long as that vector is unchanged. It
  // is null when the id is absent, so tests assert it before use.
  const viewmodels::AlbumItemData* Find(const std::vector<viewmodels::AlbumItemData>& items, const std::string& id) {
    for (const auto& i : items) {
      if (i.StableID == id) return &i;
    }
    return nullptr;
  }
  std::vector<std::string> StableIDs(const std::vector<viewmodels::AlbumItemData>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.StableID);
    return out;
  }

  std::shared_ptr<DesktopCore> core;
  // Borrowed from the core, so not to be used once TearDown has released it.
  AlbumsArea* albums = nullptr;
  std::unique_ptr<albumDelegate> delegate;
};

// Builds three levels of folders and loads them one by one. Albums deeper than the loaded level
// must appear as a single folder item: Home, Trip and the placeholder all start with "A", yet the
// top level shows one "folder_A".
TEST_F(AlbumDelegateTest, LoadPathListsEachLevelOfNestedAlbumsAndPlaceholderFolders) {
  const int64_t a = Medium("a.jpg"), b = Medium("b.jpg"), c = Medium("c.jpg");
  const int64_t top = Album("Top", {a});
  const int64_t home = Album("A|||Home", {b});
  const int64_t trip = Album("A|||B|||Trip", {c});
  Album("A|||B|||C|||");

  auto root = delegate->LoadPath({});
  ASSERT_OK(root);
  EXPECT_THAT(StableIDs(*root), UnorderedElementsAre("folder_A", "collection_" + std::to_string(top)));
  const auto* folderA = Find(*root, "folder_A");
  ASSERT_TRUE(folderA && folderA->Folder);
  EXPECT_EQ(folderA->Folder->Name, "A");
  EXPECT_THAT(folderA->Folder->Path, ElementsAre("A"));
  EXPECT_EQ(folderA->Folder->ItemCount, 2);
  // Trip lies in B, one level below A's own albums, so the maximum has to reach through nested
  // folders. It is a lower bound because the placeholder, also under A, was created after Trip.
  EXPECT_GE(folderA->Folder->MaxCollectionID, trip);
  // URLs and hidden flags are matched to the media ids by position, so the three lists must stay
  // equally long.
  EXPECT_EQ(folderA->Folder->CoverURLs.size(), folderA->Folder->CoverMediaIDs.size());
  EXPECT_EQ(folderA->Folder->CoverMediaHidden.size(), folderA->Folder->CoverMediaIDs.size());
  const auto* topItem = Find(*root, "collection_" + std::to_string(top));
  ASSERT_TRUE(topItem && topItem->Collection);
  EXPECT_EQ(topItem->DisplayName, "Top");
  EXPECT_EQ(topItem->Collection->ID, top);
  EXPECT_EQ(topItem->Collection->FullName, "Top");
  EXPECT_EQ(topItem->Collection->ItemCount, 1);
  EXPECT_THAT(topItem->Collection->CoverMediaIDs, ElementsAre(a));
  EXPECT_TRUE(topItem->Collection->IsWritable);
  EXPECT_FALSE(topItem->Collection->IsReceivedShare);
  EXPECT_EQ(topItem->Collection->SharedBy, "");

  auto inA = delegate->LoadPath({"A"});
  ASSERT_OK(inA);
  EXPECT_THAT(StableIDs(*inA), UnorderedElementsAre("folder_A|||B", "collection_" + std::to_string(home)));
  const auto* folderB = Find(*inA, "folder_A|||B");
  ASSERT_TRUE(folderB && folderB->Folder);
  EXPECT_THAT(folderB->Folder->Path, ElementsAre("A", "B"));

  auto inB = delegate->LoadPath({"A", "B"});
  ASSERT_OK(inB);
  EXPECT_THAT(StableIDs(*inB), UnorderedElementsAre("folder_A|||B|||C", "collection_" + std::to_string(trip)));
  const auto* folderC = Find(*inB, "folder_A|||B|||C");
  ASSERT_TRUE(folderC && folderC->Folder);
  EXPECT_THAT(folderC->Folder->Path, ElementsAre("A", "B", "C"));
  // C exists through the name "A|||B|||C|||" alone, which holds no media: the folder is listed,
  // but with a count of 0 and no covers.
  EXPECT_EQ(folderC->Folder->ItemCount, 0);
  EXPECT_THAT(folderC->Folder->CoverMediaIDs, IsEmpty());
  const auto* tripItem = Find(*inB, "collection_" + std::to_string(trip));
  ASSERT_TRUE(tripItem && tripItem->Collection);
  EXPECT_EQ(tripItem->Collection->Name, "Trip");
  EXPECT_EQ(tripItem->Collection->FullName, "A|||B|||Trip");

  // An unknown path is an empty level and not an error.
  auto nowhere = delegate->LoadPath({"Nope"});
  ASSERT_OK(nowhere);
  EXPECT_THAT(*nowhere, IsEmpty());
}

// Goes through the order in which a cover is looked for: the original, then "1920le", then
// "150sq", then nothing. The media differ in which of these files are cached, and the requests are
// read from the log.
TEST_F(AlbumDelegateTest, CoversComeFromTheCacheAndAskForWhatIsMissing) {
  const int64_t orig = Medium("orig.jpg", /*hidden=*/true);
  const int64_t large = Medium("large.jpg");
  const int64_t square = Medium("square.jpg");
  const int64_t none1 = Medium("none1.jpg");
  const int64_t none2 = Medium("none2.jpg");
  const std::string origPath = Cache(cache::NewOrigKey(orig, "orig.jpg"));
  // orig and large each also get a lesser picture than the one expected, so a lookup in the wrong
  // order would return the wrong path.
  Cache(cache::NewPhotoRepKey("1920le", orig));
  const std::string largePath = Cache(cache::NewPhotoRepKey("1920le", large));
  Cache(cache::NewPhotoRepKey("150sq", large));
  const std::string squarePath = Cache(cache::NewPhotoRepKey("150sq", square));

  struct Case {
    std::string album;
    std::vector<int64_t> media;  // the first is the chosen cover, listed first
    std::vector<std::string> urls;
    std::vector<bool> hidden;
    std::vector<Req> requests;
  };
  const std::vector<Case> cases = {
      // A cached original wins over a cached "1920le"; the first cover found there asks nothing.
      {"Orig", {orig, large}, {origPath, largePath}, {true, false}, {}},
      // The first cover outside the original asks for "large" even when its small one is cached.
      {"Square", {square}, {squarePath}, {false}, {{square, "large", true}}},
      // Nothing cached: both ask for "thumb_square", only the first also for "large".
      {"None",
       {none1, none2},
       {"", ""},
       {false, false},
       {{none1, "thumb_square", false}, {none1, "large", true}, {none2, "thumb_square", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.album);
    const int64_t id = Album(c.album, c.media);
    // Taken after the album is made and before the load, so requests logged earlier do not count.
    const size_t from = lib->log.Lines().size();
    auto items = delegate->LoadPath({});
    ASSERT_OK(items);
    const auto* item = Find(*items, "collection_" + std::to_string(id));
    ASSERT_TRUE(item && item->Collection);
    EXPECT_EQ(item->Collection->CoverMediaIDs, c.media);
    EXPECT_EQ(item->Collection->CoverURLs, c.urls);
    EXPECT_EQ(item->Collection->CoverMediaHidden, c.hidden);
    // Only this album's requests: the others' covers were asked for by earlier loads too.
    std::vector<Req> mine;
    for (const Req& r : RequestsSince(from)) {
      if (std::find(c.media.begin(), c.media.end(), std::get<0>(r)) != c.media.end()) mine.push_back(r);
    }
    // The order counts as well: for none1 the "thumb_square" request comes before the deferred
    // "large" one, and the covers follow each other in list order.
    EXPECT_EQ(mine, c.requests);
    // Without this, later rounds would load this album again and look up its covers once more.
    Exec("DELETE FROM collection WHERE id = " + std::to_string(id));
  }
}

// The medium is stored as hidden, but the expected flag is false: with the row gone there is
// nothing to read the flag from. The cached file is still found because its key needs just the id
// and the representation.
TEST_F(AlbumDelegateTest, ACoverNoLongerInTheLibraryIsStillLookedForInTheCache) {
  const int64_t gone = Medium("gone.jpg", /*hidden=*/true);
  const int64_t album = Album("Gone", {gone});
  const std::string squarePath = Cache(cache::NewPhotoRepKey("150sq", gone));
  // The medium goes after the album chose it (the row delete would clear the cover).
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DELETE FROM media WHERE id = " + std::to_string(gone));
  Exec("PRAGMA foreign_keys = ON");

  auto items = delegate->LoadPath({});
  ASSERT_OK(items);
  const auto* item = Find(*items, "collection_" + std::to_string(album));
  ASSERT_TRUE(item && item->Collection);
  ASSERT_THAT(item->Collection->CoverMediaIDs, ElementsAre(gone));
  EXPECT_THAT(item->Collection->CoverURLs, ElementsAre(squarePath));
  EXPECT_THAT(item->Collection->CoverMediaHidden, ElementsAre(false));
}

// Moves that change nothing must also succeed, so each row checks both the result and the stored
// name. Paths are compared level by level: {"AB"} is not inside {"A"}. A real move keeps the
// folder's last level, so {"A", "B"} into {"AB"} turns "A|||B|||x" into "AB|||B|||x".
TEST_F(AlbumDelegateTest, MoveFolderLeavesMovesIntoItselfAlone) {
  struct Case {
    Segments folder, target;
    std::string want;  // the stored name of the album in A, B afterwards
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, {"A"}, "A|||B|||x"},            // where it is
      {{"A", "B"}, {"A", "B", "C"}, "A|||B|||x"},  // below itself
      {{"A", "B"}, {"A", "B"}, "A|||B|||x"},       // into itself
      {{}, {"A"}, "A|||B|||x"},                    // no folder
      {{"A", "B"}, {"AB"}, "AB|||B|||x"},          // a sibling whose name starts alike
      {{"A", "B"}, {}, "B|||x"},                   // the top level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.folder) + " into " + ::testing::PrintToString(c.target));
    const int64_t x = Album("A|||B|||x");
    EXPECT_OK(delegate->MoveFolder(c.folder, c.target));
    EXPECT_EQ(StoredName(x), c.want);
    // Clears the whole table, so whatever a move left behind cannot change the next row.
    Exec("DELETE FROM collection");
  }
}

// One running story in which steps depend on the names left by earlier ones. Album r goes from
// "A|||r" to "A|||X" and then "X"; album s goes from "s" to "X", "A|||New|||X" and "A|||Old|||X",
// and is then deleted together with folder A.
TEST_F(AlbumDelegateTest, FolderAndAlbumEditsChangeTheLibrary) {
  const int64_t r = Album("A|||r");
  const int64_t s = Album("s");

  ASSERT_OK(delegate->CreateFolder({"A"}, "New"));
  ASSERT_OK(delegate->CreateFolder({}, "Top"));
  // A created folder is stored as an album whose name ends in the separator, which is how it can
  // exist while empty.
  EXPECT_THAT(StoredNames(), UnorderedElementsAre("A|||r", "s", "A|||New|||", "Top|||"));

  // The renamed album ends as the path given and the new name; the top level gives the name
  // alone.
  ASSERT_OK(delegate->RenameCollection(r, {"A"}, "X"));
  EXPECT_EQ(StoredName(r), "A|||X");
  ASSERT_OK(delegate->RenameCollection(s, {}, "X"));
  EXPECT_EQ(StoredName(s), "X");
  // t is stored at the top level but renamed with path {"A"}, so the title change alone is not
  // enough and the album must be moved too. It is deleted again to keep it out of the final list.
  const int64_t t = Album("t");
  ASSERT_OK(delegate->RenameCollection(t, {"A"}, "Y"));
  EXPECT_EQ(StoredName(t), "A|||Y");
  ASSERT_OK(delegate->DeleteCollection(t));

  ASSERT_OK(delegate->MoveCollection(s, {"A", "New"}));
  EXPECT_EQ(StoredName(s), "A|||New|||X");
  ASSERT_OK(delegate->MoveCollection(r, {}));
  EXPECT_EQ(StoredName(r), "X");

  ASSERT_OK(delegate->RenameFolder({"A", "New"}, "Old"));
  EXPECT_EQ(StoredName(s), "A|||Old|||X");
  // Takes the folder with what lies below it, including album s in "A|||Old". r had been moved to
  // the top level before and so needs its own delete.
  ASSERT_OK(delegate->DeleteFolder({"A"}));
  ASSERT_OK(delegate->DeleteCollection(r));
  EXPECT_THAT(StoredNames(), UnorderedElementsAre("Top|||"));

  // Deleting an id that does not exist is reported as an error.
  EXPECT_FALSE(delegate->DeleteCollection(999999).Ok());
}

// Writes through the setters and checks both the raw stored text and the value read back. The sort
// is stored as the enum's number, here "2".
TEST_F(AlbumDelegateTest, ViewSettingsAreStoredAndReadBack) {
  ASSERT_OK(delegate->SetCollectionViewColumnCount(3));
  ASSERT_OK(delegate->SetCollectionViewSort(ALBUM_SORT_UPDATED, true));
  EXPECT_EQ(Repo()->GetSetting(lib->ctx, kCollectionViewSetting), "3");
  EXPECT_EQ(Repo()->GetSetting(lib->ctx, kCollectionViewSortSetting), "2");
  EXPECT_EQ(Repo()->GetSetting(lib->ctx, kCollectionViewSortInvertSetting), "true");
  EXPECT_EQ(delegate->GetCollectionViewColumnCount(), 3);
  EXPECT_EQ(delegate->GetCollectionViewSort(), std::make_pair(ALBUM_SORT_UPDATED, true));

  // Stored by hand: what the reads make of it.
  ASSERT_OK(Repo()->SetSetting(lib->ctx, kCollectionViewSetting, "THREE"));
  ASSERT_OK(Repo()->SetSetting(lib->ctx, kCollectionViewSortSetting, "-1"));
  ASSERT_OK(Repo()->SetSetting(lib->ctx, kCollectionViewSortInvertSetting, "TRUE"));
  EXPECT_EQ(delegate->GetCollectionViewColumnCount(), 3);
  // "-1" is outside 0 to 3 and falls back to the name sort. The inversion is matched by case, so
  // "TRUE" reads as false.
  EXPECT_EQ(delegate->GetCollectionViewSort(), std::make_pair(ALBUM_SORT_NAME, false));
}

TEST_F(AlbumDelegateTest, AFailedSortStoreLeavesTheInversionUnwritten) {
  // Gives the settings a known state first. The failing call below asks for a different sort and a
  // different inversion, so either one being written would show.
  ASSERT_OK(delegate->SetCollectionViewSort(ALBUM_SORT_COUNT, false));
  // One trigger refuses updates and the next refuses inserts, so the sort cannot be stored
  // whichever statement the repo uses. Other keys, the inversion among them, would still go
  // through.
  Exec(
      "CREATE TRIGGER no_sort BEFORE UPDATE ON settings WHEN NEW.key = 'collection_view_sort' "
      "BEGIN SELECT RAISE(ABORT, 'sort refused'); END");
  Exec(
      "CREATE TRIGGER no_sort_insert BEFORE INSERT ON settings WHEN NEW.key = 'collection_view_sort' "
      "BEGIN SELECT RAISE(ABORT, 'sort refused'); END");
  Error err = delegate->SetCollectionViewSort(ALBUM_SORT_NAME, true);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("sort refused"));
  EXPECT_EQ(delegate->GetCollectionViewSort(), std::make_pair(ALBUM_SORT_COUNT, false));
}

TEST_F(AlbumDelegateTest, OpeningAnAlbumNavigatesKeepingTheBackStack) {
  // The test makes no album with this id: opening leaves a pending navigation and does not depend
  // on the album being there.
  delegate->OpenCollection(42);
  auto app = core->GetViewModels()->AppViewModel->Render();
  EXPECT_EQ(app->pendingnavigation().route(), "/album/42");
  EXPECT_FALSE(app->pendingnavigation().reset_back_stack());
}

TEST_F(AlbumDelegateTest, NothingIsBlurredOnTheDesktop) { EXPECT_FALSE(delegate->BlurHidden()); }

// ---- The view models as the host drives them ----

AlbumEvent navigateTo(const Segments& path) {
  AlbumEvent e;
  // Calling the mutable accessor marks the field as set even when no segment follows, so an empty
  // path is still a navigation, to the top level.
  AlbumPath* p = e.mutable_navigate_to_path();
  for (const auto& s : path) p->add_segments(s);
  return e;
}

std::vector<std::string> shownIDs(const viewmodels::AlbumViewModel::State& s) {
  std::vector<std::string> out;
  for (const auto& i : s->items()) out.push_back(i.stable_id());
  return out;
}

// Uses the delegate that the core attached itself, so it also covers the wiring between core and
// view model.
TEST_F(AlbumDelegateTest, TheAlbumScreenShowsTheChangedLevel) {
  auto vm = core->GetViewModels()->AlbumViewModel;
  ASSERT_TRUE(vm);
  const int64_t old = Album("T|||old");
  vm->HandleEvent(navigateTo({"T"}));
  vm->Refresh();
  EXPECT_THAT(shownIDs(vm->Render()), ElementsAre("collection_" + std::to_string(old)));

  // No Refresh follows this event or the move below, so HandleEvent must have the level reloaded
  // by the time it returns.
  AlbumEvent create;
  create.mutable_create_folder()->mutable_parent_path()->add_segments("T");
  create.mutable_create_folder()->set_name("Sub");
  vm->HandleEvent(create);
  auto shown = vm->Render();
  EXPECT_EQ(shown->error_message(), "");
  EXPECT_THAT(shownIDs(shown), UnorderedElementsAre("folder_T|||Sub", "collection_" + std::to_string(old)));

  AlbumEvent move;
  move.mutable_move_item()->mutable_target()->set_kind(ALBUM_ITEM_KIND_COLLECTION);
  move.mutable_move_item()->mutable_target()->set_collection_id(old);
  move.mutable_move_item()->mutable_destination_path()->add_segments("T");
  move.mutable_move_item()->mutable_destination_path()->add_segments("Sub");
  vm->HandleEvent(move);
  // The screen stays on T while the album goes one level down, so just the folder Sub is left
  // there.
  EXPECT_THAT(shownIDs(vm->Render()), ElementsAre("folder_T|||Sub"));
  EXPECT_EQ(StoredName(old), "T|||Sub|||old");
}

// The dialog's event carries no folder. The delegate takes it from the level the album browser
// shows, so the browser is navigated first and its path asserted before the dialog is used.
TEST_F(AlbumDelegateTest, TheDialogCreatesTheAlbumInTheFolderShown) {
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms->AlbumViewModel && vms->CreateAlbumViewModel);
  Album("T|||placeholder");

  struct Case {
    Segments shown;
    std::string type;
    std::string want;
    CreateAlbumPhase phase;
  };
  const std::vector<Case> cases = {
      {{"T"}, "create_normal", "T|||R", CREATE_ALBUM_PHASE_SUCCESS},
      {{}, "create_shared", "R", CREATE_ALBUM_PHASE_SHARED_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    vms->AlbumViewModel->HandleEvent(navigateTo(c.shown));
    ASSERT_EQ(vms->AlbumViewModel->CurrentPath(), c.shown);
    CreateAlbumEvent e;
    e.set_event_type(c.type);
    e.set_album_name("R");
    vms->CreateAlbumViewModel->HandleEvent(e);
    auto state = vms->CreateAlbumViewModel->Render();
    // The two event types differ in the final phase: a normal album ends in success, a shared one
    // in the phase that is ready for sharing.
    EXPECT_EQ(state->phase(), c.phase);
    EXPECT_EQ(state->error_message(), "");
    ASSERT_NE(state->collection_id(), 0);
    EXPECT_EQ(StoredName(state->collection_id()), c.want);
  }

  // A failing creation reaches the dialog only as its error.
  Exec("CREATE TRIGGER no_albums BEFORE INSERT ON collection BEGIN SELECT RAISE(ABORT, 'no new albums'); END");
  // The trigger's text must come through to the dialog's message, which shows that the delegate
  // hands on the error's text and does not replace it.
  CreateAlbumEvent e;
  e.set_event_type("create_normal");
  e.set_album_name("Q");
  vms->CreateAlbumViewModel->HandleEvent(e);
  auto state = vms->CreateAlbumViewModel->Render();
  EXPECT_EQ(state->phase(), CREATE_ALBUM_PHASE_ERROR);
  EXPECT_THAT(state->error_message(), ::testing::HasSubstr("no new albums"));
}

}  // namespace
}  // namespace orvanta::core
