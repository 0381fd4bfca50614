/*
 * Drives the notification hub with recording observers and checks exactly which calls come out, in
 * which order and with which values. An event fired on the hub reaches the observers registered
 * for it; they write to one shared journal, which a test then empties and compares. Log lines and
 * crash files serve as further evidence of what the hub did. The later tests put an adapter in
 * front of a delegate or the hub and check that the upload view model changes before the step is
 * passed on. The last one mixes threads with handlers that call back into the hub.
 */
#include "core/observer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/handler.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo_testing.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/wait_group.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What the observers heard, in order, from every registry: "<kind>:<identifier> <call> <values>".
class Journal {
 public:
  // Locked because the threaded test has several notifying threads writing to one journal.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Hands over the lines and leaves the journal empty, so an expectation covers just the calls
  // made since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Prints the state as its number and leaves nothing after the equals sign for an empty field,
// which is why expected texts contain runs such as "url= msg= name=b.jpg".
std::string itemText(const MediaItem& item) {
  return fmt::format("{{id={} state={} url={} msg={} name={} owned={} dur={}}}", item.Id,
                     std::to_underlying(item.State), item.Url, item.ErrorMessage, item.Name, item.OwnedByMe,
                     item.Duration);
}

// The observers record their calls in a journal; `hook` (when set) runs first in every call, so
// a test can make one fail or act on the hub from inside a handler.
struct Recording {
  // Keeps a reference to the journal, so the journal has to be alive whenever the observer is
  // called.
  Recording(std::string id, Journal& journal) : id(std::move(id)), journal(journal) {}
  void note(std::string kind, std::string call) {
    // Running the hook before the journal entry has two effects: a call whose hook throws leaves
    // no line, and calls nested inside a hook are journalled ahead of the outer one. The journal's
    // lock is not held here, so a hook may notify the hub freely.
    if (hook) hook(call);
    journal.Add(fmt::format("{}:{} {}", kind, id, call));
  }

  // Public and changeable on purpose: Identifier() returns its present value, which lets a test
  // rename an observer after registering it and see where the hub uses the old name and where the
  // new one.
  std::string id;
  Journal& journal;
  // Receives the call text without kind or identifier, for example "MediaLikeChanged 5 true", so
  // hooks select a call with starts_with on the method name.
  std::function<void(const std::string& call)> hook;
};

// Left open for derivation, unlike the other recorders, because ProgressGrid extends it.
class Grid : public GridObserver, public Recording {
 public:
  using Recording::Recording;
  std::string Identifier() const override { return id; }
  void MediaAdded(const MediaItem& item) override { note("grid", "MediaAdded " + itemText(item)); }
  // The parameter id hides the recorder's own id here, so the text carries the medium's number,
  // while note() adds the observer's identifier in front.
  void MediaHideChanged(int64_t id, bool hidden) override { note("grid", fmt::format("MediaHideChanged {} {}", id, hidden)); }
  void MediaLikeChanged(int64_t id, bool liked) override { note("grid", fmt::format("MediaLikeChanged {} {}", id, liked)); }
  void MediaRemoved(int64_t id) override { note("grid", fmt::format("MediaRemoved {}", id)); }
  // The state is written as its number, so a state without a name can be compared too.
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    note("grid", fmt::format("MediaStateUpdated {} {}", id, std::to_underlying(state)));
  }
  void MediaThumbUpdated(int64_t id, const std::string& file) override {
    note("grid", fmt::format("MediaThumbUpdated {} {}", id, file));
  }
  void ReloadGrid() override { note("grid", "ReloadGrid"); }
};

// A grid observer that also takes byte progress.
class ProgressGrid final : public Grid, public UploadProgressObserver {
 public:
  using Grid::Grid;
  // Noted as "grid" because the object is registered through RegisterGridObserver; there is no
  // separate registration for progress, and the hub has to find this second interface on the
  // observer it was given.
  void UploadProgress(int64_t id, int64_t uploaded, int64_t total) override {
    note("grid", fmt::format("UploadProgress {} {} {}", id, uploaded, total));
  }
};

// Hears of uploads as separate methods per outcome rather than as a state number, so the tests can
// see how the hub translates one into the other.
class Desktop final : public DesktopSyncObserver, public Recording {
 public:
  using Recording::Recording;
  std::string Identifier() const override { return id; }
  void MediaAdded(const MediaItem& item) override { note("desktop", "MediaAdded " + itemText(item)); }
  void MediaDone(const MediaItem& item) override { note("desktop", "MediaDone " + itemText(item)); }
  // The text can show a message twice, once in the item's msg field and once as the separate
  // argument, so a difference between the two would be visible.
  void MediaFailed(const MediaItem& item, const std::string& message) override {
    note("desktop", "MediaFailed " + itemText(item) + " " + message);
  }
  void MediaProcessing(const MediaItem& item) override { note("desktop", "MediaProcessing " + itemText(item)); }
  void MediaRemoved(int64_t id) override { note("desktop", fmt::format("MediaRemoved {}", id)); }
  void MediaUploading(const MediaItem& item) override { note("desktop", "MediaUploading " + itemText(item)); }
};

