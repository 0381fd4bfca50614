/*
 * Drives the registry as a host would: it acquires instances, sends events as encoded messages,
 * reads states back as bytes, binds handlers, releases and closes. RegistryTest::Build makes the
 * registry from the fixture's library, so settings and rows must be written before it is called;
 * the first states are read there. Helpers decode the bytes or compare them with the view model's
 * own Render. Events that run on the caller's thread are checked as soon as the send returns. For
 * events that run on tasks, a gate or a waiting fake delegate holds the work at a known point
 * while the test releases the instance, closes the registry or lets the work go on.
 */
#include "core/viewmodels_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/viewmodels_registry_testing.h"
#include "db/repo_testing.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/create_album_view_model.h"
#include "viewmodels/dtos.pb.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/search_categories_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/share_sheet_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/viewmodels.pb.h"
#include "viewmodels/wait_testing.h"
#include "viewmodels/widget_view_model.h"

namespace orvanta::core {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Build passes this to buildViewModels, and the tests expect it back unchanged in both the
// settings state and the login state.
constexpr char kVersion[] = "v9.8.7";

// Empty bytes parse too and give a message with its fields at their defaults. A check for false, 0
// or "" on the result therefore also passes when the state read was empty.
template <class M>
M decode(const std::string& bytes) {
  M m;
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns a
  // message. After a failure the caller goes on with whatever was parsed.
  EXPECT_TRUE(m.ParseFromString(bytes)) << M::descriptor()->full_name();
  return m;
}

// M has to be written out at the call, as in encode<LoginEvent>(...), since it cannot be deduced
// from a lambda through std::function. A fill that sets nothing gives the empty string.
template <class M>
std::string encode(const std::function<void(M&)>& fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

// Compares field by field and not byte by byte, because protobuf does not promise the same bytes
// for equal messages. The result carries the list of differing fields, so a failed EXPECT_TRUE
// shows what differs.
template <class M>
::testing::AssertionResult sameState(const std::string& bytes, const std::shared_ptr<const M>& rendered) {
  M got;
  if (!got.ParseFromString(bytes)) return ::testing::AssertionFailure() << "bytes do not decode";
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  // Must come before Compare, which writes the differences into diff while it runs. The text goes
  // from the rendered message to the one read.
  differ.ReportDifferencesToString(&diff);
  if (differ.Compare(*rendered, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// One event changes one field of the login form, so a test that needs both an email and a password
// sends two events, and a bound handler receives a state for each.
std::string loginText(const std::string& field, const std::string& value) {
  return encode<LoginEvent>([&](LoginEvent& e) {
    e.mutable_textinput()->set_field(field);
    e.mutable_textinput()->set_value(value);
  });
}

std::string button(const std::string& name) {
  return encode<LoginEvent>([&](LoginEvent& e) { e.mutable_buttonpressed()->set_button(name); });
}

// A host's handler: keeps every state it receives.
class RecordingHandler final : public CallbackHandler {
 public:
  // Runs on whichever thread changed the view model: the test's own for "login", a registry task
  // for "album". That is why the list is locked, and why WaitFor is woken here.
  void Handle(const std::string& state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    cv_.notify_all();
  }
  // A copy taken under the lock, so a test can index it while further states arrive. It does not
  // wait, which suits bindings whose events run on the caller's thread.
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Until a received state meets pred, at most gate_testing::kWaitLimit; true when one did.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    // Each wake-up searches the whole history, so a state that arrived before the call counts, and
    // so does one already followed by another. pred runs with mu_ held and must not call back into
    // this handler.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, gate_testing::kWaitLimit, [&] {
      for (const std::string& s : states_) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

// Stands for a host whose callback fails. The exception leaves through the view model's
// notification on the thread that sent the event, so it ends up in the registry operation that
// caused it.
class ThrowingHandler final : public CallbackHandler {
 public:
  void Handle(const std::string&) override { throw std::runtime_error("host handler failed"); }
};

// A test may call Build several times. Each call reads the same library again and gives a separate
// registry with its own view models, instance ids and handler ids, which is what the loops over
// released and kept instances rely on.
class RegistryTest : public db::repo_testing::RepoFixture {
 protected:
  // A failed build is recorded and gives null, because ASSERT cannot be used in a function that
  // returns a value. Callers therefore stop with ASSERT_TRUE(vms) before they use the result.
  std::shared_ptr<ViewModels> Build(const std::string& platform = "desktop") {
    auto vms = buildViewModels(log.logger, kVersion, platform, repo, translations);
    EXPECT_OK(vms);
    return vms ? *vms : nullptr;
  }

  // Stores the settings of an account, with "1234" for everything but the email. Call it before
  // Build, which decides the start route and the login screen's loading flag. A failing ASSERT
  // here leaves only this helper, not the test that called it.
  void LogIn() {
    for (const char* key : {"email", "accountId", "defaultCollectionId", "defaultCollectionKey"}) {
      ASSERT_OK(repo->SetSetting(ctx, key, std::string(key) == "email" ? "ann@example.org" : "1234"));
    }
  }

  std::shared_ptr<const i18n::Translations> translations = std::make_shared<i18n::Translations>();
};

// ---- the table ---------------------------------------------------------------------------------

struct BindingCase {
  std::string name;
  // Whether the bytes are the current state of the view model the name stands for.
  std::function<::testing::AssertionResult(ViewModels&, const std::string&)> isStateOf;
};

// Takes a pointer to the registry's field, so a case can be listed without naming a registry
// object. The view model is rendered when the check runs, after the bytes were read, so nothing
// may change it in between. VM is deduced from the field; M is given and must be the message that
// VM renders.
template <class M, class VM>
std::function<::testing::AssertionResult(ViewModels&, const std::string&)> stateOf(
    std::shared_ptr<VM> ScreenViewModels::*field) {
  return [field](ViewModels& vms, const std::string& bytes) { return sameState<M>(bytes, (vms.*field)->Render()); };
}

TEST_F(RegistryTest, DesktopHasFourteenBindingsEachReadingItsViewModel) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  const std::vector<BindingCase> cases = {
      {"app", stateOf<AppState>(&ScreenViewModels::AppViewModel)},
      {"sync", stateOf<dto::SyncStateSnapshot>(&ScreenViewModels::SyncViewModel)},
      {"upload", stateOf<UploadViewModelSnapshot>(&ScreenViewModels::UploadViewModel)},
      {"settings", stateOf<SettingsState>(&ScreenViewModels::SettingsViewModel)},
      {"login", stateOf<LoginState>(&ScreenViewModels::LoginViewModel)},
      {"search_bar", stateOf<SearchBarState>(&ScreenViewModels::SearchBarViewModel)},
      {"onboarding", stateOf<OnboardingState>(&ScreenViewModels::OnboardingViewModel)},
      {"receive_share", stateOf<ReceiveShareState>(&ScreenViewModels::ReceiveShareViewModel)},
      {"share_bottom_sheet", stateOf<ShareBottomSheetState>(&ScreenViewModels::ShareBottomSheetViewModel)},
      {"create_album", stateOf<CreateAlbumState>(&ScreenViewModels::CreateAlbumViewModel)},
      {"album", stateOf<AlbumState>(&ScreenViewModels::AlbumViewModel)},
      {"search_categories", stateOf<SearchCategoriesState>(&ScreenViewModels::SearchCategoriesViewModel)},
      {"search_category_detail", stateOf<SearchCategoryDetailState>(&ScreenViewModels::SearchCategoryDetailViewModel)},
      {"widget", stateOf<WidgetState>(&ScreenViewModels::WidgetViewModel)},
  };
  ASSERT_THAT(cases, SizeIs(14));
  // Counts along with the registry: the fourteen cases take ids 1 to 14, which leaves 15 here. The
  // acquisition after the four refused names must return exactly that.
  int64_t nextID = 1;
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.isStateOf(*vms, vms->GetCurrentState(c.name)));
    const int64_t id = vms->AcquireViewModel(c.name, "", nullptr);
    EXPECT_EQ(id, nextID++);
    EXPECT_TRUE(c.isStateOf(*vms, vms->GetCurrentStateByID(id)));
  }
  // Checked before the refused names are tried, because the captured log accumulates and their
  // lines would be found here as well.
  EXPECT_THAT(LogLinesWith("unknown viewmodel requested"), IsEmpty());

  auto handler = std::make_shared<RecordingHandler>();
  // "grid" and "viewer" are names that have no binding in this build. "Login" shows that the
  // lookup minds upper and lower case, and "" that an empty name gets the same answer as an
  // unknown one.
  for (const char* name : {"grid", "viewer", "Login", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vms->AcquireViewModel(name, "/maingrid", handler), 0);
    EXPECT_EQ(vms->GetCurrentState(name), "");
    EXPECT_EQ(vms->SetHandler(name, handler), 0);
    // 101 is the first id a view model gives out, so the refusal is tried with a plausible id. The
    // name decides the result here.
    EXPECT_FALSE(vms->UnsetHandler(name, 101));
    EXPECT_EQ(vms->SendEvent(name, "").Text(), std::string("unknown viewmodel: ") + name);
  }
  EXPECT_THAT(LogLinesWith("unknown viewmodel requested"),
              ElementsAre(HasSubstr("level=ERROR msg=\"unknown viewmodel requested\" name=grid route=/maingrid"),
                          HasSubstr("name=viewer route=/maingrid"), HasSubstr("name=Login"),
                          HasSubstr("name=\"\" route=/maingrid")));
  // The next acquisition takes the next id: failed ones took none.
  EXPECT_EQ(vms->AcquireViewModel("login", "", nullptr), nextID);
  // The same handler was offered to every refused AcquireViewModel and SetHandler call, so an
  // empty list shows that none of them bound it or sent it a first state.
  EXPECT_THAT(handler->States(), IsEmpty());
  vms->SetGridRefreshing(true);  // no grid: nothing to reach
}

// A host with a grid hands its viewer to the registry: "viewer" renders it and takes its events
// under the instance's context.
class ViewerRegistryTest : public viewmodels::grid_viewmodel_testing::GridLibraryTest {};

TEST_F(ViewerRegistryTest, ViewerBindingRendersTheViewerAndTakesItsEvents) {
  const std::vector<int64_t> ids = SeedSeries(5, "2024-06-28 12:00:00", 3600);
  auto grid = NewGrid();
  grid->SetDelegate(std::make_shared<viewmodels::grid_viewmodel_testing::RecordingGridDelegate>());
  grid->SetHandler([](const viewmodels::GridViewModel::State&) {});
  auto viewer = viewmodels::NewViewerViewModel(grid);
  // The other fields stay null, and a null view model gets no binding, so "viewer" is the only
  // name this registry knows.
  auto vms = NewViewModels(log.logger, ScreenViewModels{.ViewerViewModel = viewer});
  auto handler = std::make_shared<RecordingHandler>();
  const int64_t id = vms->AcquireViewModel("viewer", "/viewer_screen", handler);
  ASSERT_NE(id, 0);

  // ids[1] is an inner one of the five seeded items. It has a neighbour on either side, so hasnext
  // is expected whether the series runs forwards or backwards.
  ASSERT_OK(vms->SendEventByID(id, encode<ViewerEvent>([&](ViewerEvent& e) { e.set_openitem(ids[1]); })));
  // The send returns before the viewer is done, because opening goes on on the grid's threads. A
  // state that already has the item but not yet its neighbour may come first, so the wait asks for
  // both at once.
  EXPECT_TRUE(handler->WaitFor([&](const std::string& s) {
    auto state = decode<ViewerState>(s);
    return state.currentpage().mediaid() == ids[1] && state.hasnext();
  }));
  EXPECT_TRUE(sameState<ViewerState>(vms->GetCurrentState("viewer"), viewer->Render()));
  // Sent by name, yet the instance's state below is empty too: an instance has its own context and
  // handler but shares the one view model behind the name.
  ASSERT_OK(vms->SendEvent("viewer", encode<ViewerEvent>([](ViewerEvent& e) { e.set_close(true); })));
  EXPECT_EQ(viewer->CurrentID(), 0);
  EXPECT_EQ(vms->GetCurrentStateByID(id), "") << "a closed viewer's state is empty";

  vms->ReleaseViewModel(id);
  // 101 is the id of the one handler bound to this viewer, the one that came with the acquisition.
  EXPECT_FALSE(viewer->UnsetHandler(101)) << "the release removed the instance's handler";
  // The registry is closed before the grid. The viewer works on the grid's threads under contexts
  // that come from the registry, and these are cancelled before the grid goes.
  vms->Close();
  grid->Close();
}

TEST_F(RegistryTest, ErrorsOfEventsNobodyTakes) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  // "anything" and the empty event below get the same kind of refusal. A binding without events
  // answers before the bytes matter, so no decoder error is expected.
  EXPECT_EQ(vms->SendEvent("sync", "anything").Text(), "viewmodel sync does not accept events");
  EXPECT_EQ(vms->SendEvent("upload", "").Text(), "viewmodel upload does not accept events");
  const int64_t sync = vms->AcquireViewModel("sync", "", nullptr);
  EXPECT_EQ(vms->SendEventByID(sync, "x").Text(), "viewmodel sync does not accept events");
  EXPECT_EQ(vms->SendEvent("nope", "").Text(), "unknown viewmodel: nope");
  // No instance with id 99 was made, and 0 is the value that stands for none. Both are looked up
  // like any other id and named in the error.
  EXPECT_EQ(vms->SendEventByID(99, "").Text(), "unknown viewmodel instance: 99");
  EXPECT_EQ(vms->SendEventByID(0, "").Text(), "unknown viewmodel instance: 0");
  EXPECT_EQ(vms->GetCurrentStateByID(99), "");
}

// ---- instances and handlers ----------------------------------------------------------------------

TEST_F(RegistryTest, InstancesHaveOwnHandlersAndReleaseOnlyTheirs) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto first = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  // Both instances stand for the same login view model. Ids count per registry (1, 2) while
  // handler ids count per view model (101, 102), so the two sequences must not be mixed up.
  const int64_t id1 = vms->AcquireViewModel("login", "/login", first);
  const int64_t id2 = vms->AcquireViewModel("login", "/login", second);
  EXPECT_EQ(id1, 1);
  EXPECT_EQ(id2, 2);
  EXPECT_THAT(LogLinesWith("👀 SetHandler registered"),
              ElementsAre(HasSubstr("name=login handlerID=101"), HasSubstr("name=login handlerID=102")));
  EXPECT_THAT(LogLinesWith("👀 AcquireViewModel"),
              ElementsAre(HasSubstr("name=login route=/login vmID=1"), HasSubstr("name=login route=/login vmID=2")));

  // Login events run on the caller's thread, so the states have been handed over when the call
  // returns and no wait is needed. The event goes through the first instance, but the second one's
  // handler hears of it as well.
  ASSERT_OK(vms->SendEventByID(id1, loginText("email", "ann@example.org")));
  ASSERT_THAT(first->States(), SizeIs(1));
  ASSERT_THAT(second->States(), SizeIs(1));
  EXPECT_TRUE(sameState<LoginState>(first->States()[0], vms->LoginViewModel->Render()));
  EXPECT_EQ(decode<LoginState>(second->States()[0]).email(), "ann@example.org");

  vms->ReleaseViewModel(id1);
  EXPECT_THAT(LogLinesWith("👀 UnsetHandler result"), ElementsAre(HasSubstr("name=login handlerID=101 unset=true")));
  EXPECT_THAT(LogLinesWith("👀 ReleaseViewModel"), ElementsAre(HasSubstr("name=login route=/login vmID=1")));
  // The released id is refused before anything reaches the view model, so neither handler gets a
  // state from this call.
  EXPECT_EQ(vms->SendEventByID(id1, loginText("email", "bob@example.org")).Text(), "unknown viewmodel instance: 1");
  EXPECT_EQ(vms->GetCurrentStateByID(id1), "");

  // By name and through the other instance the view model still changes, and only the second
  // handler hears of it.
  ASSERT_OK(vms->SendEvent("login", loginText("email", "bob@example.org")));
  ASSERT_OK(vms->SendEventByID(id2, loginText("password", "pw")));
  EXPECT_THAT(first->States(), SizeIs(1));
  // Three states: the email sent through the first instance, the email sent by name, and the
  // password sent through the second instance. The event refused for the released id adds none,
  // and the first handler stays at one.
  ASSERT_THAT(second->States(), SizeIs(3));
  EXPECT_EQ(decode<LoginState>(second->States()[1]).email(), "bob@example.org");
  EXPECT_TRUE(sameState<LoginState>(second->States()[2], vms->LoginViewModel->Render()));
  EXPECT_TRUE(sameState<LoginState>(vms->GetCurrentStateByID(id2), vms->LoginViewModel->Render()));

  // A second release of the same id does nothing and logs nothing.
  vms->ReleaseViewModel(id1);
  EXPECT_THAT(LogLinesWith("👀 ReleaseViewModel"), SizeIs(1));
  vms->ReleaseViewModel(id2);
  // The underscore stands for the line of handler 101 from the first release, since the log keeps
  // earlier lines.
  EXPECT_THAT(LogLinesWith("👀 UnsetHandler result"), ElementsAre(_, HasSubstr("handlerID=102 unset=true")));
  ASSERT_OK(vms->SendEvent("login", loginText("email", "cy@example.org")));
  EXPECT_THAT(second->States(), SizeIs(3));
  // Ids are never reused.
  EXPECT_EQ(vms->AcquireViewModel("login", "", nullptr), 3);
}

TEST_F(RegistryTest, SetHandlerStaysUntilUnset) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  EXPECT_EQ(vms->SetHandler("login", nullptr), 0);
  auto handler = std::make_shared<RecordingHandler>();
  const int64_t hid = vms->SetHandler("login", handler);
  EXPECT_EQ(hid, 101);
  // No instance was made: the first acquisition still gets id 1.
  const int64_t id = vms->AcquireViewModel("login", "", nullptr);
  EXPECT_EQ(id, 1);
  // This instance was acquired without a handler, so its release must leave handler 101 alone even
  // though both belong to "login". The state counted below shows that the handler is still bound.
  vms->ReleaseViewModel(id);
  ASSERT_OK(vms->SendEvent("login", loginText("email", "ann@example.org")));
  ASSERT_THAT(handler->States(), SizeIs(1));
  EXPECT_TRUE(vms->UnsetHandler("login", hid));
  // Removing it twice is no error: the second call answers false, and it still writes a log line,
  // with unset=false.
  EXPECT_FALSE(vms->UnsetHandler("login", hid));
  EXPECT_THAT(LogLinesWith("👀 UnsetHandler result"), ElementsAre(HasSubstr("name=login handlerID=101 unset=true"),
                                                                 HasSubstr("name=login handlerID=101 unset=false")));
  ASSERT_OK(vms->SendEvent("login", loginText("email", "bob@example.org")));
  EXPECT_THAT(handler->States(), SizeIs(1));
}

