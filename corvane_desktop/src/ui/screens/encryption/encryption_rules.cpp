/*
 * Decides what the encryption pages say and which choice they show, as free functions that keep no
 * state and work only from their arguments. Key state becomes a condition and then a banner;
 * rotation and schedule records become progress and status lines; the prompt functions supply the
 * mode and wording for the passphrase dialog. The current time is passed in, so the time texts can
 * be checked against a fixed clock. The import check turns a manifest's bytes into either a
 * message for the user or the key setup to import.
 */
#include "ui/screens/encryption/encryption_rules.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "services/keys/encryption_manifest_fields.h"
#include "ui/bridge/error_text.h"

namespace corvane::ui {

// Without a configured passphrase the unlocked flag is ignored, so false and true together still
// give notConfigured.
EncryptionCondition encryptionCondition(bool configured, bool unlocked) {
  if (!configured) return EncryptionCondition::notConfigured;
  return unlocked ? EncryptionCondition::unlocked : EncryptionCondition::locked;
}

// The last member is the label of the action offered. It is empty when unlocked, as there is
// nothing left for the user to do.
StatusBannerText statusBannerText(EncryptionCondition condition) {
  switch (condition) {
    case EncryptionCondition::unlocked:
      return {QStringLiteral("Encrypted (unlocked)"),
              QStringLiteral("Backups encrypt with Argon2id + AES-256-GCM. Unlocked for this session."), {}};
    case EncryptionCondition::notConfigured:
      return {QStringLiteral("Not configured"),
              QStringLiteral("No passphrase set. Backups run without client-side encryption. Zero-knowledge "
                             "trade-off: once you set a passphrase, forgetting it means your data cannot be "
                             "recovered."),
              QStringLiteral("Set Passphrase")};
    case EncryptionCondition::locked:
      return {QStringLiteral("Encrypted (locked)"),
              QStringLiteral("Passphrase required before this session can run encrypted backups."),
              QStringLiteral("Unlock")};
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new condition is added but not handled.
  return {};
}

// Rounds to the nearest whole percent, halves upwards: 1 of 3 gives 33, and 199 of 200 is 99.5 and
// gives 100. A shown 100 therefore doesn't prove that every manifest is done. A total of zero or
// less gives 0 and avoids the division.
int rotationPercent(const DekRotationStatus& status) {
  if (status.manifestsTotal <= 0) return 0;
  return static_cast<int>(std::lround(100.0 * static_cast<double>(status.manifestsDone) /
                                      static_cast<double>(status.manifestsTotal)));
}

// With 2 of 5 manifests done, share reads "40% complete (2/5 manifests)." A rotation running in
// this window takes precedence: neither an abort that was begun nor the "stay unlocked" setting
// then changes the text.
QString rotationBannerText(const DekRotationStatus& status, bool backgroundAllowed, bool runningHere) {
  const QString share = QStringLiteral("%1% complete (%2/%3 manifests).")
                            .arg(rotationPercent(status))
                            .arg(status.manifestsDone)
                            .arg(status.manifestsTotal);
  if (runningHere) {
    return QStringLiteral("DEK rotation is ") + share +
           QStringLiteral(" This window is continuing the work; keep it open until the rotation completes.");
  }
  // Once an abort has begun, some backups may already be back under the previous key, so the text
  // offers both directions and puts finishing the abort first.
  QString text = status.abortBegun
                     ? QStringLiteral("Abort & Revert stopped before it finished; the DEK rotation is at ") + share +
                           QStringLiteral(" Click \"Abort & Revert\" to finish returning every backup to the previous "
                                          "key, or \"Resume\" to move every backup to the new key. Every restore "
                                          "point stays restorable meanwhile.")
                     : QStringLiteral("A DEK rotation is paused at ") + share +
                           QStringLiteral(" Click \"Resume\" to continue it, or \"Abort & Revert\" to return every "
                                          "backup to the previous key. Every restore point stays restorable meanwhile.");
  // Without the cached key a restarted window or the command line cannot
  // read what is still under the previous key until it is unlocked.
  if (!backgroundAllowed) {
    text += QStringLiteral(" \"Stay unlocked between sessions\" is off: unlock with your passphrase after a restart.");
  }
  return text;
}

QString errorKindText(EncryptionUnlockError kind) {
  switch (kind) {
    case EncryptionUnlockError::notConfigured: return QStringLiteral("Encryption is not configured on this machine.");
    case EncryptionUnlockError::wrongPassphrase: return QStringLiteral("Wrong passphrase.");
    case EncryptionUnlockError::corruptKdfParams:
      return QStringLiteral("Encryption metadata is corrupt. Reset encryption and set a new passphrase (existing "
                            "encrypted backups will be orphaned).");
  }
  return {};
}

// A missing schedule, or one with zero or negative days, counts as 90. Any other value is returned
// as stored, even if it isn't one of the offered choices; shownInterval does the matching for
// display.
std::int64_t storedInterval(const std::optional<DekRotationScheduleInfo>& schedule) {
  if (!schedule || schedule->scheduleDays <= 0) return 90;
  return schedule->scheduleDays;
}

// Finds the offered choice closest to the stored days. The list must not be empty, and it must be
// in ascending order for the tie rule to hold: with neighbours 30 and 60, 45 is 15 away from both,
// and the later one, 60, wins.
int shownInterval(std::int64_t days) {
  int best = kIntervalChoices.front();
  for (int choice : kIntervalChoices) {
    // "Not farther" rather than "nearer": a tie goes to the larger choice.
    if (std::llabs(choice - days) <= std::llabs(best - days)) best = choice;
  }
  return best;
}

QString intervalLabel(int days) {
  return days == 90 ? QStringLiteral("90 days (recommended)") : QStringLiteral("%1 days").arg(days);
}

// Uses the largest unit that fits and drops the rest without rounding: 7,199 seconds ahead is "in
// 1 hour", and 90,000 seconds ago is "1 day ago". Under a minute gives "0 minutes". The sign stays
// in d for the wording while a holds the size.
QString fmtRelative(SystemTime time, SystemTime now) {
  using namespace std::chrono;
  const auto d = duration_cast<seconds>(time - now).count();
  const long long a = std::llabs(static_cast<long long>(d));
  long long n;
  QString unit;
  if (a >= 86400) {
    n = a / 86400;
    unit = QStringLiteral("day");
  } else if (a >= 3600) {
    n = a / 3600;
    unit = QStringLiteral("hour");
  } else {
    n = a / 60;
    unit = QStringLiteral("minute");
  }
  QString amount = QString::number(n) + QLatin1Char(' ') + unit + (n == 1 ? QString() : QStringLiteral("s"));
  // A difference of zero counts as the future and reads "in 0 minutes". Less than a second in the
  // past does too, because the cast to seconds cuts towards zero.
  return d < 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

// A due time equal to now or earlier reads "Due now", so the next rotation is never described as
// "ago". No due time at all reads "Pending", which is kept apart from being due.
QString scheduleStatusLine(const DekRotationScheduleInfo& schedule, SystemTime now) {
  const QString last = schedule.lastRotatedAt ? fmtRelative(*schedule.lastRotatedAt, now) : QStringLiteral("Never");
  QString next;
  if (!schedule.nextDueAt) next = QStringLiteral("Pending");
  else if (*schedule.nextDueAt > now) next = fmtRelative(*schedule.nextDueAt, now);
  else next = QStringLiteral("Due now");
  return QStringLiteral("Last rotation: ") + last + QStringLiteral("  •  Next rotation: ") + next;
}

// setNew is the mode for choosing a passphrase; the prompts that ask for an existing one use
// unlock, whatever the action they authorize.
PassphrasePrompt setPassphrasePrompt() {
  return {PassphraseDialogMode::setNew, QStringLiteral("Set Encryption Passphrase"),
          QStringLiteral("Pick a strong passphrase. It will be used to derive the key that encrypts every backup on "
                         "this machine. Write it down somewhere safe — if you lose it, your data cannot be "
                         "recovered."),
          QStringLiteral("Save Passphrase")};
}

PassphrasePrompt unlockPrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Unlock Encryption"),
          QStringLiteral("Enter your passphrase to unlock backup encryption for this session. Backups will run "
                         "locked otherwise."),
          QStringLiteral("Unlock")};
}

PassphrasePrompt importPrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Import Encryption from Manifest"),
          QStringLiteral("This backup was encrypted on another machine. Enter the passphrase used on that machine to "
                         "import its encryption setup. After import, this agent will be able to decrypt all backups "
                         "made on that machine with this passphrase."),
          QStringLiteral("Import")};
}

