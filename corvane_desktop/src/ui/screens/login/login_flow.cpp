// LoginScreen's sign-in: resuming a half-finished sign-in, the password and
// Google sign-ins, what follows a sign-in, and the password-reset dialog.
#include <QtCore/QDebug>
#include <QtWidgets/QLineEdit>

#include <cmath>

#include "api/api_exception.h"
#include "ui/captcha/turnstile_captcha.h"
#include "ui/screens/login/account_dialogs.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/failure_text.h"
#include "ui/screens/login/login_screen.h"

namespace corvane::ui {

namespace {

// The profile's `storage_used_bytes` as a whole number; 0 when absent or not a number.
std::int64_t storageUsed(const Json& profile) {
  // The key is tested first because reading a missing one through a const Json is undefined.
  if (!profile.is_object() || !profile.contains("storage_used_bytes")) return 0;
  const Json& v = profile["storage_used_bytes"];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Fractions are rounded to the nearest whole number: 4096.6 gives 4097.
  if (v.is_number()) return static_cast<std::int64_t>(std::llround(v.get<double>()));
  if (v.is_string()) {
    try {
      // stod reads a leading number and ignores the rest, so "12abc" gives 12. Text with no number
      // at the start, or one out of range, throws and ends as 0.
      return static_cast<std::int64_t>(std::llround(std::stod(v.get<std::string>())));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A missing profile, one that is not an object, and an absent or null onboarded_at all count as
// not onboarded. Any other value counts as done, whatever it holds.
bool onboarded(const std::optional<Json>& profile) {
  return profile && profile->is_object() && profile->contains("onboarded_at") && !(*profile)["onboarded_at"].is_null();
}

}  // namespace

// Picks up a user who has tokens but no registered device. The profile is fetched on a worker,
// then come the completion dialog if needed, the automatic registration and the encryption step,
// and only then does the page stop being busy. Each failure on the way ends in fail, which shows
// the reason and frees the page.
void LoginScreen::resumeIfAuthed() {
  const AppSettings& s = state().settings();
  if (!s.isLoggedIn() || s.isDeviceRegistered()) return;
  // Reading the token here relies on isLoggedIn() being true only when one is stored.
  pendingAccessToken_ = *s.accessToken;
  setStep(Step::deviceRegister);
  setBusy(true);
  auto fail = [this](std::exception_ptr error) {
    qWarning().noquote() << "LoginScreen: resuming the sign-in failed:" << failureText(error, QString());
    error_ = QStringLiteral("Could not register this device: ") + failureText(error, QString());
    setBusy(false);
  };
  std::shared_ptr<SupabaseAuth> auth;
  try {
    // makeAuth can raise when the backend is not configured, so it is caught here, before any work
    // is started.
    auth = makeAuth();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // The worker fills this slot and the completion reads it. Shared ownership keeps it alive for
  // both, and the token is copied so that the worker does not read the page's members.
  auto profile = std::make_shared<std::optional<Json>>();
  const std::string token = *pendingAccessToken_;
  context().bridge.call([auth, token, profile] { *profile = auth->getProfile(token); }, this,
                        [this, profile, fail](std::exception_ptr error) {
                          if (error) return fail(error);
                          auto registerNow = [this, fail] {
                            autoRegisterDevice([this, fail](std::exception_ptr e) {
                              if (e) return fail(e);
                              enterEncryptionStep([this] { setBusy(false); });
                            });
                          };
                          // A missing profile skips the completion dialog here.
                          if (*profile && !onboarded(*profile)) {
                            // The dialog may answer after the page has been deleted; the QPointer
                            // is null by then and the answer is dropped.
                            QPointer<LoginScreen> self(this);
                            showCompleteAccountDialog([self, registerNow](bool completed) {
                              if (!self) return;
                              // Declining leaves the tokens in place and the device unregistered,
                              // so the same resume applies next time.
                              if (!completed) {
                                self->error_ = texts::pickRegion;
                                self->setBusy(false);
                                return;
                              }
                              registerNow();
                            });
                            return;
                          }
                          registerNow();
                        });
}

// The checks run before the captcha token is taken, so an incomplete form does not use it up.
// After that every failure goes through signInFailed, which resets the captcha because the token
// is gone. On success proceedAfterAuth takes over and its callback ends the busy state.
void LoginScreen::handleLogin() {
  // Neither text is trimmed, for this test or for sending.
  const QString email = email_->text();
  const QString password = password_->text();
  if (email.isEmpty() || password.isEmpty()) {
    setError(texts::needEmailAndPassword);
    return;
  }
  if (!captchaToken_) {
    setError(texts::needCaptcha);
    return;
  }
  // The token is good for this one attempt.
  const std::string token = *captchaToken_;
  captchaToken_.reset();
  error_.clear();
  setBusy(true);
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    signInFailed(std::current_exception(), QStringLiteral("Login failed: "), true);
    return;
  }
  auto result = std::make_shared<AuthResult>();
  // The worker gets its own copies of the texts and the token and touches no widget; the reply
  // comes back through the shared result.
  context().bridge.call(
      [auth, token, e = email.toStdString(), p = password.toStdString(), result] { *result = auth->signIn(token, e, p); },
      this, [this, result](std::exception_ptr error) {
        if (error) return signInFailed(error, QStringLiteral("Login failed: "), true);
        proceedAfterAuth(*result, [this](std::exception_ptr e) {
          if (e) return signInFailed(e, QStringLiteral("Login failed: "), true);
          setBusy(false);
        });
      });
}

// Follows the same path as handleLogin without fields or captcha, which is why its failures pass
// false and leave the captcha, perhaps already solved, as it is.
void LoginScreen::handleGoogleSignIn() {
  if (busy_) return;
  error_.clear();
  setBusy(true);
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    signInFailed(std::current_exception(), QStringLiteral("Google sign-in failed: "), false);
    return;
  }
  auto result = std::make_shared<AuthResult>();
  // Copied here so that the worker does not read the page's ports. The worker can be held for this
  // long while the user is in the browser.
  const auto timeout = ports_.googleTimeout;
  context().bridge.call([auth, result, timeout] { *result = auth->signInWithGoogle(timeout); }, this,
                        [this, result](std::exception_ptr error) {
                          if (error) return signInFailed(error, QStringLiteral("Google sign-in failed: "), false);
                          proceedAfterAuth(*result, [this](std::exception_ptr e) {
                            if (e) return signInFailed(e, QStringLiteral("Google sign-in failed: "), false);
                            setBusy(false);
                          });
                        });
}

void LoginScreen::signInFailed(std::exception_ptr error, const QString& prefix, bool resetCaptcha) {
  const QString text = failureText(error, prefix);
  qWarning().noquote() << "LoginScreen: sign-in failed:" << text;
  error_ = text;
  // A new check must be passed before the next attempt.
  if (resetCaptcha) captcha_->reset();
  setBusy(false);
}

// Runs all that follows a successful password or Google sign-in. An error passed to done means the
// sign-in itself failed. Null means the flow has come to rest, which includes a declined region
// and a failed device registration, not only full success. If the page is deleted meanwhile, done
// may not be called at all.
void LoginScreen::proceedAfterAuth(const AuthResult& result, std::function<void(std::exception_ptr)> done) {
  pendingAccessToken_ = result.accessToken;
  try {
    // The tokens are stored before the profile is fetched, so a failure further on still leaves a
    // session that resumeIfAuthed can continue.
    state().login(result.accessToken, result.email, result.refreshToken, result.userId);
  } catch (...) {
    done(std::current_exception());
    return;
  }
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    done(std::current_exception());
    return;
  }
  auto profile = std::make_shared<std::optional<Json>>();
  // result refers to data owned by the caller's callback, which may be gone when the worker
  // finishes, so the strings needed later are copied.
  const std::string token = result.accessToken;
  const std::string email = result.email;
  context().bridge.call([auth, token, profile] { *profile = auth->getProfile(token); }, this,
                        [this, profile, email, done](std::exception_ptr error) {
                          if (error) return done(error);
                          try {
                            // Without a profile the stored size stays as it was, while the e-mail
                            // is written in either case.
                            if (*profile) state().updateSetting("storage_used_bytes", std::to_string(storageUsed(**profile)));
                            state().updateSetting("user_email", email);
                          } catch (...) {
                            return done(std::current_exception());
                          }
                          QPointer<LoginScreen> self(this);
                          // The same function serves as the dialog's answer and as the direct call
                          // for a profile that is already onboarded.
                          auto afterOnboarding = [self, done](bool isOnboarded) {
                            if (!self) return;
                            if (!isOnboarded) {
                              // The tokens stay: the next start resumes from here.
                              self->error_ = texts::pickRegion;
                              done(nullptr);
                              return;
                            }
                            self->autoRegisterDevice([self, done](std::exception_ptr e) {
                              if (!self) return;
                              if (e) {
                                qWarning().noquote() << "LoginScreen: automatic registration failed:"
                                                     << failureText(e, QString());
                                // A failed registration does not undo the sign-in. It is logged,
                                // the page moves to the device step, and done gets null so that
                                // the caller shows no login error.
                                self->setStep(Step::deviceRegister);
                                done(nullptr);
                                return;
                              }
                              self->enterEncryptionStep([done] { done(nullptr); });
                            });
                          };
                          // Here a missing profile counts as not onboarded and opens the dialog,
                          // unlike in resumeIfAuthed.
                          if (onboarded(*profile)) afterOnboarding(true);
                          else showCompleteAccountDialog(afterOnboarding);
                        });
}

void LoginScreen::showForgotPasswordDialog() {
  if (busy_) return;
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (const std::exception& e) {
    // auth stays null in this case, and the dialog is still opened with it.
    qWarning().noquote() << "LoginScreen: no authentication client:" << e.what();
  }
  context().presenter.ask(new ForgotPasswordDialog(context().bridge, auth, email_->text()), {});
}

}  // namespace corvane::ui
