/*
 * Settles whether a restore can go on with the keys at hand, as a chain of callbacks that never
 * blocks the GUI thread. The entry point packs all the chain needs into one shared KeyStep and
 * calls look(), which plans on a worker and passes its findings to decide() on the GUI thread.
 * decide() ends the step or opens one of two pass phrase dialogs. A successful unlock leads back
 * to look(), while a successful import ends the step with proceed. The paths end in
 * KeyStep::finish(), which calls the caller's callback.
 */
#include "ui/helpers/cross_machine_import_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>

#include <memory>

#include "common/errors.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "ui/screens/encryption/encryption_rules.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

// Defined outside the class because its type is still incomplete where the header declares these
// members.
const InlineImportOutcome InlineImportOutcome::proceed{Kind::proceed, std::nullopt};
const InlineImportOutcome InlineImportOutcome::aborted{Kind::aborted, std::nullopt};

InlineImportOutcome InlineImportOutcome::failed(std::string message) { return {Kind::failed, std::move(message)}; }

std::string InlineImportOutcome::toString() const {
  switch (kind_) {
    case Kind::proceed: return "_Outcome.proceed";
    case Kind::aborted: return "_Outcome.aborted";
    case Kind::failed: return "_Outcome.failed";
  }
  // Reached only by a value outside the enum; the switch returns for each named kind.
  return "_Outcome.failed";
}

namespace {

using Done = std::function<void(InlineImportOutcome)>;

// What one look at the manifest found, made on a worker.
struct PlanLook {
  // Left at its default when planning throws, so `failure` has to be tested before the plan is
  // read.
  RestoreDecryptPlan plan;
  // This and `unlocked` are filled in only when the plan asks for an import. Otherwise both stay
  // false, whatever state the machine's keys are in.
  bool configured = false;
  bool unlocked = false;
  std::optional<std::string> failure;  // the outcome's message when the look itself failed
};

// The state one step carries between its waits; shared by its callbacks.
struct KeyStep {
  // Held by reference: the context must outlive each wait of the step.
  PageContext& context;
  // Turns null when the page is destroyed, which decide() checks before it opens a dialog.
  QPointer<QObject> owner;
  Json manifest;
  EncryptionSeams services;
  Done done;
  // Keeps the step from asking twice: if the plan made after an unlock still wants an import,
  // decide() refuses instead of opening the dialog again.
  bool unlockAsked = false;

