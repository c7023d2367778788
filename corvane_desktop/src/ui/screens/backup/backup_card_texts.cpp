/*
 * Turns backup sets, job rows and live progress into the texts and flags a card shows, without
 * touching a widget or the database. setCardView() combines the smaller helpers for a set, while
 * three job functions cover a run that is pending, one that reports progress directly and one
 * known only from its row. The current time is passed in, so the same input gives the same pause
 * and elapsed texts.
 */
#include "ui/screens/backup/backup_card_texts.h"

#include <chrono>
#include <algorithm>
#include <cmath>

#include "ui/helpers/formats.h"
#include "ui/helpers/schedule_text.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// The folder's own name: the text after the last separator ("\\" or "/",
// so paths of this machine read alike), a trailing one ignored.
QString lastComponent(const std::string& path) {
  // For "C:\\data\\photos\\" the loop drops the final separator and the result is "photos". The
  // size check keeps a lone "/" from becoming empty.
  QString p = QString::fromStdString(path);
  while (p.size() > 1 && (p.endsWith(QLatin1Char('\\')) || p.endsWith(QLatin1Char('/')))) p.chop(1);
  // lastIndexOf() answers -1 for a separator that does not occur, so the larger value is the last
  // separator of either kind, or -1 when there is none and the whole text is returned.
  const qsizetype cut = std::max(p.lastIndexOf(QLatin1Char('\\')), p.lastIndexOf(QLatin1Char('/')));
  return cut < 0 || cut + 1 >= p.size() ? p : p.mid(cut + 1);
}

QString size(std::int64_t n) { return formatSize(n, SizeStyle::filesTab); }

}  // namespace

QString quotedName(const std::string& name) {
  return QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"');
}

QDateTime localDateTimeOf(const IsoTime& time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time.time_since_epoch()).count();
  // Without a time zone argument Qt answers local time, which the pause and last-run texts need.
  return QDateTime::fromMSecsSinceEpoch(ms);
}

bool isPaused(const BackupSet& set, const QDateTime& now) {
  // A pause that ends exactly at now is already over.
  return set.pausedUntil() && localDateTimeOf(*set.pausedUntil()) > now;
}

// Schedule first, then exactly one email pill, then the options that apply; the order here is the
// order on the card.
std::vector<OptionPill> optionPills(const BackupSet& set, HostSystem system) {
  std::vector<OptionPill> pills;
  if (auto detail = scheduleDetailPill(scheduleFieldsOf(set))) pills.push_back({*detail, OptionPillTone::schedule, {}});
  // The failures-only flag counts just while email is on; with email off it is ignored and "Email
  // off" is shown.
  if (set.emailNotification() && set.emailOnlyOnFailure()) {
    pills.push_back({QStringLiteral("Email: warnings/failures only"), OptionPillTone::email, {}});
  } else if (set.emailNotification()) {
    pills.push_back({QStringLiteral("Email: every run"), OptionPillTone::email, {}});
  } else {
    pills.push_back({QStringLiteral("Email off"), OptionPillTone::emailOff, {}});
  }
  // The stored flag alone is not enough: the pill also needs a file backup and a system that has
  // shadow copies, so a set made elsewhere shows none here.
  if (set.vssEnabled() && set.backupType() == "file" && hasShadowCopies(system)) {
    pills.push_back({QStringLiteral("VSS"), OptionPillTone::option,
                     QStringLiteral("No effect yet: file backups read files directly, without a shadow copy.")});
  }
  if (set.cdpEnabled()) {
    pills.push_back({QStringLiteral("CDP"), OptionPillTone::option,
                     QStringLiteral("No effect yet: nothing watches files or starts backups from this option.")});
  }
  if (set.isServerBackup()) {
    pills.push_back({QString::fromStdString(set.backupType()).toUpper(), OptionPillTone::serverType, {}});
  }
  return pills;
}

std::optional<QString> lastFailureText(const BackupSet& set, const BackupJob* lastJob) {
  // A set that has never run has no status and counts as not failed.
  if (set.lastRunStatus().value_or("") != "failed") return std::nullopt;
  // The job's text is used only when that job failed as well and has a message; a missing job or
  // one with another status leads to the general sentence below.
  if (lastJob && lastJob->status() == "failed" && lastJob->errorMessage() && !lastJob->errorMessage()->empty())
    return QStringLiteral("Failed: ") + QString::fromStdString(*lastJob->errorMessage());
  return QStringLiteral("The last run failed. The History page lists its details.");
}

