/*
 * Tests the sharing delegates through whole cores that talk to one fake service, mostly by sending
 * events to view models and reading what they render. The fixture always has the sharing account's
 * core; makeFriend adds a second account with its own library and core on the same fake, so a link
 * made on one side can be opened on the other. Delegates work in tasks, so a test sends its event,
 * calls settle, and only then reads the screen, the library, the log or the fake's requests.
 * Cancelling, refused tasks and native file preparation answer on the calling thread and need no
 * settle.
 */
#include "core/delegates_share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/share/share_area.h"
#include "crypto/keys.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "exec/exec.h"
#include "i18n/translations.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/share_sheet_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::BytesOf;
using media_core_testing::SwitchablePlatform;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Share creation, opening and accepting each derive keys over a million rounds.
constexpr auto kTaskLimit = std::chrono::seconds(120);

// Expected texts go through the same translations as the screen's, so the tests compare keys and
// do not depend on wording.
std::string translated(std::string_view key) { return i18n::Translations().GetTranslation(key); }

// What zbarimg reads from a QR image.
std::string Scan(const std::string& jpeg) {
  // The directory has to live until zbarimg has read the picture, so it is declared before the
  // command runs.
  temp_dir_testing::TempDir dir("share_sheet_qr");
  const std::string path = dir.Join("code.jpg");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before zbarimg opens it.
  std::ofstream(path, std::ios::binary).write(jpeg.data(), std::streamsize(jpeg.size()));
  // The caller compares this output with the link exactly, so the program must print the decoded
  // content and nothing around it.
  exec::Output out = exec::Command{.Path = "zbarimg", .Args = {"--quiet", "--raw", "-Sbinary", path}}.Run(Context());
  EXPECT_OK(out.Err) << out.Stderr;
  return out.Stdout;
}

// The share id of a link: the last path segment before "#".
int64_t shareIdOf(const std::string& link) {
  // A link ending in "/share/5001#secret" is cut to "/share/5001", and the text after its last
  // slash gives 5001. Without "#" the whole link is used. A last segment that does not start with
  // a number makes stoll throw.
  const std::string path = link.substr(0, link.find('#'));
  return std::stoll(path.substr(path.rfind('/') + 1));
}

::ReceiveShareEvent pressed(const std::string& button) {
  ::ReceiveShareEvent e;
  e.mutable_buttonpressed()->set_button(button);
  return e;
}

::AppEvent intent(const std::string& name, const std::string& param) {
  ::AppEvent e;
  e.mutable_onintent()->set_name(name);
  e.mutable_onintent()->set_param(param);
  return e;
}

::AppEvent route(const std::string& r) {
  ::AppEvent e;
  e.set_navigationroute(r);
  return e;
}

// The second account, made once per binary (one password derivation).
const fake::TestAccount& FriendAccount() {
  // A function-local static is built on the first call, even with several threads, and kept
  // afterwards. A failed build throws, as there is no account to return.
  static const fake::TestAccount account = [] {
    auto made = fake::MakeTestAccount("receiver@example.com", "correct pony staple battery");
    if (!made) throw std::runtime_error(made.error().Text());
    // The id has to differ from the sharing account's, or load would answer the friend with the
    // own-share error.
    made->account.id = 7003;
    made->account.defaultCollection = 7103;
    made->account.supportToken = "support-7003";
    made->account.firstName = "Friend";
    return *std::move(made);
  }();
  return account;
}

// The phases a screen published, in order.
class PhaseLog {
 public:
  explicit PhaseLog(viewmodels::ReceiveShareViewModel& vm) : vm_(vm) {
    // Registered in the constructor's body, when the mutex and the list already exist. The handler
    // may run on a task's thread while the test reads, hence the lock.
    id_ = vm.SetHandler([this](const viewmodels::ReceiveShareViewModel::State& s) {
      std::lock_guard lock(mu_);
      phases_.push_back(s->phase());
    });
  }
  // The handler holds `this`, so it is taken off before the members go. The log must not outlive
  // its view model.
  ~PhaseLog() { vm_.UnsetHandler(id_); }
  std::vector<::ReceiveSharePhase> Phases() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can examine it while phases still arrive.
    return phases_;
  }

 private:
  viewmodels::ReceiveShareViewModel& vm_;
  int64_t id_ = 0;
  std::mutex mu_;
  std::vector<::ReceiveSharePhase> phases_;
};

