#pragma once
// BackupEncryptionScreen: the pushed page on which the user manages the
// encryption of this machine's backups: set-up, import from another
// machine's manifest, unlock and lock, the "stay unlocked" policy, change of
// pass phrase, key rotation by hand and on a schedule, the audit log and a
// full reset. It holds no key material: each action calls the key or
// rotation service through the bridge (on a worker: Argon2id is slow by
// design) and ends with a reload of what the page shows.
//
// A reload reads, on a worker, whether encryption is configured and
// unlocked, the policy, whether the set-up has a wrapped data key, the
// rotation status and the schedule (either failing reads as absent). The
// page shows one of three conditions (not configured, locked, unlocked)
// with its banner and rows; while an action runs ("busy") every control is
// disabled. Results reach the page only while it is shown: once closed
// (markClosed) no message, dialog or change follows. GUI thread.
#include <QtCore/QPointer>

#include <functional>
#include <optional>

#include "common/time_format.h"
#include "services/rotation/dek_rotation_types.h"
#include "ui/screens/encryption/encryption_rules.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class ActionTile;
class ProgressRing;
class StatusBanner;
class ToggleSwitch;

// What a reload read.
struct EncryptionPageState {
  bool configured = false;
  bool unlocked = false;
  bool backgroundAllowed = false;
  bool wrappedKey = false;  // the set-up wraps its data key (masterKeyEnvelope)
  std::optional<DekRotationStatus> rotation;
  bool rotationRunningHere = false;  // this window is rotating (or aborting) now
  std::optional<std::string> keystoreProblem;  // the machine keystore could not be read
  std::optional<DekRotationScheduleInfo> schedule;
};

class BackupEncryptionScreen : public Page {
  Q_OBJECT
 public:
  // `now` is the schedule line's clock (tests fix it); empty: the system
  // clock. Starts the first reload.
  explicit BackupEncryptionScreen(PageContext& context, std::function<SystemTime()> now = {},
                                  QWidget* parent = nullptr);

  void markClosed() { closed_ = true; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  const EncryptionPageState& shown() const { return state_; }
  EncryptionCondition condition() const;
  void refresh();

 private:
  void buildLayout();
  void buildActions(QWidget* parent, QVBoxLayout* column);
  QWidget* buildScheduleSettings();
  void draw();
  void drawSchedule();
  void setTabOrderOfControls();

  // --- actions (backup_encryption_actions.cpp)
  // The action pattern: busy, `work` on a worker (answers the success
  // message), the message or `failure`'s text, busy off and a reload.
  void runAction(std::function<QString()> work, std::function<QString(std::exception_ptr)> failure);
  void setPassphrase();
  void importFromManifest();
  void importWith(ImportableSetup setup);
  void unlock();
  void setBackgroundRotation(bool allowed);
  void changePassphrase();
  void rotateDek();
  // The open rotation's own controls: go on with it, or move everything
  // back under the previous key.
  void resumeRotation();
  void abortRotation();
  void setSchedule(std::int64_t days, bool enabled);
  void lockNow();
  void openAuditLog();
  void factoryReset();

  EncryptionSeams services_;
  std::function<SystemTime()> now_;
  EncryptionPageState state_;
  bool loading_ = true;
  bool busy_ = false;
  bool closed_ = false;
  int reloadSeq_ = 0;

  QToolButton* refresh_ = nullptr;
  ProgressRing* ring_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  StatusBanner* statusBanner_ = nullptr;
  StatusBanner* rotationBanner_ = nullptr;
  QWidget* rotationActions_ = nullptr;
  QPushButton* resumeRotation_ = nullptr;
  QPushButton* abortRotation_ = nullptr;
  ActionTile* setTile_ = nullptr;
  ActionTile* importTile_ = nullptr;
  ActionTile* unlockTile_ = nullptr;
  ActionTile* stayTile_ = nullptr;
  ActionTile* changeTile_ = nullptr;
  ActionTile* rotateTile_ = nullptr;
  ActionTile* scheduleTile_ = nullptr;
  ActionTile* lockTile_ = nullptr;
  ActionTile* auditTile_ = nullptr;
  ToggleSwitch* staySwitch_ = nullptr;
  ToggleSwitch* scheduleSwitch_ = nullptr;
  QWidget* scheduleSettings_ = nullptr;
  QComboBox* interval_ = nullptr;
  QPushButton* runNow_ = nullptr;
  QLabel* scheduleLine_ = nullptr;
  QLabel* scheduleNote_ = nullptr;
  QLabel* dangerText_ = nullptr;
  QPushButton* reset_ = nullptr;
};

// Pushes the page titled "Backup Encryption"; `onClosed` runs once it is closed.
BackupEncryptionScreen* openBackupEncryption(PageContext& context, std::function<void()> onClosed = {},
                                             std::function<SystemTime()> now = {});

// --- the page's texts that differ from one set-up to another
// The "Change Passphrase" row's description: with a wrapped data key the
// change only re-wraps it; a legacy set-up re-derives the key itself.
QString changeRowDescription(bool wrappedKey);
QString stayUnlockedDescription();
QString lockNowDescription();
QString scheduleRowDescription();
// The "Rotate Encryption Key" row's description: while a rotation is open,
// why a new one cannot start (the key service's own refusal).
QString rotateRowDescription(bool rotationOpen);
QString dangerZoneText();

}  // namespace corvane::ui
