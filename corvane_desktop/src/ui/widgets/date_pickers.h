#pragma once
// The date, time and date-range pickers of the pages, as dialogs opened
// through the presenter's ask() (so a scripted test answers them by their
// buttons): a calendar limited to the first and last selectable day, a time
// of day, and a range of two days (start not after end, both within the
// limits). "OK" answers the value, "Cancel", Escape or closing answers
// nothing. Objects: "datePicker" with ".calendar", "timePicker" with
// ".time", "dateRangePicker" with ".start" and ".end"; buttons
// "<name>.OK" and "<name>.Cancel". GUI thread.
#include <QtCore/QDate>
#include <QtCore/QTime>

#include <functional>
#include <optional>
#include <utility>

namespace corvane::ui {

class Presenter;

struct DateRange {
  QDate start;
  QDate end;
};

void pickDate(Presenter& presenter, const QString& title, const QDate& first, const QDate& initial, const QDate& last,
              std::function<void(std::optional<QDate>)> onPicked);
void pickTime(Presenter& presenter, const QString& title, const QTime& initial,
              std::function<void(std::optional<QTime>)> onPicked);
void pickDateRange(Presenter& presenter, const QString& title, const DateRange& initial, const QDate& first,
                   const QDate& last, std::function<void(std::optional<DateRange>)> onPicked);

}  // namespace corvane::ui
