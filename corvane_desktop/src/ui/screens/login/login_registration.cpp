// LoginScreen's last steps: completing a new account's data region,
// registering this device (automatically after a sign-in, by hand on the
// registration step), the welcome dialog, and setting up encryption.
#include <QtCore/QDebug>
#include <QtWidgets/QLineEdit>

#include <chrono>

#include "services/keys/encryption_key_service.h"
#include "ui/screens/login/account_dialogs.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/failure_text.h"
#include "ui/screens/login/login_screen.h"
#include "ui/widgets/password_strength.h"

namespace corvane::ui {

// A failed makeAuth() is only logged: the dialog still opens, with a null client and an empty
// token when none is pending. Only QDialog::Accepted reports true to done; if the page has been
// destroyed meanwhile, done is not called at all.
void LoginScreen::showCompleteAccountDialog(std::function<void(bool)> done) {
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (const std::exception& e) {
    qWarning().noquote() << "LoginScreen: no authentication client:" << e.what();
  }
  QPointer<LoginScreen> self(this);
  auto* dialog = new CompleteAccountDialog(context().bridge, auth, pendingAccessToken_.value_or(""));
  context().presenter.ask(dialog, [self, done = std::move(done)](int result) {
    if (self) done(result == QDialog::Accepted);
  });
}

// Common request behind the automatic and the manual registration. A missing client calls fail at
// once, before this method returns, so callers must have their busy and error state set
// beforehand. Later outcomes come through the bridge's callback, as either then or fail, not both.
void LoginScreen::requestRegistration(std::function<void(const Json&)> then,
                                      std::function<void(std::exception_ptr)> fail) {
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // Token, device details and database pointer are collected here, so the worker's lambda uses no
  // member of the page.
  const std::string token = accessTokenForRequests();
  // The request carries the platform's own version text, the real platform
  // and this installation's id (read on the worker).
  DeviceRegistration registration = state().deviceRegistration();
  LocalDb* db = &state().db();
  // Shared by both lambdas: the worker fills it, and the callback reads it only when no error came
  // back.
  auto reply = std::make_shared<Json>();
  context().bridge.call(
      [auth, token, registration, db, reply]() mutable {
        registration.installationId = db->installation();
        *reply = auth->registerDevice(token, registration);
      },
      this,
      [reply, then = std::move(then), fail = std::move(fail)](std::exception_ptr error) {
        if (error) return fail(error);
        then(*reply);
      });
}

// Reports through done alone, with nullptr for success, and sets no error text, so the caller
// decides what to show. done is copied into the first callback because it also serves as the
// failure callback.
void LoginScreen::autoRegisterDevice(std::function<void(std::exception_ptr)> done) {
  requestRegistration(
      [this, done](const Json& json) {
        const RegistrationReply reply = readRegistrationReply(json);
        if (!reply.deviceId) return done(std::make_exception_ptr(StateError(kNoDeviceIdMessage)));
        const std::string key = autoRegistrationKey(reply, state().settings().deviceKey);
        // A failure to store the id and key takes the same route as a failed request, so done
        // hears of it too.
        try {
          state().registerDevice(*reply.deviceId, key);
        } catch (...) {
          return done(std::current_exception());
        }
        // A reused device gets no welcome. The dialog is only queued here, so done runs before it
        // can appear.
        if (!reply.reused) scheduleWelcome();
        done(nullptr);
      },
      done);
}

// Unlike autoRegisterDevice(), this path shows its failures in the banner, can build a key from
// the time, and goes on to the encryption step itself. The busy check keeps a second click from
// sending a second request.
void LoginScreen::handleDeviceRegister() {
  if (busy_) return;
  error_.clear();
  setBusy(true);
  QPointer<LoginScreen> self(this);
  auto fail = [self](std::exception_ptr error) {
    if (!self) return;
    // Set before setBusy(), whose render() then shows the text and frees the button in one pass.
    self->error_ = QStringLiteral("Device registration failed: ") + failureText(error, QString());
    self->setBusy(false);
  };
  requestRegistration(
      [this, fail](const Json& json) {
        const RegistrationReply reply = readRegistrationReply(json);
        // The page stays on this step for another try. A reply with device_id 42 and a reused
        // field ends as: invalid device_id: "42". Response keys: device_id, reused.
        if (!reply.deviceId) return fail(std::make_exception_ptr(StateError(invalidDeviceIdMessage(reply))));
        // The time goes into the key when the reply brings none, giving "key-" followed by the
        // milliseconds. A clock in the ports replaces the system's, which makes that key
        // predictable in tests.
        const std::int64_t now =
            ports_.nowMs ? ports_.nowMs()
                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        try {
          state().registerDevice(*reply.deviceId, manualRegistrationKey(reply, now));
        } catch (...) {
          return fail(std::current_exception());
        }
        // No welcome after a registration by hand.
        enterEncryptionStep([this] { setBusy(false); });
      },
      fail);
}

void LoginScreen::scheduleWelcome() {
  // After the next frame, and only while the page is still shown then: the
  // root's own page has given way to the main window by that time.
  const QString name = QString::fromStdString(state().deviceName());
  context().bridge.runAfter(std::chrono::milliseconds(16), this, [this, name] {
    if (!isVisible()) return;
    context().presenter.ask(makeWelcomeDialog(name), {});
  });
}

// Asks on the worker whether a key exists, then either leaves the page or shows the passphrase
// step. A failed query is logged and treated like a missing key. If after is set, it runs once in
// either case.
void LoginScreen::enterEncryptionStep(std::function<void()> after) {
  // A key already set up on this machine needs no second pass phrase.
  auto configured = std::make_shared<bool>(false);
  EncryptionKeyService* keys = &this->keys();
  context().bridge.call([keys, configured] { *configured = keys->isConfigured(); }, this,
                        [this, configured, after = std::move(after)](std::exception_ptr error) {
                          if (error) qWarning().noquote() << "LoginScreen: the key state is unknown:" << failureText(error, QString());
                          if (!error && *configured) {
                            // Runs before giveWay(), which may close the page that after still
                            // works on.
                            if (after) after();
                            giveWay();
                            return;
                          }
                          // One error_ serves all steps, so an old registration message would
                          // otherwise move into the encryption banner when setStep() renders.
                          error_.clear();
                          setStep(Step::encryptionSetup);
                          if (after) after();
                          passphrase_->setFocus();
                        });
}

// Checks both fields before any work starts: "abcdefghijk" has 11 characters and is refused for
// the minimum of 12, while 12 characters with a different confirmation are refused as not
// matching.
void LoginScreen::handleEncryptionSetup() {
  if (busy_) return;
  if (auto problem = checkNewPassphrase(passphrase_->text(), confirm_->text())) {
    setError(*problem);
    return;
  }
  error_.clear();
  setBusy(true);
  const std::string passphrase = passphrase_->text().toStdString();
  EncryptionKeyService* keys = &this->keys();
  context().bridge.call([keys, passphrase] { keys->setPassphrase(passphrase); }, this,
                        [this](std::exception_ptr error) {
                          if (error) {
                            error_ = failureText(error, QStringLiteral("Could not set up encryption: "));
                            setBusy(false);
                            return;
                          }
                          // Cleared only on success; after a failure both entries stay for another
                          // try.
                          passphrase_->clear();
                          confirm_->clear();
                          // The key is already set here, so an error in this block is logged and
                          // the page still goes on to clear its busy state and give way.
                          try {
                            state().updateSetting("encryption_mode", "zero-knowledge");
                            state().initialize();
                          } catch (const std::exception& e) {
                            qWarning().noquote() << "LoginScreen: after the encryption set-up:" << e.what();
                          }
                          setBusy(false);
                          giveWay();
                        });
}

void LoginScreen::giveWay() {
  // The root's own page is replaced by the root once the device id is
  // stored; a pushed page closes itself over the main window.
  if (pushed_) context().presenter.closePage(this);
}

}  // namespace corvane::ui