TEST_F(RegistryTest, SettingsHandlerClearsLogoutLoadingFirstAcquisitionWithoutHandlerDoesNot) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  // The waiter is attached before the click is sent, so it is there for any state the click
  // brings.
  viewmodels::wait_testing::StateWaiter<SettingsState> waiter(*vms->SettingsViewModel);
  ASSERT_OK(vms->SendEvent("settings",
                           encode<SettingsAction>([](SettingsAction& a) { a.mutable_click()->set_id("logout"); })));
  ASSERT_TRUE(waiter.WaitFor([](const SettingsState& s) { return s.is_logout_loading(); }));

  // The flag is cleared by the preparation that goes with binding a handler. Without a handler
  // there is nothing to bind, so the flag must survive both this acquisition and the SetHandler
  // call with null below.
  const int64_t id = vms->AcquireViewModel("settings", "", nullptr);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(decode<SettingsState>(vms->GetCurrentStateByID(id)).is_logout_loading());
  EXPECT_EQ(vms->SetHandler("settings", nullptr), 0);
  EXPECT_TRUE(decode<SettingsState>(vms->GetCurrentState("settings")).is_logout_loading());
  vms->ReleaseViewModel(id);
  // The instance had no handler, so its release has none to remove and logs no result.
  EXPECT_THAT(LogLinesWith("👀 UnsetHandler result"), IsEmpty());

  auto handler = std::make_shared<RecordingHandler>();
  EXPECT_GT(vms->SetHandler("settings", handler), 0);
  EXPECT_FALSE(decode<SettingsState>(vms->GetCurrentState("settings")).is_logout_loading());
  EXPECT_THAT(handler->States(), IsEmpty()) << "the flag was cleared before the handler was bound";
}

