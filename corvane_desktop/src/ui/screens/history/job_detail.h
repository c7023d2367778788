#pragma once
// JobDetail: the full record of one job, shown in place of the history
// list: "Back to History", a card with the set name, its status badge and
// "Job ID: <id>", the ten tiles (160 px each, wrapping with the width) and,
// when the job carries one, its error in a red box. It shows the job it was
// given and does not follow later changes. GUI thread.
#include <QtWidgets/QWidget>

#include <optional>
#include <vector>

#include "models/backup_job.h"

class QGridLayout;
class QLabel;
class QPushButton;

namespace corvane::ui {

class StatusBadge;
class TintedBox;

class JobDetail : public QWidget {
  Q_OBJECT
 public:
  explicit JobDetail(QWidget* parent = nullptr);
  void display(const BackupJob& job);
  QPushButton* backButton() const { return back_; }
  // Label and value of each tile, in order.
  std::vector<std::pair<QString, QString>> tiles() const;
  QString errorText() const;    // "" when no error box is shown
  QString warningText() const;  // a completed run's message; "" when none is shown

 signals:
  void back();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeTiles();

  QPushButton* back_;
  QLabel* name_;
  StatusBadge* badge_;
  QLabel* id_;
  QWidget* tilesBox_;
  QGridLayout* tilesGrid_;
  struct Tile {
    QWidget* box;
    QLabel* label;
    QLabel* value;
  };
  std::vector<Tile> tiles_;
  int columns_ = 0;
  QWidget* errorPart_;
  TintedBox* errorBox_;
  QLabel* error_;
  TintedBox* warningBox_;
  QLabel* warning_;
};

}  // namespace corvane::ui
