/*
 * Drives the synchronous and the asynchronous login against a fake account service and checks the
 * key or text that each answer comes to, the requests sent and the lines logged. LoginCases pairs
 * injected answers with the outcome expected of both variants, and RunCases plays that table
 * against a given service and core, so it serves the fixture's fake as well as a second one on a
 * chosen port. Asynchronous outcomes pass through recordingCallback, on which the test thread
 * waits. A case that signs in must sign out again, since a stored account ends the next login
 * before it sends a request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/service.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/desktop_core_testing.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using fake::Injection;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kLoginPath = "/api/v1/account/login";
// Answers that name other statuses and a port: only the answer's own status may count.
constexpr std::string_view kMisleadingBody = R"j({"error":"see 127.0.0.1:40350/500 (403, 429, 401)"})j";

// A loopback port that nobody listens on.
int ClosedPort() {
  // Binding with port 0 lets the system pick a free port, getsockname() reads which one, and the
  // socket is closed without ever listening, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // 0 stands for failure; a bound socket never has that port.
    return 0;
  }
  ::close(fd);
  // The address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

// Records what an asynchronous login reports.
class recordingCallback final : public LoginCallback {
 public:
  void Result(const LoginResult& result) override {
    std::lock_guard lock(mu_);
    // Keeps every result, not just the first, so that Count() exposes a callback that is answered
    // twice.
    results_.push_back(result);
    cv_.notify_all();
  }
  void State(const std::string& state) override {
    std::lock_guard lock(mu_);
    // Wakes nobody: Wait() is concerned with results alone.
    states_.push_back(state);
  }
  // The first result, waiting for it at most 60 seconds.
  std::optional<LoginResult> Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a result that arrived before the call as well as spurious wake-ups.
    // Nothing is removed, so a second Wait() returns the same result at once.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return results_.size();
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoginResult> results_;
  std::vector<std::string> states_;
};

// The desktop platform reporting no connection.
class offlinePlatform final : public platform::DesktopPlatform {
 public:
  // Takes the data directory as a parameter so that a core on this platform can work on the
  // fixture's library.
  offlinePlatform(std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false) {}
  std::string GetConnectionType() override { return "offline"; }
};

class LoginTest : public desktop_core_testing::DesktopCoreTest {
 public:
  // Starts without an account; with one, each login would be answered before reaching the service.
  LoginTest() { options.login = fake::LoggedInLibrary::Login::None; }
  // The cancellers of one test reach it from outside.
  using DesktopCoreTest::core;
  // Looks the key up in the translations, so the expected text follows them and is not spelled out
  // in the tests.
  std::string Translated(std::string_view key) {
    i18n::Translations t;
    return t.GetTranslation(key);
  }
  bool LoggedIn() { return CoreAccess::Repo(*core)->IsLoggedIn(lib->ctx); }
  void SignOut() { ASSERT_OK(CoreAccess::AccountService(*core)->Logout(lib->ctx)); }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
};

struct loginCase {
  std::string name;
  std::vector<Injection> answers;  // injected in this order (later ones come first)
  std::string email;
  bool refused = false;  // the service address is a closed port
  // Success is expected of both variants then, and asyncText is not looked at.
  std::string syncKey;   // empty: success
  std::string asyncText;
  // True if asyncText is a key whose translation is expected, false if it is expected word for
  // word.
  bool asyncTranslated = false;
};

std::vector<loginCase> LoginCases(const std::string& email) {
  const std::string body(kMisleadingBody);
  // The number of answers matches the requests a login sends: after a 401 there is a second one.
  // With Times(1) that retry gets the fake's regular answer, with Times(2) it is refused too. In
  // "401, retry 403" the 403 is injected last and so is consulted first; Skip(1) makes it pass
  // over the first request, which the 401 then answers.
  return {
      {.name = "401 twice",
       .answers = {Injection::Answer(401, body).Times(2)},
       .email = email,
       .syncKey = "login.invalid_credentials",
       .asyncText = "login.invalid_credentials",
       .asyncTranslated = true},
      {.name = "401 then the normalised e-mail",
       .answers = {Injection::Answer(401, body).Times(1)},
       .email = "  " + [&] {
         // Capitals plus outer blanks: normalizing has to undo both before the retry matches the
         // account.
         std::string up = email;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }() + "\t"},
      {.name = "403",
       .answers = {Injection::Answer(403, body).Times(1)},
       .email = email,
       .syncKey = "login.totp_required",
       .asyncText = "login.totp_required"},
      {.name = "401, retry 403",
       .answers = {Injection::Answer(401, body).Times(1), Injection::Answer(403, body).Skip(1).Times(1)},
       .email = email,
       .syncKey = "login.totp_required",
       .asyncText = "login.invalid_credentials",
       .asyncTranslated = true},
      {.name = "429",
       .answers = {Injection::Answer(429, body).Times(1)},
       .email = email,
       .syncKey = "common.rate_limit",
       .asyncText = "ServerTryAgainLater",
       .asyncTranslated = true},
      {.name = "500",
       .answers = {Injection::Answer(500, body).Times(1)},
       .email = email,
       .syncKey = "common.generic_server_error",
       .asyncText = "ServerTryAgainLater",
       .asyncTranslated = true},
      {.name = "503",
       .answers = {Injection::Answer(503, body).Times(1)},
       .email = email,
       .syncKey = "common.generic_server_error",
       .asyncText = "ServerTryAgainLater",
       .asyncTranslated = true},
      {.name = "refused connection",
       .email = email,
       .refused = true,
       .syncKey = "common.offline",
       .asyncText = "ServerTryAgainLater",
       .asyncTranslated = true},
  };
}

// Runs every case through both variants against service (the fixture's fake or another).
void RunCases(LoginTest& t, fake::FakeService& service, OrvantaCore& core, const std::string& password,
              const std::string& email) {
  // Kept so that the endpoint can be put back after a case that points it at a closed port.
  const std::string serviceUrl = service.BaseUrl();
  for (const loginCase& c : LoginCases(email)) {
    SCOPED_TRACE(c.name + " on " + serviceUrl);
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "asynchronous" : "synchronous");
      // An answer left over from the previous variant would otherwise be given to this one.
      service.ClearInjections();
      for (const Injection& a : c.answers) service.Inject("POST", std::string(kLoginPath), a);
      if (c.refused) core.OverrideApiEndpoint("http://127.0.0.1:" + std::to_string(ClosedPort()));
      std::string got;
      bool success = false;
      if (!async) {
        Error err = core.LoginTOTP(c.email, password, "");
        success = !err;
        got = err.Text();
      } else {
        // A new recorder for each run, so Wait() and Count() cannot see an earlier login's result.
        auto cb = std::make_shared<recordingCallback>();
        core.LoginAsync(NewCoreContext(), c.email, password, cb);
        auto result = cb->Wait();
        ASSERT_TRUE(result) << "no result";
        EXPECT_EQ(cb->Count(), 1u);
        success = result->Success;
        got = result->Error;
      }
      // Restored before the checks, because signing out below talks to the service again.
      core.OverrideApiEndpoint(serviceUrl);
      if (c.syncKey.empty()) {
        EXPECT_TRUE(success) << got;
        EXPECT_EQ(got, "");
        EXPECT_TRUE(CoreAccess::Repo(core)->IsLoggedIn(Context::Background()));
        // Without this the next login would end with "login.already_logged_in".
        EXPECT_OK(CoreAccess::AccountService(core)->Logout(Context::Background()));
        continue;
      }
      EXPECT_FALSE(success);
      if (!async) {
        EXPECT_EQ(got, c.syncKey);
      } else {
        // For the 429 case the synchronous variant gives the key "common.rate_limit", while this
        // one gives the translation of "ServerTryAgainLater".
        EXPECT_EQ(got, c.asyncTranslated ? t.Translated(c.asyncText) : c.asyncText);
      }
      // A refused login must leave no account behind, whichever variant ran.
      EXPECT_FALSE(CoreAccess::Repo(core)->IsLoggedIn(Context::Background()));
    }
  }
}

TEST_F(LoginTest, EachAnswerOfTheServiceGivesItsKeyInBothVariants) {
  RunCases(*this, lib->fake, *core, lib->account.password, lib->account.account.email);
  // Every line of the run keeps the password and the lengths of the secrets to itself.
  for (const std::string& l : lib->log.Lines()) {
    // Checked on all captured lines, so a log call added anywhere on the login path is covered as
    // well.
    EXPECT_THAT(l, Not(HasSubstr(lib->account.password)));
  }
  // Both variants name the second factor; no run of stars gives a length away.
  EXPECT_THAT(LinesWith("msg=\"called login\""), Contains(HasSubstr(" totp=")));
  // The synchronous variant logs the second factor as totp, the asynchronous one as 2fa; finding
  // both shows that both log calls were exercised.
  EXPECT_THAT(LinesWith("msg=\"called login\""), Contains(HasSubstr(" 2fa=")));
  // The mask is three stars, so four in a row would mean that a secret was masked by its length.
  EXPECT_THAT(LinesWith("****"), IsEmpty());
  // Comes from the asynchronous runs of the 429 and the refused connection, which have no text of
  // their own.
  EXPECT_THAT(LinesWith("unexpected login error"), Not(IsEmpty()));
}

TEST_F(LoginTest, APortNamingAStatusChangesNoKey) {
  fake::FakeService other;
  // Begins as an error so that the loop is entered; it turns empty with the first port that can be
  // opened.
  Error started("no port");
  // All ports from 40300 to 40399 begin with 403, the status that asks for a second factor. If it
  // were searched for in the error text, which may name the address, each case here would come out
  // as that.
  for (int port = 40300; port < 40400 && started; ++port) started = other.Start(port);
  ASSERT_OK(started);
  ASSERT_THAT(std::to_string(other.Port()), HasSubstr("403"));
  // The second fake needs the same account, or the case that ends in success could not sign in.
  other.WithState([&](fake::FakeState& s) { s.accounts.Add(lib->account.account); });
  core->OverrideApiEndpoint(other.BaseUrl());
  RunCases(*this, other, *core, lib->account.password, lib->account.account.email);
}

TEST_F(LoginTest, TheNormalisedRetrySignsInClearsTheMarkAndLogsIt) {
  // Refuses the e-mail as typed; the retry meets the fake's regular answer.
  lib->fake.Inject("POST", std::string(kLoginPath), Injection::Answer(401).Times(1));
  // Sets the mark before the login, so that the check below can tell whether signing in cleared
  // it.
  core->SessionInvalidated();
  ASSERT_OK(core->Login(" " + std::string("USER@Example.COM") + "  ", lib->account.password));
  EXPECT_TRUE(LoggedIn());
  auto logins = lib->fake.RequestsTo("POST", kLoginPath);
  // Exactly two requests: the typed form, then the normalized one.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_THAT(logins[0].body, HasSubstr("USER@Example.COM"));
  // The quotes belong to the expected text, so a blank left at either end of the address would not
  // match.
  EXPECT_THAT(logins[1].body, HasSubstr("\"" + lib->account.account.email + "\""));
  // The guard found no mark to act on: the account stayed.
  EXPECT_THAT(LinesWith("Session was invalidated"), IsEmpty());
  EXPECT_THAT(LinesWith("msg=\"logged in\""), Contains(HasSubstr("username=" + lib->account.account.email)));
  // The first refusal is logged although the login as a whole succeeded.
  EXPECT_THAT(LinesWith("msg=\"invalid login\""), Not(IsEmpty()));
}

TEST_F(LoginTest, CancellingDuringTheRequestReturnsTheCancellationNotAKey) {
  struct canceller {
    std::string name;
    std::function<void(LoginTest&, const CoreContext&)> cancel;
  };
  // The two ways to end a running login: through the context the host passed in, and through the
  // slot the session keeps for the active login.
  const canceller cancellers[] = {
      {"the context", [](LoginTest&, const CoreContext& ctx) { ctx.Cancel(); }},
      {"cancelActiveLogin", [](LoginTest& t, const CoreContext&) { CoreAccess::Session(*t.core).cancelActiveLogin(); }},
  };
  for (const canceller& c : cancellers) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearRequests();
    // Holds the request open long enough for the cancellation to arrive while it is pending.
    lib->fake.Inject("POST", std::string(kLoginPath), Injection::Delay(std::chrono::seconds(30)).Times(1));
    CoreContext ctx = NewCoreContext();
    Error err;
    // Writes err on its own thread, so err may be read only after the join. Being a jthread, it is
    // also joined if the assertion below leaves the test early, and before ctx and err are
    // destroyed.
    std::jthread login([&] { err = core->LoginWithContext(ctx, lib->account.account.email, lib->account.password, ""); });
    // Once the request has arrived, the active login slot is filled too; cancelling earlier could
    // find it empty.
    ASSERT_TRUE(lib->fake.WaitForRequests("POST", kLoginPath, 1));
    c.cancel(*this, ctx);
    login.join();
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
    // Keys begin with "login." or "common."; neither may replace the cancellation.
    EXPECT_THAT(err.Text(), Not(HasSubstr("login.")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("common.")));
    EXPECT_FALSE(LoggedIn());
    // Leaves no delay behind for the next canceller's round.
    lib->fake.ClearInjections();
  }
}

class StoredAccountLoginTest : public LoginTest {
 protected:
  StoredAccountLoginTest() { options.login = fake::LoggedInLibrary::Login::Stored; }
};

TEST_F(StoredAccountLoginTest, AStoredAccountIsAnsweredWithoutARequest) {
  // Forgets the requests of the fixture's own preparation, so the empty lists below speak for
  // these two logins.
  lib->fake.ClearRequests();
  // The credentials belong to another account: any stored account blocks a login, not just the
  // same one.
  EXPECT_EQ(core->LoginTOTP("other@example.com", "secret", "123456").Text(), "login.already_logged_in");
  auto cb = std::make_shared<recordingCallback>();
  core->LoginWithTOTPAsync(NewCoreContext(), "other@example.com", "secret", "123456", cb);
  // Counted without waiting, which works because this answer is given before a task is started.
  ASSERT_EQ(cb->Count(), 1u) << "answered on the caller's thread";
  EXPECT_EQ(cb->Wait()->Error, "login.already_logged_in");
  EXPECT_FALSE(cb->Wait()->Success);
  EXPECT_THAT(lib->fake.RequestsTo("POST", kLoginPath), IsEmpty());
  EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/account/kdf"), IsEmpty());
  EXPECT_THAT(LinesWith("msg=\"already logged in\""), Not(IsEmpty()));
}

TEST_F(LoginTest, OfflineSendsNothing) {
  // A second core over the fixture's components, differing in the platform alone, so the missing
  // connection is what stops the login.
  auto made = NewOrvantaCoreWithComponents(std::make_shared<offlinePlatform>(lib->DataDirectory(), lib->log.logger),
                                           *lib->di);
  ASSERT_TRUE(made) << made.error().Text();
  auto offline = *made;
  lib->fake.ClearRequests();
  EXPECT_EQ(offline->LoginTOTP(lib->account.account.email, lib->account.password, "").Text(), "common.offline");
  auto cb = std::make_shared<recordingCallback>();
  offline->LoginAsync(NewCoreContext(), lib->account.account.email, lib->account.password, cb);
  auto result = cb->Wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Success);
  // The text comes from requireOnline() and is compared word for word, so a change there has to be
  // made here too.
  EXPECT_EQ(result->Error, "connection is offline, requires interent connection");
  // Closing ends the core's tasks before the count is taken, so a late second result would still
  // be noticed.
  EXPECT_OK(offline->Close());
  EXPECT_EQ(cb->Count(), 1u);
  EXPECT_THAT(lib->fake.RequestsTo("POST", kLoginPath), IsEmpty());
  EXPECT_THAT(LinesWith("msg=\"core is offline\""), Not(IsEmpty()));
}

TEST_F(LoginTest, AnAsynchronousLoginAfterCloseIsRefusedOnceOnAnotherThread) {
  // A closed core starts no more tasks, which sends the login down its refusal path.
  ASSERT_OK(core->Close());
  lib->fake.ClearRequests();
  struct threadRecorder final : LoginCallback {
    void Result(const LoginResult& result) override {
      // Stored before the result is passed on, so that the waiting test finds the thread id
      // already set when Wait() returns.
      thread = std::this_thread::get_id();
      inner.Result(result);
    }
    void State(const std::string& state) override { inner.State(state); }
    recordingCallback inner;
    std::atomic<std::thread::id> thread;
  };
  auto cb = std::make_shared<threadRecorder>();
  core->LoginAsync(NewCoreContext(), lib->account.account.email, lib->account.password, cb);
  auto result = cb->inner.Wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->Error, Translated("ServerTryAgainLater"));
  // After Close() the refusal is still delivered from another thread; the caller's own thread is
  // the fallback.
  EXPECT_NE(cb->thread.load(), std::this_thread::get_id());
  EXPECT_EQ(cb->inner.Count(), 1u);
  EXPECT_THAT(lib->fake.RequestsTo("POST", kLoginPath), IsEmpty());
  EXPECT_THAT(LinesWith("msg=\"could not start login\""), Not(IsEmpty()));
}

TEST(NormalizeEmailTest, LowerCasesThenTrims) {
  const std::pair<std::string, std::string> cases[] = {
      {"User@Example.com", "user@example.com"},
      {"  a@b.c\t\n", "a@b.c"},
      {" \t ", ""},
      {"", ""},
      {"In Side@x.y", "in side@x.y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeEmail(in), want) << in;
}

}  // namespace
}  // namespace orvanta::core