TEST_F(RegistryTest, OnboardingHandlerResetsTheViewModelFirst) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  // Choosing a backup mode moves the phase from PERMISSION to SYNCING. This gives the reset
  // something visible to undo.
  ASSERT_OK(vms->SendEvent("onboarding", encode<OnboardingEvent>([](OnboardingEvent& e) {
                             e.mutable_button_pressed()->set_button("backupmode_manual");
                           })));
  ASSERT_EQ(decode<OnboardingState>(vms->GetCurrentState("onboarding")).onboarding_phase(), ONBOARDING_PHASE_SYNCING);
  // Without a handler nothing is prepared.
  vms->ReleaseViewModel(vms->AcquireViewModel("onboarding", "", nullptr));
  EXPECT_EQ(decode<OnboardingState>(vms->GetCurrentState("onboarding")).onboarding_phase(), ONBOARDING_PHASE_SYNCING);

  auto handler = std::make_shared<RecordingHandler>();
  const int64_t id = vms->AcquireViewModel("onboarding", "/onboarding", handler);
  EXPECT_EQ(decode<OnboardingState>(vms->GetCurrentStateByID(id)).onboarding_phase(), ONBOARDING_PHASE_PERMISSION);
  // An empty list shows the order: the reset changes the view model before the handler is bound,
  // so the host is not told of it and reads the fresh state itself.
  EXPECT_THAT(handler->States(), IsEmpty());

  // The same for a handler bound by name.
  ASSERT_OK(vms->SendEventByID(id, encode<OnboardingEvent>([](OnboardingEvent& e) {
                                 e.mutable_button_pressed()->set_button("backupmode_manual");
                               })));
  ASSERT_EQ(decode<OnboardingState>(vms->GetCurrentState("onboarding")).onboarding_phase(), ONBOARDING_PHASE_SYNCING);
  EXPECT_GT(vms->SetHandler("onboarding", std::make_shared<RecordingHandler>()), 0);
  EXPECT_EQ(decode<OnboardingState>(vms->GetCurrentState("onboarding")).onboarding_phase(),
            ONBOARDING_PHASE_PERMISSION);
}

