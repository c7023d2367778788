// The actions of the Backup Encryption page: each asks its dialogs, then
// calls the key or rotation service on a worker through the action pattern.
#include <QtCore/QFile>

#include <memory>

#include "services/keys/encryption_key_service.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_audit_log_screen.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {

// Said after a success that left the key in the machine keystore, so the
// user knows who else can now read it.
QString cachedNote(EncryptionKeyService& keys) {
  // Called at the end of the work closures, after the key operation, so it reports the keystore as
  // that operation left it. The text starts with a space because callers append it straight to a
  // finished sentence; the empty string leaves that sentence unchanged.
  if (!keys.serviceKeystoreHoldsKey()) return {};
  return QStringLiteral(" The key is cached in this computer's keystore, where the background service and any "
                        "administrator of this computer can read it.");
}

// The text of a failure of unlock, import or change: the kind's text for a
// refusal of the key service, else `prefix` and the error's text.
std::function<QString(std::exception_ptr)> byKind(const QString& prefix) {
  // The prefix is captured by value, since the returned function runs after the caller's string is
  // gone.
  return [prefix](std::exception_ptr error) {
    try {
      // An exception_ptr cannot be inspected directly; rethrowing it here is what lets the catch
      // clauses tell a refusal of the key service from other failures.
      std::rethrow_exception(error);
    } catch (const EncryptionKeyError& e) {
      // The prefix is left out on this path. With the prefix "Import failed: ", a key service
      // refusal shows just the text for its kind, while a std::runtime_error shows "Import failed:
      // " followed by its own text.
      return errorKindText(e.kind());
    } catch (...) {
      return prefix + errorText(error);
    }
  };
}

// For actions whose failures are not told apart by kind: an EncryptionKeyError also gets the
// prefix and errorText here, unlike in byKind().
std::function<QString(std::exception_ptr)> prefixed(const QString& prefix) {
  return [prefix](std::exception_ptr error) { return prefix + errorText(error); };
}

// QString::toStdString encodes as UTF-8 whatever the system locale is, so a passphrase with
// non-ASCII letters gives the same bytes on each machine; "é" becomes the two bytes C3 A9. An
// import depends on this, because the passphrase was first typed on another computer.
std::string utf8(const QString& text) { return text.toStdString(); }

// The two warnings promise opposite things about existing backups, so the flag must match the
// set-up: without a wrapped key the passphrase yields the key itself and old backups are lost,
// with one the same key is wrapped anew. changeRowDescription() makes the same choice for the tile
// and has to stay in step.
AcknowledgeTexts changeWarning(bool wrappedKey) {
  if (!wrappedKey) {
    return {QStringLiteral("encryption.changeWarning"), QStringLiteral("warning"), QStringLiteral("Change passphrase?"),
            QStringLiteral("Changing your passphrase will re-derive the encryption key. Existing encrypted backups "
                           "made with the OLD passphrase will become unrecoverable."),
            QStringLiteral("Only rotate if you have already decrypted and retained everything you need, or you are "
                           "willing to lose the prior backup history."),
            QStringLiteral("I understand this will orphan my existing encrypted backups.")};
  }
  return {QStringLiteral("encryption.changeWarning"), QStringLiteral("warning"), QStringLiteral("Change passphrase?"),
          QStringLiteral("Changing your passphrase re-wraps the encryption key under the new one. Existing encrypted "
                         "backups stay restorable, and backups made before the change still open with the OLD "
                         "passphrase: their manifests carry the key wrapped under it."),
          QStringLiteral("If the old passphrase may have leaked, rotate the encryption key afterwards: that cuts off "
                         "the leaked one."),
          QStringLiteral("I understand backups made before the change still open with the old passphrase.")};
}

}  // namespace

