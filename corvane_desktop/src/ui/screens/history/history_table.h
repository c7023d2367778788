#pragma once
// The job history table: a tinted header row and one row per listed job,
// the columns sharing the width 2:1:1:1:1:1:1 (Backup Set, Type, Status,
// Started, Duration, Uploaded, Dedup). Rows are pooled and updated in place;
// a row is a stop of the Tab order and opens its job on a click, Return or
// Space. GUI thread.
#include <QtWidgets/QFrame>

#include <vector>

#include "models/backup_job.h"

class QLabel;
class QVBoxLayout;

namespace corvane::ui {

class ElidedLabel;
class StatusBadge;

// The column titles and their shares of the width.
struct HeaderCell {
  const char* title;
  int share;
};
inline constexpr HeaderCell kHistoryColumns[] = {{"Backup Set", 2}, {"Type", 1},     {"Status", 1}, {"Started", 1},
                                                 {"Duration", 1},   {"Uploaded", 1}, {"Dedup", 1}};

class HistoryRow : public QFrame {
  Q_OBJECT
 public:
  explicit HistoryRow(QWidget* parent = nullptr);
  void display(const BackupJob& job);
  const std::string& jobId() const { return id_; }
  // The seven cell texts (the badge's label for Status).
  QStringList cells() const;
  QLabel* dedupLabel() const { return dedup_; }
  StatusBadge* badge() const { return badge_; }

 signals:
  void activated(const QString& jobId);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string id_;
  ElidedLabel* name_;
  QLabel* type_;
  StatusBadge* badge_;
  QLabel* started_;
  QLabel* duration_;
  QLabel* uploaded_;
  QLabel* dedup_;
};

class HistoryTable : public QFrame {
  Q_OBJECT
 public:
  explicit HistoryTable(QWidget* parent = nullptr);
  void display(const std::vector<BackupJob>& jobs);
  std::vector<HistoryRow*> rows() const;

 signals:
  void activated(const QString& jobId);

 private:
  QVBoxLayout* rowsLayout_;
  std::vector<HistoryRow*> rows_;
};

}  // namespace corvane::ui