TEST_F(RegistryTest, MalformedEventIsRefusedAndLogged) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto handler = std::make_shared<RecordingHandler>();
  const int64_t id = vms->AcquireViewModel("login", "", handler);
  const std::string before = vms->GetCurrentState("login");
  // Every byte has its continuation bit set, so the first field tag does not end within the four
  // bytes and no message type can parse them. The explicit length keeps the content independent of
  // a terminating zero.
  const std::string garbage("\xff\xff\xff\xff", 4);
  // One binding for each way of running: "login" on the caller's thread, "receive_share" on a new
  // task, "widget" with its error returned. The decoder's error comes back from SendEvent in all
  // three cases, so decoding comes before any task is started.
  for (const std::string& name : {std::string("login"), std::string("receive_share"), std::string("widget")}) {
    SCOPED_TRACE(name);
    Error err = vms->SendEvent(name, garbage);
    EXPECT_THAT(err.Text(), HasSubstr("proto: cannot parse"));
  }
  EXPECT_THAT(vms->SendEventByID(id, garbage).Text(), HasSubstr("cannot parse LoginEvent"));
  // Four lines in the order of the calls: three sent by name and the last one sent through the
  // instance, logged under the binding's name and not under its id.
  EXPECT_THAT(LogLinesWith("failed to unmarshal viewmodel event"),
              ElementsAre(HasSubstr("level=ERROR msg=\"failed to unmarshal viewmodel event\" name=login error="),
                          HasSubstr("name=receive_share"), HasSubstr("name=widget"), HasSubstr("name=login")));
  EXPECT_EQ(vms->GetCurrentState("login"), before);
  EXPECT_THAT(handler->States(), IsEmpty());
}

TEST_F(RegistryTest, SearchBarAcquisitionFollowsItsRoute) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  // Gives the bar some text first, so that a cleared bar can be told from an untouched one.
  // Neither acquisition below passes a handler, so the route takes effect without one, unlike the
  // preparation that "settings" and "onboarding" run.
  ASSERT_OK(vms->SendEvent("search_bar", encode<SearchBarEvent>([](SearchBarEvent& e) { e.set_texttyped("ab"); })));
  ASSERT_EQ(decode<SearchBarState>(vms->GetCurrentState("search_bar")).description(), "ab");
  // An empty route leaves the bar as it is; "/maingrid" without a parameter clears it.
  vms->AcquireViewModel("search_bar", "", nullptr);
  EXPECT_EQ(decode<SearchBarState>(vms->GetCurrentState("search_bar")).description(), "ab");
  vms->AcquireViewModel("search_bar", "/maingrid", nullptr);
  EXPECT_EQ(decode<SearchBarState>(vms->GetCurrentState("search_bar")).description(), "");
}

TEST_F(RegistryTest, LocalScanSetsTheSyncPhase) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  EXPECT_EQ(decode<dto::SyncStateSnapshot>(vms->GetCurrentState("sync")).icon(), dto::SYNC_ICON_UNSPECIFIED)
      << "no backup ran yet";
  // Two uploads waiting. The scan calls below change the phase and leave this number alone:
  // finished with 2 shows WAITING, scanning shows IN_PROGRESS, and finished again shows WAITING
  // because the 2 is still there.
  vms->SyncViewModel->SetPhaseAndProgress("finished", 2);
  EXPECT_EQ(decode<dto::SyncStateSnapshot>(vms->GetCurrentState("sync")).icon(), dto::SYNC_ICON_WAITING);
  vms->SetLocalScanInProgress(true);
  EXPECT_EQ(decode<dto::SyncStateSnapshot>(vms->GetCurrentState("sync")).icon(), dto::SYNC_ICON_IN_PROGRESS);
  vms->SetLocalScanInProgress(false);
  EXPECT_EQ(decode<dto::SyncStateSnapshot>(vms->GetCurrentState("sync")).icon(), dto::SYNC_ICON_WAITING)
      << "finished, two waiting";
}

// ---- exceptions ----------------------------------------------------------------------------------

class ThrowingLogin final : public viewmodels::LoginDelegate {
 public:
  void CancelLoginRequested() override {}
  void EnvironmentChanged(const std::string&) override {}
  // Called while SendEvent is still on the stack, since login events run on the caller's thread.
  // The exception therefore reaches the registry's own recovery.
  void LoginRequested(const std::string&, const std::string&, const std::string&) override {
    throw std::runtime_error("login exploded");
  }
};

// The throw stays off until armed is set, so attaching the delegate cannot set it off. Binding a
// handler resets the view model, and the reset asks for the permission again; that is where the
// exception starts.
class ThrowingOnboarding final : public viewmodels::OnboardingDelegate {
 public:
  std::string GetGrantedMediaPermission() override {
    if (armed) throw std::runtime_error("permission exploded");
    return "";
  }
  void SetBackupMode(bool) override {}
  void StartSync() override {}
  std::atomic<bool> armed = false;
};

TEST_F(RegistryTest, ExceptionsEndOperationsWithTheirEmptyResultNeverSuccess) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  // The recovery writes to the process's default logger and not to the one the registry was given,
  // so that logger is replaced for this test. The capture is declared first and so outlives the
  // replacement that points to it.
  slog_testing::Capture defaultLog;
  process_testing::ScopedDefaultLogger useCapture(defaultLog.logger);

  vms->LoginViewModel->SetDelegate(std::make_shared<ThrowingLogin>());
  ASSERT_OK(vms->SendEvent("login", loginText("email", "ann@example.org")));
  ASSERT_OK(vms->SendEvent("login", loginText("password", "pw")));
  Error err = vms->SendEvent("login", button("login"));
  EXPECT_TRUE(Is(err, ErrorKind::Panic)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("login exploded"));

  // The first instance of this registry, so id is 1. The failed onboarding acquisition below must
  // not use up a number, and "sync" then gets 2.
  const int64_t id = vms->AcquireViewModel("login", "", std::make_shared<ThrowingHandler>());
  ASSERT_GT(id, 0);
  err = vms->SendEventByID(id, loginText("email", "bob@example.org"));
  EXPECT_TRUE(Is(err, ErrorKind::Panic)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("host handler failed"));

  auto onboarding = std::make_shared<ThrowingOnboarding>();
  vms->OnboardingViewModel->SetDelegate(onboarding);
  onboarding->armed = true;
  auto handler = std::make_shared<RecordingHandler>();
  // 0 and not a half-made instance: the exception comes from the preparation, before there is an
  // id to give out. SetHandler runs the same preparation and ends with 0 in the same way.
  EXPECT_EQ(vms->AcquireViewModel("onboarding", "", handler), 0);
  EXPECT_EQ(vms->SetHandler("onboarding", handler), 0);
  // The failed acquisition stored nothing.
  EXPECT_EQ(vms->AcquireViewModel("sync", "", nullptr), id + 1);

  EXPECT_THAT(defaultLog.Tails(),
              AllOf(Contains(HasSubstr("recovering from panic")), Contains(HasSubstr("permission exploded"))));
}