// Runs `work` on a worker and shows the string it returns, or the text `failure` makes of what it
// threw; the page reloads after both. `work` must carry what it needs in its captures and not
// touch the page, which may close before it ends.
void BackupEncryptionScreen::runAction(std::function<QString()> work,
                                       std::function<QString(std::exception_ptr)> failure) {
  // Set before the call is queued, so the draw() that follows disables the controls while the work
  // runs.
  busy_ = true;
  draw();
  // Shared by the two closures, as both outlive this function: the worker writes the text and the
  // completion reads it. If `work` throws, nothing is assigned and the completion uses the error
  // instead.
  auto message = std::make_shared<QString>();
  context().bridge.call([work = std::move(work), message] { *message = work(); }, this,
                        [this, message, failure = std::move(failure)](std::exception_ptr error) {
                          // Closing the page does not undo the work; it only drops the message and
                          // the reload, which would act on a page that is no longer shown.
                          if (closed_) return;
                          if (error) context().presenter.showMessage(failure(error), MessageKind::error);
                          else context().presenter.showMessage(*message, MessageKind::success);
                          // Must be cleared before the reload. The draw() that ends refresh()
                          // enables controls from busy_, so with the flag still set the page would
                          // come back with its buttons disabled.
                          busy_ = false;
                          refresh();
                        });
}

void BackupEncryptionScreen::setPassphrase() {
  askPassphrase(context().presenter, setPassphrasePrompt(), [this, guard = QPointer(this)](std::optional<QString> text) {
    // The guard has to be tested first: if the page was destroyed while the dialog was open,
    // reading closed_ would go through a dangling `this`. An empty optional means no passphrase
    // was given, and the action ends without a message.
    if (!guard || closed_ || !text) return;
    // A local copy for the worker's capture, so the worker does not reach through `this` for
    // services_ after the page is gone. The other actions do the same.
    const EncryptionSeams services = services_;
    runAction(
        [services, pass = utf8(*text)] {
          EncryptionKeyService& keys = services.keyService();
          keys.setPassphrase(pass);
          return QStringLiteral("Encryption configured and unlocked.") + cachedNote(keys);
        },
        [](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const EncryptionKeyError& e) {
            // Shows the service's own message for a refusal, where byKind() would put the text for
            // its kind. Other exceptions fall through to the prefixed form below.
            return QString::fromStdString(e.message());
          } catch (...) {
            return QStringLiteral("Failed to set passphrase: ") + errorText(error);
          }
        });
  });
}

void BackupEncryptionScreen::importFromManifest() {
  QPointer guard(this);
  context().presenter.pickOpenFile(
      QStringLiteral("Select manifest JSON from source machine's backup"), QStringLiteral("Manifest JSON (*.json)"),
      [this, guard](const QString& path) {
        // busy_ is tested after the pick, not when the picker opens: if another action began in
        // the meantime, the chosen path is dropped and no second piece of work starts.
        if (!guard || closed_ || path.isEmpty() || busy_) return;
        // Reading and checking the file runs on a worker (a manifest can be
        // large); busy keeps a second import or another action from starting
        // meanwhile, and ends before the pass-phrase dialog or a refusal.
        busy_ = true;
        draw();
        // Carries one of two outcomes from the worker: a QString is a refusal to show, an
        // ImportableSetup is a manifest that passed the check. It starts as an empty QString, the
        // first alternative.
        auto result = std::make_shared<std::variant<QString, ImportableSetup>>();
        context().bridge.call(
            [path, result] {
              QFile file(path);
              if (!file.open(QIODevice::ReadOnly)) {
                *result = QStringLiteral("Selected file is not valid JSON: ") + file.errorString();
                // A file that cannot be opened is reported as a refusal and not thrown, so it
                // reaches the completion without an error and takes the QString branch there.
                return;
              }
              *result = checkManifestForImport(file.readAll().toStdString());
            },
            this,
            [this, result](std::exception_ptr error) {
              if (closed_) return;
              busy_ = false;
              draw();
              // Tested before the variant is looked at: after a throw it still holds its initial
              // empty QString, which would otherwise be shown as a refusal without text.
              if (error) {
                context().presenter.showMessage(QStringLiteral("Selected file is not valid JSON: ") + errorText(error),
                                                MessageKind::error);
                return;
              }
              if (const auto* refusal = std::get_if<QString>(result.get())) {
                context().presenter.showMessage(*refusal, MessageKind::error);
                return;
              }
              // The QString case has returned above, so std::get finds the other alternative here
              // and cannot throw. The reference is copied into importWith()'s by-value parameter
              // before `result` is released.
              importWith(std::get<ImportableSetup>(*result));
            });
      });
}

