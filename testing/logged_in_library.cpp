/*
 * Builds and takes down a signed-in library for tests that talk to the fake service. Make
 * constructs the object and runs build, which registers the account, prepares the data folder and
 * container, resolves the core services and signs in as the options ask. The order in build
 * matters: overrides run before the first Get, and a stored login is written before the account
 * service is resolved. Teardown lets go of the services first and closes the database last.
 */
#include "logged_in_library.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "account/service.h"
#include "api/api.h"
#include "cache/access_cache.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "search/face/cluster.h"
#include "webservice/media_web_service.h"

namespace orvanta::fake {

// env reads home, which works because home is declared before env in the class and members are
// initialised in declaration order.
LoggedInLibrary::LoggedInLibrary(const TestAccount& account)
    : account(account), env{{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.Join(".config")}} {}

LoggedInLibrary::~LoggedInLibrary() {
  // di is null when build failed before the container was made. The Built checks keep Get from
  // constructing a service merely to close it.
  if (di) {
    if (di->MediaWebService.Built()) di->MediaWebService.Get()->Close();
    if (di->FaceClusterService.Built()) di->FaceClusterService.Get()->Close();
  }
  // Taken before the container goes, so that the database stays alive until its users have been
  // released and can be closed after them.
  std::shared_ptr<db::Db> db = di && di->Db.Built() ? di->Db.Get() : nullptr;
  accountService.reset();
  accessCache.reset();
  client.reset();
  repo.reset();
  di.reset();
  if (db) (void)db->Close();
}

Result<std::unique_ptr<LoggedInLibrary>> LoggedInLibrary::Make(Options options) {
  // The constructor is private, so make_unique cannot call it. If build fails, lib's destructor
  // cleans up whatever was already made.
  std::unique_ptr<LoggedInLibrary> lib(
      new LoggedInLibrary(options.account != nullptr ? *options.account : SharedTestAccount()));
  if (Error err = lib->build(options)) return Fail(err);
  return lib;
}

Error LoggedInLibrary::build(const Options& options) {
  FakeService& service = options.service != nullptr ? *options.service : fake;
  service.WithState([&](FakeState& s) { s.accounts.Add(account.account); });
  if (options.service == nullptr) {
    if (Error err = fake.Start()) return err;
  }
  // copy_file throws on failure, for example when the target already exists; exceptions raised
  // here become the returned Error.
  try {
    platform = platform::NewDesktopPlatform("test-device", DataDirectory(), log.logger, false);
    std::filesystem::copy_file(db::library_testing::MigratedTemplate(), db::DefaultDatabase(DataDirectory()));
    di = di::NewDiWithOptions(ctx, platform, {.Logger = log.logger, .ServiceAddress = service.BaseUrl()});
    if (options.overrides) options.overrides(*di);

    repo = di->Repo.Get();
    client = di->ApiClient.Get();
    accessCache = di->AccessCache.Get();
    if (options.login == Login::Stored) {
      // The session is started in the fake itself, so the stored API key is one that it knows.
      const std::string session =
          service.WithState([&](FakeState& s) { return s.accounts.StartSession(account.account.id); });
      if (Error err = repo->SetAccount(ctx, StoredLogin(account, session))) {
        return Wrap(err, "could not store the account");
      }
    }
    // With an account stored, the account service hands its key to the client.
    accountService = di->AccountService.Get();
    if (options.login == Login::Password) {
      if (Error err = accountService->Login(ctx, account.account.email, account.password, "", nullptr)) return err;
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

db::AccountLogin StoredLogin(const TestAccount& account, const std::string& session) {
  db::AccountLogin login;
  login.AccountID = std::to_string(account.account.id);
  login.Email = account.account.email;
  login.FirstName = account.account.firstName;
  login.LastName = account.account.lastName;
  login.SupportToken = account.account.supportToken;
  login.ApiKey = session;
  login.Language = account.account.language;
  login.IndexKey = account.indexKey;
  login.DefaultCollectionKey = account.defaultCollectionKey;
  login.LabelKey = account.labelKey;
  login.MainKey = account.mainKey;
  login.DefaultCollectionID = std::to_string(account.account.defaultCollection);
  return login;
}

void LoggedInLibraryTest::SetUp() {
  // GoogleTest skips the test body after a fatal failure in SetUp, so tests can use lib without
  // checking it.
  auto made = LoggedInLibrary::Make(options);
  ASSERT_TRUE(made) << made.error().Text();
  lib = std::move(*made);
}

void LoggedInLibraryTest::Exec(const std::string& sql) {
  auto done = lib->di->Db.Get()->ExecContext(lib->ctx, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().Text();
}

}  // namespace orvanta::fake
