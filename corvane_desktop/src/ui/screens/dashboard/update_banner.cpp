/*
 * Shows a pending update on the dashboard and carries out the user's choice about it. The update
 * info comes from the update service, first as its last known value and then through a listener,
 * and passes through display(), which stores it in info_ and hides the banner when there is none.
 * The button handlers work from info_ and do nothing without it. Snoozing and skipping just tell
 * the service and show a message; the banner changes when the service reports back.
 */
#include "ui/screens/dashboard/update_banner.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "services/update/update_service.h"
#include "services/update/updater_service.h"
#include "ui/screens/dashboard/update_progress_dialog.h"
#include "ui/screens/dashboard/update_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

QPushButton* textButton(const QString& objectName, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(objectName);
  b->setAccessibleName(text);
  b->setProperty("quiet", true);
  // Keeps Enter from pressing the button when the banner sits inside a dialog.
  b->setAutoDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// Builds a style sheet colour; alpha runs from 0 to 255, so 20 gives a faint tint and 80 a clearly
// stronger line of the same colour.
QString rgba(const QColor& c, int alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace

UpdateBanner::UpdateBanner(PageContext& context, QWidget* parent)
    : QFrame(parent), context_(context), now_([] { return std::chrono::system_clock::now(); }) {
  setObjectName(QStringLiteral("update.banner"));
  setAccessibleName(QStringLiteral("Update available"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  outer->setSpacing(spacing::s);
  auto* top = new QHBoxLayout;
  top->setSpacing(spacing::m);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("update.banner.icon"));
  icon_->setFixedSize(28, 28);
  icon_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  top->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("update.banner.title"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(AppTheme::font(15, QFont::DemiBold));
  title_->setWordWrap(true);
  detail_ = new QLabel(this);
  detail_->setObjectName(QStringLiteral("update.banner.detail"));
  detail_->setTextFormat(Qt::PlainText);
  detail_->setFont(AppTheme::font(13));
  detail_->setWordWrap(true);
  detail_->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(AppTheme::muted().name()));
  texts->addWidget(title_);
  texts->addWidget(detail_);
  top->addLayout(texts, 1);
  outer->addLayout(top);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(spacing::s);
  buttons->addStretch(1);
  whatsNew_ = textButton(QStringLiteral("update.whatsNew"), QStringLiteral("What's new"), this);
  remind_ = textButton(QStringLiteral("update.remind"), QStringLiteral("Remind tomorrow"), this);
  skip_ = textButton(QStringLiteral("update.skip"), QStringLiteral("Skip this version"), this);
  // Text buttons in the brand blue; skipping stays the quieter, grey choice
  // (the quiet buttons' own colour).
  for (QPushButton* b : {whatsNew_, remind_})
    b->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::brand().name()));
  updateNow_ = new QPushButton(QStringLiteral("Update now"), this);
  updateNow_->setObjectName(QStringLiteral("update.now"));
  updateNow_->setAccessibleName(QStringLiteral("Update now"));
  updateNow_->setProperty("filled", true);
  updateNow_->setAutoDefault(false);
  updateNow_->setIcon(QIcon(iconPixmap(QStringLiteral("download"), 18, Qt::white)));
  for (QPushButton* b : {whatsNew_, remind_, skip_, updateNow_}) buttons->addWidget(b);
  outer->addLayout(buttons);
  // Tab follows the buttons from left to right; those that display() hides are passed over.
  setTabOrder(whatsNew_, remind_);
  setTabOrder(remind_, skip_);
  setTabOrder(skip_, updateNow_);

  connect(whatsNew_, &QPushButton::clicked, this, [this] { openChangelog(); });
  connect(remind_, &QPushButton::clicked, this, [this] { snooze(); });
  connect(skip_, &QPushButton::clicked, this, [this] { skip(); });
  connect(updateNow_, &QPushButton::clicked, this, [this] { updateNow(); });

  // There may be no service. The banner then starts hidden, registers no listener, and the snooze
  // and skip handlers return at once.
  UpdateService* service = context_.bridge.state().updateService();
  display(service ? service->lastInfo() : std::nullopt);
  if (service) {
    // The service calls back on the loop; the banner removes itself before it goes.
    listener_ = service->addListener([this](const std::optional<UpdateInfo>& info) { display(info); });
  }
}

UpdateBanner::~UpdateBanner() {
  // The listener holds a bare pointer to this banner, so it must be gone before the banner is. The
  // service is looked up again instead of being kept, and a negative listener_ means nothing was
  // registered.
  if (UpdateService* service = context_.bridge.state().updateService(); service && listener_ >= 0) {
    service->removeListener(listener_);
  }
}

// Runs at construction, on each report from the service, and once more when the progress dialog
// closes. It sets every part that depends on the info, so nothing from an earlier update remains
// visible.
void UpdateBanner::display(const std::optional<UpdateInfo>& info) {
  // Stored before the early return, so that a report of no update also disarms the button
  // handlers.
  info_ = info;
  setVisible(info.has_value());
  if (!info) return;
  const QColor colour = info->mandatory ? AppTheme::error() : AppTheme::warning();
  setStyleSheet(QStringLiteral("QFrame#update\\.banner { background: %1; border: 1px solid %2; border-radius: 10px; }")
                    .arg(rgba(colour, 20), rgba(colour, 80)));
  icon_->setPixmap(iconPixmap(info->mandatory ? QStringLiteral("gpp_maybe") : QStringLiteral("system_update"), 26, colour));
  icon_->setAccessibleName(info->mandatory ? QStringLiteral("Required update") : QStringLiteral("Update"));
  // A download-only release already saved says so and where, instead of
  // offering the download again.
  std::optional<std::string> saved;
  // Other kinds of update never look for an archive, so saved stays empty and they keep the usual
  // texts and the Update now button.
  if (isDownloadOnlyUpdate(*info)) {
    if (auto archive = UpdaterService::downloadedArchive(*info)) saved = archive->string();
  }
  title_->setText(saved ? downloadedBannerTitle(*info) : updateBannerTitle(*info));
  title_->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(colour.name()));
  detail_->setText(saved ? downloadedBannerDetail(*info, *saved) : updateBannerDetail(*info));
  setAccessibleDescription(title_->text());
  // The two conditions are independent. A mandatory update whose archive is already saved loses
  // Update now as well as both ways to postpone, leaving What's new as its one button.
  updateNow_->setVisible(!saved);
  remind_->setVisible(!info->mandatory);
  skip_->setVisible(!info->mandatory);
}