// Second half of the import, after the manifest has been checked. The setup is taken by value and
// moved into the dialog's callback, as it must last until the user has answered.
void BackupEncryptionScreen::importWith(ImportableSetup setup) {
  askPassphrase(context().presenter, importPrompt(),
                [this, guard = QPointer(this), setup = std::move(setup)](std::optional<QString> text) {
                  if (!guard || closed_ || !text) return;
                  const EncryptionSeams services = services_;
                  runAction(
                      [services, setup, pass = utf8(*text)] {
                        EncryptionKeyService& keys = services.keyService();
                        const Bytes wrapped = setup.wrappedMasterKey;  // the service gets a copy of its own
                        keys.importFromManifest(setup.params, pass, wrapped);
                        return QStringLiteral("Encryption imported. You can now restore the source-machine's "
                                              "backups.") +
                               cachedNote(keys);
                      },
                      byKind(QStringLiteral("Import failed: ")));
                });
}

void BackupEncryptionScreen::unlock() {
  askPassphrase(context().presenter, unlockPrompt(), [this, guard = QPointer(this)](std::optional<QString> text) {
    if (!guard || closed_ || !text) return;
    const EncryptionSeams services = services_;
    runAction(
        [services, pass = utf8(*text)] {
          EncryptionKeyService& keys = services.keyService();
          keys.unlock(pass);
          return QStringLiteral("Encryption unlocked.") + cachedNote(keys);
        },
        byKind(QStringLiteral("Failed to unlock: ")));
  });
}

// The switch has already moved when this runs. runAction() reloads after a failure too, and draw()
// then sets the switch from the stored policy, so a change that was refused moves it back.
void BackupEncryptionScreen::setBackgroundRotation(bool allowed) {
  const EncryptionSeams services = services_;
  runAction(
      [services, allowed] {
        EncryptionKeyService& keys = services.keyService();
        keys.setBackgroundRotationAllowed(allowed);
        if (!allowed) return QStringLiteral("Background DEK rotation disabled. Service-scoped keystore wiped.");
        // Allowing the policy and having a key in the keystore are separate facts. The service is
        // asked after the change, and the message claims a cached key only when there is one.
        if (keys.serviceKeystoreHoldsKey()) {
          return QStringLiteral("Background DEK rotation enabled. The unlocked key is cached in a service-scoped "
                                "keystore so the background service can continue rotation when the GUI is closed.") +
                 QStringLiteral(" The background service and any administrator of this computer can read it.");
        }
        return QStringLiteral("Background DEK rotation enabled. This set-up has no wrapped key to cache yet.");
      },
      prefixed(QStringLiteral("Failed to update policy: ")));
}

// Asks for the warning, the current passphrase and the new one in turn, each dialog opened from
// the callback of the one before. Nothing is changed until the last is answered, so leaving at an
// earlier step has no effect.
void BackupEncryptionScreen::changePassphrase() {
  QPointer guard(this);
  auto* warning = new AcknowledgeDialog(changeWarning(state_.wrappedKey));
  context().presenter.ask(warning, [this, guard](int code) {
    if (!guard || closed_ || code != confirmedCode) return;
    askPassphrase(context().presenter, changeCurrentPrompt(), [this, guard](std::optional<QString> old) {
      if (!guard || closed_ || !old) return;
      // `old` is copied into this callback because the callback that received it has returned by
      // the time the new passphrase is entered.
      askPassphrase(context().presenter, changeNewPrompt(), [this, guard, old](std::optional<QString> fresh) {
        if (!guard || closed_ || !fresh) return;
        const EncryptionSeams services = services_;
        runAction(
            [services, oldPass = utf8(*old), newPass = utf8(*fresh)] {
              EncryptionKeyService& keys = services.keyService();
              keys.changePassphrase(oldPass, newPass);
              return QStringLiteral("Passphrase changed.") + cachedNote(keys);
            },
            byKind(QStringLiteral("Failed to change passphrase: ")));
      });
    });
  });
}

