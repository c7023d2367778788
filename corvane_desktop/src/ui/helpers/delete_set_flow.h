#pragma once
// The deletion of a backup set from a page, written once for every page that
// offers it (the Files tab and the Server Backup tab): the delete dialog,
// then AppState::removeBackupSetWithCleanup with the three answers, then one
// message with the clean-up's summary: green for 4 s, or amber for 8 s when
// a step failed (the set is gone all the same).
//
// The state does the checks (the run lease for the whole clean-up, the
// backend's deletion of an own set first, no wipe or report deletion of a
// mirror); the flow repeats none of them. A refusal it raises or reports
// (the set is running, the account kept the set) or a failed removal keeps
// the set: the page's notice says so and why (deleteRefusalNotice) until the
// user dismisses it (a red message when the page has no notice);
// "backup set <id> not found" (removed meanwhile, by a synchronisation for
// instance) shows nothing.
//
// Nothing happens after the dialog when `page` is gone by then; the removal
// itself runs to its end on a worker when the page closes meanwhile, and its
// message is then dropped. `done` (optional) runs when the flow ends,
// whichever way, while the page lives. GUI thread.
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>

#include "models/backup_set.h"

class QWidget;

namespace corvane::ui {

struct PageContext;
class NoticeBox;

// How a removal that kept the set ended.
enum class DeleteRefusal {
  refusedHere,       // the state refused before deleting anything (the set runs)
  refusedByAccount,  // the account refused to delete it: nothing deleted anywhere
  failedHere,        // removing it from this machine failed: it stays here whole
};
struct NoticeTexts {
  QString title;
  QString text;
};
// The notice for a kept set named `setName`, with the failure's text.
NoticeTexts deleteRefusalNotice(DeleteRefusal how, const std::string& setName, const std::string& error);

void runDeleteSetFlow(PageContext& context, QWidget* page, const BackupSet& set, NoticeBox* notice,
                      std::function<void()> done = {});

}  // namespace corvane::ui