// Receives the database record itself in MediaAdded, where the grid and desktop observers get a
// mapped item. It therefore still hears of media whose mapping fails.
class Media final : public sync::MediaObserver, public Recording {
 public:
  using Recording::Recording;
  std::string Identifier() const override { return id; }
  void MediaAdded(const db::Medium& m) override { note("media", fmt::format("MediaAdded {} {}", m.ID, m.FileName)); }
  void MediaHideChanged(int64_t id, bool hidden) override {
    note("media", fmt::format("MediaHideChanged {} {}", id, hidden));
  }
  void MediaLikeChanged(int64_t id, bool liked) override {
    note("media", fmt::format("MediaLikeChanged {} {}", id, liked));
  }
  void MediaRemoved(int64_t id) override { note("media", fmt::format("MediaRemoved {}", id)); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    note("media", fmt::format("MediaStateUpdated {} {}", id, std::to_underlying(state)));
  }
};

// Collection events carry bare ids; in the two-argument calls the collection comes first and the
// medium second.
class Albums final : public CollectionObserver, public Recording {
 public:
  using Recording::Recording;
  std::string Identifier() const override { return id; }
  void OnCollectionCreated(int64_t c) override { note("album", fmt::format("OnCollectionCreated {}", c)); }
  void OnCollectionDeleted(int64_t c) override { note("album", fmt::format("OnCollectionDeleted {}", c)); }
  void OnCollectionUpdated(int64_t c) override { note("album", fmt::format("OnCollectionUpdated {}", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { note("album", fmt::format("OnMediaAdded {} {}", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { note("album", fmt::format("OnMediaRemoved {} {}", c, m)); }
};

// Takes the state as one value with its name and the pending count, whichever SetPending call
// produced it.
class Index final : public IndexObserver, public Recording {
 public:
  using Recording::Recording;
  std::string Identifier() const override { return id; }
  void IndexStateChanged(const IndexState& s) override {
    note("index", fmt::format("IndexStateChanged {} {}", s.State, s.Pending));
  }
};

// Gives each test a hub over the fixture's repo, log and library, plus a real crash handler
// writing to a temporary directory, so failures inside handlers can be counted as files.
class ObserverTest : public db::repo_testing::RepoFixture {
 protected:
  void SetUp() override {
    auto handler = crash::NewCrashHandler(crashDir.Join("crash_logs"), "", "test", "desktop");
    // Must stop the setup on failure, since the next line dereferences the result.
    ASSERT_OK(handler);
    crashHandler = *handler;
    hub = newCoreObserver(repo, log.logger, tr, crashHandler);
    // Account 42 is what ownership is judged against: a medium with OwnerID 43 comes out as
    // owned=false, one without an owner as owned=true.
    MustExec("INSERT INTO settings (key, value) VALUES ('accountId', '42')");
  }

  // A media row; the new id.
  int64_t Seed(db::Medium m) {
    // Fills in a time and a file name just where the caller gave none. The expected item texts
    // rely on the default name IMG_0001.JPG.
    if (!m.Ts) m.Ts = Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600);
    if (m.FileName.empty()) m.FileName = "IMG_0001.JPG";
    return db::media_testing::InsertMedium(lib.Db(), ctx, m);
  }
  // A queued medium with a local reference ("/photos/<n>.jpg" for the n-th) and its file name.
  int64_t SeedLocal(std::optional<std::string> errorMessage = std::nullopt) {
    db::Medium m;
    // The counter rises before it is used, so the first call in a test gives /photos/1.jpg and the
    // second /photos/2.jpg. Expected texts depend on the order in which a test seeds its media.
    m.LocalReference = fmt::format("/photos/{}.jpg", ++seeded);
    m.State = db::MediaState::Queued;
    m.ErrorMessage = std::move(errorMessage);
    return Seed(m);
  }

  // Builds any recorder kind through the constructor it inherits from Recording and ties it to the
  // fixture's journal, which gives one common order across all registries.
  template <class T>
  std::shared_ptr<T> Make(std::string id) {
    return std::make_shared<T>(std::move(id), journal);
  }
  // One observer of every kind, each under the identifier "o".
  void RegisterOneOfEach() {
    // Five observers can share the identifier "o" because each kind has its own registry; within a
    // single registry the later one would replace the earlier.
    hub->RegisterGridObserver(Make<Grid>("o"));
    hub->RegisterDesktopSyncObserver(Make<Desktop>("o"));
    hub->RegisterMediaObserver(Make<Media>("o"));
    hub->RegisterCollectionObserver(Make<Albums>("o"));
    hub->RegisterIndexObserver(Make<Index>("o"));
  }

  // Log lines without their time and line feed that contain part.
  std::vector<std::string> Lines(std::string_view part) const {
    // Reading does not clear the log, so counts add up over a test: the mapping failure test first
    // finds two error lines and later three, the earlier two included.
    std::vector<std::string> out = LogLinesWith(part);
    for (std::string& line : out) {
      if (line.ends_with('\n')) line.pop_back();
    }
    return out;
  }
  // The hub's notification lines.
  std::vector<std::string> NotifyLines() const { return Lines("notify "); }
  // Counts the regular files in the crash handler's directory; the tests expect one file per
  // recorded failure. The iterator throws if the directory does not exist, so it has to be there
  // even before the first event.
  size_t CrashEvents() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(crashHandler->LogDirectory())) n += e.is_regular_file();
    return n;
  }

  // Declared ahead of the handler and the hub, so it is destroyed after those members.
  temp_dir_testing::TempDir crashDir{"observer_crash"};
  std::shared_ptr<crash::CrashHandler> crashHandler;
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  std::shared_ptr<coreObserver> hub;
  Journal journal;
  // Advanced by SeedLocal alone. GoogleTest builds a new fixture for each test, so numbering
  // starts again at 1.
  int seeded = 0;
};

// The exact order matters here as well as the recipients. Likes and hides reach grid and media
// observers but not desktop sync, and a removal goes to grid, media and desktop in that order.
TEST_F(ObserverTest, EachKindIsFiledInItsOwnRegistry) {
  RegisterOneOfEach();
  hub->ReloadGrid();
  // Arrives at the grid under another name, MediaThumbUpdated, with the same id and file.
  hub->ItemCached(3, "/cache/150sq/3");
  hub->MediaLikeChanged(3, true);
  hub->MediaHideChanged(3, false);
  hub->MediaRemoved(3);
  hub->OnCollectionCreated(10);
  hub->OnCollectionUpdated(10);
  hub->OnCollectionDeleted(10);
  hub->OnMediaAdded(10, 3);
  hub->OnMediaRemoved(10, 3);
  // Both SetPending calls end as the same IndexStateChanged; the first passes an int count, the
  // second an int64_t.
  hub->SetPending("indexing dates", 7);          // the search indexer's interface
  hub->SetPending("finding clusters", int64_t{2});  // face clustering's
  EXPECT_THAT(journal.Take(),
              ElementsAre("grid:o ReloadGrid", "grid:o MediaThumbUpdated 3 /cache/150sq/3", "grid:o MediaLikeChanged 3 true",
                          "media:o MediaLikeChanged 3 true", "grid:o MediaHideChanged 3 false",
                          "media:o MediaHideChanged 3 false", "grid:o MediaRemoved 3", "media:o MediaRemoved 3",
                          "desktop:o MediaRemoved 3", "album:o OnCollectionCreated 10",
                          "album:o OnCollectionUpdated 10", "album:o OnCollectionDeleted 10",
                          "album:o OnMediaAdded 10 3", "album:o OnMediaRemoved 10 3",
                          "index:o IndexStateChanged indexing dates 7", "index:o IndexStateChanged finding clusters 2"));
}

// A line is written per observer reached, not per event, so one like gives two lines here. Some
// details differ by event: collection lines have no identifier, the desktop observer's
// MediaRemoved gets no line, and ItemCached keeps its own name in the log although the grid hears
// MediaThumbUpdated.
TEST_F(ObserverTest, LinesNameTheEventItsValuesAndTheCurrentIdentifier) {
  auto grid = Make<ProgressGrid>("g");
  hub->RegisterGridObserver(grid);
  hub->RegisterCollectionObserver(Make<Albums>("a"));
  hub->RegisterIndexObserver(Make<Index>("i"));
  hub->RegisterMediaObserver(Make<Media>("m"));
  hub->RegisterDesktopSyncObserver(Make<Desktop>("d"));

  hub->MediaLikeChanged(5, true);
  grid->id = "g2";  // asked anew for every line
  hub->MediaHideChanged(5, false);
  hub->ItemCached(5, "/c/5");
  // Gives a line because the grid observer in this test is a ProgressGrid; a plain Grid would be
  // passed over.
  hub->UploadProgress(5, 10, 20);
  hub->ReloadGrid();
  hub->MediaRemoved(5);
  hub->OnMediaAdded(9, 5);
  hub->OnCollectionDeleted(9);
  hub->SetPending("indexing", 3);
  EXPECT_THAT(NotifyLines(),
              ElementsAre(R"(level=DEBUG msg="🚨 notify MediaLikeChanged" id=5 liked=true identifier=g)",
                          R"(level=DEBUG msg="🚨 notify MediaLikeChanged" id=5 liked=true identifier=m)",
                          R"(level=DEBUG msg="🚨 notify MediaHideChanged" id=5 hidden=false identifier=g2)",
                          R"(level=DEBUG msg="🚨 notify MediaHideChanged" id=5 hidden=false identifier=m)",
                          R"(level=DEBUG msg="🚨 notify ItemCached" id=5 file=/c/5 identifier=g2)",
                          R"(level=DEBUG msg="🚨 notify UploadProgress" id=5 uploadedBytes=10 totalBytes=20 identifier=g2)",
                          R"(level=DEBUG msg="🚨 notify ReloadGrid" identifier=g2)",
                          R"(level=DEBUG msg="🚨 notify MediaRemoved" id=5 identifier=g2)",
                          R"(level=DEBUG msg="🚨 notify MediaRemoved" id=5 identifier=m)",
                          R"(level=DEBUG msg="🚨 notify OnMediaAdded" collectionId=9 mediaId=5)",
                          R"(level=DEBUG msg="🚨 notify OnCollectionDeleted" collectionId=9)",
                          R"(level=DEBUG msg="🚨 notify IndexStateChanged" state.State=indexing state.Pending=3 identifier=i)"));
}

// Separates the key an observer is filed under, fixed at registration, from the identifier it
// reports later. Replacing and removing go by the key, so neither needs the same object.
TEST_F(ObserverTest, LaterRegistrationReplacesAndUnregisterRemovesByIdentifier) {
  hub->RegisterGridObserver(Make<Grid>("g"));
  hub->RegisterGridObserver(Make<Grid>("h"));
  auto second = Make<Grid>("g");
  // Takes the place of the first "g", so two observers remain and not three.
  hub->RegisterGridObserver(second);
  second->id = "renamed";  // filed under the identifier it had when registered
  hub->ReloadGrid();
  // Compared without order, since the sequence among observers of one registry is not something to
  // rely on.
  EXPECT_THAT(journal.Take(), UnorderedElementsAre("grid:h ReloadGrid", "grid:renamed ReloadGrid"));

  // Removing an identifier that was never registered changes nothing.
  hub->UnregisterGridObserver(Make<Grid>("unknown"));
  hub->UnregisterGridObserver(Make<Grid>("h"));  // another object, the same identifier
  hub->ReloadGrid();
  EXPECT_THAT(journal.Take(), ElementsAre("grid:renamed ReloadGrid"));

  // Every kind removes by identifier.
  hub->UnregisterGridObserver(Make<Grid>("g"));
  // The grid registry is empty at this point: the renamed observer was still filed under "g", so
  // unregistering "g" removed it.
  RegisterOneOfEach();
  hub->UnregisterGridObserver(Make<Grid>("o"));
  hub->UnregisterDesktopSyncObserver(Make<Desktop>("o"));
  hub->UnregisterMediaObserver(Make<Media>("o"));
  hub->UnregisterCollectionObserver(Make<Albums>("o"));
  hub->UnregisterIndexObserver(Make<Index>("o"));
  hub->ReloadGrid();
  // Covers three registries at once, because a removal goes to grid, media and desktop observers.
  hub->MediaRemoved(1);
  hub->OnCollectionCreated(1);
  hub->SetPending("x", 1);
  EXPECT_THAT(journal.Take(), IsEmpty());
}

// A media observer with the hub's own identifier is logged as a warning and not registered, which
// the missing "media:" entry after MediaRemoved shows. The same name is accepted for grid and
// desktop observers.
TEST_F(ObserverTest, OnlyMediaObserversMayNotTakeTheHubsIdentifier) {
  hub->RegisterMediaObserver(Make<Media>("core_observer"));
  EXPECT_THAT(Lines("own identifier"),
              ElementsAre(R"(level=WARN msg="Registering MediaObserver with own identifier, this is not allowed" )"
                          "identifier=core_observer"));
  hub->RegisterGridObserver(Make<Grid>("core_observer"));
  hub->RegisterDesktopSyncObserver(Make<Desktop>("core_observer"));
  hub->MediaRemoved(4);
  EXPECT_THAT(journal.Take(), ElementsAre("grid:core_observer MediaRemoved 4", "desktop:core_observer MediaRemoved 4"));
}

// An observer without the progress interface gets neither the call nor a log line, so the single
// line names the other one.
TEST_F(ObserverTest, ProgressReachesOnlyGridObserversThatOfferIt) {
  hub->RegisterGridObserver(Make<Grid>("plain"));
  hub->RegisterGridObserver(Make<ProgressGrid>("progress"));
  hub->UploadProgress(8, 512, 2048);
  EXPECT_THAT(journal.Take(), ElementsAre("grid:progress UploadProgress 8 512 2048"));
  EXPECT_THAT(NotifyLines(), ElementsAre(::testing::HasSubstr("identifier=progress")));
}

// Grid and media observers hear every state in the table, even for an id with no record. Desktop
// sync hears just the states that map to one of its methods, and then just for a record with a
// local reference, since the hub builds the item from the stored row.
TEST_F(ObserverTest, StateUpdatesReachDesktopSyncByStateForLocalMedia) {
  // Seeded first, so this medium has /photos/1.jpg and the next one /photos/2.jpg, as the expected
  // texts below assume.
  const int64_t failed = SeedLocal("quota exceeded");
  const int64_t queued = SeedLocal();
  // Has no local reference, so even state 1, which gives MediaDone for the queued medium, stays
  // unheard by desktop sync.
  db::Medium remoteOnly;
  remoteOnly.State = db::MediaState::Uploaded;
  const int64_t noReference = Seed(remoteOnly);
  RegisterOneOfEach();

  // The item keeps state=-5 in all four calls because it comes from the stored row; the notified
  // state picks the method but is not copied into the item. For example, notifying 1 gives
  // MediaDone with an item that still says -5.
  const std::string item = fmt::format("{{id={} state=-5 url=/photos/2.jpg msg= name=IMG_0001.JPG owned=true dur=}}", queued);
  // In the table, -5 leads to two methods: MediaAdded when the row has no error message,
  // MediaFailed when it has one. States -2, 2, 3 and -6 have no desktop counterpart.
  struct Case {
    int64_t id;
    int64_t state;
    std::string desktop;  // empty: desktop-sync observers hear nothing
  } cases[] = {
      {queued, 1, "desktop:o MediaDone " + item},
      {queued, -4, "desktop:o MediaProcessing " + item},
      {queued, -3, "desktop:o MediaUploading " + item},
      {queued, -5, "desktop:o MediaAdded " + item},
      {failed, -5,
       fmt::format("desktop:o MediaFailed {{id={} state=-5 url=/photos/1.jpg msg=quota exceeded "
                   "name=IMG_0001.JPG owned=true dur=}} quota exceeded",
                   failed)},
      {queued, -2, ""},
      {queued, 2, ""},
      {queued, 3, ""},
      {queued, -6, ""},
      {noReference, 1, ""},
      {999, 1, ""},  // no such record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("id {} state {}", c.id, c.state));
    hub->MediaStateUpdated(c.id, db::MediaState(c.state));
    // The order is grid, then desktop if it hears anything, then media. Comparing the whole vector
    // also proves that nothing extra was called.
    std::vector<std::string> want = {fmt::format("grid:o MediaStateUpdated {} {}", c.id, c.state)};
    if (!c.desktop.empty()) want.push_back(c.desktop);
    want.push_back(fmt::format("media:o MediaStateUpdated {} {}", c.id, c.state));
    EXPECT_EQ(journal.Take(), want);
  }
}

// The hub turns each upload step into MediaStateUpdated with a fixed number. Confirming and
// Indexing both become -2, so a grid observer cannot tell them apart.
TEST_F(ObserverTest, UploadStepsAreStates) {
  const int64_t id = SeedLocal();
  hub->RegisterGridObserver(Make<Grid>("g"));
  hub->Processing(id);
  hub->Uploading(id);
  hub->Confirming(id);
  hub->Indexing(id);
  hub->Uploaded(id);
  EXPECT_THAT(journal.Take(), ElementsAre(fmt::format("grid:g MediaStateUpdated {} -4", id),
                                          fmt::format("grid:g MediaStateUpdated {} -3", id),
                                          fmt::format("grid:g MediaStateUpdated {} -2", id),
                                          fmt::format("grid:g MediaStateUpdated {} -2", id),
                                          fmt::format("grid:g MediaStateUpdated {} 1", id)));
}

// Error makes two passes: an ordinary update to state -5, which builds its item from the stored
// row, and then a direct MediaFailed with the new text. The second item is a bare one with id,
// state and message, hence the empty url and name and owned=false.
TEST_F(ObserverTest, ErrorTellsTheFailedStateFirstThenTheErrorsText) {
  const int64_t stored = SeedLocal("earlier failure");
  const int64_t plain = SeedLocal();
  RegisterOneOfEach();

  // Because the row already holds a message, desktop sync hears MediaFailed twice, first with the
  // stored "earlier failure" and then with "upload refused".
  hub->Error(stored, orvanta::Error("upload refused"));
  EXPECT_THAT(journal.Take(),
              ElementsAre(fmt::format("grid:o MediaStateUpdated {} -5", stored),
                          fmt::format("desktop:o MediaFailed {{id={} state=-5 url=/photos/1.jpg msg=earlier failure "
                                      "name=IMG_0001.JPG owned=true dur=}} earlier failure",
                                      stored),
                          fmt::format("media:o MediaStateUpdated {} -5", stored),
                          fmt::format("desktop:o MediaFailed {{id={} state=-5 url= msg=upload refused name= "
                                      "owned=false dur=}} upload refused",
                                      stored)));

  // Without a stored message the first pass reads as a newly queued medium, so desktop sync hears
  // MediaAdded before MediaFailed.
  hub->Error(plain, orvanta::Error("timeout"));
  EXPECT_THAT(journal.Take(),
              ElementsAre(fmt::format("grid:o MediaStateUpdated {} -5", plain),
                          fmt::format("desktop:o MediaAdded {{id={} state=-5 url=/photos/2.jpg msg= "
                                      "name=IMG_0001.JPG owned=true dur=}}",
                                      plain),
                          fmt::format("media:o MediaStateUpdated {} -5", plain),
                          fmt::format("desktop:o MediaFailed {{id={} state=-5 url= msg=timeout name= owned=false "
                                      "dur=}} timeout",
                                      plain)));
  // The MediaFailed calls of Error write no line.
  EXPECT_EQ(NotifyLines().size(), 4u);
}

// Works from the record passed in; no row with id 12 is seeded. The item's url stays empty
// although the record has a local reference, unlike the items of state updates. The log lines for
// grid and desktop carry duration, url and order, while the media observer's line does not.
TEST_F(ObserverTest, MediaAddedMapsTheRecordForGridAndDesktopAndHandsMediaTheRecord) {
  RegisterOneOfEach();
  db::Medium m;
  m.ID = 12;
  m.Ts = Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600);
  m.Type = 0;
  m.State = db::MediaState::Uploaded;
  m.FileName = "b.jpg";
  m.SortOrder = 77;
  m.LocalReference = "/photos/b.jpg";
  m.OwnerID = 43;  // another account's
  hub->MediaAdded(m);
  const std::string item = "{id=12 state=1 url= msg= name=b.jpg owned=false dur=}";
  EXPECT_THAT(journal.Take(),
              ElementsAre("grid:o MediaAdded " + item, "desktop:o MediaAdded " + item, "media:o MediaAdded 12 b.jpg"));
  EXPECT_THAT(NotifyLines(),
              ElementsAre(R"(level=DEBUG msg="🚨 notify MediaAdded" id=12 state=1 mediaType=0 duration="" url="" order=77 identifier=o)",
                          R"(level=DEBUG msg="🚨 notify MediaAdded" id=12 state=1 mediaType=0 duration="" url="" order=77 identifier=o)",
                          R"(level=DEBUG msg="🚨 notify MediaAdded" id=12 state=1 mediaType=0 identifier=o)"));

  // A medium without an owner counts as the account's own.
  m.OwnerID.reset();
  hub->MediaAdded(m);
  EXPECT_THAT(journal.Take()[0], ::testing::HasSubstr("owned=true"));
}

// Grid and desktop observers need the mapped item and are skipped when mapping fails, while the
// media observer takes the record as it is and still hears of it.
TEST_F(ObserverTest, AMappingFailureSkipsOnlyTheRegistriesThatNeedTheItem) {
  RegisterOneOfEach();
  db::Medium video;
  video.ID = 13;
  video.Ts = Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600);
  // Type 1 makes the mapping read the metadata, which the unreadable bytes then cause to fail.
  video.Type = 1;
  video.FileName = "v.mp4";
  video.MetaData = Bytes{0x0a, 0x05, 0x61};  // cut short
  hub->MediaAdded(video);
  EXPECT_THAT(journal.Take(), ElementsAre("media:o MediaAdded 13 v.mp4"));
  auto errors = Lines("level=ERROR");
  // Two equal lines, one for each registry that takes the mapped item. The size is asserted first
  // because the elements are indexed next.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::StartsWith(R"(level=ERROR msg="failed to get video metadata id: 13: )"));
  EXPECT_EQ(errors[0], errors[1]);

  // The same record in the library: its state updates still reach grid and media observers.
  db::Medium stored = video;
  // With a local reference the state update also has to build an item for desktop sync. That
  // attempt fails and accounts for the third error line, while grid and media observers need no
  // item.
  stored.LocalReference = "/v.mp4";
  const int64_t id = Seed(stored);
  hub->MediaStateUpdated(id, db::MediaState::Uploaded);
  EXPECT_THAT(journal.Take(), ElementsAre(fmt::format("grid:o MediaStateUpdated {} 1", id),
                                          fmt::format("media:o MediaStateUpdated {} 1", id)));
  EXPECT_EQ(Lines("level=ERROR").size(), 3u);
}

// With no account to compare against, a medium that names an owner is treated as someone else's,
// even with the id 42 that was the account before. One without an owner is still owned.
TEST_F(ObserverTest, WithoutAnAccountIdMediaWithAnOwnerAreNotOwned) {
  MustExec("DELETE FROM settings WHERE key = 'accountId'");
  // A new repo and hub are built after the row is gone, so an account id read earlier cannot
  // influence the result.
  auto fresh = newCoreObserver(NewRepoOverLibrary(), log.logger, tr, crashHandler);
  fresh->RegisterGridObserver(Make<Grid>("g"));
  db::Medium m;
  m.ID = 1;
  m.Ts = Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
  m.OwnerID = 42;
  fresh->MediaAdded(m);
  m.OwnerID.reset();
  fresh->MediaAdded(m);
  auto heard = journal.Take();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_THAT(heard[0], ::testing::HasSubstr("owned=false"));
  EXPECT_THAT(heard[1], ::testing::HasSubstr("owned=true"));
}

// Shows the difference between guarded and unguarded notifications. In a guarded one an exception
// ends that notification, is recorded as one crash event and does not reach the caller; the hub
// and its registrations stay usable.
TEST_F(ObserverTest, AFailingObserverStopsOnlyItsNotification) {
  const int64_t id = SeedLocal();
  auto a = Make<Grid>("a");
  auto b = Make<Grid>("b");
  hub->RegisterGridObserver(a);
  hub->RegisterGridObserver(b);
  auto desktop = Make<Desktop>("d");
  hub->RegisterDesktopSyncObserver(desktop);
  auto media = Make<Media>("m");
  hub->RegisterMediaObserver(media);
  // Whichever grid observer comes first fails; the other one and the media observer are skipped.
  bool failing = true;
  int failed = 0;
  // Captures the flag by reference, so the test switches the failure on and off without replacing
  // the hooks. The counter rises before the throw and so counts attempts.
  auto fail = [&](const std::string&) {
    if (!failing) return;
    failed++;
    throw std::runtime_error("observer broke");
  };
  a->hook = fail;
  b->hook = fail;

  hub->MediaLikeChanged(id, true);
  // Exactly one hook ran, although both would have thrown, so the first exception ended the whole
  // pass.
  EXPECT_EQ(failed, 1);
  EXPECT_THAT(journal.Take(), IsEmpty());
  EXPECT_EQ(CrashEvents(), 1u);

  failing = false;
  // The same observers are still registered and are now all called, so a failure does not remove
  // anyone.
  hub->MediaLikeChanged(id, false);
  EXPECT_THAT(journal.Take(), UnorderedElementsAre(fmt::format("grid:a MediaLikeChanged {} false", id),
                                                   fmt::format("grid:b MediaLikeChanged {} false", id),
                                                   fmt::format("media:m MediaLikeChanged {} false", id)));

  // MediaAdded and Error's MediaFailed calls are not guarded: the exception reaches the caller.
  failing = true;
  db::Medium m;
  m.ID = id;
  m.Ts = Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_THROW(hub->MediaAdded(m), std::runtime_error);
  failing = false;
  // Fails on MediaFailed alone. The medium has no stored message, so the state update inside Error
  // reaches this observer as MediaAdded and passes; the direct MediaFailed that follows is what
  // throws.
  desktop->hook = [&](const std::string& call) {
    if (call.starts_with("MediaFailed")) throw std::runtime_error("desktop broke");
  };
  EXPECT_THROW(hub->Error(id, orvanta::Error("x")), std::runtime_error);
  // Still the one event from the like: exceptions that reach the caller are not recorded as crash
  // events.
  EXPECT_EQ(CrashEvents(), 1u);
}

// Notification lines are written for observers reached, so with empty registries there are none,
// not even for events whose lines carry no identifier.
TEST_F(ObserverTest, NothingRegisteredCallsNothing) {
  // The stored message sends the Queued update below down the failure path, so that path is also
  // run without a desktop observer.
  const int64_t id = SeedLocal("stored");
  db::Medium m;
  m.ID = id;
  m.Ts = Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
  hub->MediaAdded(m);
  for (db::MediaState state :
       {db::MediaState::Uploaded, db::MediaState::Queued, db::MediaState::Processing, db::MediaState::Uploading}) {
    hub->MediaStateUpdated(id, state);
  }
  hub->Error(id, orvanta::Error("x"));
  hub->MediaRemoved(id);
  hub->MediaLikeChanged(id, true);
  hub->UploadProgress(id, 1, 2);
  hub->ReloadGrid();
  hub->SetPending("x", 1);
  hub->OnCollectionCreated(1);
  EXPECT_THAT(NotifyLines(), IsEmpty());
  EXPECT_EQ(CrashEvents(), 0u);
  EXPECT_EQ(hub->syncState()->Value().State, "");
}

// ---- The per-upload adapter ----

// The upload view model's item as it is now: its state and bytes sent.
std::string itemOf(viewmodels::UploadViewModel& vm, int64_t id) {
  // Held in a local because the loop walks items inside the rendered state, which has to stay
  // alive until the loop ends.
  auto state = vm.Render();
  for (const auto& it : state->items()) {
    if (it.id() == id) return fmt::format("state={} uploaded={}", static_cast<int>(it.state()), it.uploaded_bytes());
  }
  // A missing item becomes ordinary text, so a comparison fails with a readable difference.
  return "absent";
}

// A delegate that notes each step with the upload view model's item as it is at that moment.
class Delegate final : public sync::UploadObserver {
 public:
  // The delegate needs the view model for reading alone, and it is handed one even in the case
  // where the adapter has none.
  explicit Delegate(std::shared_ptr<viewmodels::UploadViewModel> vm) : vm_(std::move(vm)) {}
  void Confirming(int64_t id) override { note("Confirming", id); }
  void Error(int64_t id, const orvanta::Error& err) override { note("Error " + err.Text(), id); }
  void Processing(int64_t id) override { note("Processing", id); }
  void UploadProgress(int64_t id, int64_t sent, int64_t total) override {
    note(fmt::format("UploadProgress {} {}", sent, total), id);
  }
  void Uploaded(int64_t id) override { note("Uploaded", id); }
  void Uploading(int64_t id) override { note("Uploading", id); }