// Changing the passphrase takes two prompts: this one for the current passphrase, then
// changeNewPrompt for its replacement.
PassphrasePrompt changeCurrentPrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Confirm current passphrase"),
          QStringLiteral("Enter your current passphrase to authorize the change."), QStringLiteral("Continue")};
}

PassphrasePrompt changeNewPrompt() {
  return {PassphraseDialogMode::setNew, QStringLiteral("Set new passphrase"),
          QStringLiteral("Pick your new passphrase. This change cannot be undone."),
          QStringLiteral("Rotate Passphrase")};
}

PassphrasePrompt rotationStartPrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Confirm passphrase"),
          QStringLiteral("Enter your current passphrase to authorize generating a new data-encryption key."),
          QStringLiteral("Authorize")};
}

PassphrasePrompt rotationAbortPrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Confirm passphrase to abort"),
          QStringLiteral("Aborting reverts the active encryption key to the previous one. Any chunks already "
                         "re-encrypted under the new key remain readable via dual-key fallback."),
          QStringLiteral("Abort Rotation")};
}

PassphrasePrompt rotationResumePrompt() {
  return {PassphraseDialogMode::unlock, QStringLiteral("Confirm passphrase to resume"),
          QStringLiteral("The rotation's previous key is not in this window's memory. Enter your passphrase to "
                         "recover it and continue the rotation."),
          QStringLiteral("Resume")};
}

