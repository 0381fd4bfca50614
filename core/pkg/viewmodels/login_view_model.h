// The sign-in screen: e-mail, password and second-factor code with their errors, the form-wide
// error and progress texts, the loading flags, the second-factor step, the service environment
// with its links, and the version text; rendered as `LoginState`.
//
// Events (HandleEvent):
//   text "email" / "password"   a value that differs from the stored one leaves the second-factor
//                               step (code and its error emptied); the field's error is emptied
//   text "2fa_code"             stores the code, empties its error
//   button "login"              empty e-mail or password: T("login.email_required") /
//                               T("login.password_required") on the empty field, no request.
//                               Otherwise the password is hidden, loading starts, errorMessage is
//                               emptied (field errors stay) and LoginRequested gets the values
//   button "cancel_login"       loading and progress text end; CancelLoginRequested
//   button "toggle_password_visibility"
//   button "logo"               five taps, none more than 3 s after the previous one (exactly 3 s
//                               still counts), switch the environment PROD -> TEST -> LOCAL -> PROD
//                               (any other name -> PROD) and call EnvironmentChanged; fewer taps
//                               notify nobody
// An event without payload, of another field or another button changes nothing and notifies
// nobody. The environment renders ENVIRONMENT_TEST for "TEST", ENVIRONMENT_LOCAL for "LOCAL" and
// ENVIRONMENT_PROD for any other name.
//
// The delegate is called after the notification has released the lock, on the caller's thread,
// so it may call the setters at once. The model writes nothing to the log: the password and the
// code stay out of it. Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/time.h"
#include "viewmodels/delegate.h"
#include "viewmodels/translate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// The user's requests, implemented by the core. Each returns at once; the outcome comes back
// through the model's setters.
class LoginDelegate {
 public:
  virtual ~LoginDelegate() = default;
  virtual void CancelLoginRequested() = 0;
  // On success the core calls SetEnvironment and SetLinks; on failure nothing changes.
  virtual void EnvironmentChanged(const std::string& environment) = 0;
  // Later exactly one of SetLoginSuccess, SetShow2FA, Set2FAError or SetLoginError.
  virtual void LoginRequested(const std::string& email, const std::string& password,
                              const std::string& twoFactorCode) = 0;
};

class LoginViewModel {
 public:
  using State = std::shared_ptr<const LoginState>;

  // environment is the stored environment setting ("PROD" when empty); screenLoading is whether
  // an account is logged in at start. clock times the logo taps (the system clock when null).
  LoginViewModel(TranslateFunc translate, std::string environment, bool screenLoading,
                 std::shared_ptr<const Clock> clock = nullptr);
  LoginViewModel(const LoginViewModel&) = delete;
  LoginViewModel& operator=(const LoginViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetDelegate(std::shared_ptr<LoginDelegate> delegate) { delegate_.Set(std::move(delegate)); }
  void HandleEvent(const LoginEvent& event);

  // Each setter is one change with one notification.
  void SetLoginSuccess();
  void SetLoginError(std::string_view message);
  void SetShow2FA();
  void Set2FAError(std::string_view message);
  void SetInProgressMessage(std::string_view message);
  void SetScreenLoading(bool loading);
  // Stores the name only; no delegate call.
  void SetEnvironment(std::string_view environment);
  void SetLinks(std::string_view registerLink, std::string_view forgotPasswordLink);
  void SetVersionInfo(std::string_view version);
  // Empties the inputs, errorMessage and the progress text and ends every loading state and the
  // second-factor step; field errors, password visibility, environment, links and version stay.
  void SetLoggedOut();

 private:
  State render() const;
  void handleText(const TextInput& input);
  void handleLogin();
  void handleCancel();
  void handleTap();

  TranslateFunc translate_;
  std::shared_ptr<const Clock> clock_;
  delegateSlot<LoginDelegate> delegate_;

  std::string email_;
  std::string password_;
  std::string twoFactorCode_;
  std::string currentEnvironment_;
  bool isPasswordVisible_ = false;
  bool isLoginLoading_ = false;
  bool isScreenLoading_ = false;
  bool show2FA_ = false;
  std::string emailError_;
  std::string passwordError_;
  std::string twoFactorCodeError_;
  std::string errorMessage_;
  std::string inProgressMessage_;
  std::string versionInfo_;
  std::string registerLink_;
  std::string forgotPasswordLink_;
  int64_t envTapCount_ = 0;
  Time lastEnvTapTime_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<LoginViewModel> NewLoginViewModel(TranslateFunc translate, std::string environment, bool screenLoading,
                                                  std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::viewmodels