// The sharing account's core over the logged-in library, and on demand a second account's
// library and core on the same fake, each with the screens the core builds.
class ShareDelegatesTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below could use a library or core that was never built.
    if (HasFatalFailure()) return;
    // Set before any share is made, so that shares on the fake use this many rounds.
    lib->fake.WithState([](fake::FakeState& s) { s.collections.shareIterations = 1'000'000; });
    vms = core->GetViewModels();
  }
  void TearDown() override {
    // The friend's side goes first, because its library uses the fake owned by lib, which the base
    // TearDown handles. Within it the core is closed and released before the library whose
    // components it was built with.
    friendVms.reset();
    if (friendCore) {
      EXPECT_OK(friendCore->Close());
    }
    friendCore.reset();
    friendLib.reset();
    vms.reset();
    MediaCoreTest::TearDown();
  }

  // The assertions in here return from this function only, so a test has to check HasFatalFailure
  // before it uses the friend's members.
  void makeFriend() {
    // Passing the existing fake as the service is what lets the friend see shares of the first
    // account.
    auto made = fake::LoggedInLibrary::Make({.account = &FriendAccount(), .service = &lib->fake});
    ASSERT_TRUE(made) << made.error().Text();
    friendLib = std::move(*made);
    friendPlatform = std::make_shared<SwitchablePlatform>(friendLib->DataDirectory(), friendLib->log.logger);
    auto c = NewOrvantaCoreWithComponents(friendPlatform, *friendLib->di);
    ASSERT_TRUE(c) << c.error().Text();
    friendCore = *c;
    friendVms = friendCore->GetViewModels();
  }

  // A medium on the service and in the library.
  int64_t uploaded(const std::string& name) { return SealedOnService(name).first; }

  // The share sheet's delegate over the core's parts, as the core attaches it.
  shareBottomSheetDelegate sheetDelegate() {
    // The delegate holds references into the core and the hook a plain pointer to it, so the
    // returned object must not be used after the core is gone.
    return shareBottomSheetDelegate(
        CoreAccess::Runtime(*core), CoreAccess::Shares(*core),
        [c = core.get()](int64_t mediaId, const std::string& rep) { return c->GetShareableFile(mediaId, rep); });
  }

  // Waits for the tasks the delegates started on the core.
  static void settle(OrvantaCore& c) { ASSERT_TRUE(CoreAccess::WaitForAsyncCalls(c, kTaskLimit)); }

  // A share of a new album holding one medium, made through the sharing account's sheet.
  std::string shareAlbumThroughSheet(const std::string& albumName, bool uploads) {
    const int64_t photo = uploaded("beach.jpg");
    auto album = lib->repo->InsertNewCollection(lib->ctx, albumName, crypto::NewKey(), std::nullopt);
    EXPECT_OK(album);
    // The function returns a string, so it cannot use ASSERT macros. It reports failure as an
    // empty link, which the tests check before going on.
    if (!album) return "";
    EXPECT_OK(lib->repo->AddMediaToCollection(lib->ctx, album->ID, photo));
    auto& sheet = *vms->ShareBottomSheetViewModel;
    ::ShareBottomSheetEvent e;
    e.set_reset(true);
    sheet.HandleEvent(e);
    // The upload permission has to be in place before the submit below, since that event is what
    // starts the creation.
    e.mutable_toggle_changed()->set_toggle(::SHARE_BOTTOM_SHEET_TOGGLE_UPLOAD);
    e.mutable_toggle_changed()->set_value(uploads);
    sheet.HandleEvent(e);
    e.set_submit_collection_id(album->ID);
    sheet.HandleEvent(e);
    // The submit returns before the share exists; reading the link without this wait could give an
    // empty one.
    settle(*core);
    return sheet.Render()->link();
  }

  // No line of either library's log holds the text.
  void expectNotLogged(const std::string& secret, const std::string& what) {
    // Each line contains the empty string, so an empty secret would fail on every log line and say
    // nothing about a leak.
    ASSERT_FALSE(secret.empty());
    // The second entry is null in tests that never call makeFriend, and the loop passes over it.
    for (const auto* log : {&lib->log, friendLib ? &friendLib->log : nullptr}) {
      if (log == nullptr) continue;
      for (const std::string& line : log->Lines()) {
        EXPECT_THAT(line, Not(HasSubstr(secret))) << what;
      }
    }
  }
  void expectLinkNotLogged(const std::string& link) {
    expectNotLogged(link, "link");
    // The password is looked for by itself too, because a line could hold it without the rest of
    // the link.
    expectNotLogged(link.substr(link.find('#') + 1), "password");
  }

  std::shared_ptr<ViewModels> vms;
  std::unique_ptr<fake::LoggedInLibrary> friendLib;
  std::shared_ptr<SwitchablePlatform> friendPlatform;
  std::shared_ptr<OrvantaCore> friendCore;
  std::shared_ptr<ViewModels> friendVms;
};

