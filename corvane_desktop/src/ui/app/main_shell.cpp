/*
 * Joins the rail to one page at a time and mirrors the application state into the dot, the tray
 * and the logo. A click on the rail comes back as an index to select(), which checks the button,
 * builds a new page and drops the old one. sync() may be called as often as the state changes: the
 * tray and logo steps remember what they last handled and do nothing when it is the same.
 */
#include "ui/app/main_shell.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

#include "ui/app/nav_items.h"
#include "ui/app/nav_rail.h"
#include "ui/app/service_offer.h"
#include "ui/app/tray_service.h"
#include "ui/app/tray_texts.h"
#include "ui/screens/dashboard/dashboard_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/page.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui {

MainShell::MainShell(ShellEnv& env, QWidget* parent) : QWidget(parent), env_(env) {
  setObjectName(QStringLiteral("mainShell"));
  setAccessibleName(QStringLiteral("Corvane"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  rail_ = new NavRail(buildNavItems());
  layout->addWidget(rail_);
  area_ = new QWidget;
  area_->setObjectName(QStringLiteral("shell.pageArea"));
  auto* areaLayout = new QVBoxLayout(area_);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(area_, 1);
  // This does not loop: select() checks the button through setSelected(), and the rail emits
  // selected only for a click.
  connect(rail_, &NavRail::selected, this, [this](int index) { select(index); });
  env_.window.setPreventClose(true);
  select(0);
  sync();
}

MainShell::~MainShell() = default;

void MainShell::select(int index) {
  const auto items = buildNavItems();
  selected_ = clampNavIndex(index, static_cast<int>(items.size()));
  rail_->setSelected(selected_);
  // Made inside the area it shows in: a page made loose and moved in
  // afterwards would have every one of its widgets styled anew, about half
  // the cost of a switch.
  Page* fresh = items[selected_].build(env_.pages, area_);
  area_->layout()->addWidget(fresh);
  // deleteLater() keeps the old page alive until control is back in the event loop, so a selection
  // made from one of its own handlers does not destroy it mid-call. hide() takes it out of sight
  // at once.
  if (page_) page_->deleteLater();
  if (page_) page_->hide();
  page_ = fresh;
  page_->sync();
}

void MainShell::sync() {
  syncStatusDot();
  syncTray();
  syncLogo();
}

void MainShell::syncStatusDot() {
  const auto job = env_.bridge.state().activeJob();
  if (!job) {
    // "Up to date" only when the Dashboard says so too: every set of this
    // machine, switched on or off, holds a current point.
    const auto& sets = env_.bridge.state().backupSets();
    // The order decides the text: a running job comes before any idle state, then full success,
    // then sets needing attention. An empty list fails both tests and ends at the muted text.
    if (upToDate(sets)) {
      rail_->dot().setStatus(AppTheme::success(), QStringLiteral("Idle — all backups up to date"));
    } else if (const SetsNeedingAttention attention = setsNeedingAttention(sets); attention.total() > 0) {
      rail_->dot().setStatus(AppTheme::warning(), QStringLiteral("Idle — ") + attentionText(attention));
    } else {
      rail_->dot().setStatus(AppTheme::muted(), QStringLiteral("Idle — no backup set of this machine"));
    }
  } else {
    // Rounded to the nearest whole number: 42.6 shows as 43%.
    const long percent = std::lround(job->progressPercent());
    rail_->dot().setStatus(AppTheme::brand(), QStringLiteral("Backup running: %1%").arg(percent));
  }
}

void MainShell::syncTray() {
  const AppState& state = env_.bridge.state();
  const bool backups = state.hasActiveJobs();
  const bool restores = state.hasActiveRestores();
  // Both remembered flags start false, so an idle start sends nothing. A second job starting
  // beside a running one changes only a count and sends nothing either.
  if (backups == trayBackup_ && restores == trayRestore_) return;
  trayBackup_ = backups;
  trayRestore_ = restores;
  const auto text = trayStatusText(backups, restores, static_cast<int>(state.activeJobs().size()),
                                   static_cast<int>(state.externalRunningJobIds().size()),
                                   static_cast<int>(state.activeRestores().size()));
  env_.tray.updateStatus(backups, text, restores);
}

void MainShell::syncLogo() {
  const std::string url = env_.bridge.state().settings().logoUrl.value_or(std::string());
  // The flag lets the first call through even when the address is empty and so equals the initial
  // logoUrl_. The address is stored before the fetch, so later syncs do not start it again, even
  // after it failed.
  if (!logoRequested_ || url != logoUrl_) {
    logoRequested_ = true;
    logoUrl_ = url;
    QPixmap fallback = appIconPixmap(36);
    if (fallback.isNull()) fallback = iconPixmap(QStringLiteral("shield"), 36, AppTheme::brand());
    rail_->logo().setPixmap(fallback);
    rail_->setLogoCaptionVisible(true);
    if (url.empty() || !env_.fetchLogo) return;
    auto image = std::make_shared<QByteArray>();
    // The work gets its own copy of the function and shares the buffer with the completion step,
    // so it touches neither the shell nor env_.
    auto fetch = env_.fetchLogo;
    env_.bridge.call([fetch, url, image] { *image = fetch(url); }, this,
                     [this, url, image](std::exception_ptr error) {
                       if (error) AppStateBridge::logError(error);
                       QPixmap brand;
                       // A reply for an address that has since been replaced is dropped: if A
                       // arrives after the profile changed to B, B's logo is not overwritten. An
                       // error or undecodable image leaves the fallback and its caption.
                       if (error || url != logoUrl_ || !brand.loadFromData(*image)) return;
                       // Fitted into 72 by 48 with its proportions kept: a 200 by 100 image
                       // becomes 72 by 36.
                       rail_->logo().setPixmap(
                           brand.scaled(72, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
                       rail_->setLogoCaptionVisible(false);
                     });
  }
}

void MainShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (firstFrameSeen_) return;
  firstFrameSeen_ = true;
  // After the first frame: the tray, then the offer; neither is awaited.
  QPointer<MainShell> self(this);
  // The shell can be deleted before the posted step runs; the guarded pointer then turns it into
  // nothing.
  env_.bridge.loop().post([self] {
    if (self) self->afterFirstFrame();
  });
}

void MainShell::afterFirstFrame() {
  if (env_.initTray) env_.initTray();
  offerServiceInstallOnce(env_, this);
}

}  // namespace corvane::ui
