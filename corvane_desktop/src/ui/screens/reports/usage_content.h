#pragma once
// UsageContent: one usage report on the Company Usage tab: the snapshot
// card (period title, period line, success rate in green or amber), four
// figure cards, the status breakdown (three bars in green, amber and red
// with "<count> (<pct>%)"), five file-operation boxes, the daily chart
// (hidden without daily entries), and the top devices and top backup sets
// (five at most each, or their empty texts). display() updates it in place.
// Children: "usage.snapshot.title", "usage.snapshot.period", "usage.rate",
// "usage.totalBackups", "usage.dataBackedUp", "usage.devicesActive",
// "usage.backupSets", "usage.bar.<Successful|Warning|Failed>" (".text"),
// "usage.files.<label>", "usage.dailyCard", "usage.chart",
// "usage.topDevices" / "usage.topSets" (rows ".row.<i>" with ".name",
// ".detail", ".bytes", ".backups"; ".empty"). GUI thread.
#include <QtWidgets/QWidget>

#include <vector>

#include "models/json_reading.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace corvane::ui {

class BarChart;
class ShareBar;

class UsageContent : public QWidget {
  Q_OBJECT
 public:
  explicit UsageContent(QWidget* parent = nullptr);
  void display(const Json& report, const QString& period);
  BarChart* chart() const { return chart_; }

 private:
  QFrame* buildSnapshot();
  QHBoxLayout* buildFigures();
  QFrame* buildBreakdown();
  QFrame* buildFileOperations();
  QFrame* buildDailyActivity();
  QHBoxLayout* buildTopLists();
  struct TopList {
    QWidget* card;
    std::vector<QWidget*> rows;
    std::vector<QLabel*> names, details, bytes, backups;
    QLabel* empty;
  };
  TopList makeTopList(const QString& name, const QString& title, const QString& emptyText);
  void fillTopList(TopList& list, const Json& items, bool sets);

  QLabel* snapshotTitle_;
  QLabel* periodLine_;
  QLabel* rate_;
  QLabel* totalBackups_;
  QLabel* dataBackedUp_;
  QLabel* devicesActive_;
  QLabel* backupSets_;
  std::vector<ShareBar*> bars_;
  std::vector<QLabel*> barTexts_;
  std::vector<QLabel*> fileCounts_;
  QWidget* dailyCard_;
  BarChart* chart_;
  TopList devices_;
  TopList sets_;
};

// A thin rounded bar filled to a share in one colour.
class ShareBar : public QWidget {
  Q_OBJECT
 public:
  ShareBar(const QColor& colour, QWidget* parent = nullptr);
  void setFill(double fill);
  double fill() const { return fill_; }
  QColor colour() const { return colour_; }
  QSize sizeHint() const override { return {200, 8}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  double fill_ = 0;
};

}  // namespace corvane::ui