// ---- Plain functions ----

TEST(IdsToStringTest, JoinsDecimalIdsWithCommasOnly) {
  // The cases cover several ids, a single one, none, and a negative one. The largest is 2^53 + 1,
  // which would come out changed if an id ever passed through a double.
  struct Case {
    std::vector<int64_t> ids;
    std::string want;
  } cases[] = {
      {{3, 10, 42}, "3,10,42"},
      {{7}, "7"},
      {{}, ""},
      {{-1, 9007199254740993}, "-1,9007199254740993"},
  };
  for (const Case& c : cases) EXPECT_EQ(idsToString(c.ids), c.want);
}

// Wrapping changes the error's text, so the third case gets the fallback key although its cause is
// the offline error. The first two show that the fallback plays no part once the text matches.
TEST(ReceiveShareErrorKeyTest, OnlyTheExactOfflineTextIsOffline) {
  struct Case {
    Error err;
    const char* otherwise;
    std::string want;
  } cases[] = {
      {Error("common.offline"), "receive_share.error.invalid_link", "receive_share.error.offline"},
      {Error("common.offline"), "receive_share.error.generic", "receive_share.error.offline"},
      {Wrap(Error("common.offline"), "open share"), "receive_share.error.invalid_link",
       "receive_share.error.invalid_link"},
      {Error("GET /api/v1/share: 403"), "receive_share.error.generic", "receive_share.error.generic"},
  };
  for (const Case& c : cases) EXPECT_EQ(receiveShareErrorKey(c.err, c.otherwise), c.want) << c.err.Text();
}

// ---- The receive screen ----

TEST_F(ShareDelegatesTest, AFriendOpensAndAcceptsAnAlbumShareAndOpensItAgainAsAccepted) {
  const std::string link = shareAlbumThroughSheet("Trips|||Beach", true);
  ASSERT_FALSE(link.empty()) << vms->ShareBottomSheetViewModel->Render()->error_message();
  // Copies the share's record out of the fake. Its collection id is the one known to both
  // accounts, so it finds the album in the friend's library, where the local id may differ.
  const fake::FakeShare onFake =
      lib->fake.WithState([&](fake::FakeState& s) { return s.collections.shares.at(shareIdOf(link)); });
  makeFriend();
  if (HasFatalFailure()) return;
  auto& app = *friendVms->AppViewModel;
  auto& screen = *friendVms->ReceiveShareViewModel;
  app.HandleEvent(route("/maingrid"));
  app.HandleEvent(intent("open_receive_share", link));
  ASSERT_EQ(app.Render()->receiveshareurl(), link);

  screen.SetOpenUrl(link);
  settle(*friendCore);
  auto preview = screen.Render();
  ASSERT_EQ(preview->phase(), ::RECEIVE_SHARE_PHASE_PREVIEW) << preview->errormessage();
  EXPECT_EQ(preview->sharename(), "Trips|||Beach");
  EXPECT_TRUE(preview->allowuploads());
  // Checked before accepting, so that the album found later can only have come from the
  // acceptance.
  EXPECT_FALSE(friendLib->repo->FindCollectionByRemoteId(friendLib->ctx, std::to_string(onFake.collectionId)))
      << "a preview stores nothing";

  // Syncs may have been started before this point, so the test counts them now and later expects
  // exactly one more.
  const size_t syncStarts = friendLib->log.LinesWith("called StartSync").size();
  screen.HandleEvent(pressed("accept"));
  settle(*friendCore);
  // Accepting finished with the album in place: the task pulls it before it reports success, so no
  // further sync has to be awaited.
  auto received = friendLib->repo->FindCollectionByRemoteId(friendLib->ctx, std::to_string(onFake.collectionId));
  ASSERT_TRUE(received) << "the received-share pull stored the album";
  EXPECT_TRUE(received->ReceivedShare);
  auto media = friendLib->repo->GetMediaForCollection(friendLib->ctx, received->ID);
  ASSERT_OK(media);
  EXPECT_THAT(*media, SizeIs(1)) << "with its medium";
  auto done = screen.Render();
  EXPECT_EQ(done->phase(), ::RECEIVE_SHARE_PHASE_SUCCESS) << done->errormessage();
  EXPECT_EQ(done->collectionid(), received->ID);
  auto nav = app.Render();
  EXPECT_EQ(nav->receiveshareurl(), "");
  EXPECT_EQ(nav->pendingnavigation().route(), fmt::format("/album/{}", received->ID));
  EXPECT_FALSE(nav->pendingnavigation().reset_back_stack());
  // The acceptance goes on after a failed pull, so success on the screen alone would not show that
  // the pull worked.
  EXPECT_THAT(friendLib->log.LinesWith("failed to sync received shares after accept"), IsEmpty());
  EXPECT_THAT(friendLib->log.LinesWith("called StartSync"), SizeIs(syncStarts + 1));

  // Opened again: success at once, no preview.
  app.HandleEvent(intent("open_receive_share", link));
  // The second opening navigates to the same route as the first, so the route cannot tell them
  // apart. A sequence number above this one shows that a new navigation took place.
  const int64_t seq = app.Render()->pendingnavigation().seq();
  {
    // The screen stood at success before this opening, so its last phase proves little. Recording
    // the phases in between shows that no preview appeared on the way.
    PhaseLog phases(screen);
    screen.SetOpenUrl(link);
    settle(*friendCore);
    EXPECT_THAT(phases.Phases(), Not(Contains(::RECEIVE_SHARE_PHASE_PREVIEW)));
  }
  auto again = screen.Render();
  EXPECT_EQ(again->phase(), ::RECEIVE_SHARE_PHASE_SUCCESS) << again->errormessage();
  EXPECT_EQ(again->collectionid(), received->ID);
  nav = app.Render();
  EXPECT_EQ(nav->receiveshareurl(), "");
  EXPECT_EQ(nav->pendingnavigation().route(), fmt::format("/album/{}", received->ID));
  EXPECT_GT(nav->pendingnavigation().seq(), seq);

  // The account's own link.
  auto& own = *vms->ReceiveShareViewModel;
  // The sharing account opens its own link in its own core, where load stops at the creator check.
  own.SetOpenUrl(link);
  settle(*core);
  EXPECT_EQ(own.Render()->errormessage(), translated("receive_share.error.own_share"));
  EXPECT_EQ(own.Render()->phase(), ::RECEIVE_SHARE_PHASE_ERROR);

  expectLinkNotLogged(link);
}

