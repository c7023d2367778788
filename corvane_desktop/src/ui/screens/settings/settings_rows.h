#pragma once
// The Settings page's building blocks: a section card with its title row,
// a label-value row, a label-switch row, the parallelism row and the
// notification address list. Each row shows what sync() hands it without
// writing it back (signals blocked while it is set) and tells its owner of
// the user's changes only. GUI thread.
#include <QtWidgets/QFrame>

#include <functional>

#include "ui/screens/settings/settings_rules.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace corvane::ui {

class ToggleSwitch;

// A white card: an icon and a title, then the section's rows.
class SettingsSection : public QFrame {
  Q_OBJECT
 public:
  SettingsSection(const QString& objectName, const QString& icon, const QString& title, QWidget* parent = nullptr);
  void addWidget(QWidget* widget);
  void addSpacing(int px);
  // A 1-px divider with `gap` above and below.
  void addDivider(int gap = 16);
  // A muted text (11 or 12 px), indented by `indent`.
  QLabel* addNote(const QString& objectName, const QString& text, int px = 12, int indent = 0);

 private:
  QVBoxLayout* rows_;
};

// "Label      value": the label muted in a 140-px column.
class InfoTile : public QWidget {
  Q_OBJECT
 public:
  InfoTile(const QString& objectName, const QString& label, QWidget* parent = nullptr);
  void setValue(const QString& value);
  QString value() const;

 private:
  QLabel* value_;
};

// A label and a switch; without a handler the switch is shown disabled.
class ToggleTile : public QWidget {
  Q_OBJECT
 public:
  ToggleTile(const QString& objectName, const QString& label, std::function<void(bool)> onChanged,
             QWidget* parent = nullptr);
  // Shows the stored value; never calls the handler.
  void setValue(bool on);
  bool value() const;
  ToggleSwitch* toggle() const { return switch_; }

 private:
  ToggleSwitch* switch_;
};

// "Parallel files during backup": Auto switch, slider and the line under it.
// The processor count is asked once, when the row is made.
class ParallelismRow : public QWidget {
  Q_OBJECT
 public:
  ParallelismRow(int cpus, std::function<void(const QString&)> write, QWidget* parent = nullptr);
  void setStored(std::optional<std::int64_t> stored);
  const ParallelismView& view() const { return view_; }

 private:
  void render();
  int cpus_;
  std::function<void(const QString&)> write_;
  ParallelismView view_;
  ToggleSwitch* auto_;
  QSlider* slider_;
  QLabel* value_;
  QLabel* detail_;
};

// "Notification Email Addresses": the stored list with a remove target per
// address, the field with its error line, and "Add".
class NotificationEmails : public QWidget {
  Q_OBJECT
 public:
  NotificationEmails(std::function<void(const QStringList&)> onChange, QWidget* parent = nullptr);
  void setList(const QStringList& list);
  QString error() const;

 private:
  void add();
  void showError(const QString& error);
  std::function<void(const QStringList&)> onChange_;
  QStringList list_;
  QVBoxLayout* rows_;
  QLineEdit* field_;
  QLabel* error_;
  QPushButton* addButton_;
};

}  // namespace corvane::ui
