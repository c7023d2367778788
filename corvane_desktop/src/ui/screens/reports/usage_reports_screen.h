#pragma once
// UsageReportsScreen: the "Company Usage" tab: the account's weekly or
// monthly usage snapshot as the backend computes it, for the current
// period or one of the seven before it (the "Past Periods" strip, anchored
// in UTC), and "Send Report", which has the backend e-mail it. Each load
// runs on the bridge's lane; only the newest request's answer is applied,
// so switching period or anchor while a load runs never shows an older
// answer under the newer choice. A report loaded earlier stays (and keeps
// "Send Report" enabled) after a failed reload. Children:
// "usage.refresh", "usage.period.<weekly|monthly>", "usage.send",
// "usage.ring", "usage.error", "usage.content", "usage.anchor.<i>".
// GUI thread.
#include <functional>
#include <optional>
#include <vector>

#include "models/json_reading.h"
#include "ui/widgets/page.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace corvane::ui {

class ProgressRing;
class TintedBox;
class UsageContent;

class UsageReportsScreen : public Page {
  Q_OBJECT
 public:
  // `now` is the clock of the period anchors (tests fix it); empty: the
  // system clock. Starts the first load.
  explicit UsageReportsScreen(PageContext& context, std::function<QDateTime()> now = {}, QWidget* parent = nullptr);

  bool loading() const { return loading_; }
  const QString& period() const { return period_; }
  // The selected past period's slug; empty for the current period.
  const QString& selectedSlug() const { return slug_; }
  const std::optional<Json>& report() const { return report_; }
  UsageContent* content() const { return content_; }

  void load();

 private:
  void setPeriod(const QString& period);
  void selectAnchor(int index);
  void openSend();
  void redraw();

  std::function<QDateTime()> now_;
  QString period_ = QStringLiteral("weekly");
  QString slug_;
  std::optional<Json> report_;
  bool loading_ = true;
  std::optional<QString> error_;
  int generation_ = 0;

  QToolButton* refresh_;
  std::vector<std::pair<QString, QPushButton*>> periods_;
  QPushButton* send_;
  QWidget* ringBox_;
  TintedBox* errorBox_;
  QLabel* errorText_;
  UsageContent* content_;
  QWidget* stripCard_;
  std::vector<QPushButton*> anchors_;
};

}  // namespace corvane::ui
