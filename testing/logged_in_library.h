// A library logged in to the fake service, wired by the service container as the program wires
// itself, for tests that need real services over a signed-in account.
//
// Make starts the fake with the shared test account (fixtures.h) and makes a temporary home:
// HOME and XDG_CONFIG_HOME point into it while the library lives (so the per-user protection key
// is made there), and its data folder "orvanta" holds a migrated library (a copy of the migrated
// template, so that nothing is migrated per test). Over it: the desktop platform, and the
// container (di/di.h) with the test's logger and the fake's address for the service and the
// geodata store. Make builds the repository, the service client, the caches and the account
// service, and signs the account in; every other service is built when a test first asks the
// container for it (`lib->di->RemoteSyncService.Get()`).
//
//   class PullTest : public fake::LoggedInLibraryTest {};
//   TEST_F(PullTest, PullsTheAccountsMedia) {
//     auto sync = lib->di->RemoteSyncService.Get();
//     ...
//   }
//
// Destruction closes the services that run threads (the loopback media service, face
// clustering), lets the container go, and closes the library.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "di/di.h"
#include "fake_service.h"
#include "fixtures.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::account {
class Service;
}
namespace orvanta::api {
class ApiClient;
}
namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::db {
class Repo;
struct AccountLogin;
}
namespace orvanta::platform {
class DesktopPlatform;
}

namespace orvanta::fake {

class LoggedInLibrary {
 public:
  enum class Login {
    None,      // nobody signed in
    Stored,    // the account stored as a login stores it, with a session of the fake
    Password,  // a login through the account service (one password derivation: slow)
  };

  struct Options {
    Login login = Login::Stored;
    // Runs on the container before anything is built over it, to Override slots.
    std::function<void(di::DI&)> overrides;
    // The account to sign in (null: SharedTestAccount()).
    const TestAccount* account = nullptr;
    // Another library's running fake to talk to, which then holds this account too (null: the
    // library's own `fake`, started by Make). It must outlive this library.
    FakeService* service = nullptr;
  };

  // The library, or the first failure on the way (a service that could not be built: its text).
  static Result<std::unique_ptr<LoggedInLibrary>> Make(Options options);
  static Result<std::unique_ptr<LoggedInLibrary>> Make() { return Make(Options{}); }
  ~LoggedInLibrary();
  LoggedInLibrary(const LoggedInLibrary&) = delete;
  LoggedInLibrary& operator=(const LoggedInLibrary&) = delete;

  // The folder "orvanta" in the temporary home: the platform's data folder.
  std::string DataDirectory() const { return home.Join("orvanta"); }

  Context ctx;
  slog_testing::Capture log{slog::LevelDebug};
  FakeService fake;  // not started when Options::service names another
  const TestAccount& account;
  temp_dir_testing::TempDir home{"library_home"};
  process_testing::ScopedEnv env;
  std::shared_ptr<platform::DesktopPlatform> platform;
  std::unique_ptr<di::DI> di;
  std::shared_ptr<db::Repo> repo;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<cache::AccessCache> accessCache;
  std::shared_ptr<account::Service> accountService;

 private:
  explicit LoggedInLibrary(const TestAccount& account);
  Error build(const Options& options);
};

// The account as a login stores it (db::Repo::SetAccount), with `session` as its API key.
db::AccountLogin StoredLogin(const TestAccount& account, const std::string& session);

// A test whose SetUp makes `lib` (a failure fails the test there); set `options` in a derived
// constructor.
class LoggedInLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { lib.reset(); }
  // Runs sql on the library; a failure fails the test.
  void Exec(const std::string& sql);

  LoggedInLibrary::Options options;
  std::unique_ptr<LoggedInLibrary> lib;
};

}  // namespace orvanta::fake
