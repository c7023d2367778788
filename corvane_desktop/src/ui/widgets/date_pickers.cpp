/*
 * Builds a calendar dialog and a time dialog on one shared frame and reports the picked value
 * through a callback. Each entry point creates the frame, puts a named editor into its body and
 * passes the dialog to one helper, which has the presenter ask it. When the result code comes
 * back, the helper reads the value out of the dialog, finding the editor again by its object name.
 * Anything but acceptance gives an empty optional, so the caller hears both outcomes through the
 * same callback.
 */
#include "ui/widgets/date_pickers.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTimeEdit>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"

namespace corvane::ui {

namespace {

// A dialog with a bold title, a body and "Cancel" / "OK".
class PickerDialog : public QDialog {
 public:
  // `name` is also the prefix of the button names: "datePicker" gives "datePicker.Cancel" and
  // "datePicker.OK".
  PickerDialog(const QString& name, const QString& title) {
    setObjectName(name);
    setWindowTitle(title);
    setAccessibleName(title);
    setStyleSheet(QStringLiteral("QDialog { background: white; }"));
    setMinimumWidth(340);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
    outer->setSpacing(spacing::l);
    auto* heading = textLabel(title, 18, QFont::Bold);
    outer->addWidget(heading);
    // Added while still empty, so that an editor the caller adds later lands between the heading
    // and the buttons.
    body_ = new QVBoxLayout;
    outer->addLayout(body_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = named(pushButton(QStringLiteral("Cancel")), name + QStringLiteral(".Cancel"));
    ok_ = new QPushButton(QStringLiteral("OK"));
    ok_->setObjectName(name + QStringLiteral(".OK"));
    ok_->setProperty("filled", true);
    ok_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok_);
    outer->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  }
  QVBoxLayout* body() { return body_; }
  QPushButton* ok() { return ok_; }

 private:
  QVBoxLayout* body_;
  QPushButton* ok_;
};

// T cannot be deduced from a lambda passed as a std::function, so callers spell it out, as in
// open<QDate>. The answer may arrive after the dialog is destroyed; the guard is null by then and
// the answer stays empty even for an accepted result.
template <class T, class Read>
void open(Presenter& presenter, PickerDialog* dialog, Read read, std::function<void(std::optional<T>)> onPicked) {
  QPointer<PickerDialog> guard(dialog);
  presenter.ask(dialog, [guard, read, onPicked = std::move(onPicked)](int result) {
    std::optional<T> value;
    if (result == QDialog::Accepted && guard) value = read(*guard);
    if (onPicked) onPicked(value);
  });
}

}  // namespace

void pickDate(Presenter& presenter, const QString& title, const QDate& first, const QDate& initial, const QDate& last,
              std::function<void(std::optional<QDate>)> onPicked) {
  auto* dialog = new PickerDialog(QStringLiteral("datePicker"), title);
  auto* calendar = new QCalendarWidget;
  calendar->setObjectName(QStringLiteral("datePicker.calendar"));
  calendar->setAccessibleName(title);
  calendar->setGridVisible(false);
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar->setMinimumWidth(340);
  // The month and year buttons of the navigation bar: room for the whole
  // month name, no menu arrow over its first letter.
  calendar->setStyleSheet(QStringLiteral("QCalendarWidget QToolButton { color: white; font-weight: 600; padding: 2px 8px; }"
                                         " QCalendarWidget QToolButton::menu-indicator { image: none; width: 0px; }"));
  // The calendar keeps its selection inside this range, so an `initial` before `first` ends up as
  // `first`.
  calendar->setDateRange(first, last);
  calendar->setSelectedDate(initial);
  dialog->body()->addWidget(calendar);
  // The reader finds the calendar by the object name set above and uses it without a null check,
  // so the two strings must change together.
  open<QDate>(
      presenter, dialog,
      [](PickerDialog& d) { return d.findChild<QCalendarWidget*>(QStringLiteral("datePicker.calendar"))->selectedDate(); },
      std::move(onPicked));
}

void pickTime(Presenter& presenter, const QString& title, const QTime& initial,
              std::function<void(std::optional<QTime>)> onPicked) {
  auto* dialog = new PickerDialog(QStringLiteral("timePicker"), title);
  auto* edit = new QTimeEdit(initial);
  edit->setObjectName(QStringLiteral("timePicker.time"));
  edit->setAccessibleName(title);
  // A 12-hour display: 14:05 shows as 2:05 PM, while the answer is a plain QTime.
  edit->setDisplayFormat(QStringLiteral("h:mm AP"));
  edit->setMinimumWidth(160);
  dialog->body()->addWidget(edit);
  open<QTime>(
      presenter, dialog, [](PickerDialog& d) { return d.findChild<QTimeEdit*>(QStringLiteral("timePicker.time"))->time(); },
      std::move(onPicked));
}

}  // namespace corvane::ui