  // Has no lock, so a delegate must be used from one thread, as the adapter tests do.
  std::vector<std::string> heard;

 private:
  // Reads the view model during the call, so each entry shows whether the adapter had already
  // applied the step when it called the delegate.
  void note(const std::string& step, int64_t id) { heard.push_back(fmt::format("{} {}: {}", step, id, itemOf(*vm_, id))); }

  std::shared_ptr<viewmodels::UploadViewModel> vm_;
};

// Of the six steps, just two change the item: progress sets the bytes sent and Confirming sets
// state -2. The others are passed on unchanged, so the item still says -2 after Uploaded and after
// Error. An adapter that called the delegate first would show uploaded=0 at the progress step
// instead of 400.
TEST(UploadViewModelObserverTest, ConfirmingAndProgressReachTheViewModelBeforeTheDelegate) {
  auto vm = viewmodels::NewUploadViewModel();
  vm->AddItem(5, 0, -3, "a.jpg", "/a.jpg", 1000);
  auto delegate = std::make_shared<Delegate>(vm);
  auto adapter = newUploadViewModelObserver(delegate, vm);

  adapter->Processing(5);
  adapter->Uploading(5);
  adapter->UploadProgress(5, 400, 1000);
  adapter->Confirming(5);
  adapter->Uploaded(5);
  adapter->Error(5, orvanta::Error("refused"));
  EXPECT_THAT(delegate->heard, ElementsAre("Processing 5: state=-3 uploaded=0", "Uploading 5: state=-3 uploaded=0",
                                           "UploadProgress 400 1000 5: state=-3 uploaded=400",
                                           "Confirming 5: state=-2 uploaded=400", "Uploaded 5: state=-2 uploaded=400",
                                           "Error refused 5: state=-2 uploaded=400"));
}

// Either side may be null, and the other still does its part.
TEST(UploadViewModelObserverTest, AnAbsentViewModelOrDelegateIsSkipped) {
  auto vm = viewmodels::NewUploadViewModel();
  vm->AddItem(5, 0, -3, "a.jpg", "/a.jpg", 1000);
  auto withoutDelegate = newUploadViewModelObserver(nullptr, vm);
  withoutDelegate->Confirming(5);
  withoutDelegate->UploadProgress(5, 10, 1000);
  withoutDelegate->Error(5, orvanta::Error("x"));
  withoutDelegate->Processing(5);
  withoutDelegate->Uploading(5);
  withoutDelegate->Uploaded(5);
  // The progress call after Confirming set the bytes to 10 and left the state at -2; the remaining
  // steps changed nothing.
  EXPECT_EQ(itemOf(*vm, 5), "state=-2 uploaded=10");

  auto delegate = std::make_shared<Delegate>(vm);
  // The adapter has no view model here, but the delegate still reads the shared one. It shows
  // uploaded=10 after progress of 20, which proves that the delegate was called and the item left
  // alone.
  auto withoutViewModel = newUploadViewModelObserver(delegate, nullptr);
  withoutViewModel->Confirming(5);
  withoutViewModel->UploadProgress(5, 20, 1000);
  EXPECT_THAT(delegate->heard, ElementsAre("Confirming 5: state=-2 uploaded=10", "UploadProgress 20 1000 5: state=-2 uploaded=10"));
}

// Uses the hub itself as the adapter's delegate, so a step travels from the adapter to the view
// model, then to the hub, then to the grid observer.
TEST_F(ObserverTest, TheAdapterForwardsToTheHubAfterTheViewModel) {
  const int64_t id = SeedLocal();
  auto vm = viewmodels::NewUploadViewModel();
  // Added under the seeded id, since the hook looks the item up by that id and would otherwise
  // note "absent".
  vm->AddItem(id, 0, -3, "a.jpg", "/photos/1.jpg", 2);
  auto grid = Make<ProgressGrid>("g");
  std::vector<std::string> seen;  // the view model's item when the hub's observer hears of a step
  // Runs inside the hub's call to the observer, so the item it reads is the one a real handler
  // would see at that moment.
  grid->hook = [&](const std::string& call) { seen.push_back(call + ": " + itemOf(*vm, id)); };
  hub->RegisterGridObserver(grid);

  auto adapter = newUploadViewModelObserver(hub, vm);
  adapter->UploadProgress(id, 1, 2);
  adapter->Confirming(id);
  EXPECT_THAT(seen, ElementsAre(fmt::format("UploadProgress {} 1 2: state=-3 uploaded=1", id),
                                fmt::format("MediaStateUpdated {} -2: state=-2 uploaded=1", id)));
}

// ---- Handlers that act on the hub ----

TEST_F(ObserverTest, HandlersRegisterAndNotifyWithoutDeadlockWhileOthersDoTheSame) {
  // Four notifiers with 150 rounds make 600 likes, the number the final counts are checked
  // against.
  constexpr int kNotifiers = 4;
  constexpr int kRegistrars = 2;
  constexpr int kRounds = 150;

  // Each like registers a grid observer and nests a reload on the same thread; each media event
  // unregisters one and registers a desktop-sync observer.
  std::atomic<int> likes = 0;
  std::atomic<int> reloads = 0;
  std::atomic<int> mediaLikes = 0;
  auto reentrant = Make<Grid>("reentrant");
  reentrant->hook = [&](const std::string& call) {
    if (call.starts_with("MediaLikeChanged")) {
      int n = likes.fetch_add(1);
      // Three names at most are in use, so registrations replace one another and the registry does
      // not grow with the number of likes.
      hub->RegisterGridObserver(Make<Grid>(fmt::format("nested-{}", n % 3)));
      // Calls this same hook again with "ReloadGrid", a branch that does not touch the hub, so the
      // nesting ends there.
      hub->ReloadGrid();
    } else if (call == "ReloadGrid") {
      reloads.fetch_add(1);
    }
  };
  auto media = Make<Media>("m");
  media->hook = [&](const std::string& call) {
    if (!call.starts_with("MediaLikeChanged")) return;
    int n = mediaLikes.fetch_add(1);
    // The named observer may already be gone or not yet registered, which unregistering tolerates.
    hub->UnregisterGridObserver(Make<Grid>(fmt::format("nested-{}", n % 3)));
    hub->RegisterDesktopSyncObserver(Make<Desktop>(fmt::format("d-{}", n % 2)));
  };
  // No other thread or handler uses this identifier, so the observer stays registered throughout
  // and the counts can be exact.
  hub->RegisterGridObserver(reentrant);
  hub->RegisterMediaObserver(media);

  WaitGroup done;
  std::vector<std::thread> threads;
  // Added before a thread starts; otherwise the wait could find the count at zero and end early.
  done.Add(kNotifiers + kRegistrars);
  for (int t = 0; t < kNotifiers; t++) {
    threads.emplace_back([&, t] {
      // Each call gets its own id: thread 2 in round 5 uses 2 * 150 + 5 = 305, with liked false
      // because 5 is odd.
      for (int i = 0; i < kRounds; i++) hub->MediaLikeChanged(t * kRounds + i, i % 2 == 0);
      done.Done();
    });
  }
  for (int t = 0; t < kRegistrars; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // The thread number is part of the name, so a registrar removes what it registered itself
        // and not the other's observer.
        auto grid = Make<Grid>(fmt::format("r-{}-{}", t, i % 4));
        hub->RegisterGridObserver(grid);
        // Both registrars keep replacing the same "c", which makes them compete for one entry.
        hub->RegisterCollectionObserver(Make<Albums>("c"));
        hub->UnregisterGridObserver(grid);
      }
      done.Done();
    });
  }
  if (!done.WaitFor(std::chrono::seconds(60))) {
    // Threads stuck in a deadlock cannot be joined: end the binary with the failure.
    std::fprintf(stderr, "hub deadlocked: notifications or registrations did not finish\n");
    std::abort();
  }
  // Done() is called before a thread's function returns, so joining is still needed before the
  // locals it refers to go away.
  for (auto& t : threads) t.join();

  // The hub would turn an exception in a like handler into a skipped observer, so exact totals
  // also show that no notification was cut short.
  EXPECT_EQ(likes.load(), kNotifiers * kRounds);
  EXPECT_EQ(mediaLikes.load(), kNotifiers * kRounds);
  // Every nested reload reached the observer that caused it.
  EXPECT_EQ(reloads.load(), kNotifiers * kRounds);
  // Failures in guarded notifications do not reach the threads, so a crash file would be the trace
  // they leave.
  EXPECT_EQ(CrashEvents(), 0u);
}

}  // namespace
}  // namespace orvanta::core
