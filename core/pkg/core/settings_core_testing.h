// Test support: a core over the logged-in library with a connection type the test sets, media
// rows seeded in given states, grid reloads counted and a sync task the test holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "db/database.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"

namespace orvanta::core::settings_core_testing {

using core_testing::ConnectionPlatform;

using core_testing::GridReloads;

class SettingsCoreTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    platform = std::make_shared<ConnectionPlatform>(lib->DataDirectory(), lib->log.logger);
    auto made = NewOrvantaCoreWithComponents(platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    grid = std::make_shared<GridReloads>();
    ASSERT_OK(core->RegisterGridObserver(grid));
  }
  void TearDown() override {
    if (syncGate) syncGate->Open();
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    LoggedInLibraryTest::TearDown();
  }

  // A medium of the type (0 photo, 1 video, 2 motion photo) in the state; the new id.
  int64_t Seed(int64_t type, int64_t state) {
    db::Medium m;
    m.LocalReference = "/media/" + std::to_string(++seeded_);
    m.FileName = std::to_string(seeded_);
    m.Type = type;
    m.State = db::MediaState(state);
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx, m);
  }
  // The medium's state, none when the row is gone.
  std::optional<int64_t> State(int64_t id) {
    int64_t state = 0;
    Error err = lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT state FROM media WHERE id = ?", id).Scan(state);
    if (err) return std::nullopt;
    return state;
  }
  // Runs SQL on the library (triggers that refuse a write, ...).
  void MustExec(const std::string& sql) { ASSERT_TRUE(lib->di->Db.Get()->ExecContext(lib->ctx, sql)) << sql; }
  // The setting's stored value and dirty mark, read with plain SQL.
  std::optional<std::pair<std::string, bool>> Row(const std::string& key) {
    std::string value;
    bool dirty = false;
    Error err = lib->di->Db.Get()
                    ->QueryRowContext(lib->ctx, "SELECT value, dirty FROM settings WHERE key = ?", key)
                    .Scan(value, dirty);
    if (err) return std::nullopt;
    return std::make_pair(value, dirty);
  }

  // Starts a sync task that waits at a fresh gate and records whether its run was cancelled;
  // returns once the run has arrived at the gate.
  void HoldSync() {
    syncGate = std::make_shared<gate_testing::Gate>();
    syncCancelled = false;
    core_testing::CoreAccess::SetSyncTask(*core, [this, gate = syncGate](const Context& ctx) {
      (void)gate->Wait();
      syncCancelled = ctx.Done();
    });
    core->StartSync();
    ASSERT_TRUE(syncGate->WaitArrived(1));
  }
  // Lets the held sync run end; whether a StopSync reached it.
  bool ReleaseSync() {
    syncGate->Open();
    core->WaitForSync();
    return syncCancelled.load();
  }

  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }

  std::shared_ptr<ConnectionPlatform> platform;
  std::shared_ptr<OrvantaCore> core;
  std::shared_ptr<GridReloads> grid;
  std::shared_ptr<gate_testing::Gate> syncGate;
  std::atomic<bool> syncCancelled = false;

 private:
  int seeded_ = 0;
};

}  // namespace orvanta::core::settings_core_testing