std::optional<QString> lastWarningText(const BackupSet& set, const BackupJob* lastJob) {
  // A completed row carries an error only when the run warned (earlier
  // points under a key this machine no longer has).
  if (set.lastRunStatus().value_or("") != "completed") return std::nullopt;
  // Unlike a failure, a warning has no general sentence: without a completed job that carries a
  // message there is nothing to show.
  if (!lastJob || lastJob->status() != "completed" || !lastJob->errorMessage() || lastJob->errorMessage()->empty())
    return std::nullopt;
  return QStringLiteral("Warning: ") + QString::fromStdString(*lastJob->errorMessage());
}

// Fills the whole card for one set. Two conditions decide most of the flags: a mirror, owned by
// another device, can only be looked at or taken over, and a paused set offers Resume in place of
// Pause.
SetCardView setCardView(const BackupSet& set, bool running, const QDateTime& now, bool runningElsewhere,
                        const BackupJob* lastJob, const SetOwnerTexts& whose) {
  SetCardView v;
  v.name = QString::fromStdString(set.name());
  v.mirror = set.ownedByAnotherDevice();
  // Adds the device's name to the text the view already starts with; an unknown name leaves that
  // text alone.
  if (v.mirror && !whose.otherDeviceName.isEmpty()) v.otherDevice += QStringLiteral(" · ") + whose.otherDeviceName;
  v.thisDevice = !v.mirror && whose.nameShared;
  v.summaryLine = QStringLiteral("%1 · %2 · %3")
                      .arg(folderCountText(set.includePaths().size()),
                           QString::fromStdString(set.scheduleType()),
                           QString::fromStdString(destinationLabel(set.destination())));
  // A set without a recorded size gets no size line at all.
  if (set.totalSizeBytes() > 0)
    v.sizeLine = QStringLiteral("%1 · %2 files").arg(size(set.totalSizeBytes())).arg(set.fileCount());
  const bool paused = isPaused(set, now);
  // Chip and status exclude each other: a paused set gets the chip, and its status is not filled
  // in.
  if (paused) {
    v.pausedChip = QStringLiteral("Paused until ") + formatPauseUntil(localDateTimeOf(*set.pausedUntil()), now);
  } else {
    // A run in another process shows as "running". One in this process keeps the status of the
    // last run here, or "idle" if there was none.
    v.status = runningElsewhere && !running ? QStringLiteral("running")
                                            : QString::fromStdString(set.lastRunStatus().value_or("idle"));
  }
  v.enabled = set.enabled();
  v.switchEnabled = !paused && !v.mirror;
  // Both lists grow together, so the chip at index i belongs to the full path at index i.
  for (const auto& p : set.includePaths()) {
    v.folderChips << lastComponent(p);
    v.folderPaths << QString::fromStdString(p);
  }
  if (!set.excludePatterns().empty()) {
    QStringList patterns;
    for (const auto& p : set.excludePatterns()) patterns << QString::fromStdString(p);
    v.excludes = QStringLiteral("Excludes: ") + patterns.join(QStringLiteral(", "));
  }
  v.pills = optionPills(set);
  v.footer = set.lastRun() ? QStringLiteral("Last run: ") + timeAgo(localDateTimeOf(*set.lastRun()), now)
                           : QStringLiteral("Never run");
  // While a run is going on, the previous outcome is held back, wherever that run takes place.
  if (!running && !runningElsewhere) {
    v.failure = lastFailureText(set, lastJob);
    v.warning = lastWarningText(set, lastJob);
  }
  v.logShown = set.lastRunLogPath().has_value();
  v.editEnabled = !v.mirror;
  v.deleteEnabled = !v.mirror;
  // Pausing stores the set switched off and its end switches it on: a set
  // the user switched off is never paused, so a pause cannot turn it on. A
  // pause that has ended (the scheduler has not switched the set back on
  // yet) left the set off itself: that set is offered Pause again.
  v.pauseShown = !paused && !v.mirror && (set.enabled() || set.pausedUntil().has_value());
  // Needs the pause that pauseShown rules out, so the two buttons are never offered together.
  v.resumeShown = paused && !v.mirror;
  v.cancelShown = running;
  v.runShown = !running;
  // Stricter than runShown: the button may be visible yet disabled, for example while another
  // process runs the set or while the set is switched off.
  v.runEnabled = set.enabled() && !paused && !v.mirror && !runningElsewhere;
  v.takeOverShown = v.mirror;
  // The text of a take-over that is not settled yet goes before the one derived from the set
  // itself.
  v.takenOver = whose.takeOverUnsettled ? whose.takeOverUnsettled : takenOverText(set, whose.otherDeviceName);
  return v;
}

