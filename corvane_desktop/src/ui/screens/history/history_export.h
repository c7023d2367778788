#pragma once
// The export of the job history: a save picker proposing
// "backup_history.csv" in the user's Documents, a question before an
// existing file is replaced, then the CSV (history_rules.h) written on the
// bridge's executor with a temporary name renamed into place (QSaveFile), so
// a failed write never leaves half a file. The outcome is a message: green
// "Exported to <path>" or red "Export failed: <reason>". Nothing reaches a
// page closed meanwhile. GUI thread.
#include <QtCore/QString>

#include <vector>

#include "models/backup_job.h"
#include "ui/widgets/page_context.h"

class QWidget;

namespace corvane::ui {

inline constexpr const char* kHistoryExportName = "backup_history.csv";

// The folder the picker starts in (Documents, else the home folder).
QString historyExportFolder();

// Starts the export of `jobs` for the page `owner`.
void exportHistory(PageContext& context, QWidget* owner, std::vector<BackupJob> jobs);

// Writes `text` as UTF-8 to `path` atomically; raises std::runtime_error with the reason.
void writeTextFileAtomically(const QString& path, const QString& text);

}  // namespace corvane::ui
