/*
 * Shows the state of the background service as a coloured strip and lets the user install or start
 * it. Status flows one way: sync() reads the state's service status, remembers the last settled
 * answer, maps it to a banner state and redraws from that. A button click goes through run(),
 * which holds the busy flag across both the elevated request and the status refresh that follows,
 * then hands over to finish(). The request's result only supplies an error text; the colour and
 * wording change only when a refreshed status says so.
 */
#include "ui/screens/schedule/service_banner.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "services/app_state/app_state_log.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

namespace {

struct Look {
  QString title;
  QString text;
  QColor colour;
  QString icon;
  QString action;
};

}  // namespace

QString serviceInstallNeeds(HostSystem system) {
  if (system == HostSystem::windows) return QStringLiteral("Requires Windows admin permission (UAC prompt).");
  return QStringLiteral("Installing it needs administrator rights on this machine.");
}

namespace {

// Every enumerator has its own case and there is no default, so a compiler can warn when a new
// state lacks a look. The hidden state falls through to an empty Look, whose invalid colour sync()
// replaces with the muted one.
Look lookOf(ServiceBannerState state) {
  switch (state) {
    case ServiceBannerState::active:
      return {QStringLiteral("Background scheduling active"),
              QStringLiteral("Scheduled backups will run when the app is closed, after you log out, and after a "
                             "reboot."),
              AppTheme::success(), QStringLiteral("verified_user"), QString()};
    case ServiceBannerState::notInstalled:
      return {QStringLiteral("Backups only run while the app is open"),
              QStringLiteral("Install the background service so your schedule keeps firing after the app is "
                             "closed, you log out, or you reboot. ") +
                  serviceInstallNeeds(),
              AppTheme::warning(), QStringLiteral("warning"), QStringLiteral("Install Service")};
    case ServiceBannerState::stopped:
      return {QStringLiteral("Background service is stopped"),
              QStringLiteral("The Corvane service is installed but not running. Start it so scheduled backups "
                             "continue when this window is closed."),
              AppTheme::error(), QStringLiteral("error_outline"), QStringLiteral("Start Service")};
    case ServiceBannerState::hidden:
      break;
  }
  return {};
}

}  // namespace

// The installed flag is tested before the state text, so a status that is not installed gives
// notInstalled whatever its state says. For an installed service only the exact text "running"
// counts as active; any other text except "checking" gives stopped.
ServiceBannerState serviceBannerState(const std::optional<ServiceStatus>& status) {
  if (!status || status->state == "checking") return ServiceBannerState::hidden;
  if (!status->installed) return ServiceBannerState::notInstalled;
  return status->state == "running" ? ServiceBannerState::active : ServiceBannerState::stopped;
}

