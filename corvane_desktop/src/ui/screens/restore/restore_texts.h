#pragma once
// The Restore page's texts that need no widget: sizes, the restore-point
// card's lines, the notices above the cards and the labels of the day and
// time pickers. Times are shown in local time. Pure functions; any thread.
#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <QtCore/QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/destination_config.h"
#include "models/iso_time.h"
#include "services/catalog/manifest_info.h"
#include "ui/platform/host_system.h"

namespace corvane::ui {

// The size text of every step of the page: "<n> B" below 1,024, KB and MB
// with one decimal, from 1 GiB GB with two ("1.00 GB").
QString _formatBytes(std::int64_t bytes);

// A model time as a local QDateTime.
QDateTime restoreLocalTime(const IsoTime& time);

// Where on its kind a destination keeps its backups: the folder of a
// folder-like kind, "<bucket>" of S3, "<container>" of Azure; nothing for
// the built-in cloud.
std::optional<QString> destinationPlace(const DestinationConfig& destination);
// "<set name>  →  <display name>", then " (<place>)" when there is one.
// The name a restore point is shown under: its set's current name while this
// machine holds the set (a renamed set's older points read as it is called
// now), else the name its manifest recorded.
QString restorePointSetName(const ManifestInfo& point);
QString restorePointTitle(const ManifestInfo& point);
// What follows the bold "Most Recent Backup: ": "<year>-<MM>-<DD>  <HH>:<mm>",
// then "  ·  " and the count by type with the size. A file restore point
// listed by its head alone (its file list not read yet) shows the time only.
QString mostRecentBackupText(const ManifestInfo& point);
// "Hyper-V VM image", "SQL Server backup", "Windows System State"; nothing
// for other types.
std::optional<QString> restoreTypeChipText(const std::string& type);
// "Restore VMs", "Restore Databases", "Restore System State", "Reassemble
// Image", else "Browse".
QString restoreActionLabel(const std::string& type);
// The tooltip of "Restore unavailable".
QString restoreUnavailableTooltip();

// "<n> additional backup<s> hidden — encryption is locked. Open Settings →
// Backup Encryption to unlock."
QString lockedNoticeText(std::int64_t lockedCount);
// "<n> backup<s> require encryption unlock" (no readable restore point).
QString lockedOnlyTitle(std::int64_t lockedCount);
// The notice of what the listing could not read: "<n> backup<s> could not be
// read and <is|are> not listed." for manifests that did not parse, and the
// command line's sentence about unreadable destinations (with "Backups
// stored there may be missing from this list."); the points under an
// earlier key this machine no longer has, and those of another device's
// set under that device's key, are counted each in a sentence of their own;
// empty when there is nothing to say.
// A destination that lists fewer points than this machine stored there
// (`shortDestinations`, already in sentences) is said last.
QString listingGapsText(std::int64_t parseErrorCount, const std::string& unreadableDestinations,
                        std::int64_t earlierKeyCount = 0, std::int64_t otherDeviceKeyCount = 0,
                        const std::string& shortDestinations = {});

// "<YYYY>-<MM>-<DD>  <HH>:<mm>  ·  <n> files · <size>" of a restore point
// (its counts as they stand: read its file list first).
QString formatManifestDate(const ManifestInfo& point);
// "<DD>/<MM>/<year>".
QString formatDate(const QDate& day);
// "<HH>:<mm>".
QString formatTime(const QDateTime& time);
// A file's modification time in the list: "<YYYY>-<MM>-<DD> <HH>:<mm>".
QString formatModified(const IsoTime& time);

// The example paths of the Destination step, in its fields' hints and its
// refusals of a path that is not whole: a folder to restore into, a ZIP
// file and a staging folder, each of the system's own form (on Linux in the
// user's home folder `home` and under /tmp; `home` is not read on Windows).
struct RestorePathExamples {
  QString folder;
  QString zip;
  QString temp;
};
RestorePathExamples restorePathExamples(HostSystem system, const QString& home);

// The run's texts:
//  - formatDuration: "—" below 1 ms; whole seconds below a minute ("59
//    sec"); "<h>h <m>m" from an hour on ("1h 30m"); otherwise "<m>m <s>s"
//    ("1m 0s"). Every division is whole.
//  - formatRate: "<n> B/s" below 1,024; "<x.y> MB/s" from 1,048,576 on;
//    otherwise "<x.y> KB/s".
//  - restorePercent: bytes done over bytes total as a whole percentage,
//    rounded, 0 when the total is below 1.
//  - restoreErrorLines: "<count> errors:" (always this plural) and the first
//    five errors, each as "• <error>".
QString formatDuration(std::int64_t milliseconds);
QString formatRate(std::int64_t bytesPerSecond);
int restorePercent(std::int64_t bytesDone, std::int64_t bytesTotal);
QStringList restoreErrorLines(const std::vector<std::string>& errors);

}  // namespace corvane::ui
