#pragma once
// The Backup Encryption page's rules and texts that need no widget: the
// three conditions and their banners, the rotation banner, the texts of an
// EncryptionKeyError's kind, the rotation schedule's intervals and status
// line, the pass-phrase prompts, and the checks of a manifest picked for an
// import. Pure; any thread.
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>

#include "common/time_format.h"
#include "services/keys/encryption_key_error.h"
#include "services/keys/kdf_params.h"
#include "services/rotation/dek_rotation_types.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui {

enum class EncryptionCondition { notConfigured, locked, unlocked };

EncryptionCondition encryptionCondition(bool configured, bool unlocked);

struct StatusBannerText {
  QString title;
  QString text;
  QString button;  // empty: no button
};
StatusBannerText statusBannerText(EncryptionCondition condition);

// Manifests done / total × 100, rounded (0 for no total).
int rotationPercent(const DekRotationStatus& status);
// The rotation banner's text: who is continuing the rotation (this window)
// or what the user must do (Resume, or Abort & Revert). No other process
// resumes a rotation by itself: the background service only records that
// one is waiting. `runningHere`: a rotation runs in this window now.
QString rotationBannerText(const DekRotationStatus& status, bool backgroundAllowed, bool runningHere = false);

// "Encryption is not configured on this machine.", "Wrong passphrase.", ...
QString errorKindText(EncryptionUnlockError kind);
// --- Rotation schedule.
inline constexpr std::array<int, 5> kIntervalChoices{30, 60, 90, 180, 365};
// The schedule's interval, 90 with no schedule or an interval of 0 or less.
std::int64_t storedInterval(const std::optional<DekRotationScheduleInfo>& schedule);
// The choice nearest to `days`; a tie goes to the larger choice (45 -> 60).
int shownInterval(std::int64_t days);
QString intervalLabel(int days);  // "90 days (recommended)" for 90
// "in 3 days", "1 hour ago", "in 0 minutes": whole units, truncated.
QString fmtRelative(SystemTime time, SystemTime now);
// "Last rotation: <L>  •  Next rotation: <N>".
QString scheduleStatusLine(const DekRotationScheduleInfo& schedule, SystemTime now);

// --- Pass-phrase prompts of the encryption pages.
PassphrasePrompt setPassphrasePrompt();
PassphrasePrompt unlockPrompt();
PassphrasePrompt importPrompt();
PassphrasePrompt changeCurrentPrompt();
PassphrasePrompt changeNewPrompt();
PassphrasePrompt rotationStartPrompt();
PassphrasePrompt rotationAbortPrompt();
PassphrasePrompt rotationResumePrompt();

// --- Import from a manifest: what the picked file's bytes give, or the
// refusal to show, in the page's order (not JSON, not an object, malformed
// encryption fields, plaintext, no version 2 envelope).
struct ImportableSetup {
  KdfParams params;
  Bytes wrappedMasterKey;
};
std::variant<QString, ImportableSetup> checkManifestForImport(const std::string& bytes);

}  // namespace corvane::ui