TEST_F(ShareDelegatesTest, LinksThatCannotBeOpenedOrAcceptedShowWhy) {
  const std::string link = shareAlbumThroughSheet("Rome", false);
  ASSERT_FALSE(link.empty()) << vms->ShareBottomSheetViewModel->Render()->error_message();
  makeFriend();
  if (HasFatalFailure()) return;
  auto& screen = *friendVms->ReceiveShareViewModel;
  // Keeps the share's path and changes only the password, so the failure comes from the password
  // and not from an unknown share.
  const std::string wrongPassword = link.substr(0, link.find('#')) + "#not-the-password";

  struct Case {
    std::string name;
    std::string link;
    bool accept;
    bool offline;
    std::string want;
  } cases[] = {
      {"no password", link.substr(0, link.find('#')), false, false, "receive_share.error.invalid_link"},
      {"wrong password", wrongPassword, false, false, "receive_share.error.invalid_link"},
      {"accepting offline", link, true, true, "receive_share.error.offline"},
      {"accepting with a wrong password", wrongPassword, true, false, "receive_share.error.generic"},
  };
  // Each case sets the offline switch for itself and starts with an empty request list, so none
  // depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    friendPlatform->offline = c.offline;
    lib->fake.ClearRequests();
    if (c.accept) {
      // The screen keeps the link it loaded; accepting takes that one.
      screen.SetOpenUrl(c.link);
      settle(*friendCore);
      // Cleared again because the load above may have sent requests; those counted below belong to
      // accepting alone. With the wrong password the load ends in the invalid-link text and
      // accepting in the generic one, so the text checked below is the accept's own.
      lib->fake.ClearRequests();
      screen.HandleEvent(pressed("accept"));
    } else {
      screen.SetOpenUrl(c.link);
    }
    settle(*friendCore);
    auto state = screen.Render();
    EXPECT_EQ(state->phase(), ::RECEIVE_SHARE_PHASE_ERROR);
    EXPECT_EQ(state->errormessage(), translated(c.want));
    if (c.offline) {
      EXPECT_THAT(lib->fake.Requests(), IsEmpty());
    }
    // Holds for every case: each failure comes before the service is asked to receive the share.
    EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/share/receive"), IsEmpty());
  }
  // The cancelling part below needs a preview, which cannot load offline.
  friendPlatform->offline = false;

  // Cancelling drops the app's pending link.
  auto& app = *friendVms->AppViewModel;
  app.HandleEvent(route("/maingrid"));
  app.HandleEvent(intent("open_receive_share", link));
  // The link reaches the screen through a task of the core; the user cancels what it shows.
  settle(*friendCore);
  ASSERT_EQ(screen.Render()->phase(), ::RECEIVE_SHARE_PHASE_PREVIEW) << screen.Render()->errormessage();
  ASSERT_EQ(app.Render()->receiveshareurl(), link);
  screen.HandleEvent(pressed("cancel"));
  // No settle is needed here, because cancelling clears the link on the calling thread.
  EXPECT_EQ(app.Render()->receiveshareurl(), "");
  EXPECT_EQ(screen.Render()->phase(), ::RECEIVE_SHARE_PHASE_IDLE);

  expectLinkNotLogged(link);
}