// ---- the library's first state ----------------------------------------------------------------------

struct RouteCase {
  // Also used as the suffix of the generated test's name, so it must be unique and consist of
  // letters, digits or underscores.
  std::string name;
  bool loggedIn;
  // Without a value the setting is not written at all, which is a different case from storing
  // "false".
  std::optional<std::string> onboardingDone;
  std::string route;
};

// GoogleTest finds this through the namespace of RouteCase and prints the name in failure messages
// in place of the object's raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class InitialRouteTest : public RegistryTest, public ::testing::WithParamInterface<RouteCase> {};

// The settings are stored before Build because the start route is part of the first state. The
// login screen's loading flag follows the account alone, whatever the onboarding setting says.
TEST_P(InitialRouteTest, FollowsLoginThenOnboarding) {
  const RouteCase& c = GetParam();
  if (c.loggedIn) LogIn();
  if (c.onboardingDone) {
    ASSERT_OK(repo->SetSetting(ctx, "syncOnboardingDone", *c.onboardingDone));
  }
  auto vms = Build();
  ASSERT_TRUE(vms);
  EXPECT_EQ(decode<AppState>(vms->GetCurrentState("app")).initialroute(), c.route);
  EXPECT_EQ(decode<LoginState>(vms->GetCurrentState("login")).isscreenloading(), c.loggedIn);
}

// LoggedOutOnboarded shows that the missing login wins over finished onboarding.
// OnboardingOnlyExactlyTrue stores "TRUE", which does not count as "true" and leads to
// "/onboarding".
INSTANTIATE_TEST_SUITE_P(Routes, InitialRouteTest,
                         ::testing::Values(RouteCase{"LoggedOut", false, std::nullopt, "/login"},
                                           RouteCase{"LoggedOutOnboarded", false, "true", "/login"},
                                           RouteCase{"Onboarded", true, "true", "/maingrid"},
                                           RouteCase{"OnboardingNotDone", true, "false", "/onboarding"},
                                           RouteCase{"OnboardingOnlyExactlyTrue", true, "TRUE", "/onboarding"},
                                           RouteCase{"OnboardingUnset", true, std::nullopt, "/onboarding"}),
                         [](const auto& info) { return info.param.name; });

// Whether a stored value counts as on: only exactly "true" does.
struct SwitchCase {
  std::string value;
  bool on;
};

// PrintToString puts quotes around the value, so the case with a trailing space can be told from
// plain "true" in a failure message.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.value); }

class SeededSwitchTest : public RegistryTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SeededSwitchTest, OnlyExactlyTrueIsOn) {
  const SwitchCase& c = GetParam();
  for (const char* key :
       {"backupCellular", "backupVideos", "backupCamera", "showMap", "notification.backup", "syncOnboardingDone"}) {
    ASSERT_OK(repo->SetSetting(ctx, key, c.value));
  }
  auto vms = Build();
  ASSERT_TRUE(vms);
  const auto s = decode<SettingsState>(vms->GetCurrentState("settings"));
  std::map<std::string, bool> toggles;
  // The switches are spread over three lists of the state. Collecting them by id keeps the test
  // independent of which list holds which switch.
  for (const auto* list : {&s.backup_settings(), &s.media_settings(), &s.privacy_settings()}) {
    for (const ToggleSetting& t : *list) toggles[t.id()] = t.value();
  }
  // Reading a missing id from the map gives false, so a switch absent from the state looks like
  // one that is off. The case with "true" is the one that shows each of these switches is present.
  EXPECT_EQ(toggles["backupCellular"], c.on);
  EXPECT_EQ(toggles["backupVideos"], c.on);
  EXPECT_EQ(toggles["backupCamera"], c.on);
  EXPECT_EQ(toggles["showMap"], c.on);
  // These two settings are not entries of the lists above but have fields of their own in the
  // state.
  EXPECT_EQ(s.backupnotifications().value(), c.on);
  EXPECT_EQ(s.sync_onboarding_done(), c.on);
}

// "true " ends with a space and "1" is a common spelling of on; both must read as off, because the
// stored text is compared as it is, without trimming or conversion.
INSTANTIATE_TEST_SUITE_P(Values, SeededSwitchTest,
                         ::testing::Values(SwitchCase{"true", true}, SwitchCase{"True", false}, SwitchCase{"1", false},
                                           SwitchCase{"true ", false}, SwitchCase{"false", false}));

TEST_F(RegistryTest, SettingsAndLoginSeededFromTheLibrary) {
  // In state 1 there are three rows of type 0, one of type 1 and two of type 2, which gives the
  // counts 3, 1 and 2 below. The last row has state 2 and is left out; otherwise the first count
  // would be 4.
  MustExec("INSERT INTO media (type, state) VALUES (0, 1), (0, 1), (0, 1), (1, 1), (2, 1), (2, 1), (0, 2)");
  // Two of these four rows count as pending: those in state -5 with error_count 0 and 2. The one
  // with error_count 3 is left out, and so is the one in state -6. None of them adds to the media
  // counts.
  MustExec("INSERT INTO media (type, state, error_count) VALUES (0, -5, 0), (1, -5, 2), (0, -5, 3), (0, -6, 0)");
  ASSERT_OK(repo->AddSyncDirectory(ctx, "/home/ann/Pictures", true));
  ASSERT_OK(repo->AddSyncDirectory(ctx, "/media/card", false));
  ASSERT_OK(repo->SetSetting(ctx, "backupMode", "all"));
  ASSERT_OK(repo->SetSetting(ctx, "notification.onThisDay", "09:30"));
  ASSERT_OK(repo->SetSetting(ctx, "environment", "TEST"));
  auto vms = Build();
  ASSERT_TRUE(vms);

  const auto s = decode<SettingsState>(vms->GetCurrentState("settings"));
  ASSERT_THAT(s.media_counts(), SizeIs(3));
  EXPECT_EQ(s.media_counts(0).count(), 3);
  EXPECT_EQ(s.media_counts(1).count(), 1);
  EXPECT_EQ(s.media_counts(2).count(), 2);
  EXPECT_EQ(s.pending_uploads(), 2);
  // The folders are expected in this order, which is both the order they were added in and the
  // alphabetical one. A folder that is switched off is still listed, with its switch false.
  ASSERT_THAT(s.enabled_folders(), SizeIs(2));
  EXPECT_EQ(s.enabled_folders(0).id(), "/home/ann/Pictures");
  EXPECT_TRUE(s.enabled_folders(0).value());
  EXPECT_EQ(s.enabled_folders(1).id(), "/media/card");
  EXPECT_FALSE(s.enabled_folders(1).value());
  EXPECT_TRUE(s.automatic_backup());
  EXPECT_EQ(s.notificationtimeonthisday(), "09:30");
  EXPECT_EQ(s.version(), kVersion);

  const auto login = decode<LoginState>(vms->GetCurrentState("login"));
  EXPECT_EQ(login.currentenvironment(), ENVIRONMENT_TEST);
  EXPECT_EQ(login.versioninfo(), kVersion);
}

