#pragma once
// ReportRow: one backup report in the Reports list: the status dot, the set
// name (cut with an ellipsis) with the grey "Archived" tag and the
// destination under it, the completion time in local time, the file chips
// ("Total <n>" always; New, Mod, Del, Fail above 0), the uploaded bytes,
// the e-mail icon with its tooltip, "Send" and the "More actions" menu
// ("Resend to all", "View details"). A click anywhere else on the row, or
// Enter or Space while it has focus, opens the detail. display() updates
// the row in place and skips a report it already shows. Children:
// "report.dot", ".name", ".archived", ".destination", ".completed",
// ".files" (the chips), ".uploaded", ".email", ".send",
// ".more". ReportListHeader: the column titles at the same widths.
// GUI thread.
#include <QtWidgets/QFrame>

#include <functional>

#include "models/json_reading.h"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace corvane::ui {

class Pills;
class ElidedLabel;
class StatusDot;

class ReportRow : public QFrame {
  Q_OBJECT
 public:
  explicit ReportRow(QWidget* parent = nullptr);
  void display(const Json& report, bool archived);
  const Json& report() const { return report_; }

  QMenu* menu() const { return menu_; }
  ElidedLabel* nameLabel() const { return name_; }
  // The file chips' texts ("Total 12", "New 3", ...) and whether "Archived" shows.
  QStringList fileChips() const;
  bool archivedShown() const;
  QLabel* completedLabel() const { return completed_; }

 signals:
  void openRequested();
  void sendRequested();
  void resendRequested();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  Json report_;
  bool archived_ = false;
  bool shown_ = false;
  StatusDot* dot_;
  ElidedLabel* name_;
  Pills* archivedTag_;
  ElidedLabel* destination_;
  QLabel* completed_;
  Pills* files_;
  bool hovered_ = false;
  QLabel* uploaded_;
  QLabel* email_;
  QPushButton* send_;
  QToolButton* more_;
  QMenu* menu_;
};

class ReportListHeader : public QWidget {
  Q_OBJECT
 public:
  explicit ReportListHeader(QWidget* parent = nullptr);
};

}  // namespace corvane::ui
