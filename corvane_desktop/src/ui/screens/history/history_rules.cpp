/*
 * Pure functions that pick the jobs to list and turn their values into text for chips, table
 * cells, detail tiles and the CSV. They keep no state. The CSV mixes two of the forms, taking the
 * start time as the details show it and the dedup figure as the table shows it, so a change to
 * either helper also changes the exported file.
 */
#include "ui/screens/history/history_rules.h"

#include <QtCore/QDateTime>

#include <cmath>

#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Both filters must match, and "all" switches its own filter off. The comparison is exact,
// including case, and the jobs keep their incoming order.
std::vector<BackupJob> filterJobs(const std::vector<BackupJob>& jobs, const QString& status, const QString& type) {
  std::vector<BackupJob> listed;
  const std::string s = status.toStdString();
  const std::string t = type.toStdString();
  for (const BackupJob& job : jobs) {
    if (s != "all" && job.status() != s) continue;
    if (t != "all" && job.jobType() != t) continue;
    listed.push_back(job);
  }
  return listed;
}

// Only the first character changes, so "full" becomes "Full".
QString chipLabel(const QString& value) {
  if (value == QLatin1String("all")) return QStringLiteral("All");
  if (value.isEmpty()) return value;
  return value.left(1).toUpper() + value.mid(1);
}

QString typeChipTooltip(const QString& value) {
  if (value == QLatin1String("full")) {
    return QStringLiteral("No job is stored as full: file backups are Incremental, server backups show under All");
  }
  if (value == QLatin1String("restore")) return QStringLiteral("Restores are not kept in the job history");
  return {};
}

// The time is shown in the machine's local zone. Month and day are not padded but hour and minute
// are: 5 March, 09:07 gives "3/5 09:07".
QString startedCell(const IsoTime& started) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(epochMillis(started.time));
  return QStringLiteral("%1/%2 %3:%4")
      .arg(t.date().month())
      .arg(t.date().day())
      .arg(t.time().hour(), 2, 10, QLatin1Char('0'))
      .arg(t.time().minute(), 2, 10, QLatin1Char('0'));
}

// The negated test sends NaN to the dash along with zero and negative values, so none of them
// reaches the integer cast. Small savings still round down: 0.4 gives "0%", 12.5 gives "13%".
QString dedupCell(double percent) {
  if (!(percent > 0)) return QStringLiteral("—");
  return QString::number(static_cast<long long>(std::round(percent))) + QLatin1Char('%');
}

// Unlike startedCell, this makes no conversion to local time.
QString startedDetail(const IsoTime& started) {
  // The stored form, with a blank between date and time.
  return qs(started.toIsoString()).replace(QLatin1Char('T'), QLatin1Char(' '));
}

// Zero stays a number here, "0.0%", where the table cell shows a dash.
QString dedupDetail(double percent) { return QString::number(percent, 'f', 1) + QLatin1Char('%'); }

std::vector<std::pair<QString, QString>> detailTiles(const BackupJob& job) {
  return {
      {QStringLiteral("Type"), qs(job.jobType())},
      {QStringLiteral("Started"), startedDetail(job.startedAt())},
      {QStringLiteral("Duration"), qs(job.durationFormatted())},
      {QStringLiteral("Files Processed"), QStringLiteral("%1 / %2").arg(job.filesProcessed()).arg(job.filesTotal())},
      {QStringLiteral("Data Processed"), formatBytes(job.bytesProcessed())},
      {QStringLiteral("Data Uploaded"), formatBytes(job.bytesUploaded())},
      {QStringLiteral("Total Chunks"), QString::number(job.chunksTotal())},
      {QStringLiteral("New Chunks"), QString::number(job.chunksNew())},
      {QStringLiteral("Deduped Chunks"), QString::number(job.chunksDeduped())},
      {QStringLiteral("Dedup Savings"), dedupDetail(job.dedupSavingsPercent())},
  };
}

// The text =a,"b" first becomes '=a,"b" and then "'=a,""b""". The apostrophe goes in before the
// quoting so that it ends up inside the quotes.
QString csvCell(const QString& text) {
  QString cell = text;
  if (!cell.isEmpty()) {
    // Spreadsheets can read a cell with such a start as a formula; the apostrophe makes it text.
    // Plain values are changed too: -5 becomes '-5.
    const QChar first = cell.front();
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
        first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r')) {
      cell.prepend(QLatin1Char('\''));
    }
  }
  if (cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) || cell.contains(QLatin1Char('\r')) ||
      cell.contains(QLatin1Char('\n'))) {
    // Inner quotes are doubled before the outer pair is added, or the outer pair would be doubled
    // as well.
    cell.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    cell = QLatin1Char('"') + cell + QLatin1Char('"');
  }
  return cell;
}

// Every row ends in CRLF, the last one included, and an empty list gives the header alone.
QString historyCsv(const std::vector<BackupJob>& jobs) {
  const QStringList header = {"Job ID",   "Backup Set", "Type",  "Status", "Started",
                              "Duration", "Uploaded",   "Dedup", "Error"};
  QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
  for (const BackupJob& job : jobs) {
    // The order must follow the header above, as nothing else ties a value to its column. A job
    // without an error still gets an empty last cell, which keeps the column count equal.
    const QStringList cells = {qs(job.id()),
                               qs(job.backupSetName()),
                               qs(job.jobType()),
                               qs(job.status()),
                               startedDetail(job.startedAt()),
                               qs(job.durationFormatted()),
                               formatBytes(job.bytesUploaded()),
                               dedupCell(job.dedupSavingsPercent()),
                               job.errorMessage() ? qs(*job.errorMessage()) : QString()};
    QStringList quoted;
    for (const QString& c : cells) quoted << csvCell(c);
    out += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
  }
  return out;
}

}  // namespace corvane::ui
