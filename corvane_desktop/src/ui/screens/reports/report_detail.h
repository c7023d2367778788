#pragma once
// ReportDetail: one full backup report in place of the list: a back arrow,
// the set name, "<destination> · <completed local>", the status badge
// ("Successful", "Warning", "Failed" or the status text) and "Send Report";
// a card of seven counts (New, Modified, Same, Deleted, Moved, Skipped,
// Failed); three cards (Total Size, Uploaded, Recipients); and the
// "Detailed File Log", a table that builds only the rows in view and
// scrolls by itself within 600 px, so a log of 100,000 files opens at once.
// The whole view scrolls. show() replaces the report shown. Children:
// "detail.back", "detail.name", "detail.subtitle", "detail.badge",
// "detail.send", "detail.count.<label>", "detail.totalSize",
// "detail.uploaded", "detail.recipients", "detail.fileLog". GUI thread.
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

#include "models/json_reading.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableView;
class QToolButton;

namespace corvane::ui {

class ElidedLabel;
class FileLogModel;
class StatusBadge;

class ReportDetail : public QWidget {
  Q_OBJECT
 public:
  explicit ReportDetail(QWidget* parent = nullptr);
  // Shows the report, kept shared with the caller (a log of 100,000 files is never copied).
  void showReport(std::shared_ptr<const Json> report);
  void showReport(const Json& report) { showReport(std::make_shared<const Json>(report)); }
  const std::shared_ptr<const Json>& report() const { return report_; }
  QTableView* fileLog() const { return log_; }
  FileLogModel* fileLogModel() const { return model_; }

 signals:
  void backRequested();
  void sendRequested();

 private:
  QHBoxLayout* buildHeader();
  QFrame* buildCounts();
  QHBoxLayout* buildFigures();
  QFrame* buildLogCard();
  QTableView* buildLogTable();

  std::shared_ptr<const Json> report_;
  QToolButton* back_;
  ElidedLabel* name_;
  ElidedLabel* subtitle_;
  StatusBadge* badge_;
  QPushButton* send_;
  std::vector<QLabel*> counts_;
  QLabel* totalSize_;
  QLabel* uploaded_;
  QLabel* recipients_;
  QLabel* logCount_;
  QTableView* log_;
  FileLogModel* model_;
};

}  // namespace corvane::ui