TEST_F(RegistryTest, UnsetSettingsTakeTheirDefaults) {
  // The library holds no settings here, so this pins the fallbacks: an unset "backupMode" reads as
  // manual, an unset time as empty text, and an unset "environment" as PROD.
  auto vms = Build();
  ASSERT_TRUE(vms);
  const auto s = decode<SettingsState>(vms->GetCurrentState("settings"));
  EXPECT_FALSE(s.automatic_backup());
  EXPECT_EQ(s.notificationtimeonthisday(), "");
  EXPECT_EQ(decode<LoginState>(vms->GetCurrentState("login")).currentenvironment(), ENVIRONMENT_PROD);
}

TEST_F(RegistryTest, OnlyUnreadableSyncFoldersFailTheBuild) {
  // Statistics that cannot be read count as 0.
  MustExec("ALTER TABLE media RENAME TO media_elsewhere");
  // With the media table renamed, queries on it fail while the rest of the library still answers.
  // The build goes on, and the state keeps its three count entries, each with 0.
  auto vms = Build();
  ASSERT_TRUE(vms);
  const auto s = decode<SettingsState>(vms->GetCurrentState("settings"));
  ASSERT_THAT(s.media_counts(), SizeIs(3));
  EXPECT_EQ(s.media_counts(0).count(), 0);
  EXPECT_EQ(s.pending_uploads(), 0);
  EXPECT_THAT(LogLinesWith("failed to get sync folders"), IsEmpty());

  MustExec("ALTER TABLE sync_folder RENAME TO sync_folder_elsewhere");
  // Calls buildViewModels directly, because Build would record the expected error as a test
  // failure. The media table is still renamed here, but the error names sync_folder, the one read
  // that ends the build.
  auto failed = buildViewModels(log.logger, kVersion, "desktop", repo, translations);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("sync_folder"));
  EXPECT_THAT(
      LogLinesWith("failed to get sync folders"),
      ElementsAre(AllOf(HasSubstr("level=ERROR msg=\"failed to get sync folders\" err="), HasSubstr("sync_folder"))));
}

struct PlatformCase {
  std::string platform;
  bool importStage;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.platform; }

class OnboardingPlatformTest : public RegistryTest, public ::testing::WithParamInterface<PlatformCase> {};