TEST_F(ShareDelegatesTest, AfterCloseNoTaskStartsAndTheScreensDoNotStayLoading) {
  // The fixture still holds the view models, so the screens can be used after the core has closed.
  ASSERT_OK(core->Close());
  auto& screen = *vms->ReceiveShareViewModel;
  screen.SetOpenUrl(lib->fake.BaseUrl() + "/share/5001#Zq8wXy3LmN0pQrStUvWx1234AbCdEf");
  // Read without settle: the executor refuses the task, and the delegate sets the error before
  // SetOpenUrl returns.
  EXPECT_EQ(screen.Render()->phase(), ::RECEIVE_SHARE_PHASE_ERROR);
  EXPECT_EQ(screen.Render()->errormessage(), translated("receive_share.error.generic"));
  EXPECT_THAT(LinesWith("could not start receive share load"), ElementsAre(HasSubstr("level=ERROR")));

  auto& sheet = *vms->ShareBottomSheetViewModel;
  ::ShareBottomSheetEvent e;
  e.set_reset(true);
  sheet.HandleEvent(e);
  // The album need not exist, since the refusal comes before the id is used.
  e.set_submit_collection_id(1);
  sheet.HandleEvent(e);
  EXPECT_EQ(sheet.Render()->phase(), ::SHARE_BOTTOM_SHEET_PHASE_RESULT);
  // The sheet shows the refusal's own text, so the test only asks that there is some.
  EXPECT_NE(sheet.Render()->error_message(), "");
  EXPECT_THAT(LinesWith("could not start album share"), SizeIs(1));
  EXPECT_THAT(lib->fake.RequestsTo("GET", "/api/v1/share/kdf"), IsEmpty());
}

class ShareDelegatesLoggedOutTest : public ShareDelegatesTest {
 protected:
  // Set in the constructor because SetUp, which runs after it, builds the library from these
  // options.
  ShareDelegatesLoggedOutTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(ShareDelegatesLoggedOutTest, OpeningALinkAsksToLogInBeforeAnyRequest) {
  // Drops what the setup may have requested, so the empty list at the end speaks for this opening
  // alone.
  lib->fake.ClearRequests();
  auto& screen = *vms->ReceiveShareViewModel;
  screen.SetOpenUrl(lib->fake.BaseUrl() + "/share/5001#Zq8wXy3LmN0pQrStUvWx1234AbCdEf");
  settle(*core);
  EXPECT_EQ(screen.Render()->phase(), ::RECEIVE_SHARE_PHASE_ERROR);
  EXPECT_EQ(screen.Render()->errormessage(), translated("receive_share.error.not_logged_in"));
  EXPECT_THAT(lib->fake.Requests(), IsEmpty());
}

// ---- The share sheet ----

TEST_F(ShareDelegatesTest, SheetSharesSelectedMediaAndShowsFailuresAsTheyCome) {
  const int64_t a = uploaded("a.jpg"), b = uploaded("b.jpg");
  auto& sheet = *vms->ShareBottomSheetViewModel;
  // The delegate is called directly with a request that names the ids, since the core's own sheet
  // has no selection here. Its outcome still lands in that sheet, because it works on the same
  // core's runtime.
  shareBottomSheetDelegate delegate = sheetDelegate();
  delegate.CreateAdHocShare({.SelectedIDs = {a, b},
                             .CollectionID = 0,
                             .Name = "Summer",
                             .ValidMinutes = 60,
                             .AllowUploads = true,
                             .IncludeMeta = true});
  settle(*core);
  auto shown = sheet.Render();
  ASSERT_EQ(shown->phase(), ::SHARE_BOTTOM_SHEET_PHASE_RESULT);
  ASSERT_EQ(shown->error_message(), "");
  const std::string link = shown->link();
  const std::string base = lib->fake.BaseUrl();
  ASSERT_TRUE(link.starts_with(base + "/share/")) << link;
  const std::string withoutScheme = link.substr(std::string_view("http://").size());
  // The display link drops the scheme and everything from "#" on, so the password is not in it:
  // "host/share/9#pw" is shown as "host/share/9".
  EXPECT_EQ(shown->link_display(), withoutScheme.substr(0, withoutScheme.find('#')));
  // The QR code, unlike the display link, has to hold the full link with the password, or scanning
  // it could not open the share.
  EXPECT_EQ(Scan(shown->qr_code()), link);

  // The link opens on the fake: the selection under the given name, uploads allowed.
  auto opened = core->OpenShare(NewCoreContext(), link);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Name, "Summer");
  EXPECT_TRUE(opened->UploadEnabled);
  const size_t members = lib->fake.WithState([&](fake::FakeState& s) {
    size_t n = 0;
    // The comparison adds 1 for each membership in the shared album and 0 for the others; two
    // selected media must give 2.
    for (const auto& m : s.collections.memberships) n += m.collectionId == opened->CollectionID;
    return n;
  });
  EXPECT_EQ(members, 2u);