  // Ends the step. The callback is moved out and cleared before it is called, so a second finish()
  // does nothing, even one made from inside the callback.
  void finish(InlineImportOutcome outcome) {
    if (outcome.isFailed())
      qWarning().noquote() << "CrossMachineImport: restore stopped:" << QString::fromStdString(*outcome.message());
    Done d = std::move(done);
    done = nullptr;
    if (d) d(std::move(outcome));
  }
};

// Declared early because the calls form a circle: look() leads to decide(), which may ask for the
// unlock, which leads back to look().
void look(std::shared_ptr<KeyStep> step);

// Runs `work` on a worker and `then` on the GUI thread. The bridge is the
// context (it lives as long as the window): the caller hears its outcome
// even when its page is gone.
void onWorker(const std::shared_ptr<KeyStep>& step, std::function<void()> work,
              std::function<void(std::exception_ptr)> then) {
  step->context.bridge.call(std::move(work), &step->context.bridge, std::move(then));
}

void askThisMachinesPassphrase(std::shared_ptr<KeyStep> step) {
  PassphrasePrompt prompt{
      .mode = PassphraseDialogMode::unlock,
      .title = QStringLiteral("Unlock Encryption"),
      .description = QStringLiteral("This machine's backup encryption is locked. Enter this machine's passphrase to "
                                    "unlock it; the restore then goes on."),
      .confirmLabel = QStringLiteral("Unlock & Continue"),
  };
  askPassphrase(step->context.presenter, prompt, [step](std::optional<QString> passphrase) {
    if (!passphrase || passphrase->isEmpty()) return step->finish(InlineImportOutcome::aborted);
    const std::string typed = passphrase->toStdString();
    step->unlockAsked = true;
    // The worker's function captures copies of the services and the typed text, not the step,
    // whose fields are used on the GUI thread.
    onWorker(step, [services = step->services, typed] { services.keyService().unlock(typed); },
             [step](std::exception_ptr error) {
               // Unlocking alone does not prove that this key opens the backup, so the plan is
               // made again: it now either proceeds or ends as a foreign key setup.
               if (!error) return look(step);
               try {
                 // An exception_ptr can be told apart by type only by throwing it again.
                 std::rethrow_exception(error);
               } catch (const EncryptionKeyError& e) {
                 step->finish(InlineImportOutcome::failed(errorKindText(e.kind()).toStdString()));
               } catch (...) {
                 step->finish(InlineImportOutcome::failed("Unlock failed: " + exceptionWhat(error)));
               }
             });
  });
}

void askSourcePassphraseAndImport(std::shared_ptr<KeyStep> step, RestoreDecryptPlan plan) {
  PassphrasePrompt prompt{
      .mode = PassphraseDialogMode::unlock,
      .title = QStringLiteral("Import Encryption from Source Machine"),
      .description = QStringLiteral(
          "This backup was encrypted on a different machine. Enter the source-machine passphrase to import the "
          "encryption setup so this restore can decrypt it. After import, your local agent will use the same key for "
          "any future backups."),
      .confirmLabel = QStringLiteral("Import & Continue"),
  };
  askPassphrase(step->context.presenter, prompt, [step, plan = std::move(plan)](std::optional<QString> passphrase) {
    if (!passphrase || passphrase->isEmpty()) return step->finish(InlineImportOutcome::aborted);
    const std::string typed = passphrase->toStdString();  // as typed, not trimmed
    onWorker(
        step,
        [services = step->services, plan, typed] {
          // Both optionals must be set. decide() comes here only with a plan that asks for an
          // import.
          services.keyService().importFromManifest(*plan.kdfParams, typed, *plan.wrappedMasterKey);
        },
        [step](std::exception_ptr error) {
          // No second look follows: an import that did not throw is enough to proceed.
          if (!error) return step->finish(InlineImportOutcome::proceed);
          try {
            std::rethrow_exception(error);
          } catch (const EncryptionKeyError& e) {
            // This kind gets a text that speaks of the source machine; the other kinds show the
            // service's own message.
            if (e.kind() == EncryptionUnlockError::wrongPassphrase)
              return step->finish(InlineImportOutcome::failed(kImportWrongPassphraseMessage));
            step->finish(InlineImportOutcome::failed(e.what()));
          } catch (...) {
            step->finish(InlineImportOutcome::failed("Import failed: " + exceptionWhat(error)));
          }
        });
  });
}

// The order of the tests matters: a failed look leaves the plan unset, and `configured` means
// something only once the plan is known to need an import.
void decide(std::shared_ptr<KeyStep> step, const PlanLook& found) {
  if (found.failure) return step->finish(InlineImportOutcome::failed(*found.failure));
  if (!found.plan.needsCrossMachineImport) return step->finish(InlineImportOutcome::proceed);
  if (found.configured) {
    // This machine's own setup is never replaced by a restore: once it is
    // unlocked, a manifest it still cannot open was made under another one.
    if (found.unlocked || step->unlockAsked)
      return step->finish(InlineImportOutcome::failed(kForeignKeySetupMessage));
    // The page may have been closed while the worker was planning.
    if (!step->owner) return step->finish(InlineImportOutcome::aborted);
    return askThisMachinesPassphrase(step);
  }
  if (!step->owner) return step->finish(InlineImportOutcome::aborted);
  askSourcePassphraseAndImport(step, found.plan);
}

// `found` is shared by both functions: the worker fills it, and the GUI thread reads it only after
// the work has ended, so it needs no lock.
void look(std::shared_ptr<KeyStep> step) {
  auto found = std::make_shared<PlanLook>();
  onWorker(
      step,
      [found, services = step->services, manifest = step->manifest] {
        EncryptionKeyService& keys = services.keyService();
        try {
          found->plan = planDecryptFromManifest(manifest, keys);
        } catch (const std::exception& e) {
          // Kept as text rather than thrown on, so decide() reports it. An exception of another
          // type arrives as `error` below.
          found->failure = std::string("Failed to read manifest: ") + e.what();
          return;
        }
        if (!found->plan.needsCrossMachineImport) return;
        try {
          found->configured = keys.isConfigured();
          found->unlocked = keys.isUnlocked();
        } catch (const std::exception& e) {
          found->failure = std::string("Could not check backup encryption: ") + e.what();
        }
      },
      [step, found](std::exception_ptr error) {
        if (error) return step->finish(InlineImportOutcome::failed("Failed to read manifest: " + exceptionWhat(error)));
        decide(step, *found);
      });
}

}  // namespace

// Returns before the outcome is known. The manifest is copied, so the caller's may go at once, but
// `context` is kept by reference.
void ensureManifestIsImportableOrLocallyKeyed(PageContext& context, QObject* owner, const Json& manifest,
                                              std::function<void(InlineImportOutcome)> done) {
  auto step = std::make_shared<KeyStep>(KeyStep{.context = context,
                                                .owner = QPointer<QObject>(owner),
                                                .manifest = manifest,
                                                .services = encryptionSeamsOf(context),
                                                .done = std::move(done)});
  look(std::move(step));
}

}  // namespace corvane::ui