// The platform name is compared exactly: "iOS" and "android" get the import stage, while "ios" and
// "Android" do not.
TEST_P(OnboardingPlatformTest, ImportStageOnlyOnMobileHosts) {
  auto vms = Build(GetParam().platform);
  ASSERT_TRUE(vms);
  bool hasImport = false;
  const auto state = decode<OnboardingState>(vms->GetCurrentState("onboarding"));
  for (const OnboardingStage& st : state.stages()) {
    hasImport = hasImport || st.id() == "import";
  }
  EXPECT_EQ(hasImport, GetParam().importStage);
  // No host built here has a timeline grid.
  EXPECT_EQ(vms->AcquireViewModel("grid", "/maingrid", nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Platforms, OnboardingPlatformTest,
                         ::testing::Values(PlatformCase{"desktop", false}, PlatformCase{"android", true},
                                           PlatformCase{"iOS", true}, PlatformCase{"ios", false},
                                           PlatformCase{"Android", false}));

// ---- tasks ------------------------------------------------------------------------------------------

class RecordingReceiveShare final : public viewmodels::ReceiveShareDelegate, public viewmodels::wait_testing::CallLog {
 public:
  void AcceptRequested(const std::string& link) override { add("accept " + link); }
  void CancelRequested() override { add("cancel"); }
  void LoadRequested(const std::string& link) override { add("load " + link); }
};

struct DropCase {
  std::string name;
  std::string event;
  // Whether a state of the binding shows the event's effect.
  std::function<bool(const std::string& state)> delivered;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DroppedEventTest : public RegistryTest, public ::testing::WithParamInterface<DropCase> {};

// An event of these bindings whose instance is released before its task runs never reaches the
// view model; one whose instance lives does.
TEST_P(DroppedEventTest, ReleasedBeforeTheTaskRuns) {
  // Each binding is run twice. The kept run proves that the delivered check can succeed at all, so
  // its failure in the released run means that the event was dropped.
  const DropCase& c = GetParam();
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "kept");
    auto vms = Build();
    ASSERT_TRUE(vms);
    // Stops each event task on its own thread before the task reads its context. That opens the
    // window in which the release has to fall.
    viewmodels_registry_testing::TaskGate hold(*vms);
    auto handler = std::make_shared<RecordingHandler>();
    const int64_t id = vms->AcquireViewModel(c.name, "", handler);
    // Succeeds in the released run as well. Once the event is decoded and its task started the
    // sender gets no further news, so a later drop is not reported as an error.
    ASSERT_OK(vms->SendEventByID(id, c.event));
    ASSERT_TRUE(hold.Gate().WaitArrived(1));
    if (release) {
      // The order matters. The release cancels the context while the task is held; opening the
      // gate first would let the task deliver the event before the cancel. Close comes last
      // because it joins the task, which cannot end while the gate holds it.
      vms->ReleaseViewModel(id);
      hold.Gate().Open();
      vms->Close();  // joins the task
      EXPECT_THAT(handler->States(), IsEmpty());
      EXPECT_FALSE(c.delivered(vms->GetCurrentState(c.name)));
    } else {
      hold.Gate().Open();
      // The task delivers the event on its own thread, so the state may arrive some time after the
      // gate opens.
      EXPECT_TRUE(handler->WaitFor(c.delivered));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, DroppedEventTest,
    ::testing::Values(
        DropCase{
            "receive_share",
            encode<ReceiveShareEvent>([](auto& e) { e.mutable_buttonpressed()->set_button("accept"); }),
            [](const std::string& s) { return decode<ReceiveShareState>(s).phase() == RECEIVE_SHARE_PHASE_ACCEPTING; }},
        DropCase{"share_bottom_sheet", encode<ShareBottomSheetEvent>([](auto& e) { e.set_name_changed("Trip"); }),
                 [](const std::string& s) { return decode<ShareBottomSheetState>(s).name() == "Trip"; }},
        DropCase{
            "create_album", encode<CreateAlbumEvent>([](auto& e) { e.set_event_type("create_normal"); }),
            [](const std::string& s) { return decode<CreateAlbumState>(s).phase() == CREATE_ALBUM_PHASE_CREATING; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegistryTest, ReceiveShareEventReachesTheDelegateOnATask) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto delegate = std::make_shared<RecordingReceiveShare>();
  vms->ReceiveShareViewModel->SetDelegate(delegate);
  // The accept button carries no link. The view model passes on the one set here, and the delegate
  // must get it whole, including the part after the "#".
  vms->ReceiveShareViewModel->SetOpenUrl("https://share.example/s/abc#key");
  ASSERT_OK(vms->SendEvent(
      "receive_share", encode<ReceiveShareEvent>([](auto& e) { e.mutable_buttonpressed()->set_button("accept"); })));
  EXPECT_TRUE(delegate->WaitFor("accept https://share.example/s/abc#key"));
}

// The search-categories fake runs its indexer until its context ends.
class WaitingIndexer final : public viewmodels::SearchCategoriesDelegate {
 public:
  Result<std::vector<viewmodels::SearchCategoryData>> LoadSearchCategories() override {
    return std::vector<viewmodels::SearchCategoryData>{};
  }
  Error RunIndexer(const Context& ctx, viewmodels::IndexerProgressFunc) override {
    // A wait of zero seconds only marks the arrival, for the test's WaitArrived, and does not hold
    // the run back.
    started.Wait(std::chrono::seconds(0));
    // True when the context ended, false when the limit ran out. A release that stops nothing thus
    // makes the test fail and not hang.
    const bool ended = ctx.WaitFor(gate_testing::kWaitLimit);
    // cancelled is set before finished and under the same lock, so a test that has returned from
    // WaitFinished can read cancelled without taking the lock.
    std::lock_guard lock(mu);
    cancelled = ended;
    finished = true;
    cv.notify_all();
    return ctx.Err();
  }
  bool WaitFinished() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, gate_testing::kWaitLimit, [&] { return finished; });
  }

  gate_testing::Gate started;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
};

// The run was started by name, under the registry's context: only the release's own work stops it.
TEST_F(RegistryTest, ReleasingSearchCategoriesStopsItsIndexerRun) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto indexer = std::make_shared<WaitingIndexer>();
  vms->SearchCategoriesViewModel->SetDelegate(indexer);
  const int64_t id = vms->AcquireViewModel("search_categories", "/searchcategories", nullptr);
  ASSERT_OK(
      vms->SendEvent("search_categories", encode<SearchCategoriesEvent>([](auto& e) { e.set_trigger_indexer(true); })));
  // The release must find a running indexer. Without this wait it could come before the task had
  // begun the run, and there would be nothing to stop.
  ASSERT_TRUE(indexer->started.WaitArrived(1));
  vms->ReleaseViewModel(id);
  ASSERT_TRUE(indexer->WaitFinished());
  EXPECT_TRUE(indexer->cancelled);
}

// Suggestions that take until their request is cancelled.
class WaitingSuggestions final : public viewmodels::SearchBarDelegate {
 public:
  std::vector<viewmodels::SearchBarItemData> GetSearchAutocomplete(const Context& ctx, const std::string&) override {
    asked.Wait(std::chrono::seconds(0));
    // The result is stored before the answered gate opens, so the test reads the final value once
    // its wait on that gate is over.
    cancelled = ctx.WaitFor(gate_testing::kWaitLimit);
    answered.Open();
    return {};
  }
  std::vector<viewmodels::SearchBarItemData> GetSearchFilter() override { return {}; }
  void SearchRequested(const std::string&) override {}

  gate_testing::Gate asked;
  gate_testing::Gate answered;
  std::atomic<bool> cancelled = false;
};

// The typing was sent by name, under the registry's context: only the release's own work stops
// the suggestion request.
TEST_F(RegistryTest, ReleasingSearchBarCancelsItsPendingSearch) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto suggestions = std::make_shared<WaitingSuggestions>();
  vms->SearchBarViewModel->SetDelegate(suggestions);
  // This instance is acquired only to be released. The request below does not run under its
  // context, so cancelling that context would not be enough to end it.
  const int64_t id = vms->AcquireViewModel("search_bar", "", nullptr);
  ASSERT_OK(vms->SendEvent("search_bar", encode<SearchBarEvent>([](SearchBarEvent& e) { e.set_texttyped("paris"); })));
  ASSERT_TRUE(suggestions->asked.WaitArrived(1));
  vms->ReleaseViewModel(id);
  // Waits for the delegate's answer before looking at the flag, which is still false while the
  // request is being held.
  ASSERT_TRUE(suggestions->answered.Wait());
  EXPECT_TRUE(suggestions->cancelled);
}

// An album whose listing waits at a gate.
class GatedAlbums final : public viewmodels::AlbumDelegate {
 public:
  bool BlurHidden() override { return false; }
  Error CreateFolder(const viewmodels::AlbumPathSegments&, const std::string&) override { return {}; }
  Error DeleteCollection(int64_t) override { return {}; }
  Error DeleteFolder(const viewmodels::AlbumPathSegments&) override { return {}; }
  int64_t GetCollectionViewColumnCount() override { return 2; }
  std::pair<AlbumSort, bool> GetCollectionViewSort() override { return {ALBUM_SORT_NAME, false}; }
  // The listing gets no context, so it cannot notice a release, and it returns one item either
  // way. When nothing is published, that is because the result was discarded and not because there
  // was none.
  Result<std::vector<viewmodels::AlbumItemData>> LoadPath(const viewmodels::AlbumPathSegments&) override {
    gate.Wait();
    std::vector<viewmodels::AlbumItemData> items(1);
    items[0].StableID = "c1";
    items[0].DisplayName = "Holidays";
    items[0].Collection = viewmodels::AlbumCollectionData{.ID = 1, .Name = "Holidays", .FullName = "Holidays"};
    // Set only after the gate has let the listing go, so it shows that the call ran on to its end.
    returned = true;
    return items;
  }
  Error MoveCollection(int64_t, const viewmodels::AlbumPathSegments&) override { return {}; }
  Error MoveFolder(const viewmodels::AlbumPathSegments&, const viewmodels::AlbumPathSegments&) override { return {}; }
  void OpenCollection(int64_t) override {}
  Error RenameCollection(int64_t, const viewmodels::AlbumPathSegments&, const std::string&) override { return {}; }
  Error RenameFolder(const viewmodels::AlbumPathSegments&, const std::string&) override { return {}; }
  Error SetCollectionViewColumnCount(int32_t) override { return {}; }
  Error SetCollectionViewSort(AlbumSort, bool) override { return {}; }

  gate_testing::Gate gate;
  std::atomic<bool> returned = false;
};

// A load whose instance is released while the library is read publishes nothing: the task ran
// under the instance's context, which the release cancelled.
TEST_F(RegistryTest, AlbumTaskSeesTheReleasedInstancesContext) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "kept");
    auto vms = Build();
    ASSERT_TRUE(vms);
    auto albums = std::make_shared<GatedAlbums>();
    vms->AlbumViewModel->SetDelegate(albums);
    auto handler = std::make_shared<RecordingHandler>();
    const int64_t id = vms->AcquireViewModel("album", "", handler);
    ASSERT_OK(vms->SendEventByID(id, encode<AlbumEvent>([](auto& e) { e.set_refresh(true); })));
    // The task is now inside the listing, so the release falls in the middle of the load and not
    // before it. This differs from the bindings that drop an event whose context ended before
    // their task began.
    ASSERT_TRUE(albums->gate.WaitArrived(1));
    if (release) {
      vms->ReleaseViewModel(id);
      albums->gate.Open();
      vms->Close();  // joins the task
      const auto s = vms->AlbumViewModel->Render();
      // The loading flag was set before the listing began and stays set, because the cancelled
      // load publishes nothing, not even its end. Close has joined the task by now, so no later
      // change can follow this check.
      EXPECT_EQ(s->items_size(), 0);
      EXPECT_TRUE(s->is_loading());
    } else {
      albums->gate.Open();
      // A state that only shows the loading flag may come first, so the check asks for the item
      // and the end of loading together.
      EXPECT_TRUE(handler->WaitFor([](const std::string& s) {
        const auto album = decode<AlbumState>(s);
        return album.items_size() == 1 && !album.is_loading();
      }));
    }
  }
}