// Success returns from inside the try without a message. A refused address and a failed open both
// fall through to the same error message, differing in the reason they give.
void UpdateBanner::openChangelog() {
  if (!info_) return;
  const QString url = QString::fromStdString(info_->changelogUrl);
  QString error;
  if (!isOpenableChangelog(url)) {
    error = QStringLiteral("only https addresses are opened");
  } else {
    try {
      context_.urls.open(info_->changelogUrl);
      return;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  context_.presenter.showMessage(QStringLiteral("Could not open changelog: ") + error, MessageKind::error);
}

void UpdateBanner::snooze() {
  UpdateService* service = context_.bridge.state().updateService();
  if (!service || !info_) return;
  // 86400 seconds is 24 hours from the click, not the next calendar day: a click at 15:00 UTC
  // snoozes until 15:00 UTC the day after.
  service->snoozeUntil(now_() + std::chrono::seconds(86400));
  // The service's none arrives in a later turn: the banner is still shown.
  context_.presenter.showMessage(QStringLiteral("We'll remind you tomorrow."), MessageKind::neutral,
                                 std::chrono::seconds(4));
}

void UpdateBanner::skip() {
  UpdateService* service = context_.bridge.state().updateService();
  if (!service || !info_) return;
  // Copied first, so the message still names the right version if info_ is replaced while the
  // service handles the skip.
  const std::string version = info_->latestVersion;
  service->markSkipped(version);
  context_.presenter.showMessage(QStringLiteral("Skipped v%1.").arg(QString::fromStdString(version)),
                                 MessageKind::neutral);
}

void UpdateBanner::updateNow() {
  if (!info_) return;
  // Checked at the click, before any dialog opens, so an update is not started from here while a
  // job is active.
  if (context_.bridge.state().hasActiveJobs()) {
    context_.presenter.showMessage(QStringLiteral("Cannot update during a backup. Will retry later."),
                                   MessageKind::warning, std::chrono::seconds(4));
    return;
  }
  // Once the dialog closes, the banner tells what the download left.
  QPointer<UpdateBanner> self(this);
  // The banner may be destroyed while the dialog is open, hence the guarded pointer. Calling
  // display() again repeats the search for a saved archive, so a finished download-only update
  // switches to the downloaded texts and drops Update now. The argument is the banner's own info_,
  // which display() assigns to itself without harm; if the service cleared it meanwhile, the
  // banner stays hidden.
  showUpdateProgressDialog(context_, *info_, options_, [self] {
    if (self) self->display(self->info_);
  });
}

}  // namespace corvane::ui
