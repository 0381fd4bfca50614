/*
 * Drives the flag store through a whole core against a fake service, and checks the stored rows,
 * the log lines and the PUT requests that a switch leaves behind. The sync runs in the background,
 * so a test closes the core before it takes a final count of requests. The last test swaps in its
 * own logger to follow the log level.
 */
#include "core/feature_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/json.h"
#include "core/settings_core_testing.h"
#include "core/settings_json.h"
#include "logging/leveler.h"
#include "utils/slog_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using settings_core_testing::SettingsCoreTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kFeatureSettings = "/api/v1/account/feature-settings";

class FeatureFlagsTest : public SettingsCoreTest {
 protected:
  FeatureFlags& flags() { return *core->FeatureFlags(); }
  // Ends the core, and with it every settings sync a switch started.
  void CloseCore() {
    // Afterwards core is null and flags() must not be called, while the captured log lines and the
    // fake's request list can still be read.
    ASSERT_OK(core->Close());
    core.reset();
  }
};

class FreshFeatureFlagsTest : public FeatureFlagsTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, which builds the core.
  FreshFeatureFlagsTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(FreshFeatureFlagsTest, AFreshLibraryListsTheNineFlagsOffInTableOrder) {
  // Spelled out instead of copied from kFeatureFlags, so that a renamed, moved or dropped flag
  // fails here.
  const std::vector<std::string> names = {"share_links",
                                          "no_ai",
                                          "no_crash_log",
                                          "face_recognition",
                                          "face_sync",
                                          "face_debug",
                                          "disable_parallel_processing",
                                          "debug_logs",
                                          "record_logs"};
  std::vector<FeatureFlagState> want;
  for (const std::string& n : names) want.push_back({.Enabled = false, .Name = n});
  EXPECT_EQ(flags().GetAllFlagStates(), want);
  EXPECT_EQ(flags().GetFlags(),
            "share_links,no_ai,no_crash_log,face_recognition,face_sync,face_debug,disable_parallel_processing,"
            "debug_logs,record_logs");
  EXPECT_FALSE(flags().IsFeatureEnabled("anything"));

  auto json = api::json::Marshal(flags().GetAllFlagStates());
  ASSERT_OK(json);
  EXPECT_EQ(nlohmann::json::parse(*json)[0], nlohmann::json::parse(R"({"enabled": false, "name": "share_links"})"));
}

TEST_F(FeatureFlagsTest, NamesOutsideTheTableFailAndStoreNothing) {
  // Wrong case, wrong separator, empty and unknown: the match has to be exact.
  for (const std::string name : {"Debug_Logs", "debug-logs", "", "faces"}) {
    SCOPED_TRACE(name);
    Error err = flags().SetFeatureEnabled(name, true);
    EXPECT_EQ(err.Text(), "invalid feature: " + name);
    EXPECT_EQ(Row("feature_" + name), std::nullopt);
  }
  // Four lines for four refused names, because the switch logs before it checks the name.
  EXPECT_THAT(LinesWith("Set feature flag"), SizeIs(4));
  // With the core closed no sync can still be on its way, which makes the empty request list
  // final.
  CloseCore();
  EXPECT_THAT(lib->fake.RequestsTo("PUT", kFeatureSettings), IsEmpty());
}

TEST_F(FeatureFlagsTest, AKnownFlagIsStoredMarkedAndSentWithoutTheCallerWaiting) {
  // The fake holds its answer while the test has its state: the switch returns all the same.
  lib->fake.WithState([&](fake::FakeState&) {
    ASSERT_OK(flags().SetFeatureEnabled("face_sync", true));
    // The pair is the stored text and the dirty mark.
    EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), true));
    EXPECT_TRUE(flags().IsFeatureEnabled("face_sync"));
    // Waiting while the state is still held shows that the request left although no answer could
    // have come back.
    ASSERT_TRUE(lib->fake.WaitForRequests("PUT", kFeatureSettings, 1));
  });
  EXPECT_THAT(LinesWith("Set feature flag"),
              ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("feature=face_sync"), HasSubstr("enabled=true"))));
  CloseCore();
  const auto sent = lib->fake.RequestsTo("PUT", kFeatureSettings);
  ASSERT_THAT(sent, SizeIs(1));
  // Just the switched flag is sent, with face_sync written as faceSync.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(R"({"featureFlags": {"faceSync": true}})"));
}

