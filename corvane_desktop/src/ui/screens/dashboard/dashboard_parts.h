#pragma once
// The Dashboard's parts, each given what it shows and updated in place by
// display(): the protection banner, the heartbeat badge, the active backup
// and restore cards, the recent-job row, the backup-set row and the label /
// value row of "This Device". None keeps state of its own or calls the
// state; the page wires the badge's button. GUI thread.
#include <QtWidgets/QFrame>

#include <optional>

#include "models/backup_job.h"
#include "models/backup_set.h"
#include "services/orchestration/restore_registry.h"
#include "ui/screens/dashboard/dashboard_rules.h"

class QLabel;
class QToolButton;

namespace corvane::ui {

class AppStateBridge;
class ElidedLabel;
class ProgressRing;
class StatusBadge;

QColor toneColour(Tone tone);

// A thin rounded bar filled to a fraction (clamped to 0..1) in one colour.
class SlimBar : public QWidget {
  Q_OBJECT
 public:
  SlimBar(const QColor& colour, int height, QWidget* parent = nullptr);
  void setFraction(double fraction);
  double fraction() const { return fraction_; }
  QSize sizeHint() const override { return {120, height_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  int height_;
  double fraction_ = 0;
};

class ProtectionBanner : public QFrame {
  Q_OBJECT
 public:
  explicit ProtectionBanner(QWidget* parent = nullptr);
  void display(const ProtectionState& state);
  const ProtectionState& shown() const { return state_; }

 private:
  ProtectionState state_{};
  bool first_ = true;
  QLabel* icon_;
  QLabel* title_;
  QLabel* detail_;
};

class HeartbeatBadge : public QWidget {
  Q_OBJECT
 public:
  HeartbeatBadge(AppStateBridge& bridge, QWidget* parent = nullptr);
  void display(const QString& text, bool inFlight);
  QToolButton* button() const { return button_; }
  QString text() const;

 private:
  QLabel* text_;
  QToolButton* button_;
  ProgressRing* ring_;
};

class ActiveJobCard : public QFrame {
  Q_OBJECT
 public:
  ActiveJobCard(AppStateBridge& bridge, QWidget* parent = nullptr);
  void display(const BackupJob& job);
  QString percentText() const;
  QString filesText() const;
  QString uploadedText() const;
  QString phaseText() const;
  bool phaseShown() const;
  double barFraction() const { return bar_->fraction(); }

 private:
  ElidedLabel* name_;
  QLabel* percent_;
  SlimBar* bar_;
  QLabel* files_;
  QLabel* uploaded_;
  QWidget* phaseRow_;
  ElidedLabel* phase_;
};

class ActiveRestoreCard : public QFrame {
  Q_OBJECT
 public:
  ActiveRestoreCard(AppStateBridge& bridge, QWidget* parent = nullptr);
  void display(const BackupJob& job, const std::optional<RestoreJobProgress>& progress);
  QString titleText() const;
  QString percentText() const;
  QString itemsText() const;
  QString downloadedText() const;  // "" when not shown
  QString currentItemText() const;  // "" when not shown

 private:
  ElidedLabel* title_;
  QLabel* percent_;
  SlimBar* bar_;
  QLabel* items_;
  QLabel* downloaded_;
  ElidedLabel* item_;
};

class JobRow : public QFrame {
  Q_OBJECT
 public:
  explicit JobRow(QWidget* parent = nullptr);
  // `name`: the set's name as it is now (the job row keeps the one it ran under).
  void display(const BackupJob& job, const QString& name, const QString& ago);
  QString nameText() const;
  QString subtitleText() const;
  QString agoText() const;
  StatusBadge* badge() const { return badge_; }

 private:
  StatusBadge* badge_;
  ElidedLabel* name_;
  ElidedLabel* subtitle_;
  QLabel* ago_;
};

class BackupSetRow : public QFrame {
  Q_OBJECT
 public:
  explicit BackupSetRow(QWidget* parent = nullptr);
  void display(const BackupSet& set);
  QString nameText() const;
  QString subtitleText() const;
  StatusBadge* badge() const { return badge_; }

 private:
  ElidedLabel* name_;
  ElidedLabel* subtitle_;
  StatusBadge* badge_;
};

class InfoRow : public QWidget {
  Q_OBJECT
 public:
  InfoRow(const QString& label, const QString& objectName, QWidget* parent = nullptr);
  void setValue(const QString& value);
  QString value() const;

 private:
  QString label_;
  QLabel* value_;
};

}  // namespace corvane::ui
