#pragma once
// ReportList: the rows of the Reports list in one item view: each row is
// painted (status dot, set name with "Archived", destination, completion
// time, file counts, uploaded bytes, e-mail icon, "Send" and the "More
// actions" button), so 500 reports cost no widgets and a filter is a model
// reset. A click on "Send" asks to send the row's report, a click on "More
// actions" opens its menu ("Resend to all", "View details"), a click
// anywhere else opens the detail. By keyboard: the arrows move between
// rows, Enter opens the detail, the menu key (or Shift+F10) opens a menu
// with "Send", "Resend to all" and "View details". Tooltips: the e-mail
// icon ("Email sent" / "Not yet emailed"), "More actions", a cut name.
// Screen readers hear each row as one line. It is as tall as its rows (the
// page around it scrolls). ReportListHeader: the column titles at the
// same places. GUI thread.
#include <QtWidgets/QListView>

#include <vector>

#include "models/json_reading.h"
#include "ui/screens/reports/report_list_paint.h"

class QMenu;

namespace corvane::ui {

class ReportListModel;

class ReportList : public QListView {
  Q_OBJECT
 public:
  explicit ReportList(QWidget* parent = nullptr);
  // The listed reports, in order, with what their rows show. The reports
  // belong to the caller and must stay until the next display().
  void display(std::vector<const Json*> reports, std::vector<ReportRowTexts> texts);

  int count() const;
  const Json& reportAt(int row) const;
  ReportRowTexts textsAt(int row) const;
  const ReportRowTexts& rowTexts(int row) const;
  // In the viewport's coordinates.
  QRect rowRect(int row) const;
  QRect sendRect(int row) const;
  QRect moreRect(int row) const;
  QRect emailRect(int row) const;
  // The menu of "More actions" (for the row it was opened on) and the
  // keyboard's menu.
  QMenu* moreMenu() const { return moreMenu_; }
  QMenu* keyMenu() const { return keyMenu_; }

  // Routed here by the row painter.
  void rowClicked(int row, const QPoint& position);

 signals:
  void openRequested(const Json& report);
  void sendRequested(const Json& report);
  void resendRequested(const Json& report);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void openMenu(QMenu* menu, int row, const QPoint& globalPosition);

  ReportListModel* model_;
  QMenu* moreMenu_;
  QMenu* keyMenu_;
  int menuRow_ = -1;
};

class ReportListHeader : public QWidget {
  Q_OBJECT
 public:
  explicit ReportListHeader(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {600, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvane::ui
