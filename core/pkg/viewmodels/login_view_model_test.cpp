/*
 * Drives the sign-in model with hand-built events and checks three things: the rendered state, the
 * number of notifications and the calls that reach the delegate. The fixture supplies real
 * translations, a clock that the tests advance themselves and a delegate that logs its calls as
 * text. Most tests follow one path: build a model, send events, then compare the recorder's or
 * Render's state with the delegate's log. Because the log and the recorder are separate, a test
 * can tell a change that was only shown from one that was also requested.
 */
#include "viewmodels/login_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "i18n/translations.h"
#include "utils/clock_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using clock_testing::SettableClock;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

class recordingLoginDelegate final : public LoginDelegate, public CallLog {
 public:
  void CancelLoginRequested() override { add("cancel"); }
  void EnvironmentChanged(const std::string& environment) override { add("environment " + environment); }
  void LoginRequested(const std::string& email, const std::string& password, const std::string& code) override {
    add("login " + email + " " + password + " " + code);
    // Runs inside the request and after it was logged, which lets a test answer the model before
    // LoginRequested has returned.
    if (onLogin) onLogin();
  }
  std::function<void()> onLogin;
};

LoginEvent text(const std::string& field, const std::string& value) {
  LoginEvent e;
  e.mutable_textinput()->set_field(field);
  e.mutable_textinput()->set_value(value);
  return e;
}

LoginEvent button(const std::string& name) {
  LoginEvent e;
  e.mutable_buttonpressed()->set_button(name);
  return e;
}

class LoginViewModelTest : public ::testing::Test {
 protected:
  // Attaches whatever the delegate member holds at the time of the call, so a test that wants a
  // new log has to replace that member first.
  std::shared_ptr<LoginViewModel> newModel(std::string environment = "PROD") {
    // The lambda holds its own shared pointer to the translations, so they live as long as the
    // model that uses them.
    auto vm = NewLoginViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                std::move(environment), false, clock);
    vm->SetDelegate(delegate);
    return vm;
  }

  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  // A fixed start that tests move with Advance, so gaps of exactly 3 s can be tested without
  // waiting.
  std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(Time::Unix(1700000000, 0));
  std::shared_ptr<recordingLoginDelegate> delegate = std::make_shared<recordingLoginDelegate>();
};

TEST_F(LoginViewModelTest, LoginWithAnEmptyFieldOnlyShowsFieldErrors) {
  auto vm = newModel();
  StateRecorder<LoginState> rec(*vm);
  vm->HandleEvent(text("password", "secret"));
  vm->HandleEvent(button("login"));
  // One notification for the typed password and one for the rejected login, which still counts as
  // a change because it sets the e-mail error.
  ASSERT_EQ(rec.Count(), 2u);
  auto s = rec.Last();
  EXPECT_EQ(s->emailerror(), "Email is required");
  EXPECT_EQ(s->passworderror(), "");
  EXPECT_FALSE(s->loginbuttonenabled());
  EXPECT_FALSE(s->isloginloading());

  // Emptying the password is an edit like any other: it removes the password error, and only the
  // next login sets it.
  vm->HandleEvent(text("password", ""));
  vm->HandleEvent(button("login"));
  s = rec.Last();
  EXPECT_EQ(s->emailerror(), "Email is required");
  EXPECT_EQ(s->passworderror(), "Password is required");
  EXPECT_THAT(delegate->Calls(), IsEmpty());
}

