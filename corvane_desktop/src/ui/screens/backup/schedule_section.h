#pragma once
// ScheduleSection: the editor's "Backup Schedule": frequency (Manual for a
// set run only by hand, then the six types), start time,
// the day buttons, day of month, the one-time date (a date picker from
// today to 1 January five years on), the notification boxes and the summary
// box. It edits the schedule fields of the EditorFields it is given in place
// and redraws from them in refresh(); each change emits changed(). Object
// names "schedule.<part>". GUI thread.
#include <QtCore/QDate>
#include <QtWidgets/QFrame>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

struct EditorFields;
class Presenter;

class ScheduleSection : public QFrame {
  Q_OBJECT
 public:
  // `today` tells the picker's first day (tests fix it).
  ScheduleSection(Presenter& presenter, EditorFields& fields, std::function<QDate()> today,
                  QWidget* parent = nullptr);
  void refresh();

 signals:
  void changed();

 private:
  QHBoxLayout* buildWhenRow();
  QWidget* buildDaysBox();
  void addNotifications(QVBoxLayout* column);
  void pickDate();

  Presenter& presenter_;
  EditorFields& fields_;
  std::function<QDate()> today_;
  QComboBox* frequency_;
  QWidget* timeBox_;
  QComboBox* time_;
  QWidget* daysBox_;
  std::vector<QPushButton*> days_;
  QWidget* monthBox_;
  QComboBox* dayOfMonth_;
  QWidget* dateBox_;
  QPushButton* date_;
  QCheckBox* email_;
  QCheckBox* desktop_;
  QCheckBox* onlyFailure_;
  QWidget* onlyFailureRow_;
  QCheckBox* missed_;
  QLabel* summary_;
};

}  // namespace corvane::ui