// The registry's destruction waits for the tasks it started.
TEST_F(RegistryTest, NoTaskOutlivesTheRegistry) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  auto albums = std::make_shared<GatedAlbums>();
  vms->AlbumViewModel->SetDelegate(albums);
  ASSERT_OK(vms->SendEvent("album", encode<AlbumEvent>([](auto& e) { e.set_refresh(true); })));
  ASSERT_TRUE(albums->gate.WaitArrived(1));
  // The gate has to be opened from another thread: reset does not return until the task has ended,
  // and the task waits at the gate. A line after reset on this thread would come too late.
  std::thread opener([&] { albums->gate.Open(); });
  vms.reset();
  // Read as soon as the registry is gone. If its destruction did not join the task, the listing
  // might still be on its way here. The test's own pointer keeps the delegate alive for this read.
  EXPECT_TRUE(albums->returned);
  opener.join();
}

TEST_F(RegistryTest, ClosedRegistryTakesNoEvent) {
  auto vms = Build();
  ASSERT_TRUE(vms);
  const int64_t id = vms->AcquireViewModel("create_album", "", nullptr);
  vms->Close();
  // The second call shows that closing again does no harm.
  vms->Close();
  const std::string create = encode<CreateAlbumEvent>([](auto& e) { e.set_event_type("create_normal"); });
  // One binding that runs on a task and one that runs on the caller's thread are both refused. The
  // instance id is still known after Close, so its error is Cancelled and not "unknown viewmodel
  // instance".
  EXPECT_TRUE(Is(vms->SendEvent("create_album", create), ErrorKind::Cancelled));
  EXPECT_TRUE(Is(vms->SendEventByID(id, create), ErrorKind::Cancelled));
  EXPECT_TRUE(Is(vms->SendEvent("login", loginText("email", "ann@example.org")), ErrorKind::Cancelled));
  // States can still be read from a closed registry, and they show that none of the refused events
  // changed anything.
  EXPECT_EQ(decode<CreateAlbumState>(vms->GetCurrentState("create_album")).phase(), CREATE_ALBUM_PHASE_IDLE);
  EXPECT_EQ(decode<LoginState>(vms->GetCurrentState("login")).email(), "");
}

// ---- the log -------------------------------------------------------------------------------------

class TokenWidget final : public viewmodels::WidgetDelegate {
 public:
  // The delegate hands this address out both from GetMediaURL and as the item's image, so the
  // token can enter the widget's state either way.
  static constexpr char kURL[] = "http://127.0.0.1:40404/api/v1/media/url?id=9&rep=1920le&token=MEDIATOKEN";
  std::string GetMediaURL(int64_t) override { return kURL; }
  bool IsLoggedIn() override { return true; }
  Result<std::vector<viewmodels::WidgetMediaData>> LoadRandomMedia(const Context&, const std::string&,
                                                                   int64_t) override {
    return std::vector<viewmodels::WidgetMediaData>{{.ID = 9, .ImageURL = kURL, .Label = "May 2024"}};
  }
};

TEST_F(RegistryTest, DebugLinesShowNoSecret) {
  // Only the registry's own text forms: the process-wide redaction is off.
  process_testing::ScopedRedactor noRedaction(nullptr);
  LogIn();
  ASSERT_OK(repo->SetSetting(ctx, "syncOnboardingDone", "true"));
  auto vms = Build();
  ASSERT_TRUE(vms);
  vms->WidgetViewModel->SetDelegate(std::make_shared<TokenWidget>());
  std::vector<int64_t> ids;
  for (const char* name : {"login", "settings", "share_bottom_sheet", "receive_share", "app", "widget"}) {
    // The handlers matter for the log as well: GetCurrentState is not called for "receive_share"
    // in this test, so the "->" line expected of it below depends on the handler bound here.
    ids.push_back(vms->AcquireViewModel(name, "", std::make_shared<RecordingHandler>()));
  }

  ASSERT_OK(vms->SendEvent("login", loginText("email", "ann@example.org")));
  ASSERT_OK(vms->SendEvent("login", loginText("password", "hunter2")));
  ASSERT_OK(vms->SendEvent("login", loginText("2fa_code", "654321")));
  vms->GetCurrentState("login");
  vms->SettingsViewModel->SetAccountInfo("ann@example.org", "Ann", "SUPPORT-TOKEN-1", "1234");
  vms->GetCurrentState("settings");
  vms->ShareBottomSheetViewModel->SetResult("https://share.example/s/LINKSECRET#k", "share.example/s/LINKSECRET",
                                            "QRSECRET");
  vms->GetCurrentState("share_bottom_sheet");
  vms->ReceiveShareViewModel->SetOpenUrl("https://share.example/s/RECEIVED#k");
  // The link enters as the event's parameter and then becomes part of the app's state, so it has
  // to be hidden in the line of the event and in the line of the state.
  ASSERT_OK(vms->SendEvent("app", encode<AppEvent>([](auto& e) {
                             e.mutable_onintent()->set_name("open_receive_share");
                             e.mutable_onintent()->set_param("https://share.example/s/INTENT#k");
                           })));
  vms->GetCurrentState("app");
  ASSERT_OK(vms->SendEvent("widget", encode<WidgetEvent>([](auto& e) {
                             e.set_refreshquery("");
                             e.set_item_count(1);
                           })));
  vms->GetCurrentState("widget");
  // Released before the log is read, so the lines written by the releases are searched for secrets
  // too.
  for (int64_t id : ids) vms->ReleaseViewModel(id);

  const std::vector<std::string> lines = LogLinesWith("👀");
  // Each of these was put in above, through an event, a setter or the widget's delegate. The
  // search covers every captured line with the marker, whichever view model wrote it.
  for (const char* secret :
       {"hunter2", "654321", "SUPPORT-TOKEN-1", "LINKSECRET", "QRSECRET", "RECEIVED", "INTENT", "MEDIATOKEN"}) {
    EXPECT_THAT(lines, Not(Contains(HasSubstr(secret)))) << secret;
  }
  // The lines are there, with what may be shown.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 <-"), HasSubstr("name=login"), HasSubstr("2fa_code"))));
  // These checks keep the search above from passing on an empty log. They also fix what stays
  // readable: the email and the names of the hidden fields, such as support_token and shareUrl.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=login"), HasSubstr("ann@example.org"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=settings"), HasSubstr("support_token"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=share_bottom_sheet"), HasSubstr("link"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=receive_share"), HasSubstr("shareUrl"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 <-"), HasSubstr("name=app"), HasSubstr("open_receive_share"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=app"), HasSubstr("receiveShareUrl"))));
  // In a media address just the value of the token is replaced, so the line still contains
  // "token=".
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("👀 ->"), HasSubstr("name=widget"), HasSubstr("token=redacted"))));
  EXPECT_THAT(lines,
              Contains(AllOf(HasSubstr("👀 called GetCurrentState"), HasSubstr("name=login"), HasSubstr("redacted"))));
  // What the host receives is the real state.
  EXPECT_EQ(decode<LoginState>(vms->GetCurrentState("login")).password(), "hunter2");
}

}  // namespace
}  // namespace orvanta::core
