#pragma once
// The "Run Now" of a backup set, written once for every page that offers it
// (the Files tab, the Server Backup and AI Assets tabs), in this order:
//  1-2. AppState::startRefusal, in the brief wording of startRefusalText:
//     a set of another device: the red message "<"name"> is owned by another
//     device — run it there."; a set this window runs already: "<"name"> is
//     already running"; nothing runs;
//  3. the encryption gate (`gate`: the key test off the GUI thread, the
//     locked dialog, the first-encryption prompt); it calls its `run` at
//     most once, or not at all when the backup must not start;
//  4. AppState::runBackup: the green "Backup started: <name>" once the run
//     started, or the red `failurePrefix` ("Failed to start backup: " unless
//     the page names another) and the error when it was refused (already
//     running here or in another process, quitting).
// Nothing is shown, asked or started once `owner` is gone. GUI thread.
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

#include "models/backup_set.h"

namespace corvane::ui {

struct PageContext;

// What stands between the click and the run: calls `run` (on the GUI
// thread, at most once) when the backup may start.
using RunNowGate = std::function<void(PageContext& context, QObject* owner, std::function<void()> run)>;

// A gate that lets every run through at once.
void openRunNowGate(PageContext& context, QObject* owner, std::function<void()> run);

void runSetNow(PageContext& context, QObject* owner, const BackupSet& set, const RunNowGate& gate,
               const QString& failurePrefix = QStringLiteral("Failed to start backup: "));

}  // namespace corvane::ui
