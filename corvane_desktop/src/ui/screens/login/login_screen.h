#pragma once
// LoginScreen: the page before the main window. It signs the user in with
// e-mail, password and a passed captcha, or through Google; offers the
// password-reset dialog and the sign-up page; completes a new account's data
// region; registers this device; and, on a sign-in page pushed after a
// Google sign-up, sets up encryption as its last step.
//
// The root shows it as its home while the settings lack an access token or
// a device id; storing the device id (AppState::registerDevice) makes the
// root replace it. A page pushed with `pushed` survives that replacement
// ("keepOverNewHome") and closes itself after its encryption step, or at
// once when encryption is already configured. An access token stored
// without a device id sends the page straight to registration when it is
// first shown.
//
// Every authentication and key call runs on the bridge's executor with the
// page as its context: a page closed meanwhile hears nothing. Passwords,
// pass phrases and tokens are never logged or shown. GUI thread.
#include <QtCore/QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/supabase_auth.h"
#include "ui/screens/login/account_seams.h"
#include "ui/widgets/page.h"

class QLabel;
class QLineEdit;

namespace corvane {
class EncryptionKeyService;
}

namespace corvane::ui {

class BusyButton;
class ErrorBanner;
class TurnstileCaptcha;

class LoginScreen : public Page {
  Q_OBJECT
 public:
  enum class Step { signIn, deviceRegister, encryptionSetup };

  LoginScreen(PageContext& context, AccountSeams ports, bool pushed = false, QWidget* parent = nullptr);
  ~LoginScreen() override;

  Step step() const { return step_; }
  bool busy() const { return busy_; }
  QString error() const { return error_; }
  bool hasCaptchaToken() const { return captchaToken_.has_value(); }
  void sync() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Sign-in (login_flow.cpp).
  void resumeIfAuthed();
  void handleLogin();
  void handleGoogleSignIn();
  void proceedAfterAuth(const AuthResult& result, std::function<void(std::exception_ptr)> done);
  void showForgotPasswordDialog();
  void signInFailed(std::exception_ptr error, const QString& prefix, bool resetCaptcha);
  // Completion, registration and encryption (login_registration.cpp).
  void showCompleteAccountDialog(std::function<void(bool)> done);
  void requestRegistration(std::function<void(const Json&)> then, std::function<void(std::exception_ptr)> fail);
  void autoRegisterDevice(std::function<void(std::exception_ptr)> done);
  void handleDeviceRegister();
  void scheduleWelcome();
  void enterEncryptionStep(std::function<void()> after = {});
  void handleEncryptionSetup();
  void giveWay();
  // Views (login_screen.cpp).
  void buildViews();
  void render();
  void setStep(Step step);
  void setBusy(bool busy);
  void setError(const QString& error);
  std::shared_ptr<SupabaseAuth> makeAuth();
  EncryptionKeyService& keys();
  std::string accessTokenForRequests();
  QWidget* buildSignInStep();
  QWidget* buildDeviceRegisterStep();
  QWidget* buildEncryptionStep();

  AccountSeams ports_;
  bool pushed_;
  bool shownOnce_ = false;
  Step step_ = Step::signIn;
  bool busy_ = false;
  QString error_;
  std::optional<std::string> pendingAccessToken_;
  std::optional<std::string> captchaToken_;

  QWidget* expiredBanner_ = nullptr;
  QLabel* expiredText_ = nullptr;
  // The three steps; only the current one is shown (and takes room).
  QWidget* stepPages_[3] = {nullptr, nullptr, nullptr};
  // Sign-in step.
  ErrorBanner* signInError_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  TurnstileCaptcha* captcha_ = nullptr;
  BusyButton* signIn_ = nullptr;
  BusyButton* google_ = nullptr;
  QWidget* forgot_ = nullptr;
  QWidget* signUp_ = nullptr;
  // Device-registration step.
  ErrorBanner* registerError_ = nullptr;
  BusyButton* register_ = nullptr;
  QLabel* deviceNameValue_ = nullptr;
  QLabel* osValue_ = nullptr;
  // Encryption step.
  ErrorBanner* encryptionError_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QLineEdit* confirm_ = nullptr;
  BusyButton* completeSetup_ = nullptr;
};

}  // namespace corvane::ui
