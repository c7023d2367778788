#pragma once
// WizardScheduleStep: the body of every wizard's Schedule step. It shows the
// value it is given and never changes it: each edit sends a new value built
// with copyWith to onChanged, and the owner sets the value back. Rows, by
// type: Frequency (always); Time of day (all but hourly, and under manual
// once a date is picked, since that run happens at this time); Day of week
// chips (weekly, biweekly); Day of month (monthly); Run on (manual, a date
// picker from today to today + 1,825 days); then the summary banner.
// Objects "wizard.schedule.frequency", ".time", ".day.<1..7>",
// ".dayOfMonth", ".runOn", ".summary". GUI thread.
#include <QtCore/QDateTime>
#include <QtWidgets/QWidget>

#include <array>
#include <functional>

#include "ui/wizard/wizard_schedule.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace corvane::ui {

class Presenter;

class WizardScheduleStep : public QWidget {
  Q_OBJECT
 public:
  // `now` gives the local time the date picker and the proposed date start
  // from (tests fix it); empty: the system clock.
  WizardScheduleStep(Presenter& presenter, std::function<QDateTime()> now = {}, QWidget* parent = nullptr);

  void setValue(const WizardSchedule& value);
  const WizardSchedule& value() const { return value_; }
  std::function<void(const WizardSchedule&)> onChanged;

  // The date the Run on button shows: the one-time date, or now + 1 hour.
  QDate shownDate() const;

 private:
  void send(const WizardSchedule& next);
  QWidget* row(const QString& caption, QWidget* control);
  void pickRunOn();

  Presenter& presenter_;
  std::function<QDateTime()> now_;
  WizardSchedule value_;
  QComboBox* frequency_;
  QWidget* timeRow_;
  QComboBox* time_;
  QWidget* daysRow_;
  std::array<QPushButton*, 7> days_{};
  QWidget* dayOfMonthRow_;
  QComboBox* dayOfMonth_;
  QWidget* runOnRow_;
  QPushButton* runOn_;
  QLabel* summary_;
};

}  // namespace corvane::ui
