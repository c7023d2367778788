/*
 * Asks for a start and an end day in one dialog with two linked calendars. The given range is
 * first clamped to the selectable days, then each calendar is built with its preselection, and
 * only after that are the two connected so that a change in one can push the other. The presenter
 * runs the dialog, and its result code decides whether the callback gets the two selected days or
 * an empty optional.
 */
#include "ui/widgets/date_range_picker.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"

namespace corvane::ui {

namespace {

// Both ends of the range use the same limits and look; just the object name, the accessible name
// and the selected day differ.
QCalendarWidget* calendar(const QString& name, const QString& accessible, const QDate& value, const QDate& first,
                          const QDate& last) {
  auto* c = new QCalendarWidget;
  c->setObjectName(name);
  c->setAccessibleName(accessible);
  c->setGridVisible(false);
  c->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  c->setMinimumWidth(300);
  // Room for the whole month name, no menu arrow over its first letter.
  c->setStyleSheet(QStringLiteral("QCalendarWidget QToolButton { color: white; font-weight: 600; padding: 2px 8px; }"
                                  " QCalendarWidget QToolButton::menu-indicator { image: none; width: 0px; }"));
  c->setDateRange(first, last);
  c->setSelectedDate(value);
  return c;
}

// The heading becomes the buddy of the calendar, which ties the label to the widget it describes.
QWidget* column(const QString& heading, QCalendarWidget* c) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::xs);
  auto* label = textLabel(heading, 13, QFont::DemiBold);
  label->setBuddy(c);
  layout->addWidget(label);
  layout->addWidget(c);
  return box;
}

}  // namespace

// Expects `first` not after `last`. Each end is clamped on its own, then the order is repaired:
// with 1 to 31 March selectable, 20 February to 10 March becomes 1 to 10 March.
DateRange clampRange(const DateRange& initial, const QDate& first, const QDate& last) {
  auto clamp = [&](const QDate& d) { return d < first ? first : (d > last ? last : d); };
  DateRange out{clamp(initial.start), clamp(initial.end)};
  // A reversed range collapses onto its end: 20 to 12 March becomes 12 to 12 March. The ends are
  // not swapped.
  if (out.start > out.end) out.start = out.end;
  return out;
}

void pickDateRange(Presenter& presenter, const QString& title, const DateRange& initial, const QDate& first,
                   const QDate& last, std::function<void(std::optional<DateRange>)> onPicked) {
  // Clamped before the calendars exist, because the handlers that keep the two ends in order react
  // to changes only and would not repair a reversed preselection.
  const DateRange shown = clampRange(initial, first, last);
  auto* dialog = new QDialog;
  dialog->setObjectName(QStringLiteral("dateRangePicker"));
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::l);
  auto* heading = textLabel(title, 18, QFont::Bold);
  outer->addWidget(heading);
  auto* start = calendar(QStringLiteral("dateRangePicker.start"), QStringLiteral("From"), shown.start, first, last);
  auto* end = calendar(QStringLiteral("dateRangePicker.end"), QStringLiteral("To"), shown.end, first, last);
  auto* calendars = new QHBoxLayout;
  calendars->setSpacing(spacing::l);
  calendars->addWidget(column(QStringLiteral("From"), start));
  calendars->addWidget(column(QStringLiteral("To"), end));
  outer->addLayout(calendars);
  // The range never runs backwards: moving one end past the other drags it along.
  QObject::connect(start, &QCalendarWidget::selectionChanged, dialog, [start, end] {
    // Setting the other calendar fires its own handler, but the days are equal by then, so its
    // strict comparison fails and the exchange stops. With 10 to 15 shown, picking 20 as the start
    // gives 20 to 20.
    if (start->selectedDate() > end->selectedDate()) end->setSelectedDate(start->selectedDate());
  });
  QObject::connect(end, &QCalendarWidget::selectionChanged, dialog, [start, end] {
    if (end->selectedDate() < start->selectedDate()) start->setSelectedDate(end->selectedDate());
  });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = named(pushButton(QStringLiteral("Cancel")), QStringLiteral("dateRangePicker.Cancel"));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setObjectName(QStringLiteral("dateRangePicker.OK"));
  ok->setProperty("filled", true);
  ok->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  outer->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  // The calls form a chain, each starting from the widget the previous one ended on: start, end,
  // Cancel, OK.
  QWidget::setTabOrder(start, end);
  QWidget::setTabOrder(end, cancel);
  QWidget::setTabOrder(cancel, ok);

  // The calendars are guarded rather than the dialog, since they are what the answer is read from;
  // as children they are destroyed along with it.
  QPointer<QCalendarWidget> from(start), to(end);
  presenter.ask(dialog, [from, to, onPicked = std::move(onPicked)](int result) {
    std::optional<DateRange> value;
    if (result == QDialog::Accepted && from && to) value = DateRange{from->selectedDate(), to->selectedDate()};
    if (onPicked) onPicked(value);
  });
}

}  // namespace corvane::ui
