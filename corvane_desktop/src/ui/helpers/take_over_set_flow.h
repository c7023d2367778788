#pragma once
// The take-over of another device's backup set from a page, written once
// for every page that offers it (the Files tab and the Server Backup tab):
// a dialog that says what taking it over does (setTakeOverEffects), "Take
// Over" or "Cancel"; then AppState::takeOverBackupSet; then a green message,
// or the page's notice with why nothing was taken over (a run of the set
// live at its destination, the account unreachable or refusing, not signed
// in), kept until the user dismisses it (a red message when the page has
// none). Nothing happens after the dialog when `page` is gone by then; the
// take-over itself runs to its end on a worker. GUI thread.
#include <QtCore/QString>

#include <optional>

#include "models/backup_set.h"

class QWidget;

namespace corvane::ui {

struct PageContext;
class NoticeBox;
class DecisionDialog;

// The confirmation for `set`, its owner named `ownerName` (the device's name
// as the account lists it, or empty). Object name "takeOverSet"; its buttons
// "takeOverSet.Cancel" (0) and "takeOverSet.Take Over" (1).
DecisionDialog* makeTakeOverDialog(const BackupSet& set, const QString& ownerName);

// "Taken over by <device> on <when>: this machine no longer runs it." for a
// set another installation took over from this machine ("another device"
// when its name is not known); nothing otherwise. The line of the set's
// card on the Files tab and on the Server Backup tab.
std::optional<QString> takenOverText(const BackupSet& set, const QString& otherDeviceName);

void runTakeOverSetFlow(PageContext& context, QWidget* page, const BackupSet& set, const QString& ownerName,
                        NoticeBox* notice);

}  // namespace corvane::ui
