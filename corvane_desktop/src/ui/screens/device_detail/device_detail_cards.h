#pragma once
// The small display pieces of the device detail page, each updated in place
// from texts the page hands it (no state of their own): a set card, a job
// card, the error row of the jobs section, and the tone colours. Outside
// text (set names, job fields) is always plain text. GUI thread.
#include <QtWidgets/QFrame>

#include "ui/screens/device_detail/device_detail_rules.h"

class QLabel;

namespace corvane::ui {

class ElidedLabel;
class Chip;

QColor toneColor(DeviceTone tone);

// A blue folder, the set's name over its summary line, and the last run
// status on the right.
class DeviceSetCard : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceSetCard(QWidget* parent = nullptr);
  void display(const BackupSet& set);
  ElidedLabel* nameLabel() const { return name_; }
  ElidedLabel* summaryLabel() const { return summary_; }
  QLabel* lastRunLabel() const { return lastRun_; }

 private:
  ElidedLabel* name_;
  ElidedLabel* summary_;
  QLabel* lastRun_;
};

// The status icon, the title with its type and status pills, the start
// time under it, and the size on the right when the job has one.
class DeviceJobCard : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceJobCard(QWidget* parent = nullptr);
  void display(const JobCardTexts& texts);
  QLabel* iconLabel() const { return icon_; }
  QString iconName() const { return iconName_; }
  ElidedLabel* titleLabel() const { return title_; }
  Chip* typePill() const { return type_; }
  Chip* statusPill() const { return status_; }
  ElidedLabel* startedLabel() const { return started_; }
  QLabel* sizeLabel() const { return size_; }

 private:
  QLabel* icon_;
  QString iconName_;
  QColor iconColor_;
  ElidedLabel* title_;
  Chip* type_;
  Chip* status_;
  ElidedLabel* started_;
  QLabel* size_;
};

// A red-bordered line with an error icon; its text wraps.
class DeviceErrorRow : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceErrorRow(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;

 private:
  QLabel* text_;
};

}  // namespace corvane::ui