TEST_F(FeatureFlagsTest, TheSyncAfterASwitchGoesOutOnlyOnlineAndReportsItsFailure) {
  struct Case {
    const char* name;
    const char* connection;
    bool refused;
    size_t requests;
    const char* logged;
  };
  const Case cases[] = {
      {"offline", "offline", false, 0, "skipping settings sync because device is offline"},
      {"refused", "cellular", true, 1, "failed to sync settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CloseCore in the previous round left core null, so each case needs a new one; the first
    // round replaces the one gtest had set up.
    TearDown();
    SetUp();
    // The connection and the injected answer must be in place before the switch, since the sync
    // may start at once.
    platform->Switch(c.connection);
    if (c.refused) lib->fake.Inject("PUT", kFeatureSettings, fake::Injection::Answer(500, R"({"message": "boom"})"));
    ASSERT_OK(flags().SetFeatureEnabled("face_recognition", true));
    CloseCore();
    EXPECT_EQ(lib->fake.RequestsTo("PUT", kFeatureSettings).size(), c.requests);
    EXPECT_THAT(LinesWith(c.logged), SizeIs(1));
  }
  // The refused sync is a sync error first, then its own line.
  const auto lines = LinesWith("failed to update settings");
  // These lines come from the last case of the table, so "refused" has to stay last. Both contain
  // the searched text, the second one beside its own message.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[1], AllOf(HasSubstr("msg=\"failed to sync settings\""), HasSubstr("status")));
}

TEST_F(FeatureFlagsTest, ASwitchOnceNothingStartsAnyMoreStandsWithoutItsSync) {
  // The runtime refuses new calls (as while the core goes) and the library is still open.
  ASSERT_TRUE(CoreAccess::Runtime(*core).stopTasks());
  // The sync cannot start here, yet the switch still reports success.
  ASSERT_OK(flags().SetFeatureEnabled("face_sync", true));
  // The dirty mark stays set, as nothing was sent.
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), true));
  EXPECT_THAT(LinesWith("could not start settings sync"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("executor closed"))));
  CloseCore();
  EXPECT_THAT(lib->fake.RequestsTo("PUT", kFeatureSettings), IsEmpty());
}

TEST_F(FeatureFlagsTest, DebugLogsShowDebugLinesAtOnceAndKeepThemWhenSwitchedOff) {
  auto leveler = CoreAccess::Leveler(*core);
  leveler->SetLevel(slog::LevelInfo);
  auto writer = std::make_shared<slog_testing::MemoryWriter>();
  // The handler shares the core's leveler, so a level change made by the flag decides at once what
  // reaches the writer.
  CoreAccess::SetLogger(*core, slog::Logger(slog::NewTextHandler(writer, {leveler})));

  // Level -4 is DEBUG. At Info "before" is dropped; switching the flag on lowers the level and
  // "while on" passes; switching it off leaves the level alone, so "after off" passes too.
  core->InsertLog(-4, "before");
  ASSERT_OK(flags().SetFeatureEnabled("debug_logs", true));
  core->InsertLog(-4, "while on");
  ASSERT_OK(flags().SetFeatureEnabled("debug_logs", false));
  core->InsertLog(-4, "after off");

  std::vector<std::string> debug;
  for (const std::string& l : writer->Lines()) {
    if (l.find("level=DEBUG") != std::string::npos && l.find("msg=") != std::string::npos) debug.push_back(l);
  }
  auto has = [&](const std::string& text) {
    return std::any_of(debug.begin(), debug.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_FALSE(has("msg=before"));
  EXPECT_TRUE(has("debug logs enabled due to feature flag"));
  EXPECT_TRUE(has("msg=\"while on\""));
  EXPECT_TRUE(has("msg=\"after off\""));
  EXPECT_EQ(leveler->Level(), slog::LevelDebug);
}

}  // namespace
}  // namespace orvanta::core
