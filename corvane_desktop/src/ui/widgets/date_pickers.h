#pragma once
// The date and time pickers of the pages, as dialogs opened through the
// presenter's ask() (so a scripted test answers them by their buttons): a
// calendar limited to the first and last selectable day, and a time of day
// (the date-range picker is date_range_picker.h). "OK" answers the value,
// "Cancel", Escape or closing answers nothing. Objects: "datePicker" with
// ".calendar", "timePicker" with ".time"; buttons "<name>.OK" and
// "<name>.Cancel". GUI thread.
#include <QtCore/QDate>
#include <QtCore/QTime>

#include <functional>
#include <optional>
#include <utility>

#include "ui/widgets/date_range_picker.h"

namespace corvane::ui {

class Presenter;

void pickDate(Presenter& presenter, const QString& title, const QDate& first, const QDate& initial, const QDate& last,
              std::function<void(std::optional<QDate>)> onPicked);
void pickTime(Presenter& presenter, const QString& title, const QTime& initial,
              std::function<void(std::optional<QTime>)> onPicked);

}  // namespace corvane::ui
