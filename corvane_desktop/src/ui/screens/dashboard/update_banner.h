#pragma once
// UpdateBanner: the strip at the top of the Dashboard that offers a newer
// release. It follows the state's UpdateService: it starts from lastInfo()
// and shows itself for each published UpdateInfo, hiding on none; it keeps
// no timer, guard or skip logic of its own.
//  - Red (mandatory) or amber, the background that colour at alpha 20 and
//    the border at alpha 80; an icon, the title and the grey detail.
//  - "What's new" hands the changelog address to the URL opener, only when
//    it is an https address; otherwise, or when opening fails, a red bar.
//  - "Remind tomorrow" snoozes 24 h ("We'll remind you tomorrow.", 4 s) and
//    "Skip this version" skips the release; neither exists when mandatory.
//  - "Update now" refuses while a backup runs (the window's or the
//    background runner's) and otherwise opens the update progress dialog.
// GUI thread.
#include <QtWidgets/QFrame>

#include <functional>
#include <optional>

#include "common/time_format.h"
#include "services/update/updater_service.h"
#include "ui/widgets/page_context.h"

class QLabel;
class QPushButton;

namespace corvane::ui {

class UpdateBanner : public QFrame {
  Q_OBJECT
 public:
  explicit UpdateBanner(PageContext& context, QWidget* parent = nullptr);
  ~UpdateBanner() override;

  const std::optional<UpdateInfo>& info() const { return info_; }
  // The time "Remind tomorrow" counts from (the system clock unless set).
  void setClock(std::function<SystemTime()> now) { now_ = std::move(now); }
  // The pipeline's seams for the dialog it opens (tests give fakes).
  void setUpdaterOptions(UpdaterService::Options options) { options_ = std::move(options); }
  void display(const std::optional<UpdateInfo>& info);

 private:
  void openChangelog();
  void snooze();
  void skip();
  void updateNow();

  PageContext& context_;
  std::optional<UpdateInfo> info_;
  std::function<SystemTime()> now_;
  UpdaterService::Options options_;
  int listener_ = -1;
  QLabel* icon_;
  QLabel* title_;
  QLabel* detail_;
  QPushButton* whatsNew_;
  QPushButton* remind_;
  QPushButton* skip_;
  QPushButton* updateNow_;
};

}  // namespace corvane::ui
