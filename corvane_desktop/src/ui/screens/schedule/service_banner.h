#pragma once
// BackgroundServiceBanner: the Schedule page's strip about the background
// task. Hidden until the state knows a status; while a probe runs
// ("checking") it keeps what it showed. Then one of three states: green
// "Background scheduling active"; amber "Backups only run while the app is
// open" with "Install Service"; red "Background service is stopped" with
// "Start Service". A button runs its elevated request through the bridge's
// call (never on the GUI thread) and stays disabled, with a ring, until the
// request and the status refresh after it are done; after Install the
// one-time offer is marked done. A failed request shows its message in the
// banner until the next request. GUI thread.
#include <QtWidgets/QFrame>

#include <optional>

#include "services/service_control/service_status.h"
#include "ui/platform/host_system.h"
#include "ui/widgets/page_context.h"

class QLabel;
class QPushButton;

namespace corvane::ui {

class ProgressRing;

enum class ServiceBannerState { hidden, active, notInstalled, stopped };

// The banner's state for a status (none, or a probe under way without an
// earlier answer: hidden).
ServiceBannerState serviceBannerState(const std::optional<ServiceStatus>& status);

// What installing the background service needs on the system, in one
// sentence: Windows' administrator prompt there, administrator rights
// elsewhere (no UAC prompt exists).
QString serviceInstallNeeds(HostSystem system = thisHostSystem());

class BackgroundServiceBanner : public QFrame {
  Q_OBJECT
 public:
  explicit BackgroundServiceBanner(PageContext& context, QWidget* parent = nullptr);
  void sync();
  ServiceBannerState shown() const { return shown_; }
  bool busy() const { return busy_; }
  QPushButton* actionButton() const { return action_; }
  QString titleText() const;
  QString errorText() const;  // "" when none is shown

 private:
  void run(bool install);
  void finish();

  PageContext& context_;
  ServiceBannerState shown_ = ServiceBannerState::hidden;
  std::optional<ServiceStatus> lastKnown_;
  bool busy_ = false;
  QString failure_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
  QLabel* error_;
  QPushButton* action_;
  ProgressRing* ring_;
};

}  // namespace corvane::ui