JobCardView pendingJobView(const BackupJob& job) {
  JobCardView v;
  v.pending = true;
  v.title = QStringLiteral("Scanning files: %1...").arg(QString::fromStdString(job.backupSetName()));
  return v;
}

JobCardView progressJobView(const BackupJob& job, const RunnerProgress& p) {
  JobCardView v;
  const QString name = QString::fromStdString(job.backupSetName());
  // The phase picks one of two layouts. During scanning no percentage is filled in, and the
  // function returns before the transfer figures.
  v.scanning = p.phase == "scanning";
  if (v.scanning) {
    v.title = QStringLiteral("Scanning: ") + name;
    v.line = QStringLiteral(
        "Walking the source folders to enumerate files. Larger sets take a few minutes; transfer starts as soon as "
        "scanning completes.");
    v.metrics = {{QStringLiteral("Files found"), countText(p.filesProcessed, "file", "files")},
                 {QStringLiteral("Bytes scanned"), size(p.bytesProcessed)},
                 {QStringLiteral("Elapsed Time"), formatDurationMs(p.elapsedMs)}};
    return v;
  }
  v.title = QStringLiteral("Backing up: ") + name;
  // The bytes the destination holds, and never 100 while the run goes on.
  v.percentValue = static_cast<int>(std::lround(livePercent(p.fraction() * 100.0)));
  // Made from the rounded number, so the text and percentValue cannot disagree.
  v.percent = QStringLiteral("%1%").arg(v.percentValue);
  // With no current file the line is empty.
  v.line = QString::fromStdString(p.currentFile.value_or(""));
  v.metrics = {{QStringLiteral("Estimated Time Left"), formatDurationMs(p.etaMs)},
               {QStringLiteral("Backup Progress"),
                QStringLiteral("%1 / %2 (%3)").arg(size(p.bytesProcessed), size(p.totalBytes), countText(p.filesProcessed, "file", "files"))},
               {QStringLiteral("Elapsed Time"), formatDurationMs(p.elapsedMs)},
               {QStringLiteral("Transfer Rate"), formatRate(p.speed, RateStyle::filesTab)}};
  return v;
}

// Same two layouts as progressJobView(), but read from the stored row of a run this process does
// not drive; the line names who runs it instead of a file, and there is no estimate or transfer
// rate.
JobCardView externalJobView(const BackupJob& row, const QDateTime& now) {
  JobCardView v;
  const QString name = QString::fromStdString(row.backupSetName());
  // A start time later than now, as after a clock change, would give a negative span; it counts as
  // 0.
  const std::int64_t elapsedMs = std::max<qint64>(0, localDateTimeOf(row.startedAt()).msecsTo(now));
  const QString by = QStringLiteral("Run by the background service or another Corvane process");
  if (row.currentPhase().value_or("") == "scanning") {
    v.scanning = true;
    v.title = QStringLiteral("Scanning: ") + name;
    v.line = by;
    v.metrics = {{QStringLiteral("Files found"), countText(row.filesProcessed(), "file", "files")},
                 {QStringLiteral("Bytes scanned"), size(row.bytesProcessed())},
                 {QStringLiteral("Elapsed Time"), formatDurationMs(elapsedMs)}};
    return v;
  }
  v.title = QStringLiteral("Backing up: ") + name;
  // Clamped before rounding: 42.6 becomes 43, and a stored 120 becomes 100.
  v.percentValue = static_cast<int>(std::lround(std::clamp(row.progressPercent(), 0.0, 100.0)));
  v.percent = QStringLiteral("%1%").arg(v.percentValue);
  v.line = by;
  // A total of 0 means there is none to compare with, so only the processed count is shown instead
  // of "5 of 0 files".
  const QString files = row.filesTotal() > 0 ? QStringLiteral("%1 of %2 files").arg(row.filesProcessed()).arg(row.filesTotal())
                                             : countText(row.filesProcessed(), "file", "files");
  v.metrics = {{QStringLiteral("Backup Progress"), QStringLiteral("%1 (%2)").arg(size(row.bytesProcessed()), files)},
               {QStringLiteral("Uploaded"), size(row.bytesUploaded())},
               {QStringLiteral("Elapsed Time"), formatDurationMs(elapsedMs)}};
  return v;
}

QString pauseMessage(const std::string& name, int hours, const QDateTime& until, const QDateTime& now) {
  return QStringLiteral("%1 paused for %2 hour%3 (resumes %4)")
      .arg(quotedName(name))
      .arg(hours)
      .arg(hours == 1 ? QString() : QStringLiteral("s"), formatPauseUntil(until, now));
}

QString resumeMessage(const std::string& name) { return quotedName(name) + QStringLiteral(" resumed"); }

}  // namespace corvane::ui