// Three confirmations lead to the rotation page: two acknowledgements, then the typed word ROTATE.
// It serves both the "Rotate Key" tile and "Run now" under the schedule, so a scheduled rotation
// passes the same steps.
void BackupEncryptionScreen::rotateDek() {
  QPointer guard(this);
  auto* step1 = new AcknowledgeDialog(
      {QStringLiteral("encryption.rotateStep1"), QStringLiteral("sync"), QStringLiteral("Rotate encryption key?"),
       QStringLiteral("This re-encrypts every chunk in every backup with a freshly generated key. It can take hours and "
                      "consume significant bandwidth. Existing backups will remain restorable while rotation runs."),
       {}, QStringLiteral("I understand this re-encrypts every chunk in every backup.")});
  context().presenter.ask(step1, [this, guard](int code) {
    if (!guard || closed_ || code != confirmedCode) return;
    auto* step2 = new AcknowledgeDialog(
        {QStringLiteral("encryption.rotateStep2"), QStringLiteral("warning"),
         QStringLiteral("Interruption can leave a partial state"),
         QStringLiteral("Once started, an interruption (crash, power loss, network drop) can leave your backups in a "
                        "partial-rotation state until rotation completes. Restore continues to work in this state via "
                        "dual-key fallback, but the cleanup is only finished when you resume the rotation."),
         {}, QStringLiteral("I understand and will resume any interrupted rotation.")});
    context().presenter.ask(step2, [this, guard](int code) {
      if (!guard || closed_ || code != confirmedCode) return;
      auto* typed = new TypedConfirmDialog({QStringLiteral("encryption.typeRotate"), QStringLiteral("Type ROTATE to confirm"),
                                            QStringLiteral("Type the word ROTATE (in all caps) to begin."),
                                            QStringLiteral("ROTATE"), QStringLiteral("Begin Rotation")});
      context().presenter.ask(typed, [this, guard](int code) {
        if (!guard || closed_ || code != confirmedCode) return;
        // No runAction() here: this page does not mark itself busy, it hands over to the rotation
        // page and reloads when that one closes, so the banner and the tiles match what the
        // rotation left behind.
        openDekRotation(context(), [this, guard] {
          if (guard && !closed_) refresh();
        });
      });
    });
  });
}

// Asks nothing first, unlike rotateDek(): the rotation is already open, and Mode::resume tells the
// rotation page to carry on with it.
void BackupEncryptionScreen::resumeRotation() {
  if (busy_) return;
  QPointer guard(this);
  openDekRotation(
      context(),
      [this, guard] {
        if (guard && !closed_) refresh();
      },
      DekRotationScreen::Mode::resume);
}

void BackupEncryptionScreen::abortRotation() {
  if (busy_) return;
  askPassphrase(context().presenter, rotationAbortPrompt(), [this, guard = QPointer(this)](std::optional<QString> text) {
    if (!guard || closed_ || !text) return;
    const EncryptionSeams services = services_;
    runAction(
        [services, pass = utf8(*text)] {
          // After a restart the window may still be locked: the pass phrase
          // that authorises the abort unlocks it first.
          EncryptionKeyService& keys = services.keyService();
          // If this unlock throws, abort() is not reached and the rotation stays as it was; the
          // user sees the error behind "Abort failed: ". When the service is already unlocked, the
          // passphrase goes to abort() alone.
          if (!keys.isUnlocked()) keys.unlock(pass);
          services.rotationService().abort(pass);
          return QStringLiteral("Rotation aborted. Active key reverted.");
        },
        prefixed(QStringLiteral("Abort failed: ")));
  });
}

