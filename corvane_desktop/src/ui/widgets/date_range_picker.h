#pragma once
// The date-range picker: a dialog opened through the presenter's ask() with
// two calendars side by side, "From" ("dateRangePicker.start") and "To"
// ("dateRangePicker.end"), both limited to the first and last selectable
// day and preselected with the given range. Picking a start after the end
// moves the end to it, and an end before the start moves the start, so the
// range never runs backwards. "OK" ("dateRangePicker.OK") answers the
// range, "Cancel", Escape or closing answers nothing. GUI thread.
#include <QtCore/QDate>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace corvane::ui {

class Presenter;

struct DateRange {
  QDate start;
  QDate end;
};

// The preselection clamped into [first, last], start not after end.
DateRange clampRange(const DateRange& initial, const QDate& first, const QDate& last);

void pickDateRange(Presenter& presenter, const QString& title, const DateRange& initial, const QDate& first,
                   const QDate& last, std::function<void(std::optional<DateRange>)> onPicked);

}  // namespace corvane::ui
