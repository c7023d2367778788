/*
 * Turns running counts into a short status text, and that text or a default into the tooltip; no
 * state is kept.
 */
#include "ui/app/tray_texts.h"

namespace corvane::ui {

namespace {

// Adds an s unless the count is exactly 1: "1 backup", "2 backups", "0 backups".
QString counted(int count, const char* noun) {
  return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun)).arg(count == 1 ? "" : "s");
}

}  // namespace

std::optional<QString> trayStatusText(bool backupsRunning, bool restoresRunning, int n, int e, int r) {
  if (backupsRunning && restoresRunning) return counted(n, "backup") + QStringLiteral(" + ") + counted(r, "restore");
  if (restoresRunning) return counted(r, "restore") + QStringLiteral(" running");
  if (!backupsRunning) return std::nullopt;
  if (e > 0 && n == 0) return QStringLiteral("Service is running ") + counted(e, "backup");
  // Here n is not 0, so the total is at least 2 and the plural is fixed: n = 2 and e = 1 give "3
  // backups running (1 in service)".
  if (e > 0) return QStringLiteral("%1 backups running (%2 in service)").arg(n + e).arg(e);
  return counted(n, "backup") + QStringLiteral(" running");
}

QString trayTooltip(bool backupRunning, const std::optional<QString>& statusText, bool restoreRunning) {
  const QString prefix = QStringLiteral("Corvane — ");
  // Checked first, so idle wins over any status text.
  if (!backupRunning && !restoreRunning) return prefix + QStringLiteral("Idle");
  if (statusText) return prefix + *statusText;
  if (backupRunning && restoreRunning) return prefix + QStringLiteral("Backup + restore running");
  return prefix + (backupRunning ? QStringLiteral("Running backup...") : QStringLiteral("Running restore..."));
}

}  // namespace corvane::ui