TEST_F(LoginViewModelTest, LoginHidesPasswordAndHandsTheValuesToTheDelegate) {
  auto vm = newModel();
  StateRecorder<LoginState> rec(*vm);
  // The delegate answers at once, from inside its call: the model's lock is free by then.
  delegate->onLogin = [&] { vm->SetShow2FA(); };
  vm->HandleEvent(text("email", "a@b.c"));
  vm->HandleEvent(text("password", "pw"));
  vm->HandleEvent(button("toggle_password_visibility"));
  // Both errors are set before the login so that the checks below can tell them apart: the
  // form-wide text goes, the error of the code field stays.
  vm->SetLoginError("Invalid username or password");
  vm->Set2FAError("Invalid or expired verification code");
  EXPECT_TRUE(rec.Last()->ispasswordvisible());
  EXPECT_TRUE(rec.Last()->loginbuttonenabled());
  const std::size_t before = rec.Count();

  vm->HandleEvent(button("login"));
  // One state comes from handleLogin before the request, the other from SetShow2FA inside the
  // delegate call. A further notification when handleLogin returns would make it three.
  ASSERT_EQ(rec.Count(), before + 2);
  // Indexes start at 0, so the old count is the index of the first new state, the one with loading
  // on.
  const auto loading = rec.State(before);
  EXPECT_FALSE(loading->ispasswordvisible());
  EXPECT_TRUE(loading->isloginloading());
  EXPECT_FALSE(loading->loginbuttonenabled());
  EXPECT_EQ(loading->errormessage(), "");
  EXPECT_EQ(loading->twofactorcodeerror(), "Invalid or expired verification code");
  EXPECT_THAT(delegate->Calls(), ElementsAre("login a@b.c pw "));
  EXPECT_TRUE(rec.Last()->show2fa());
  EXPECT_FALSE(rec.Last()->isloginloading());

  // The code goes with the second login.
  vm->HandleEvent(text("2fa_code", "123456"));
  vm->HandleEvent(button("login"));
  EXPECT_THAT(delegate->Calls(), ElementsAre("login a@b.c pw ", "login a@b.c pw 123456"));
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(LoginViewModelTest, OnlyAChangedInputLeavesTheSecondFactorStep) {
  auto vm = newModel();
  vm->HandleEvent(text("email", "a@b.c"));
  vm->HandleEvent(text("password", "pw"));
  vm->SetShow2FA();
  vm->HandleEvent(text("2fa_code", "12"));
  vm->Set2FAError("wrong");

  // Both fields get the values they already hold, so the step, the code "12" and its error have to
  // survive.
  vm->HandleEvent(text("email", "a@b.c"));
  vm->HandleEvent(text("password", "pw"));
  auto s = vm->Render();
  EXPECT_TRUE(s->show2fa());
  EXPECT_EQ(s->twofactorcode(), "12");
  EXPECT_EQ(s->twofactorcodeerror(), "wrong");

  // One differing field is enough to end the step and drop the code, which belonged to the earlier
  // password.
  vm->HandleEvent(text("password", "pw2"));
  s = vm->Render();
  EXPECT_FALSE(s->show2fa());
  EXPECT_EQ(s->twofactorcode(), "");
  EXPECT_EQ(s->twofactorcodeerror(), "");
  EXPECT_EQ(s->password(), "pw2");
}

TEST_F(LoginViewModelTest, FiveQuickLogoTapsSwitchTheEnvironment) {
  struct testCase {
    const char* name;
    std::string environment;
    std::vector<int64_t> gapsMs;  // before each tap after the first
    AppEnvironment wantShown;
    std::vector<std::string> wantCalls;
  };
  // A row with n gaps makes n + 1 taps: four gaps complete one series, and the nine gaps of the
  // last row complete two.
  const std::vector<testCase> cases = {
      {"five taps 1 s apart", "PROD", {1000, 1000, 1000, 1000}, ENVIRONMENT_TEST, {"environment TEST"}},
      {"exactly 3 s keeps the count", "PROD", {3000, 3000, 3000, 3000}, ENVIRONMENT_TEST, {"environment TEST"}},
      {"a fifth tap 3.5 s later starts anew", "PROD", {1000, 1000, 1000, 3500}, ENVIRONMENT_PROD, {}},
      {"four taps", "TEST", {10, 10, 10}, ENVIRONMENT_TEST, {}},
      {"test to local", "TEST", {10, 10, 10, 10}, ENVIRONMENT_LOCAL, {"environment LOCAL"}},
      {"local to prod", "LOCAL", {10, 10, 10, 10}, ENVIRONMENT_PROD, {"environment PROD"}},
      {"another name to prod", "LOCALNONDOCKER", {10, 10, 10, 10}, ENVIRONMENT_PROD, {"environment PROD"}},
      {"ten taps switch twice",
       "PROD",
       {10, 10, 10, 10, 10, 10, 10, 10, 10},
       ENVIRONMENT_LOCAL,
       {"environment TEST", "environment LOCAL"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaced before newModel, so calls logged for an earlier row do not count. The clock runs on
    // between rows, which is harmless because a new model starts with no taps.
    delegate = std::make_shared<recordingLoginDelegate>();
    auto vm = newModel(tc.environment);
    StateRecorder<LoginState> rec(*vm);
    vm->HandleEvent(button("logo"));
    for (int64_t gap : tc.gapsMs) {
      clock->Advance(std::chrono::milliseconds(gap));
      vm->HandleEvent(button("logo"));
    }
    EXPECT_EQ(vm->Render()->currentenvironment(), tc.wantShown);
    // For "LOCALNONDOCKER" the shown value is production before and after, so only this log and
    // the notification count reveal the switch.
    EXPECT_EQ(delegate->Calls(), tc.wantCalls);
    EXPECT_EQ(rec.Count(), tc.wantCalls.size()) << "one notification per switch";
  }
  EXPECT_EQ(newModel("")->Render()->currentenvironment(), ENVIRONMENT_PROD);
}

TEST_F(LoginViewModelTest, CancelEndsLoadingThenTellsTheDelegate) {
  auto vm = newModel();
  vm->HandleEvent(text("email", "a@b.c"));
  vm->HandleEvent(text("password", "pw"));
  vm->HandleEvent(button("login"));
  vm->SetInProgressMessage("Signing in…");
  std::vector<std::string> seen;
  // Registered after the login, so it sees the cancel alone. It reads the delegate's log during
  // the notification to establish which of the two comes first.
  vm->SetHandler([&](const LoginViewModel::State& s) {
    seen.push_back(std::string(s->isloginloading() ? "loading" : "idle") +
                   " calls=" + std::to_string(delegate->Calls().size()));
  });
  vm->HandleEvent(button("cancel_login"));
  // The single logged call is the earlier login: "cancel" is added only after observers have seen
  // the loading end.
  EXPECT_THAT(seen, ElementsAre("idle calls=1"));
  EXPECT_EQ(vm->Render()->inprogressmessage(), "");
  EXPECT_THAT(delegate->Calls(), ElementsAre("login a@b.c pw ", "cancel"));
}

TEST_F(LoginViewModelTest, UnknownEventsNotifyNobody) {
  auto vm = newModel();
  StateRecorder<LoginState> rec(*vm);
  vm->HandleEvent(LoginEvent());
  // Names compare exactly, so a capital letter is enough to make a field or button unknown.
  vm->HandleEvent(text("Email", "x"));
  vm->HandleEvent(button("Login"));
  vm->HandleEvent(button("register"));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->Calls(), IsEmpty());
}

TEST_F(LoginViewModelTest, LoggedOutKeepsErrorsEnvironmentLinksAndVersion) {
  // Built without newModel because the screen has to start in its loading state; no delegate is
  // attached.
  auto vm = NewLoginViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); }, "TEST", true, clock);
  EXPECT_TRUE(vm->Render()->isscreenloading());
  vm->SetVersionInfo("1.2.3");
  vm->SetLinks("https://t/register", "https://t/recovery");
  vm->HandleEvent(text("password", "pw"));
  vm->HandleEvent(button("login"));  // shows the e-mail error
  vm->HandleEvent(button("toggle_password_visibility"));
  // The order from here on matters. SetShow2FA empties the form-wide error and SetLoginError
  // empties the progress text, so another order would leave fields empty before the logout is
  // tested.
  vm->SetShow2FA();
  vm->HandleEvent(text("2fa_code", "99"));
  vm->SetLoginError("failed");
  vm->SetInProgressMessage("working");

  vm->SetLoggedOut();
  const auto s = vm->Render();
  EXPECT_EQ(s->email(), "");
  EXPECT_EQ(s->password(), "");
  EXPECT_EQ(s->twofactorcode(), "");
  EXPECT_EQ(s->errormessage(), "");
  EXPECT_EQ(s->inprogressmessage(), "");
  EXPECT_FALSE(s->isloginloading());
  EXPECT_FALSE(s->isscreenloading());
  EXPECT_FALSE(s->show2fa());
  EXPECT_EQ(s->emailerror(), "Email is required");
  // Visibility was switched on after the rejected login, and logging out does not hide the
  // password again.
  EXPECT_TRUE(s->ispasswordvisible());
  EXPECT_EQ(s->currentenvironment(), ENVIRONMENT_TEST);
  EXPECT_EQ(s->registerlink(), "https://t/register");
  EXPECT_EQ(s->forgotpasswordlink(), "https://t/recovery");
  EXPECT_EQ(s->versioninfo(), "1.2.3");
}

}  // namespace
}  // namespace orvanta::viewmodels
