#pragma once
// ReportsScreen: the "Reports" tab: the account's backup reports as the
// backend keeps them (the newest 500), filtered on the client by a date
// range (presets of 7, 30, 90 and 365 days, or days picked in the
// date-range picker), a status chip and a set-name search; a summary line;
// one row per listed report; the detail of one report in place of the list;
// "Resend to all" and the send dialog. Both loads (reports, notification
// addresses) start at once on the bridge's lane; only the newest load's
// results are applied, so an older answer arriving late never overwrites a
// newer one. The rows follow the state's sets for their "Archived" tag.
// Results reach the page only while it lives; the outcome of a send or a
// resend is shown even when it ends after the page is gone. Children:
// "reports.refresh", "reports.range", "reports.preset.<days>",
// "reports.search", "reports.status.<value>", "reports.summary",
// "reports.notifications", "reports.ring", "reports.error",
// "reports.empty" (".title", ".hint"), "reports.list.rows". GUI thread.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/json_reading.h"
#include "ui/screens/reports/report_list_paint.h"
#include "ui/screens/reports/report_rules.h"
#include "ui/widgets/page.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class ProgressRing;
class ReportDetail;
class ReportList;

class ReportsScreen : public Page {
  Q_OBJECT
 public:
  // `now` is the clock of the default range and the presets (tests fix it);
  // empty: the system clock. Starts the first load.
  explicit ReportsScreen(PageContext& context, std::function<QDateTime()> now = {}, QWidget* parent = nullptr);

  void sync() override;
  bool loading() const { return loading_; }
  const Json& reports() const { return reports_; }
  const ReportRange& range() const { return range_; }
  // The full report shown in detail, or null in list mode.
  const std::shared_ptr<const Json>& selectedReport() const { return selected_; }
  // The rows shown.
  ReportList* list() const { return list_; }
  ReportDetail* detail() const { return detail_; }

  void load();
  // Shows a load's answer: the reports in the backend's order and the
  // notification addresses; loading ends and the error goes.
  void applyLoaded(Json reports, Json notificationEmails);

 private:
  QHBoxLayout* buildRangeBar();
  QHBoxLayout* buildFilters();
  QHBoxLayout* buildSummaryRow();
  QFrame* buildListCard();
  void buildDetail();
  void setKeyboardOrder();
  void setRange(const ReportRange& range);
  void pickRange();
  void openDetail(const Json& report);
  void quickResend(const Json& report);
  void openSend(const Json& report);
  void redraw();
  void redrawRows();

  std::function<QDateTime()> now_;
  Json reports_ = Json::array();
  Json notificationEmails_ = Json::array();
  std::shared_ptr<const Json> selected_;
  // Per loaded report, taken once per load: what the filter reads and what its row shows.
  std::vector<ReportKey> keys_;
  std::vector<ReportRowTexts> rowTexts_;
  bool loading_ = true;
  std::optional<QString> error_;
  QString statusFilter_ = QStringLiteral("all");
  QString search_;
  ReportRange range_;
  int generation_ = 0;

  QStackedWidget* modes_;
  QToolButton* refresh_;
  QPushButton* rangeBox_;
  std::vector<std::pair<int, QPushButton*>> presets_;
  QLineEdit* searchField_;
  std::vector<std::pair<QString, QPushButton*>> statusChips_;
  QLabel* summary_;
  QLabel* notifications_;
  ProgressRing* ring_;
  QLabel* error_label_;
  QWidget* empty_;
  QLabel* emptyHint_;
  QWidget* listHeader_;
  ReportList* list_;
  ReportDetail* detail_;
};

}  // namespace corvane::ui