// Returns a refusal to show to the user, or the setup to import. No passphrase is tried here, so a
// setup coming back means only that the manifest carries the needed parts.
std::variant<QString, ImportableSetup> checkManifestForImport(const std::string& bytes) {
  Json manifest;
  try {
    manifest = Json::parse(bytes);
    // Thrown inside the try so that valid JSON of another shape, such as [], ends in the same
    // refusal as text that doesn't parse.
    if (!manifest.is_object()) throw std::runtime_error("expected a JSON object");
  } catch (const std::exception& e) {
    return QStringLiteral("Selected file is not valid JSON: ") + QString::fromStdString(e.what());
  }
  ManifestEncryptionState state;
  try {
    state = readEncryptionState(manifest);
  } catch (const std::exception& e) {
    return QStringLiteral("Manifest encryption fields are malformed: ") + QString::fromStdString(e.what());
  }
  // Tested before the version, so that a manifest without encryption gets this plain answer and
  // not the one about an older format.
  if (state.isPlaintext) return QStringLiteral("This manifest is plaintext (no encryption). Nothing to import.");
  // All three conditions are needed, as the return below reads both optionals without a further
  // check. A version 2 manifest that lacks either part is refused here as well.
  if (state.version != 2 || !state.kdfParams || !state.wrappedMasterKey) {
    return QStringLiteral("This manifest is encrypted but does not carry a master-key envelope (older v1 format). "
                          "Cross-machine import requires a manifest produced by Corvane v1.5.2 or later.");
  }
  return ImportableSetup{*state.kdfParams, *state.wrappedMasterKey};
}

}  // namespace corvane::ui
