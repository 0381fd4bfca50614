/*
 * Turns form events and the core's answers into one set of fields and builds a LoginState from
 * them on demand. A login has two halves: handleLogin marks the form as loading, notifies and
 * hands the values to the delegate, and a later setter ends the loading. The fields, tap count
 * included, change under the lock of vm_, mostly through a ChangeScope. Code that calls the
 * delegate gives up that lock first, because the delegate may answer through a setter within the
 * same call.
 */
#include "viewmodels/login_view_model.h"

#include <chrono>
#include <utility>

namespace orvanta::viewmodels {
namespace {

// Measured between neighbouring taps, not over the series: five taps 3 s apart take 12 s and still
// switch.
constexpr Duration kTapWindow = std::chrono::seconds(3);
constexpr int64_t kTapsToSwitch = 5;

std::string nextEnvironment(std::string_view current) {
  if (current == "PROD") return "TEST";
  if (current == "TEST") return "LOCAL";
  // A name outside the cycle is already shown as production, so this step changes the stored name
  // but not the rendered value.
  return "PROD";
}

AppEnvironment shownEnvironment(std::string_view name) {
  if (name == "TEST") return ENVIRONMENT_TEST;
  if (name == "LOCAL") return ENVIRONMENT_LOCAL;
  return ENVIRONMENT_PROD;
}

}  // namespace

// vm_ is the last member declared, so the fields that render() reads exist before the callback is
// built and outlive it on destruction.
LoginViewModel::LoginViewModel(TranslateFunc translate, std::string environment, bool screenLoading,
                               std::shared_ptr<const Clock> clock)
    : translate_(std::move(translate)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      currentEnvironment_(environment.empty() ? std::string("PROD") : std::move(environment)),
      isScreenLoading_(screenLoading),
      vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<LoginViewModel> NewLoginViewModel(TranslateFunc translate, std::string environment, bool screenLoading,
                                                  std::shared_ptr<const Clock> clock) {
  return std::make_shared<LoginViewModel>(std::move(translate), std::move(environment), screenLoading,
                                          std::move(clock));
}

// Fills a new object on each call, so a snapshot already handed out does not change with later
// events.
LoginViewModel::State LoginViewModel::render() const {
  auto state = std::make_shared<LoginState>();
  state->set_email(email_);
  state->set_password(password_);
  state->set_twofactorcode(twoFactorCode_);
  state->set_currentenvironment(shownEnvironment(currentEnvironment_));
  state->set_ispasswordvisible(isPasswordVisible_);
  state->set_isloginloading(isLoginLoading_);
  state->set_isscreenloading(isScreenLoading_);
  state->set_show2fa(show2FA_);
  state->set_emailerror(emailError_);
  state->set_passworderror(passwordError_);
  state->set_twofactorcodeerror(twoFactorCodeError_);
  state->set_loginbuttonenabled(!email_.empty() && !password_.empty() && !isLoginLoading_);
  state->set_errormessage(errorMessage_);
  state->set_inprogressmessage(inProgressMessage_);
  state->set_versioninfo(versionInfo_);
  state->set_forgotpasswordlink(forgotPasswordLink_);
  state->set_registerlink(registerLink_);
  return state;
}

void LoginViewModel::HandleEvent(const LoginEvent& event) {
  switch (event.payload_case()) {
    case LoginEvent::kTextInput:
      handleText(event.textinput());
      return;
    case LoginEvent::kButtonPressed: {
      const std::string& button = event.buttonpressed().button();
      if (button == "login") {
        handleLogin();
      } else if (button == "cancel_login") {
        handleCancel();
      } else if (button == "toggle_password_visibility") {
        ChangeScope change(*vm_);
        isPasswordVisible_ = !isPasswordVisible_;
      } else if (button == "logo") {
        handleTap();
      }
      return;
    }
    case LoginEvent::PAYLOAD_NOT_SET:
      return;
  }
}

// Picks the target members first and takes the lock only for a known field, so an unknown one
// returns without a notification.
void LoginViewModel::handleText(const TextInput& input) {
  const std::string& field = input.field();
  std::string* value = nullptr;
  std::string* error = nullptr;
  bool leavesSecondFactor = true;
  if (field == "email") {
    value = &email_;
    error = &emailError_;
  } else if (field == "password") {
    value = &password_;
    error = &passwordError_;
  } else if (field == "2fa_code") {
    value = &twoFactorCode_;
    error = &twoFactorCodeError_;
    leavesSecondFactor = false;
  } else {
    return;
  }
  ChangeScope change(*vm_);
  // Has to compare before the new value is stored below. Retyping "pw" over "pw" keeps the
  // second-factor step; "pw2" ends it.
  if (leavesSecondFactor && input.value() != *value) {
    show2FA_ = false;
    twoFactorCode_.clear();
    twoFactorCodeError_.clear();
  }
  *value = input.value();
  error->clear();
}

void LoginViewModel::handleLogin() {
  ChangeScope change(*vm_);
  if (email_.empty()) emailError_ = translate_("login.email_required");
  if (password_.empty()) passwordError_ = translate_("login.password_required");
  // Both checks have run by now, so two empty fields show their errors in a single notification.
  if (email_.empty() || password_.empty()) return;
  isPasswordVisible_ = false;
  isLoginLoading_ = true;
  errorMessage_.clear();
  // Copied under the lock, because another thread may edit the fields once Notify has released it.
  const std::string email = email_, password = password_, code = twoFactorCode_;
  // Observers see the loading state before the request starts, and a delegate that calls a setter
  // at once finds the lock free.
  change.Notify();
  if (auto d = delegate_.Get()) d->LoginRequested(email, password, code);
}

void LoginViewModel::handleCancel() {
  {
    ChangeScope change(*vm_);
    isLoginLoading_ = false;
    inProgressMessage_.clear();
  }
  if (auto d = delegate_.Get()) d->CancelLoginRequested();
}

void LoginViewModel::handleTap() {
  const Time now = clock_->Now();
  std::string environment;
  {
    // A plain lock instead of a ChangeScope, since a tap that does not complete the series must
    // not notify.
    std::unique_lock lock(*vm_);
    // With three gaps of 1 s and then one of 3.5 s, the count falls from 4 to 0 and this tap
    // becomes the first of a new series.
    if (envTapCount_ > 0 && now.Sub(lastEnvTapTime_) > kTapWindow) envTapCount_ = 0;
    ++envTapCount_;
    lastEnvTapTime_ = now;
    if (envTapCount_ < kTapsToSwitch) return;  // a plain release
    envTapCount_ = 0;
    currentEnvironment_ = nextEnvironment(currentEnvironment_);
    environment = currentEnvironment_;
    // Gives up ownership without unlocking: notifyChange takes over the held lock and releases it,
    // so the guard must not unlock a second time.
    lock.release();
    vm_->notifyChange();
  }
  if (auto d = delegate_.Get()) d->EnvironmentChanged(environment);
}

void LoginViewModel::SetLoginSuccess() {
  ChangeScope change(*vm_);
  isLoginLoading_ = false;
  inProgressMessage_.clear();
}

void LoginViewModel::SetLoginError(std::string_view message) {
  ChangeScope change(*vm_);
  errorMessage_ = message;
  isLoginLoading_ = false;
  inProgressMessage_.clear();
}

// Leaves the code and its error as they are; only the form-wide error is emptied.
void LoginViewModel::SetShow2FA() {
  ChangeScope change(*vm_);
  show2FA_ = true;
  isLoginLoading_ = false;
  inProgressMessage_.clear();
  errorMessage_.clear();
}

void LoginViewModel::Set2FAError(std::string_view message) {
  ChangeScope change(*vm_);
  twoFactorCodeError_ = message;
  isLoginLoading_ = false;
  inProgressMessage_.clear();
}

void LoginViewModel::SetInProgressMessage(std::string_view message) {
  ChangeScope change(*vm_);
  inProgressMessage_ = message;
}

void LoginViewModel::SetScreenLoading(bool loading) {
  ChangeScope change(*vm_);
  isScreenLoading_ = loading;
}

void LoginViewModel::SetEnvironment(std::string_view environment) {
  ChangeScope change(*vm_);
  currentEnvironment_ = environment;
}

void LoginViewModel::SetLinks(std::string_view registerLink, std::string_view forgotPasswordLink) {
  ChangeScope change(*vm_);
  registerLink_ = registerLink;
  forgotPasswordLink_ = forgotPasswordLink;
}

void LoginViewModel::SetVersionInfo(std::string_view version) {
  ChangeScope change(*vm_);
  versionInfo_ = version;
}

// Empties the members directly, because going through handleText would also empty the field
// errors.
void LoginViewModel::SetLoggedOut() {
  ChangeScope change(*vm_);
  email_.clear();
  password_.clear();
  twoFactorCode_.clear();
  errorMessage_.clear();
  inProgressMessage_.clear();
  isLoginLoading_ = false;
  isScreenLoading_ = false;
  show2FA_ = false;
}

}  // namespace orvanta::viewmodels