  // Failures show their own text: the core's sheet has no selection, and offline.
  struct Case {
    std::string name;
    bool offline;
    int64_t album;
    std::string want;
  } cases[] = {
      {"nothing selected", false, 0, "common.invalid_params"},
      {"offline", true, 0, "common.offline"},
      {"album offline", true, 1, "common.offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform->offline = c.offline;
    ::ShareBottomSheetEvent e;
    // The sheet still shows the result of the share before, so each case resets it before it
    // submits.
    e.set_reset(true);
    sheet.HandleEvent(e);
    e.set_submit_collection_id(c.album);
    sheet.HandleEvent(e);
    settle(*core);
    EXPECT_EQ(sheet.Render()->phase(), ::SHARE_BOTTOM_SHEET_PHASE_RESULT);
    EXPECT_EQ(sheet.Render()->error_message(), c.want);
    // The link of the earlier success must be gone, or the sheet would offer it next to an error.
    EXPECT_EQ(sheet.Render()->link(), "");
  }
  platform->offline = false;

  expectLinkNotLogged(link);
}

TEST_F(ShareDelegatesTest, NativeShareFilesComeInOrderWithProgressOrTheFirstFailure) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const int64_t id = Seed(0, std::nullopt, 500 + i);
    // The files get 10, 11 and 12 bytes, so a list in the wrong order would show in the sizes as
    // well as in the paths.
    ASSERT_OK(cache::PutByteSlice(*lib->accessCache, BytesOf(std::string(10 + i, 'x')),
                                  cache::NewPhotoRepKey("250h", id)));
    ids.push_back(id);
  }
  shareBottomSheetDelegate delegate = sheetDelegate();

  std::vector<int64_t> reported;
  auto files = delegate.PrepareNativeShare(ids, "250h", [&](int64_t n) { reported.push_back(n); });
  ASSERT_OK(files);
  EXPECT_EQ(reported, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_THAT(*files, SizeIs(3));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*files)[i].Path, lib->accessCache->Reference(cache::NewPhotoRepKey("250h", ids[i])));
    EXPECT_EQ((*files)[i].Size, int64_t(10 + i));
  }

  // A null progress becomes an empty std::function, which the delegate tests before calling. The
  // files must be the same as with progress.
  auto quiet = delegate.PrepareNativeShare(ids, "250h", nullptr);
  ASSERT_OK(quiet);
  ASSERT_THAT(*quiet, SizeIs(3));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*quiet)[i].Path, (*files)[i].Path);

  reported.clear();
  // The unknown id stands in the middle: the first file is reported as 1, the second lookup fails,
  // and the third id is not reached, so no further count arrives.
  auto failed = delegate.PrepareNativeShare({ids[0], 987654, ids[1]}, "250h", [&](int64_t n) { reported.push_back(n); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "invalid mediaID: 987654");
  EXPECT_THAT(reported, ElementsAre(1));
}

}  // namespace
}  // namespace orvanta::core
