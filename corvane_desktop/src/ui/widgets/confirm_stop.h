#pragma once
// The confirmation before a run is stopped ("Cancel running backup?",
// "Cancel running restore?"): a modal dialog with the title, the text, a
// neutral "Keep running" (answers no) and a red confirming button such as
// "Cancel backup" (answers yes). Closing it any other way answers no;
// neither a click outside nor Escape closes it. `onAnswer` hears the answer
// once. Object name "confirmStop". GUI thread.
#include <QtCore/QString>

#include <functional>
#include <string>

namespace corvane::ui {

class Presenter;

void confirmStop(Presenter& presenter, const QString& title, const QString& text, const QString& confirmLabel,
                 std::function<void(bool)> onAnswer);

// What stopping a backup of `backupType` ("file", "hyperv", "sql", "bmr",
// "sysstate") does, in the user's words: how soon it stops, what it cleans
// up on the machine, what stays at the destination, and that the run leaves
// no restore point.
QString backupCancelText(const std::string& backupType);

// What stopping a file restore does, in the same words.
QString fileRestoreCancelText();

}  // namespace corvane::ui