// Does not use runAction(), because success shows no message: the redrawn switch, interval and
// schedule line are the answer. After a failure the same reload puts the switch and the interval
// box back to the last stored values. `days` is sent when disabling too, so the interval is passed
// along with the off state.
void BackupEncryptionScreen::setSchedule(std::int64_t days, bool enabled) {
  busy_ = true;
  draw();
  const EncryptionSeams services = services_;
  context().bridge.call([services, days, enabled] { services.rotationService().setSchedule(days, enabled); }, this,
                        [this](std::exception_ptr error) {
                          if (closed_) return;
                          if (error) {
                            context().presenter.showMessage(
                                QStringLiteral("Failed to update rotation schedule: ") + errorText(error),
                                MessageKind::error);
                          }
                          busy_ = false;
                          refresh();
                        });
}

void BackupEncryptionScreen::lockNow() {
  // The lock runs on a worker, so a second click (or another action) could
  // start before it ends: busy covers it as it covers every action. No
  // reload follows; the page shows the locked condition at once.
  if (busy_) return;
  busy_ = true;
  draw();
  const EncryptionSeams services = services_;
  context().bridge.call([services] { services.keyService().lock(); }, this, [this](std::exception_ptr error) {
    if (closed_) return;
    busy_ = false;
    // After a failure state_ is left alone, so draw() brings back the unlocked page with its
    // controls enabled.
    if (error) {
      context().presenter.showMessage(QStringLiteral("Failed to lock: ") + errorText(error), MessageKind::error);
      draw();
      return;
    }
    // Changes just this flag of the last state read. As `configured` stays true, condition() now
    // gives locked, and draw() swaps the key's tiles for the Unlock tile.
    state_.unlocked = false;
    context().presenter.showMessage(QStringLiteral("Encryption locked for this session."), MessageKind::success);
    draw();
  });
}

void BackupEncryptionScreen::openAuditLog() {
  QPointer guard(this);
  openEncryptionAuditLog(context(), [this, guard] {
    if (guard && !closed_) refresh();
  });
}

// Three steps, each opened from the confirmed callback of the last: a danger dialog, the typed
// word RESET and a final question. The service is called after the third, so another code at an
// earlier step leaves everything in place.
void BackupEncryptionScreen::factoryReset() {
  QPointer guard(this);
  auto* first = dangerDialog(
      QStringLiteral("encryption.resetStep1"), QStringLiteral("Reset encryption?"),
      QStringLiteral("This permanently deletes your on-disk encryption metadata. Encrypted backups on every "
                     "destination become unrecoverable unless this set-up is imported again from one of their "
                     "manifests with the passphrase. You cannot undo this."),
      QStringLiteral("Cancel"), QStringLiteral("I understand, continue"));
  context().presenter.ask(first, [this, guard](int code) {
    if (!guard || closed_ || code != confirmedCode) return;
    auto* typed = new TypedConfirmDialog({QStringLiteral("encryption.typeReset"), QStringLiteral("Type RESET to confirm"),
                                          QStringLiteral("Type the word RESET (in all caps) to continue."),
                                          QStringLiteral("RESET"), QStringLiteral("Continue"), true});
    context().presenter.ask(typed, [this, guard](int code) {
      if (!guard || closed_ || code != confirmedCode) return;
      auto* last = dangerDialog(QStringLiteral("encryption.resetFinal"), QStringLiteral("Final confirmation"),
                                QStringLiteral("Last chance. Proceed with resetting encryption?"),
                                QStringLiteral("Go back"), QStringLiteral("Reset Now"), false);
      context().presenter.ask(last, [this, guard](int code) {
        if (!guard || closed_ || code != confirmedCode) return;
        const EncryptionSeams services = services_;
        runAction(
            [services] {
              services.keyService().factoryReset();
              return QStringLiteral("Encryption reset. Set a new passphrase to start fresh.");
            },
            prefixed(QStringLiteral("Failed to reset: ")));
      });
    });
  });
}

}  // namespace corvane::ui
