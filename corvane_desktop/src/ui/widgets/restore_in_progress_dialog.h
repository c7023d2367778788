#pragma once
// The refusal every restore page shows when a restore of the same backup set
// runs already: "Restore already in progress", "A restore is already running
// for "<set name>". Wait for it to finish, or cancel it first, then start a
// new restore." ("this set" in place of the quoted name when there is none),
// and one button "OK". Object name "restoreInProgress". GUI thread.
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace corvane::ui {

class Presenter;

QString restoreInProgressText(const std::optional<QString>& setName);
void showRestoreInProgressDialog(Presenter& presenter, const std::optional<QString>& setName,
                                 std::function<void()> onClosed = {});

}  // namespace corvane::ui
