#pragma once
// ScheduleRow: one backup set's schedule on the Schedule page, editable in
// place: the name, the type list, the detail fields its stored type needs
// (Date for one-time, Day for weekly and bi-weekly, Day of month for
// monthly, Time for all but hourly), the Active / Disabled pill and the
// summary of what is stored. Each change emits the set copied with that one
// field changed; the row then shows what the state stores, never its own
// guess. A set that mirrors another device's set is read-only and carries
// the "Other device" chip (the state refuses its changes). The lists share
// their item models with every other row, so a page of many rows stays
// cheap. GUI thread.
#include <QtCore/QDate>
#include <QtWidgets/QFrame>

#include <functional>
#include <optional>

#include "models/backup_set.h"

class QAbstractItemModel;
class QComboBox;
class QLabel;
class QPushButton;

namespace corvane::ui {

class ElidedLabel;
class Presenter;

// The lists' item models, owned by the page.
struct ScheduleListModels {
  QAbstractItemModel* types;       // the six labels in their order
  QAbstractItemModel* weekdays;    // "Monday" .. "Sunday"
  QAbstractItemModel* monthDays;   // "1" .. "31"
  QAbstractItemModel* times;       // the 48 slots
};

// Which detail fields a stored type needs (compared in lower case).
struct ScheduleFieldNeeds {
  bool date = false;
  bool dayOfWeek = false;
  bool dayOfMonth = false;
  bool time = false;
};
ScheduleFieldNeeds scheduleFieldNeeds(const QString& storedType);

// The style sheet of the rows, set once on the page that holds them.
QString scheduleRowStyle();

class ScheduleRow : public QFrame {
  Q_OBJECT
 public:
  ScheduleRow(const ScheduleListModels& models, Presenter& presenter, std::function<QDate()> today,
              QWidget* parent = nullptr);
  void display(const BackupSet& set);
  const std::optional<BackupSet>& set() const { return set_; }

  QComboBox* typeList() const { return type_; }
  QPushButton* dateChip() const { return date_; }
  QComboBox* dayList() const { return day_; }
  QComboBox* dayOfMonthList() const { return dayOfMonth_; }
  QComboBox* timeList() const { return time_; }
  QString summaryText() const;
  QString pillText() const;
  bool readOnly() const { return readOnly_; }
  // Which fields are shown now.
  ScheduleFieldNeeds shownFields() const;
  // Opens the date picker (the chip's action).
  void pickDate();

 signals:
  void changed(const BackupSet& set);

 private:
  void emitChange(const BackupSetChanges& changes);

  Presenter& presenter_;
  std::function<QDate()> today_;
  std::optional<BackupSet> set_;
  bool readOnly_ = false;
  ElidedLabel* name_;
  QComboBox* type_;
  QLabel* other_;
  QLabel* pill_;
  QWidget* dateField_;
  QPushButton* date_;
  QWidget* dayField_;
  QComboBox* day_;
  QWidget* dayOfMonthField_;
  QComboBox* dayOfMonth_;
  QWidget* timeField_;
  QComboBox* time_;
  QLabel* summary_;
};

}  // namespace corvane::ui