BackgroundServiceBanner::BackgroundServiceBanner(PageContext& context, QWidget* parent)
    : QFrame(parent), context_(context) {
  // The style sheet in sync() selects the frame by this name, so the two must change together.
  setObjectName(QStringLiteral("schedule.service"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setFixedSize(28, 28);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = named(textLabel(QString(), 15, QFont::DemiBold), QStringLiteral("schedule.service.title"));
  text_ = named(wrappedLabel(QString(), 13), QStringLiteral("schedule.service.text"));
  error_ = named(wrappedLabel(QString(), 13, QFont::Medium), QStringLiteral("schedule.service.error"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().darker(120).name()));
  error_->hide();
  texts->addWidget(title_);
  texts->addWidget(text_);
  texts->addWidget(error_);
  row->addLayout(texts, 1);
  ring_ = new ProgressRing(context.bridge, 18);
  ring_->setObjectName(QStringLiteral("schedule.service.ring"));
  ring_->hide();
  row->addWidget(ring_, 0, Qt::AlignVCenter);
  action_ = named(pushButton(QString(), QStringLiteral("filled")), QStringLiteral("schedule.service.action"));
  // The choice between install and start is made at click time from the state on display, so one
  // connection serves both button texts.
  connect(action_, &QPushButton::clicked, this, [this] { run(shown_ == ServiceBannerState::notInstalled); });
  row->addWidget(action_, 0, Qt::AlignVCenter);
  hide();
  // Comes last because sync() touches every child widget created above.
  sync();
}

void BackgroundServiceBanner::sync() {
  const auto& status = context_.bridge.state().serviceStatus();
  // A probe under way keeps the answer shown before it.
  if (status && status->state != "checking") lastKnown_ = status;
  // Derived from the remembered answer, not the current status. With "running" followed by
  // "checking", lastKnown_ still holds "running" and the banner stays active.
  const ServiceBannerState state = serviceBannerState(lastKnown_);
  setVisible(state != ServiceBannerState::hidden);
  if (state != shown_) {
    shown_ = state;
    const Look look = lookOf(state);
    const QColor c = look.colour.isValid() ? look.colour : AppTheme::muted();
    // The dot in the object name is escaped because a style sheet would otherwise read it as the
    // start of a class selector. Each arg() call replaces both places where its number occurs, so
    // three calls fill the background and the border. Selecting by name keeps the border off the
    // labels, which are QFrames too.
    setStyleSheet(QStringLiteral("QFrame#schedule\\.service { background: rgba(%1,%2,%3,20); border: 1px solid "
                                 "rgba(%1,%2,%3,90); border-radius: 10px; } QLabel { background: transparent; }")
                      .arg(c.red())
                      .arg(c.green())
                      .arg(c.blue()));
    if (!look.icon.isEmpty()) icon_->setPixmap(iconPixmap(look.icon, 28, c));
    title_->setText(look.title);
    title_->setStyleSheet(QStringLiteral("color: %1;").arg(c.darker(125).name()));
    text_->setText(look.text);
    action_->setText(look.action);
    action_->setAccessibleName(look.action);
    setAccessibleName(look.title);
    setAccessibleDescription(look.text);
  }
  // These lines run on every call, outside the state check above, because busy_ and failure_ can
  // change while the banner state stays the same.
  action_->setVisible(shown_ == ServiceBannerState::notInstalled || shown_ == ServiceBannerState::stopped);
  action_->setEnabled(!busy_);
  ring_->setVisible(busy_);
  error_->setVisible(!failure_.isEmpty());
  error_->setText(failure_);
}

QString BackgroundServiceBanner::titleText() const { return title_->text(); }
// Asks about visibility relative to the banner, so the text is also returned while the banner's
// own window is not on screen.
QString BackgroundServiceBanner::errorText() const { return error_->isVisibleTo(this) ? error_->text() : QString(); }

void BackgroundServiceBanner::run(bool install) {
  if (busy_) return;
  busy_ = true;
  // The old error is dropped before sync(), so the ring and the disabled button appear without a
  // stale message beside them.
  failure_.clear();
  sync();
  ServiceControl* service = &context_.service;
  // Shared by the job, which fills it, and the completion handler, which reads it afterwards;
  // joint ownership keeps it alive for whichever finishes last.
  auto result = std::make_shared<ServiceResult>();
  // The banner may be destroyed while the request or the refresh is pending, so both handlers test
  // this pointer before touching a member.
  QPointer<BackgroundServiceBanner> self(this);
  context_.bridge.call(
      [service, install, result] {
        *result = install ? service->requestElevatedInstall() : service->requestElevatedStart();
      },
      this,
      [self, install, result](std::exception_ptr error) {
        if (!self) return;
        if (error) {
          AppStateBridge::logError(error);
          self->failure_ = QString::fromStdString(errorTextOf(error));
        } else if (!result->success) {
          self->failure_ = QString::fromStdString(result->message);
        }
        // The refresh runs its probe on a worker; the banner follows its answer.
        self->context_.bridge.state().refreshServiceStatus([self, install] {
          if (!self) return;
          // Depends only on which request was made, so a failed install also marks the prompt as
          // dismissed.
          if (install) self->context_.bridge.state().markServiceInstallPromptDismissed();
          self->finish();
        });
      });
}

// Clearing busy_ first matters: sync() derives the ring and the button's enabled state from it.
void BackgroundServiceBanner::finish() {
  busy_ = false;
  sync();
}

}  // namespace corvane::ui
