#pragma once
// The job history's rules, pure so tests read them without widgets: which
// jobs the filters list, the chips' labels and tooltips, the table's cell
// texts, the detail's Started form, and the CSV export (the listed jobs, the
// table's columns plus the job id and error, RFC 4180 quoting, and a
// leading ' before a cell that a spreadsheet would read as a formula).
// Any thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

#include "models/backup_job.h"

namespace corvane::ui {

inline const QStringList kHistoryStatuses = {"all", "completed", "failed", "running", "cancelled"};
inline const QStringList kHistoryTypes = {"all", "full", "incremental", "restore"};

// Jobs passing both filters ("all" or an exact match), in their order.
std::vector<BackupJob> filterJobs(const std::vector<BackupJob>& jobs, const QString& status, const QString& type);

// "All" for "all", else the value with its first letter in upper case.
QString chipLabel(const QString& value);
// The tooltip of a type chip that no stored job can match ("" for the others).
QString typeChipTooltip(const QString& value);

// "<month>/<day> <HH>:<MM>" of the local wall time, month and day without leading zeros.
QString startedCell(const IsoTime& started);
// "<n>%" rounded half away from zero when above 0, else "—".
QString dedupCell(double percent);
// "YYYY-MM-DD HH:MM:SS.mmm" (three more digits with microseconds) and "Z" for a UTC time.
QString startedDetail(const IsoTime& started);
// The value with one decimal and "%".
QString dedupDetail(double percent);

// The ten detail tiles: label and value, in order.
std::vector<std::pair<QString, QString>> detailTiles(const BackupJob& job);

// One cell of the CSV: a formula-like start gets a leading ', then quotes
// when the text holds a comma, a quote, a carriage return or a line feed
// (quotes doubled).
QString csvCell(const QString& text);
// The header and one line per job, each ended with CRLF.
QString historyCsv(const std::vector<BackupJob>& jobs);

}  // namespace corvane::ui
