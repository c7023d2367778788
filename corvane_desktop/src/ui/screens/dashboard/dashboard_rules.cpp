/*
 * Turns the dashboard's models and input structs into the texts, tones, icon names, counts and
 * fractions its widgets show. Nothing is kept between calls, and the functions that work out an
 * age take the current time as an argument. setCounts and setsNeedingAttention both split this
 * machine's sets from other devices' by ownedByAnotherDevice(), and protectionState and upToDate
 * combine the two, so the banner and the up-to-date answer judge the same sets. Status and
 * platform strings are matched exactly, case included; an unmatched one falls into a general case.
 */
#include "ui/screens/dashboard/dashboard_rules.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>

#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

QDateTime wall(SystemTime t) { return QDateTime::fromMSecsSinceEpoch(epochMillis(t)); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// std::round ignores the current rounding mode, unlike std::rint, which by default takes 2.5 to 2.
// The value must be finite and fit a long long, since the cast is undefined otherwise.
long long roundHalfAway(double value) { return static_cast<long long>(std::round(value)); }

SetsNeedingAttention setsNeedingAttention(const std::vector<BackupSet>& sets) {
  SetsNeedingAttention attention;
  for (const BackupSet& set : sets) {
    if (set.ownedByAnotherDevice()) continue;
    const std::optional<std::string>& last = set.lastRunStatus();
    // Only the exact word "completed" clears a set. Any other status, such as "cancelled" or
    // "Completed", goes on to be grouped below.
    if (last && *last == "completed") continue;
    // The missing status is tested first because the second test dereferences `last`.
    SetsNeedingAttention::Group& group =
        !last ? attention.neverRan : *last == "failed" ? attention.failed : attention.incomplete;
    ++group.count;
    if (!set.enabled()) ++group.switchedOff;
    // Filled by the first set and cleared by the second: "Docs" alone gives "Docs", and adding
    // "Mail" makes it empty, so a name never stands for several sets.
    group.onlyName = group.count == 1 ? qs(set.name()) : QString();
  }
  return attention;
}

QString attentionText(const SetsNeedingAttention& attention) {
  struct Clause {
    const SetsNeedingAttention::Group& group;
    const char* one;
    const char* many;
  };
  // The order here is the order of the text, failures first. The clauses refer to groups inside
  // `attention`, which outlives them.
  const Clause clauses[] = {
      {attention.failed, "failed its last run", "failed their last run"},
      {attention.incomplete, "did not complete its last run", "did not complete their last run"},
      {attention.neverRan, "never ran", "never ran"},
  };
  QStringList parts;
  for (const Clause& c : clauses) {
    const SetsNeedingAttention::Group& g = c.group;
    if (g.count == 0) continue;
    if (g.count == 1) {
      // Both arguments go into one arg() call, so a set name that itself contains "%2" is not
      // taken for a place marker, as it would be with chained calls.
      parts << QStringLiteral("\"%1\" %2").arg(g.onlyName, QLatin1String(c.one)) +
                   (g.switchedOff > 0 ? QStringLiteral(" and is switched off") : QString());
      continue;
    }
    QString part = QStringLiteral("%1 backup sets %2").arg(g.count).arg(QLatin1String(c.many));
    // The count is at least 2 here, so equality means that every set of the group is off and
    // cannot be a match of two zeros.
    if (g.switchedOff == g.count) {
      part += QStringLiteral(", all switched off");
    } else if (g.switchedOff > 0) {
      part += QStringLiteral(" (%1 switched off)").arg(g.switchedOff);
    }
    parts << part;
  }
  return parts.join(QStringLiteral(" · "));
}

bool upToDate(const std::vector<BackupSet>& sets) {
  // The own-set test is needed because an empty list, or one with only other devices' sets, also
  // has nothing needing attention. Jobs are not consulted, so this can be true while the banner
  // shows a backup in progress.
  return setCounts(sets).own > 0 && setsNeedingAttention(sets).total() == 0;
}

QString currentSetName(const std::vector<BackupSet>& sets, const BackupJob& job) {
  for (const BackupSet& set : sets) {
    // A matching set with an empty name is passed over, so the job's recorded name is shown
    // instead of a blank.
    if (set.id() == job.backupSetId() && !set.name().empty()) return qs(set.name());
  }
  return qs(job.backupSetName());
}

std::int64_t bytesStoredElsewhere(const std::vector<BackupSet>& sets) {
  std::int64_t total = 0;
  for (const BackupSet& set : sets) {
    if (set.ownedByAnotherDevice()) continue;
    const auto& dests = set.destinations();
    // A set without destinations yields false. One with both a cloud and a folder destination
    // yields true, and its whole size is counted once.
    const bool elsewhere = std::any_of(dests.begin(), dests.end(), [](const DestinationConfig& d) {
      return d.destination() != BackupDestination::cloud;
    });
    // A negative size counts as 0, so it cannot reduce what the other sets add. Switched-off sets
    // are counted too.
    if (elsewhere) total += std::max<std::int64_t>(0, set.totalSizeBytes());
  }
  return total;
}

SetCounts setCounts(const std::vector<BackupSet>& sets) {
  SetCounts counts;
  for (const BackupSet& set : sets) {
    if (set.ownedByAnotherDevice()) {
      // Leaving before the enabled() test keeps another device's enabled set out of `active`. As a
      // result, own plus otherDevices equals the list's size, and active is at most own.
      ++counts.otherDevices;
      continue;
    }
    ++counts.own;
    if (set.enabled()) ++counts.active;
  }
  return counts;
}

ProtectionState protectionState(const ProtectionInput& in) {
  // The order of the returns is the priority. Running work and a failed newest job are answered
  // before `sets` is read, so they show even when no list is given.
  if (in.activeJob) {
    return {QStringLiteral("Backup in progress"),
            qs(in.activeJob->backupSetName()) + QStringLiteral(" — %1%").arg(roundHalfAway(in.activeJob->progressPercent())),
            Tone::brand, QStringLiteral("sync")};
  }
  if (in.activeRestore) {
    const QString name = qs(in.activeRestore->backupSetName());
    // Without a total there is no ratio to show, so the text says "preparing" instead of a 0% that
    // restorePercent would return.
    const bool preparing = !in.restoreProgress || in.restoreProgress->bytesTotal < 1;
    return {QStringLiteral("Restore in progress"),
            preparing ? name + QStringLiteral(" — preparing")
                      : name + QStringLiteral(" — %1%").arg(roundHalfAway(restorePercent(in.restoreProgress))),
            Tone::brand, QStringLiteral("download")};
  }
  if (in.newestJob && in.newestJob->status() == "failed") {
    const auto& message = in.newestJob->errorMessage();
    return {QStringLiteral("Last backup failed"),
            message && !message->empty() ? qs(*message) : QStringLiteral("Unknown error"), Tone::error,
            QStringLiteral("error_outline")};
  }
  // A null list and an empty one read the same, and returning here is what allows the dereferences
  // below.
  if (!in.sets || in.sets->empty()) {
    return {QStringLiteral("No backup sets configured"), QStringLiteral("Add folders to start protecting your data"),
            Tone::warning, QStringLiteral("warning")};
  }
  // The list is not empty here, so no own set means at least one of another device; the singular
  // text fits a count of exactly 1.
  if (const SetCounts counts = setCounts(*in.sets); counts.own == 0) {
    // Other devices' sets run there: nothing of this machine is protected.
    return {QStringLiteral("No backup sets on this machine"),
            (counts.otherDevices == 1 ? QStringLiteral("The only backup set belongs to another device and runs there")
                                      : QStringLiteral("All %1 backup sets belong to other devices and run there")
                                            .arg(counts.otherDevices)) +
                QStringLiteral(" — add folders to protect this machine"),
            Tone::warning, QStringLiteral("warning")};
  }
  if (const SetsNeedingAttention attention = setsNeedingAttention(*in.sets); attention.total() > 0) {
    return {QStringLiteral("Needs attention"), attentionText(attention), Tone::warning, QStringLiteral("warning")};
  }
  return {QStringLiteral("Protected"), QStringLiteral("All backup sets are up to date"), Tone::success,
          QStringLiteral("shield")};
}

StatFigures statFigures(const StatInput& in) {
  StatFigures f;
  f.setsValue = QString::number(in.setCount);
  f.setsSubtitle = QStringLiteral("%1 active").arg(in.activeSetCount);
  if (in.otherDeviceSetCount > 0) {
    f.setsSubtitle += in.otherDeviceSetCount == 1 ? QStringLiteral(" · 1 on another device")
                                                  : QStringLiteral(" · %1 on other devices").arg(in.otherDeviceSetCount);
  }
  f.storageValue = formatBytes(in.storageUsed);
  f.storageSubtitle = QStringLiteral("Corvane Cloud · ") + formatBytes(in.storageLimit) + QStringLiteral(" limit");
  if (in.storedElsewhere > 0)
    f.storageSubtitle += QStringLiteral(" · ") + formatBytes(in.storedElsewhere) + QStringLiteral(" on other destinations");
  // A limit below 1 gives 0 and avoids dividing by zero. The result is not capped: 3072 used of
  // 2048 gives 1.5.
  f.storageFraction = in.storageLimit < 1 ? 0.0 : static_cast<double>(in.storageUsed) / static_cast<double>(in.storageLimit);
  f.healthValue = QString::number(roundHalfAway(in.healthPercent)) + QLatin1Char('%');
  f.healthSubtitle = QStringLiteral("%1 successful, %2 failed").arg(in.successful).arg(in.failed);
  if (in.backedUp < 1) {
    f.dedupValue = QStringLiteral("—");
  } else {
    // The share of bytes that did not need uploading: 8 backed up and 3 uploaded give (1 - 0.375)
    // * 100 = 62.5, shown as 63%.
    const double saved = (1.0 - static_cast<double>(in.uploaded) / static_cast<double>(in.backedUp)) * 100.0;
    f.dedupValue = QString::number(roundHalfAway(saved)) + QLatin1Char('%');
  }
  f.dedupSubtitle = formatBytes(in.backedUp - in.uploaded) + QStringLiteral(" saved");
  return f;
}

QString activeHeading(std::size_t running) {
  return running <= 1 ? QStringLiteral("Active Job") : QStringLiteral("Active Jobs");
}

double restorePercent(const std::optional<RestoreJobProgress>& progress) {
  if (!progress || progress->bytesTotal < 1) return 0.0;
  return static_cast<double>(progress->bytesDownloaded) / static_cast<double>(progress->bytesTotal) * 100.0;
}

QString jobRowSubtitle(const BackupJob& job) {
  return qs(job.jobType()) + QStringLiteral(" — ") + formatBytes(job.bytesUploaded());
}

QString setRowSubtitle(const BackupSet& set) {
  const QString text = folderCountText(set.includePaths().size()) + QStringLiteral(" — ") + qs(set.scheduleType());
  return set.ownedByAnotherDevice() ? text + QStringLiteral(" — another device's") : text;
}

QString setRowStatus(const BackupSet& set) {
  return set.lastRunStatus() ? qs(*set.lastRunStatus()) : QStringLiteral("idle");
}

QString heartbeatText(const std::optional<SystemTime>& last, SystemTime now) {
  if (!last) return QStringLiteral("Not yet synced");
  return QStringLiteral("Synced ") + timeAgo(wall(*last), wall(now));
}

QString formatLastSeen(const std::optional<SystemTime>& time, SystemTime now) {
  if (!time) return QStringLiteral("never");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *time).count();
  // A time ahead of `now` gives a negative age and also lands here, so a clock difference between
  // devices reads as "just now".
  if (seconds < 60) return QStringLiteral("just now");
  if (seconds < 3600) return QStringLiteral("%1m ago").arg(seconds / 60);
  if (seconds < 86400) return QStringLiteral("%1h ago").arg(seconds / 3600);
  const auto days = seconds / 86400;
  if (days < 30) return QStringLiteral("%1d ago").arg(days);
  // Months are blocks of 30 days with the remainder dropped, and there is no year step: 45 days
  // give 1mo and 365 days give 12mo.
  return QStringLiteral("%1mo ago").arg(days / 30);
}

