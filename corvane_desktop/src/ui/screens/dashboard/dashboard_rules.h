#pragma once
// The Dashboard's rules, pure so tests read them without widgets: the
// protection state, the four statistics, the texts of the job, set, restore
// and device rows, the heartbeat badge and the device ages. Any thread.
#include <QtCore/QString>

#include <optional>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "models/app_settings.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "models/registered_device.h"
#include "services/orchestration/restore_registry.h"

namespace corvane::ui {

// Whole-number rounding with halves away from zero (2.5 -> 3, -2.5 -> -3).
long long roundHalfAway(double value);

// The colour class of the protection banner.
enum class Tone { brand, success, warning, error };

struct ProtectionState {
  QString title;
  QString detail;
  Tone tone;
  QString icon;
};

// What the protection banner reads from the state.
struct ProtectionInput {
  std::optional<BackupJob> activeJob;
  std::optional<BackupJob> activeRestore;
  std::optional<RestoreJobProgress> restoreProgress;
  std::optional<BackupJob> newestJob;
  const std::vector<BackupSet>* sets = nullptr;
};

// The first state that applies: a backup running, a restore running, the
// newest job failed, no sets, no set of this machine (every set is another
// device's: nothing here is protected), some set of this machine without a
// current point ("Needs attention", naming what it lacks), else "Protected".
ProtectionState protectionState(const ProtectionInput& in);

// This machine's sets (not another device's, by
// BackupSet::ownedByAnotherDevice) that hold no current point, by why, with
// how many of each are switched off. Switching a set off keeps it here: its
// last failure, or its never having run, is still what the machine has.
struct SetsNeedingAttention {
  struct Group {
    int count = 0;
    int switchedOff = 0;
    QString onlyName;  // the set's name while the group holds one set
  };
  Group failed;      // last run "failed"
  Group incomplete;  // last run ended otherwise ("cancelled", ...)
  Group neverRan;    // no last run
  int total() const { return failed.count + incomplete.count + neverRan.count; }
};
SetsNeedingAttention setsNeedingAttention(const std::vector<BackupSet>& sets);
// What the banner says of them, for example
// "\"Docs\" failed its last run and is switched off · 99 backup sets never
// ran, all switched off".
QString attentionText(const SetsNeedingAttention& attention);
// Whether this machine has a set of its own and every one of them, switched
// on or off, completed its last run: the only state the page (and the
// window's status dot) calls up to date.
bool upToDate(const std::vector<BackupSet>& sets);

// The name a job is listed under: its set's current name while the set
// exists, else the name the job ran under (a deleted set's history).
QString currentSetName(const std::vector<BackupSet>& sets, const BackupJob& job);

// The "Backup Sets" card's counts: the sets of this machine, the enabled
// ones it runs, and the sets of other devices (which never run here, enabled
// or not).
struct SetCounts {
  int own = 0;
  int active = 0;
  int otherDevices = 0;
};
SetCounts setCounts(const std::vector<BackupSet>& sets);

struct StatFigures {
  QString setsValue, setsSubtitle;
  QString storageValue, storageSubtitle;
  double storageFraction = 0;
  QString healthValue, healthSubtitle;
  QString dedupValue, dedupSubtitle;
};

// "Storage Used" counts what the account's cloud storage holds (the
// account's profile figure): its subtitle says so, since backups to a folder,
// S3 or Azure never add to it, and names what those hold.
struct StatInput {
  int setCount = 0;
  int activeSetCount = 0;
  std::int64_t storageUsed = 0;
  std::int64_t storageLimit = 0;
  int successful = 0;
  int failed = 0;
  double healthPercent = 100;
  std::int64_t backedUp = 0;
  std::int64_t uploaded = 0;
  int otherDeviceSetCount = 0;  // "<n> active · <m> on other devices" when above 0
  // What this machine's sets hold on destinations other than the built-in
  // cloud (their newest runs' sizes): "· <size> on other destinations" when
  // above 0, so a machine backing up to a folder does not read as storing nothing.
  std::int64_t storedElsewhere = 0;
};

// The newest runs' sizes of this machine's sets, counted once per set that
// has a destination other than the built-in cloud.
std::int64_t bytesStoredElsewhere(const std::vector<BackupSet>& sets);

StatFigures statFigures(const StatInput& in);

// "Active Job" for at most one backup or restore, else "Active Jobs".
QString activeHeading(std::size_t running);

// Restore percentage: 0 while the progress is absent or its total below 1.
double restorePercent(const std::optional<RestoreJobProgress>& progress);

// "<job_type> — <formatBytes of bytes_uploaded>".
QString jobRowSubtitle(const BackupJob& job);
// "<n> folders — <schedule_type>", and " — another device's" for a set
// this machine never runs.
QString setRowSubtitle(const BackupSet& set);
// The set's last-run status, "idle" when it has none.
QString setRowStatus(const BackupSet& set);

// "Not yet synced" or "Synced <timeAgo>".
QString heartbeatText(const std::optional<SystemTime>& last, SystemTime now);

// The device ages: "never", "just now", "<m>m ago", "<h>h ago", "<d>d ago",
// "<months>mo ago" (days / 30).
QString formatLastSeen(const std::optional<SystemTime>& time, SystemTime now);
// The platform's icon name.
QString platformIcon(const std::string& platform);
// "<platform> · agent v<version> · last seen <ago> · last backup <ago>".
// `localLastBackup`, for this machine's row: when its newest completed backup
// here is newer than what the account's list says (the list is read at its
// load, before the backups run since), that time is shown.
QString deviceLine(const RegisteredDevice& device, SystemTime now,
                   std::optional<SystemTime> localLastBackup = std::nullopt);
// When the newest completed backup of the jobs ended (they are this
// machine's own rows), or none.
std::optional<SystemTime> newestCompletedBackup(const std::vector<BackupJob>& jobs);

// What the "Encryption" row shows: the key service's state.
QString encryptionStateText(bool configured, bool unlocked);

}  // namespace corvane::ui
