/*
 * Turns restore-point data, counts and run figures into the exact strings the Restore page shows.
 * Nothing here keeps state: each function works from its arguments alone, so there is no order of
 * calls to respect. The longer texts are built from the smaller ones: a title takes the set name
 * and the destination's place, and both backup lines join a local time, a count and a size.
 * Missing values mostly shorten a text instead of failing, so an absent place, an unread count or
 * an empty notice is simply left out.
 */
#include "ui/screens/restore/restore_texts.h"

#include <QtCore/QDir>

#include <chrono>

#include "ui/helpers/formats.h"
#include "ui/screens/restore/restore_point_rules.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// Reads one string from the destination's cloud settings. Absent settings, settings that are not a
// JSON object, a missing key and a value of another type all give an empty string, which
// destinationPlace then treats as no place. The type check must precede get, which throws on a
// mismatch.
QString cloudText(const DestinationConfig& destination, const char* key) {
  const auto& config = destination.cloudConfig();
  if (!config || !config->is_object()) return {};
  auto it = config->find(key);
  if (it == config->end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QString _formatBytes(std::int64_t bytes) { return formatSize(bytes, SizeStyle::restoreWizard); }

QDateTime restoreLocalTime(const IsoTime& time) {
  // The cast drops whatever is finer than a millisecond, the finest step QDateTime holds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

std::optional<QString> destinationPlace(const DestinationConfig& destination) {
  QString place;
  switch (destination.destination()) {
    case BackupDestination::cloud:
      return std::nullopt;
    case BackupDestination::s3Compatible:
      place = cloudText(destination, "bucket");
      break;
    case BackupDestination::azureBlob:
      place = cloudText(destination, "container");
      break;
    // Each remaining kind is read as a folder; a missing path becomes "" and so ends as no place
    // below.
    default:
      place = QString::fromStdString(destination.localPath().value_or(""));
      break;
  }
  if (place.isEmpty()) return std::nullopt;
  return place;
}

QString restorePointSetName(const ManifestInfo& point) {
  // The set carried by the point counts only when its id matches the one the manifest recorded.
  // The name check keeps a matching set with a blank name from producing a blank title.
  const bool held = point.backupSet.id() == point.backupSetId && !point.backupSet.name().empty();
  return QString::fromStdString(held ? point.backupSet.name() : point.backupSetName);
}

QString restorePointTitle(const ManifestInfo& point) {
  QString title = restorePointSetName(point) + QStringLiteral("  →  ") +
                  QString::fromStdString(point.destination);
  const auto& destinations = point.backupSet.destinations();
  // The index belongs to the point but the list to the set it carries, and the two can disagree:
  // index 2 against two destinations must skip the place, not read past the end.
  if (point.destinationIndex && *point.destinationIndex < destinations.size()) {
    if (auto place = destinationPlace(destinations[*point.destinationIndex])) title += QStringLiteral(" (%1)").arg(*place);
  }
  return title;
}

QString mostRecentBackupText(const ManifestInfo& point) {
  QString text = restoreLocalTime(point.completedAt).toString(QStringLiteral("yyyy-MM-dd  HH:mm"));
  const QString size = _formatBytes(point.totalBytes());
  const QString dot = QStringLiteral("  ·  ");
  // These three types return before the countsKnown check below, so their count and size are shown
  // whether or not the counts are known. Moving that check up would change their text.
  if (point.type == "hyperv") return text + dot + countText(point.fileCount(), "VM disk", "VM disks") + dot + size;
  if (point.type == "sql") return text + dot + countText(sqlDbCount(point), "database", "databases") + dot + size;
  if (point.type == "sysstate") {
    return text + dot + countText(point.fileCount(), "system file", "system files") + dot + size;
  }
  // An older run's manifest listed by its head: the counts follow once read.
  if (!point.countsKnown()) return text;
  return text + dot + countText(point.fileCount(), "file", "files") + dot + size;
}

// Types are matched exactly, case included. "bmr" has no chip although restoreActionLabel gives it
// a label of its own.
std::optional<QString> restoreTypeChipText(const std::string& type) {
  if (type == "hyperv") return QStringLiteral("Hyper-V VM image");
  if (type == "sql") return QStringLiteral("SQL Server backup");
  if (type == "sysstate") return QStringLiteral("Windows System State");
  return std::nullopt;
}

QString restoreActionLabel(const std::string& type) {
  if (type == "hyperv") return QStringLiteral("Restore VMs");
  if (type == "sql") return QStringLiteral("Restore Databases");
  if (type == "sysstate") return QStringLiteral("Restore System State");
  if (type == "bmr") return QStringLiteral("Reassemble Image");
  return QStringLiteral("Browse");
}

QString restoreUnavailableTooltip() {
  return QStringLiteral(
      "Sources for this backup are stored on another device — the chunks are not reachable from here. Sign in on "
      "the device that owns this set, or run the backup again from this device with a cloud destination so it "
      "becomes restorable account-wide.");
}

QString lockedNoticeText(std::int64_t n) {
  return QStringLiteral("%1 additional backup%2 hidden — encryption is locked. Open Settings → Backup Encryption "
                        "to unlock.")
      .arg(n)
      .arg(n == 1 ? QString() : QStringLiteral("s"));
}

QString lockedOnlyTitle(std::int64_t n) {
  return QStringLiteral("%1 backup%2 require encryption unlock").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

QString listingGapsText(std::int64_t parseErrorCount, const std::string& unreadableDestinations,
                        std::int64_t earlierKeyCount, std::int64_t otherDeviceKeyCount,
                        const std::string& shortDestinations) {
  // Sentences are gathered in a fixed order and joined by single spaces, so with nothing to report
  // the join gives an empty string. A count of zero or below adds no sentence.
  QStringList parts;
  if (parseErrorCount > 0) {
    parts << QStringLiteral("%1 could not be read and %2 not listed.")
                 .arg(countText(parseErrorCount, "backup", "backups"),
                      parseErrorCount == 1 ? QStringLiteral("is") : QStringLiteral("are"));
  }
  if (earlierKeyCount > 0) {
    // The verb travels inside the counted noun, so one reads "1 backup is encrypted" and two "2
    // backups are encrypted"; the second argument only serves the later "is not listed".
    parts << QStringLiteral("%1 encrypted under an earlier key that this machine no longer has and %2 not listed.")
                 .arg(countText(earlierKeyCount, "backup is", "backups are"),
                      earlierKeyCount == 1 ? QStringLiteral("is") : QStringLiteral("are"));
  }
  if (otherDeviceKeyCount > 0) {
    parts << QStringLiteral("%1 encrypted under another device's key and %2 not listed: restore %3 on the device "
                            "that owns the set.")
                 .arg(countText(otherDeviceKeyCount, "backup is", "backups are"),
                      otherDeviceKeyCount == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                      otherDeviceKeyCount == 1 ? QStringLiteral("it") : QStringLiteral("them"));
  }
  if (!unreadableDestinations.empty()) {
    // The message is appended, not passed through arg, so a percent sign in it stays as written.
    // It arrives without its full stop, which is added here.
    parts << QString::fromStdString(unreadableDestinations) +
                 QStringLiteral(". Backups stored there may be missing from this list.");
  }
  if (!shortDestinations.empty()) parts << QString::fromStdString(shortDestinations);
  return parts.join(QLatin1Char(' '));
}

QString formatManifestDate(const ManifestInfo& point) {
  return restoreLocalTime(point.completedAt).toString(QStringLiteral("yyyy-MM-dd  HH:mm")) +
         QStringLiteral("  ·  %1 · %2").arg(countText(point.fileCount(), "file", "files"), _formatBytes(point.totalBytes()));
}

QString formatDate(const QDate& day) {
  // Day and month are padded to two digits with zeros, the year is not padded: 5 March 2026 gives
  // "05/03/2026".
  return QStringLiteral("%1/%2/%3")
      .arg(day.day(), 2, 10, QLatin1Char('0'))
      .arg(day.month(), 2, 10, QLatin1Char('0'))
      .arg(day.year());
}

QString formatTime(const QDateTime& time) { return time.toString(QStringLiteral("HH:mm")); }

QString formatModified(const IsoTime& time) {
  return restoreLocalTime(time).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

RestorePathExamples restorePathExamples(HostSystem system, const QString& home) {
  if (system == HostSystem::windows) {
    return {QStringLiteral("C:\\RestoredFiles"), QStringLiteral("C:\\Downloads\\restored.zip"),
            QStringLiteral("C:\\Temp\\Corvane")};
  }
  // Whole paths, so an example typed as shown is taken.
  const QDir homeDir(home);
  return {homeDir.filePath(QStringLiteral("RestoredFiles")), homeDir.filePath(QStringLiteral("Downloads/restored.zip")),
          QStringLiteral("/tmp/Corvane")};
}

QString formatDuration(std::int64_t milliseconds) {
  if (milliseconds < 1) return QStringLiteral("—");
  // Whole seconds decide the form, so 999 ms reads "0 sec". For 5,430,000 ms there are 5,430
  // seconds: one hour, then 1,830 left over, which is 30 minutes, giving "1h 30m". Hours are not
  // folded into days. The last line needs no remainder for its minutes because an hour or more has
  // already returned.
  const std::int64_t seconds = milliseconds / 1000;
  if (seconds < 60) return QStringLiteral("%1 sec").arg(seconds);
  if (seconds >= 3600) return QStringLiteral("%1h %2m").arg(milliseconds / 3600000).arg((seconds % 3600) / 60);
  return QStringLiteral("%1m %2s").arg(milliseconds / 60000).arg(seconds % 60);
}

QString formatRate(std::int64_t bytesPerSecond) {
  if (bytesPerSecond < 1024) return QStringLiteral("%1 B/s").arg(bytesPerSecond);
  // The unit is chosen from the exact number, before rounding, so 1,048,575 still reads "1024.0
  // KB/s" and one byte more reads "1.0 MB/s".
  if (bytesPerSecond > 1048575)
    return QStringLiteral("%1 MB/s").arg(static_cast<double>(bytesPerSecond) / 1048576.0, 0, 'f', 1);
  return QStringLiteral("%1 KB/s").arg(static_cast<double>(bytesPerSecond) / 1024.0, 0, 'f', 1);
}

int restorePercent(std::int64_t bytesDone, std::int64_t bytesTotal) {
  if (bytesTotal < 1) return 0;
  // Working in double avoids overflowing the 64-bit product. Adding a half before the cast rounds:
  // 2 of 3 is 66.67, becomes 67.17 and is cut to 67. For the same reason 995 of 1,000 already
  // shows 100.
  return static_cast<int>(static_cast<double>(bytesDone) * 100.0 / static_cast<double>(bytesTotal) + 0.5);
}

QStringList restoreErrorLines(const std::vector<std::string>& errors) {
  // The heading counts all errors, including those past the fifth that are not listed, and is
  // present even for an empty list.
  QStringList lines{countText(static_cast<std::int64_t>(errors.size()), "error", "errors") + QLatin1Char(':')};
  for (std::size_t i = 0; i < errors.size() && i < 5; ++i)
    lines << QStringLiteral("• ") + QString::fromStdString(errors[i]);
  return lines;
}

}  // namespace corvane::ui