QString platformIcon(const std::string& platform) {
  if (platform == "windows") return QStringLiteral("desktop_windows");
  if (platform == "win_server") return QStringLiteral("dns");
  if (platform == "mac") return QStringLiteral("laptop_mac");
  if (platform == "linux") return QStringLiteral("laptop");
  if (platform == "ios") return QStringLiteral("phone_iphone");
  if (platform == "android") return QStringLiteral("phone_android");
  return QStringLiteral("devices");
}

QString deviceLine(const RegisteredDevice& device, SystemTime now, std::optional<SystemTime> localLastBackup) {
  const auto at = [](const std::optional<IsoTime>& t) {
    return t ? std::optional<SystemTime>(t->time) : std::nullopt;
  };
  std::optional<SystemTime> lastBackup = at(device.lastBackupAt);
  // The local time replaces the account's only when that is absent or strictly older, so an old
  // local job cannot move the shown backup back.
  if (localLastBackup && (!lastBackup || *localLastBackup > *lastBackup)) lastBackup = localLastBackup;
  return qs(device.platform) + QStringLiteral(" · agent v") + qs(device.displayAgentVersion()) +
         QStringLiteral(" · last seen ") + formatLastSeen(at(device.lastSeenAt), now) +
         QStringLiteral(" · last backup ") + formatLastSeen(lastBackup, now);
}

std::optional<SystemTime> newestCompletedBackup(const std::vector<BackupJob>& jobs) {
  std::optional<SystemTime> newest;
  for (const BackupJob& job : jobs) {
    if (job.status() != "completed") continue;
    // A completed job without an end time is ranked by its start, so it still counts.
    const SystemTime ended = job.completedAt() ? job.completedAt()->time : job.startedAt().time;
    // End times are compared, so the result does not depend on the order of the jobs.
    if (!newest || ended > *newest) newest = ended;
  }
  return newest;
}

QString encryptionStateText(bool configured, bool unlocked) {
  // Checked first, so `unlocked` has no effect while no key is configured.
  if (!configured) return QStringLiteral("Not configured");
  return unlocked ? QStringLiteral("Unlocked") : QStringLiteral("Locked");
}

}  // namespace corvane::ui
