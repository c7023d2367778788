#pragma once
// The tray's texts. Pure.
//  - trayStatusText: what the main window hands the tray from the running
//    counts: n this window's backups, e the background runner's, r restores
//    ("3 backups running (1 in service)", "Service is running 1 backup",
//    "1 backup + 2 restores", "2 restores running"; none when idle).
//  - trayTooltip: "Corvane — " and the status text, or the case's default
//    ("Backup + restore running", "Running backup...", "Running
//    restore..."); "Corvane — Idle" when nothing runs.
#include <QtCore/QString>

#include <optional>

namespace corvane::ui {

std::optional<QString> trayStatusText(bool backupsRunning, bool restoresRunning, int n, int e, int r);
QString trayTooltip(bool backupRunning, const std::optional<QString>& statusText, bool restoreRunning);

}  // namespace corvane::ui
