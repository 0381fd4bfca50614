/*
 * Runs the bound "Export" method against the fake remote service and checks both its JSON answer
 * and the events the shell recorded on the way. Each test calls Start and sets an export path
 * before exporting; the fixture puts media into the fake's state and builds the error message the
 * page should get. The cases are an unusable folder, a medium whose original is refused, a stop in
 * mid-export and a service error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/export_testing.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_testing.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using app_testing::AppTest;
using app_testing::Event;
using core::export_testing::MediumToAdd;
using core::export_testing::RemoteMedium;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AppExportTest : public AppTest {
 protected:
  std::string folder() { return lib->home.Join("export"); }
  // The ASSERT inside returns from this helper only, so a test goes on even when the path could
  // not be set.
  void useFolder() {
    fs::create_directories(folder());
    ASSERT_OK(app->SetExportPath(folder()));
  }
  RemoteMedium add(MediumToAdd medium) {
    auto m = lib->fake.WithState(
        [&](fake::FakeState& s) { return core::export_testing::AddMedium(s, lib->account, medium); });
    EXPECT_OK(m);
    return m ? *m : RemoteMedium{};
  }
  // Goes through the binding table rather than calling App::Export, so an empty optional arrives
  // as JSON null and a list of names as an array.
  Result<Json> exportNow() { return Call(*app, "Export", Json::array()); }
  // There is no "data" key: the export's messages carry null data, which is left out of the JSON.
  static Json errorMessage(const std::string& title, const std::string& description) {
    return Json{{"title", title}, {"description", description}};
  }
};

TEST_F(AppExportTest, AMissingFolderIsReportedAndNothingIsExported) {
  Start();
  for (const std::string& path : {std::string(), folder() + "/gone"}) {
    shell->Clear();
    ASSERT_OK(app->SetExportPath(path));
    auto answer = exportNow();
    ASSERT_OK(answer);
    // Null means that no export ran, while a finished export with nothing failed answers an empty
    // array.
    EXPECT_TRUE(answer->is_null()) << path;
    EXPECT_THAT(shell->Events(),
                ElementsAre(Event{"error_download",
                                  errorMessage("error.dir.not_on_disk_title", "error.dir.not_on_disk_export_descr")}))
        << path;
  }
}

TEST_F(AppExportTest, AnswersTheNamesOfTheMediaThatFailed) {
  Start();
  useFolder();
  add({.fileName = "fine.jpg", .original = "fine"});
  add({.fileName = "gone.jpg", .original = "never stored", .storeOriginal = false});

  auto answer = exportNow();
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, Json::array({"gone.jpg"}));
  EXPECT_THAT(shell->EventsNamed("set_total"), ElementsAre(Event{"set_total", Json(2)}));
  // A failed medium counts as finished too, so the count still reaches the total of 2.
  EXPECT_THAT(shell->EventsNamed("set_finished"),
              ElementsAre(Event{"set_finished", Json(1)}, Event{"set_finished", Json(2)}));
  EXPECT_EQ(shell->EventsNamed("set_message").size(), 2u);
  EXPECT_THAT(shell->EventsNamed("error_download"), IsEmpty());

  // Everything is there now: nothing fails the second time.
  auto again = exportNow();
  ASSERT_OK(again);
  EXPECT_EQ(*again, Json::array({"gone.jpg"}));  // its original is still refused
  EXPECT_TRUE(fs::is_regular_file(folder() + "/collections/not in any collection/fine.jpg"));
}

TEST_F(AppExportTest, StopExportEndsTheExportWithoutAnError) {
  // The user presses Stop at the first progress message.
  shell->afterEmit = [s = shell.get(), sent = std::make_shared<std::atomic<bool>>(false)](std::string_view name) {
    // exchange returns the old value, so only the first "set_message" sends the stop.
    if (name == "set_message" && !sent->exchange(true)) s->Send("stop_export");
  };
  Start();
  useFolder();
  for (int i = 0; i < 20; ++i) add({.fileName = "IMG_" + std::to_string(i) + ".jpg", .original = "o"});
  // The delay keeps the export busy, so that media are still waiting when the stop arrives.
  lib->fake.Inject("GET", "/api/v1/media/url", fake::Injection::Delay(std::chrono::milliseconds(50)));

  auto answer = exportNow();
  ASSERT_OK(answer);
  // A stop is no failure: the answer is an empty list, not null and not an error.
  EXPECT_EQ(*answer, Json::array());
  EXPECT_THAT(shell->EventsNamed("error_download"), IsEmpty());
  EXPECT_EQ(lib->log.LinesWith("Export cancelled").size(), 1u);
  // is_empty throws for a missing path, so this also needs the folder to have been created.
  EXPECT_TRUE(fs::is_empty(folder() + "/collections"));
}

TEST_F(AppExportTest, AFailedExportIsReportedAndRaises) {
  Start();
  useFolder();
  lib->fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Answer(500, R"({"message": "down"})"));

  auto answer = exportNow();
  ASSERT_FALSE(answer);
  EXPECT_THAT(shell->EventsNamed("error_download"),
              ElementsAre(Event{"error_download",
                                errorMessage("error.export.failed_title", "error.export.failed_description")}));
  // Export only returns the error; the log line comes from the binding, since Export is bound with
  // Raises.
  EXPECT_EQ(lib->log.LinesWith("bound method raised").size(), 1u);
}

}  // namespace
}  // namespace orvanta::desktop
