#pragma once
// Backup Now of the Server Backup tab: AppState::runBackup with the set,
// then "Backup started: <name>" in green, or "Failed: <error>" in red (a
// locked key, a set already running); messages only while `page` lives.
// One function, so the Backup page's shared run gate can take its place.
// GUI thread.
#include "models/backup_set.h"

class QWidget;

namespace corvane::ui {

struct PageContext;

void runServerSetNow(PageContext& context, QWidget* page, const BackupSet& set);

}  // namespace corvane::ui
