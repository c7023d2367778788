/*
 * Decides whether a backup may start by reading the key state off the GUI thread and acting on it
 * back on the GUI thread. The worker fills a shared KeyCondition; the completion then picks
 * between an error message, the locked dialog, the first prompt and the run. Each later step
 * checks that the owner still lives, and a path that does not start the backup simply drops `run`.
 */
#include "ui/helpers/run_now_gate.h"

#include <QtCore/QPointer>
#include <QtWidgets/QPushButton>

#include <memory>

#include "services/keys/encryption_key_service.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/first_encryption_prompt_dialog.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/encryption_seams.h"

namespace corvane::ui {

namespace {

// Written by the worker and read by the completion that follows it, so it needs no lock.
struct KeyCondition {
  bool configured = false;
  bool unlocked = false;
};

// Must differ from the Cancel button's 0, as the code is all the answer handler gets to see.
constexpr int kOpenPage = 1;

DecisionDialog* lockedBlocker() {
  auto* dialog = new DecisionDialog(QStringLiteral("encryption.lockedBlocker"), QStringLiteral("Encryption is locked"));
  dialog->setTitleIcon(QStringLiteral("lock"), AppTheme::warning());
  dialog->setFixedWidth(480);
  dialog->addText(QStringLiteral("Backup encryption is configured but locked for this session. Unlock it in Settings "
                                 "→ Security → Backup Encryption before running this backup."));
  dialog->addButton(QStringLiteral("Cancel"), 0);
  auto* open = dialog->addButton(QStringLiteral("Go to Settings"), kOpenPage, QStringLiteral("filled"),
                                 QStringLiteral("lock"));
  open->setFocus();
  return dialog;
}

void askFirstPrompt(PageContext& context, QPointer<QObject> owner, std::function<void()> run) {
  context.presenter.ask(new FirstEncryptionPromptDialog, [&context, owner, run = std::move(run)](int code) {
    if (!owner) return;
    const auto choice = FirstEncryptionPromptDialog::choiceOf(code);
    // A code that stands for no choice neither runs nor stores anything, so the next run asks
    // again.
    if (!choice) return;
    if (*choice == FirstEncryptionChoice::skip) {
      // Stored before the run starts, so a later pass through the gate already finds the prompt
      // dismissed.
      context.bridge.state().markEncryptionFirstPromptDismissed();
      run();
      return;
    }
    // `run` is not handed on here: closing the page only leads to the message, whether or not
    // encryption was set up.
    openBackupEncryption(context, [&context, owner] {
      if (owner) context.presenter.showMessage(QString::fromUtf8(kRerunAfterSetupMessage), MessageKind::error);
    });
  });
}

}  // namespace

void gateRunNow(PageContext& context, QObject* owner, std::function<void()> run) {
  // Captured by value below, so the worker's closure does not reach into the page context.
  const EncryptionSeams services = encryptionSeamsOf(context);
  auto condition = std::make_shared<KeyCondition>();
  QPointer<QObject> guard(owner);
  context.bridge.call(
      [services, condition] {
        EncryptionKeyService& keys = services.keyService();
        condition->configured = keys.isConfigured();
        condition->unlocked = keys.isUnlocked();
      },
      owner,
      [&context, guard, condition, run = std::move(run)](std::exception_ptr error) mutable {
        if (!guard) return;
        // Must come before the condition is read: after a throw it may still hold its defaults,
        // and false/false would pass for "not configured" and open the first prompt.
        if (error) {
          QString text;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            text = QString::fromStdString(e.what());
          } catch (...) {
            text = QStringLiteral("unknown error");
          }
          context.presenter.showMessage(QStringLiteral("Could not check backup encryption: ") + text,
                                        MessageKind::error);
          return;
        }
        // Configured but locked stops here. Configured and unlocked matches neither this test nor
        // the next and falls through to the run, whatever the dismissal setting says.
        if (condition->configured && !condition->unlocked) {
          context.presenter.ask(lockedBlocker(), [&context, guard](int code) {
            if (guard && code == kOpenPage) openBackupEncryption(context);
          });
          return;
        }
        if (!condition->configured && !context.bridge.state().settings().encryptionFirstPromptDismissed) {
          askFirstPrompt(context, guard, std::move(run));
          return;
        }
        run();
      });
}

}  // namespace corvane::ui
