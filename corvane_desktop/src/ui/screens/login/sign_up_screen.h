#pragma once
// SignUpScreen: creates an account on the account backend. The sign-in page
// pushes it; "Log in" and "Back to Login" close it. A sign-up the backend
// wants confirmed turns the page into a check-your-email view with a resend
// button; one that needs no confirmation closes the page with a green bar
// asking the user to sign in (its tokens are not kept). Google sign-up
// signs in at once and replaces the page by a pushed sign-in page, which
// goes on to registration and encryption. A created account's address is
// announced (accountCreated) so the sign-in page shows it in its e-mail field.
//
// "Create Account" is enabled exactly while the form passes the checks of
// signUpBlock (account_rules.h); the e-mail is sent trimmed, the password as
// typed, a blank organisation as absent, and each captcha token once. Every
// call runs on the bridge's executor with the page as its context.
// GUI thread.
#include <optional>
#include <string>

#include "ui/screens/login/account_seams.h"
#include "ui/widgets/page.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QAction;
class QVBoxLayout;

namespace corvane::ui {

class BusyButton;
class ErrorBanner;
class StrengthChip;
class TurnstileCaptcha;

class SignUpScreen : public Page {
  Q_OBJECT
 public:
  SignUpScreen(PageContext& context, AccountSeams ports, QWidget* parent = nullptr);

  bool canSubmit() const;
  bool sent() const { return sent_; }
  bool busy() const { return busy_; }
  QString error() const { return error_; }
  QString region() const { return region_; }

 signals:
  // The backend created the account of this address (confirmed or awaiting
  // its confirmation): the sign-in page fills its e-mail field with it.
  void accountCreated(const QString& email);

 private:
  QWidget* buildForm();
  void addPasswordFields(QVBoxLayout* l);
  void addRegionChoice(QVBoxLayout* l);
  void addTerms(QVBoxLayout* l, const QString& site);
  void addCaptcha(QVBoxLayout* l, const QString& site);
  void addAccountButtons(QVBoxLayout* l);
  QWidget* buildConfirmation();
  void onFieldChanged();
  void render();
  void setBusy(bool busy);
  void handleSubmit();
  void handleResend();
  void handleGoogleSignIn();
  std::shared_ptr<SupabaseAuth> makeAuth();

  AccountSeams ports_;
  QString region_ = QStringLiteral("ca");
  bool showPassword_ = false;
  bool busy_ = false;
  QString error_;
  std::optional<std::string> captchaToken_;
  bool sent_ = false;
  std::optional<QString> sentEmail_;

  QWidget* form_ = nullptr;
  QWidget* confirmation_ = nullptr;
  ErrorBanner* formError_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* passwordError_ = nullptr;
  QAction* reveal_ = nullptr;
  StrengthChip* chip_ = nullptr;
  QLineEdit* confirm_ = nullptr;
  QLabel* confirmError_ = nullptr;
  QButtonGroup* regions_ = nullptr;
  QLineEdit* organization_ = nullptr;
  QCheckBox* terms_ = nullptr;
  TurnstileCaptcha* captcha_ = nullptr;
  BusyButton* create_ = nullptr;
  BusyButton* google_ = nullptr;
  QWidget* logIn_ = nullptr;
  // Confirmation view.
  QLabel* sentText_ = nullptr;
  ErrorBanner* confirmationError_ = nullptr;
  QWidget* back_ = nullptr;
  BusyButton* resend_ = nullptr;
};

}  // namespace corvane::ui
