/*
 * Checks the table through which the page calls App's methods by name, passing a JSON list and
 * getting back a JSON value or an error text. The fixture's helpers send a call through that table
 * to an App over a real core and database, so a test can set something by one call, or straight
 * through the core, and read it back by another. Within a test the calls share that state, so
 * their order matters. Two further tests need no App: one compares the bound names with those
 * found in the front end's sources, the other pins the JSON text of an error message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/repo.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "desktop/app_testing.h"
#include "di/di.h"
#include "utils/build_constants.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/settings_view_model.h"

namespace orvanta::desktop {
namespace {

using app_testing::AppTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Helpers that go through the binding table rather than calling App directly, so names, argument
// checks and JSON conversion are tested too. The tests here do not call Start, so App runs without
// its start-up hook and without the recording shell.
class BindingTest : public AppTest {
 protected:
  // The bound method's answer; a failure fails the test.
  Json Answer(std::string_view method, Json args = Json::array()) {
    // EXPECT is used because ASSERT needs a function returning void. After a failure the helper
    // gives back a null Json and the test carries on. The streamed r.error() is evaluated only
    // when the expectation fails, so it is not touched on success.
    auto r = Call(*app, method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().Text();
    return r ? *r : Json();
  }
  std::string Failure(std::string_view method, Json args) {
    auto r = Call(*app, method, args);
    // The reverse of Answer: here an answer is the failure. r->dump() runs only in that case, when
    // r does hold a value, and the empty string returned then will not match an expected message.
    EXPECT_FALSE(r) << method << " answered " << r->dump();
    return r ? "" : r.error().Text();
  }
  int64_t State(int64_t id) {
    int64_t state = 0;
    // Read from the table itself, so a test sees what a bound call stored without relying on a
    // getter.
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT state FROM media WHERE id = ?", id).Scan(state));
    return state;
  }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
};

// Rows, settings and a folder are put in place first, then each getter is compared with its whole
// JSON value, so an added, renamed or missing field fails the test.
TEST_F(BindingTest, EveryGetterAnswersWithItsJsonForm) {
  // Three rows have state 1 and are counted by type: two of type 0 as Photos, one of type 1 as
  // Videos. The fourth, with state -5, is expected under NotUploaded and not under Videos, giving
  // 2, 1 and 1 below.
  Exec(
      "INSERT INTO media (local_reference, type, state, file_name) VALUES "
      "('/p/a.jpg', 0, 1, 'a.jpg'), ('/p/b.jpg', 0, 1, 'b.jpg'), ('/p/c.mp4', 1, 1, 'c.mp4'), "
      "('/p/d.mp4', 1, -5, 'd.mp4')");
  // The share expected below is used over available: 1073741824 / 4294967296 = 0.25, a fraction
  // and not 25. The readable forms divide by 1024 three times, giving 1 GB and 4 GB.
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "remoteStorageUsed", "1073741824"));
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "remoteStorageAvailable", "4294967296"));
  ASSERT_TRUE(core->AddSyncDirectory(lib->ctx, "/home/u/Pictures"));
  const auto& account = lib->account.account;

  struct Case {
    std::string method;
    Json expected;
  };
  // A brace list of name and value pairs becomes a JSON object. The folder list therefore says
  // Json::array outright, to hold one object with id 1, the first folder added.
  const std::vector<Case> cases = {
      {"GetVersion", build::kVersion},
      {"IsLoggedIn", true},
      {"GetAccount",
       {{"Email", account.email},
        {"FirstName", account.firstName},
        {"LastName", account.lastName},
        {"AccountID", std::to_string(account.id)}}},
      {"GetLanguage", "en"},  // the account's
      {"GetMediaInfo", {{"Photos", 2}, {"Videos", 1}, {"LivePhotos", 0}, {"NotUploaded", 1}}},
      {"GetStorage",
       {{"StorageUsedPercent", 0.25},
        {"StorageAvailableBytes", 4294967296},
        {"StorageUsedBytes", 1073741824},
        {"StorageAvailableHuman", "4 GB"},
        {"StorageUsedHuman", "1 GB"}}},
      {"GetSyncDirectories", Json::array({{{"id", 1},
                                           {"directory", "/home/u/Pictures"},
                                           {"status", "NEW"},
                                           {"last_scan", nullptr},
                                           {"image_count", 0},
                                           {"video_count", 0},
                                           {"live_photo_count", 0},
                                           {"ignored_count", 0},
                                           {"enabled", true}}})},
      {"GetUploadSettings",
       {{"BackupMode", "manual"}, {"Cellular", false}, {"Videos", true}, {"Camera", true}, {"ShowMap", false}}},
      {"GetExportPath", ""},
      {"GetUpdateInfo", ""},
      {"GetUploadViewModel",
       {{"items", Json::array()},
        {"progress", 0},
        {"total_items", 0},
        {"finished_items", 0},
        {"pending_items", 0},
        {"finished", false},
        {"running", false}}},
      {"IsOnline", nullptr},
  };
  // No arguments are passed, so Answer sends its default, an empty list. The method name in the
  // message tells which case failed, and the loop goes on to the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(c.method), c.expected) << c.method;
  }

  Json flags = Answer("GetFeatureFlags");
  // ASSERT stops the test here if the count differs, because the lines below index the first and
  // the last of the nine flags.
  ASSERT_THAT(flags, SizeIs(9));
  EXPECT_EQ(flags[0], Json({{"enabled", false}, {"name", "share_links"}}));
  EXPECT_EQ(flags[8], Json({{"enabled", false}, {"name", "record_logs"}}));

  Json state = Answer("GetCoreState");
  // Contains lets the list hold other entries in any order. Values are text here, so an enabled
  // folder reads "true" and not the JSON true.
  EXPECT_THAT(state, Contains(Json({{"key", "dir: /home/u/Pictures"}, {"value", "true"}})));
  EXPECT_THAT(state, Contains(Json({{"key", "connectionType"}, {"value", "wifi"}})));

  // View states in their schema's form: field names as declared, zero values left out.
  Json login = Answer("GetLoginViewModel");
  // A field left out would read as the default false given here, so the comparison fails plainly
  // instead of throwing.
  EXPECT_EQ(login.value("isScreenLoading", false), true) << login.dump();
  EXPECT_FALSE(login.contains("currentEnvironment")) << "PROD is the enum's zero";
  EXPECT_TRUE(Answer("GetSyncViewModel").is_object());
  EXPECT_TRUE(Answer("GetInitialSyncViewModel").contains("stages"));


  // What only the program calls answers alike.
  EXPECT_EQ(app->GetComponent(), std::string("desktop/") + build::kOS + "/" + build::kArch);
  const core::SyncState sync = app->GetSyncState();
  EXPECT_EQ(sync.State, "completed");
  EXPECT_EQ(sync.Pending, 0);
  EXPECT_EQ(app->Identifier(), "");
  // These four calls have nothing compared: the test asks only that they return normally on an App
  // whose shell was not started.
  app->TriggerSync();
  app->CancelSync();
  app->InfoF("%d files", {3});
  app->HandleUploadUpdate(Json::object());
}

// Each step builds on the state left by the one before. A setter with nothing to report answers
// null, which the table gives as nullptr.
TEST_F(BindingTest, SettersChangeWhatTheGettersAnswer) {
  // The switch is a bool but is stored as a mode: true reads back as "all" and, further down,
  // false as "manual".
  EXPECT_EQ(Answer("SetBackup", {"media.backup_mode", true}), nullptr);
  EXPECT_EQ(Answer("SetBackup", {"media.videos", false}), nullptr);
  EXPECT_EQ(Answer("SetBackup", {"media.camera", false}), nullptr);
  EXPECT_EQ(Answer("SetBackup", {"media.cellular", true}), nullptr) << "an unlisted key does nothing";
  EXPECT_EQ(
      Answer("GetUploadSettings"),
      Json({{"BackupMode", "all"}, {"Cellular", false}, {"Videos", false}, {"Camera", false}, {"ShowMap", false}}));
  EXPECT_EQ(Answer("SetBackup", {"media.backup_mode", false}), nullptr);
  EXPECT_EQ(Answer("GetUploadSettings")["BackupMode"], "manual");

  EXPECT_EQ(Answer("SetExportPath", {"/home/u/Export"}), nullptr);
  EXPECT_EQ(Answer("GetExportPath"), "/home/u/Export");

  EXPECT_EQ(Answer("SetFeatureFlag", {"no_ai", true}), nullptr);
  // The flag sits at index 1 of the list, so this also pins its place. The next call shows that
  // names are matched with their case: No_AI is refused.
  EXPECT_EQ(Answer("GetFeatureFlags")[1], Json({{"enabled", true}, {"name", "no_ai"}}));
  EXPECT_EQ(Failure("SetFeatureFlag", {"No_AI", true}), "invalid feature: No_AI");

  EXPECT_EQ(Answer("SetClusteringParameters", {0.4, 3}), nullptr);
  EXPECT_EQ(Answer("GetClusteringParameters"), Json({{"threshold", 0.4}, {"minDensity", 3}}));

  // Surrounding white space is dropped before the locale is checked and stored: " de-AT\n" reads
  // back as "de-AT". The refused locale after it must leave that value in place.
  EXPECT_EQ(Answer("SetLanguage", {" de-AT\n"}), nullptr);
  EXPECT_EQ(Answer("GetLanguage"), "de-AT");
  EXPECT_EQ(Failure("SetLanguage", {"fr-FR"}), "locale fr-FR not supported");
  EXPECT_EQ(Answer("GetLanguage"), "de-AT");
  // ElementsAre wants exactly one such line. The refused SetFeatureFlag above also failed, so this
  // shows that its failure is not logged with this text while SetLanguage's is.
  EXPECT_THAT(LinesWith("bound method raised"),
              ElementsAre(AllOf(HasSubstr("method=SetLanguage"), HasSubstr("locale fr-FR not supported"))));
}

TEST_F(BindingTest, BackupCallsReachTheLibrary) {
  // The id is fixed at 7 so the call can name the row. Ignoring it must move its state from -5 to
  // -6.
  Exec("INSERT INTO media (id, local_reference, type, state, file_name) VALUES (7, '/p/a.jpg', 0, -5, 'a.jpg')");
  EXPECT_EQ(Answer("IgnoreUploadItem", {7}), nullptr);
  EXPECT_EQ(State(7), -6);

  auto folder = core->AddSyncDirectory(lib->ctx, "/home/u/Pictures");
  ASSERT_TRUE(folder);
  EXPECT_EQ(Answer("DeleteSyncDirectory", {folder->ID}), nullptr);
  // With the last folder gone the answer is an empty list, not null, so the page can still loop
  // over it.
  EXPECT_EQ(Answer("GetSyncDirectories"), Json::array());
}

TEST_F(BindingTest, DirectoryExistsIsFalseOnlyForAPathThatDoesNotExist) {
  const std::string dir = lib->home.Join("present");
  std::filesystem::create_directories(dir);
  const std::string file = lib->home.Join("file.txt");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the cases run.
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{
           {dir, true},
           {file, true},
           {lib->home.Join("missing"), false},
           {"", false},
           {file + "/below", true},  // not a folder: not "does not exist"
       }) {
    EXPECT_EQ(app->DirectoryExists(c.path), c.exists) << c.path;
  }
}

TEST_F(BindingTest, ScreenEventsReachTheirViewModels) {
  // An event is a name and a value. Events without a value still send "", since calls are checked
  // for their number of arguments.
  EXPECT_EQ(Answer("SendLoginEvent", {"email", "someone@example.com"}), nullptr);
  EXPECT_EQ(Answer("GetLoginViewModel")["email"], "someone@example.com");
  EXPECT_EQ(Answer("SendLoginEvent", {"toggle_password_visibility", ""}), nullptr);
  EXPECT_EQ(Answer("GetLoginViewModel")["isPasswordVisible"], true);
  // Five taps on the logo switch the environment from PROD to TEST.
  for (int i = 0; i < 5; ++i) Answer("SendLoginEvent", {"tap_logo", ""});
  // The enum is sent as its number, 1 for TEST. PROD is 0 and would be left out of the answer
  // altogether.
  EXPECT_EQ(Answer("GetLoginViewModel")["currentEnvironment"], 1);

  auto appVM = core->GetViewModels()->AppViewModel;
  appVM->NavigateTo("/maingrid", "", false);
  // Makes sure a navigation really is pending, otherwise the check after the event would pass
  // without the event having done anything.
  ASSERT_TRUE(appVM->Render()->has_pendingnavigation());
  EXPECT_EQ(Answer("SendAppEvent", {"navigated", "/maingrid"}), nullptr);
  EXPECT_FALSE(appVM->Render()->has_pendingnavigation()) << "the navigation was done";

  EXPECT_EQ(Answer("Logout"), nullptr);
  // Only the start of the logout is checked: the settings screen shows it as loading once the call
  // has returned.
  EXPECT_TRUE(core->GetViewModels()->SettingsViewModel->Render()->is_logout_loading());
}

// The expected texts fix the order of the checks: a known name, a list, the right count, then each
// value's type. Arguments are numbered from 1 and named, so a bad second argument of SetBackup
// reads "argument 2 (on)".
TEST_F(BindingTest, WrongArgumentsFailWithTheMethodsName) {
  struct Case {
    std::string method;
    Json args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"SetBackup", {"media.camera"}, "SetBackup: wants 2 arguments, got 1"},
      {"SetBackup", {"media.camera", true, 1}, "SetBackup: wants 2 arguments, got 3"},
      {"GetVersion", {1}, "GetVersion: wants 0 arguments, got 1"},
      {"SetBackup",
       {"media.camera", "yes"},
       "SetBackup: argument 2 (on): json: cannot unmarshal string into value of type bool"},
      {"IgnoreUploadItem",
       {1.5},
       "IgnoreUploadItem: argument 1 (id): json: cannot unmarshal number into value of type int64"},
      {"SetLanguage",
       {Json::object()},
       "SetLanguage: argument 1 (language): json: cannot unmarshal object into value of type string"},
      {"SetClusteringParameters",
       {0.4, "3"},
       "SetClusteringParameters: argument 2 (minDensity): json: cannot unmarshal string into value of type int64"},
      {"GetVersion", Json::object(), "GetVersion: arguments must be a list"},
      {"Nope", Json::array(), "unknown method: Nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure(c.method, c.args), c.failure) << c.method << " " << c.args.dump();
  }
  EXPECT_EQ(Answer("GetUploadSettings")["Camera"], true) << "nothing was changed";
}

TEST_F(BindingTest, AnExceptionEscapingAMethodIsLoggedAndAnsweredAsAFailure) {
  // A table of its own, so a method that throws can be added without touching the real bindings.
  // Call must catch the exception, log it with the method's name and hand back its text as an
  // ordinary failure.
  Bindings table;
  table.Add("Broken", [](App&, const Json&) -> Result<Json> { throw std::runtime_error("it broke"); });
  auto r = table.Call(*app, "Broken", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "it broke");
  EXPECT_THAT(LinesWith("bound method raised"), ElementsAre(AllOf(HasSubstr("method=Broken"), HasSubstr("it broke"))));
  // A name can be added once; a second Add throws instead of replacing the first method.
  EXPECT_THROW(table.Add("Broken", nullptr), std::logic_error);
}

// The names the front end calls: every call('Name', ...) in its sources.
std::set<std::string> frontEndCalls() {
  // A set, so a method called from several places counts once.
  std::set<std::string> names;
  const std::filesystem::path src = std::filesystem::path(ORVANTA_TESTING_DIR) / "../desktop/frontend/src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".js" && ext != ".svelte")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Characters that can come before "call(" as part of a longer name or a member access: recall(
    // and fn.call( are both skipped. The cast matters because isalnum is undefined for negative
    // char values, which UTF-8 bytes can be.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; };
    for (size_t at = text.find("call("); at != std::string::npos; at = text.find("call(", at + 1)) {
      if (at > 0 && word(text[at - 1])) continue;  // another function whose name ends in "call"
      // Steps over the five characters of "call(" and then any white space, so a name on the next
      // line is found as well.
      size_t p = at + 5;
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) p++;
      // A call whose first argument is not a string literal, such as a variable, gives no name to
      // collect.
      if (p >= text.size() || (text[p] != '\'' && text[p] != '"' && text[p] != '`')) continue;
      const size_t begin = ++p;
      while (p < text.size() && std::isalpha(static_cast<unsigned char>(text[p]))) p++;
      // text[begin - 1] is the opening quote. The name counts only if letters run right up to the
      // same quote: 'GetVersion' is kept, while a template such as `Get${x}` is dropped.
      if (p > begin && p < text.size() && text[p] == text[begin - 1]) names.insert(text.substr(begin, p - begin));
    }
  }
  return names;
}

// The page reaches exactly what it calls: the core's callbacks, Close and the importer's
// callbacks are not bound.
TEST(BoundMethodsTest, AreTheNamesTheFrontEndCalls) {
  const std::set<std::string> called = frontEndCalls();
  // Without this check an unread source folder would show up only as a long, confusing difference
  // between the two sets.
  ASSERT_THAT(called, Contains("GetVersion")) << "the front end's sources were not read";
  const std::vector<std::string> bound = BoundMethods().Names();
  // Compared both ways: a bound method the page does not call fails the test just like a called
  // name that is not bound. Both must change together.
  EXPECT_EQ(std::set<std::string>(bound.begin(), bound.end()), called);
}

TEST(ErrorMessageTest, DataIsLeftOutOnlyWhenNull) {
  struct Case {
    Json data;
    std::string text;
  };
  // The texts are compared exactly, so the field order title, description, data is pinned as well.
  // Only null drops the data field; a string or an object is written as it is.
  for (const Case& c : std::vector<Case>{
           {nullptr, R"({"title":"t","description":"d"})"},
           {"scan failed", R"({"title":"t","description":"d","data":"scan failed"})"},
           {Json::object({{"id", 1}}), R"({"title":"t","description":"d","data":{"id":1}})"},
       }) {
    auto text = api::json::Marshal(ErrorMessage{"t", "d", c.data});
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace orvanta::desktop
