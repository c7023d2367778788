/*
 * Keeps the notification-area icon, its tooltip and its menu in step with running work. A
 * successful initialize has to come first: until then updateStatus, refreshMenu and dispose return
 * at once. Each menu is a snapshot, since buildMenu asks the set source once and the items copy
 * the handler and the ids they need; a changed set shows only after the next rebuild. Choosing an
 * item leads back out through the stored handlers, and the bulk items walk their ids one call at a
 * time. The animation is a repeating bridge timer that shares frame_ and animation_ with the
 * methods that start and stop it.
 */
#include "ui/app/tray_service.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include "ui/app/tray_texts.h"
#include "ui/bridge/app_state_bridge.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

using Step = std::function<void(const std::string& id, std::function<void()> done)>;

// Calls `each` for the ids from `index` on, the next once the previous one's call completed.
void forEachInOrder(std::shared_ptr<const std::vector<std::string>> ids, std::size_t index, Step each) {
  // An empty step or an index past the end finishes the chain, so callers need not check either
  // one.
  if (!each || index >= ids->size()) return;
  const std::string& id = (*ids)[index];
  // The closure shares ownership of the list, which keeps it alive until a later done. Each step
  // has to call done exactly once: without it the remaining ids are never reached, and a second
  // call would run them again.
  each(id, [ids, index, each] { forEachInOrder(ids, index + 1, each); });
}

}  // namespace

TrayService::TrayService(TrayHost& host, AppStateBridge& bridge, QString iconDir)
    : host_(host), bridge_(bridge), iconDir_(std::move(iconDir)) {}

// The tick captures this, so the timer must not outlive the service.
TrayService::~TrayService() { animation_.cancel(); }

bool TrayService::initialize(TrayHandlers handlers) {
  // A repeated call succeeds but drops the handlers it was given; the first ones stay in use.
  if (initialized_) return true;
  handlers_ = std::move(handlers);
  const QString idlePath = iconDir_ + QStringLiteral("/app_icon.ico");
  // A failed attempt may already have loaded frames, and a retry must not add them twice.
  frames_.clear();
  for (int n = 1; n <= 8; ++n) {
    const QString path = iconDir_ + QStringLiteral("/tray-animation/icon%1.ico").arg(n);
    // Missing files leave no gap: with only icon1 and icon3 present, they become frames 0 and 1.
    if (QFileInfo::exists(path)) frames_.emplace_back(path);
  }
  if (QFileInfo::exists(idlePath)) {
    idle_ = QIcon(idlePath);
  } else {
    qDebug().noquote() << "TrayService: idle icon not found at" << idlePath;
    idle_ = appIcon();
  }
  if (!host_.create(idle_, QStringLiteral("Corvane — Idle"))) {
    qDebug().noquote() << "TrayService: failed to init tray icon: no notification area";
    // initialized_ is still false here, so the next call goes through all the steps again.
    return false;
  }
  host_.setMenu(buildMenu());
  host_.setOnActivated([this] {
    if (handlers_.open) handlers_.open();
  });
  initialized_ = true;
  return true;
}

void TrayService::updateStatus(bool backupRunning, const std::optional<QString>& statusText, bool restoreRunning) {
  if (!initialized_) return;
  host_.setToolTip(trayTooltip(backupRunning, statusText, restoreRunning));
  host_.setMenu(buildMenu());
  if (backupRunning || restoreRunning) startAnimation();
  else stopAnimation();
}

void TrayService::refreshMenu() {
  if (initialized_) host_.setMenu(buildMenu());
}

void TrayService::dispose() {
  if (!initialized_) return;
  // Cancelled before the host icon goes, so that no tick sets a frame on a destroyed icon.
  animation_.cancel();
  host_.destroy();
  initialized_ = false;
}

std::vector<TrayMenuItem> TrayService::buildMenu() const {
  // Read once for the whole menu, so all submenus agree on which sets are running.
  const std::vector<TrayBackupSet> sets = handlers_.sets ? handlers_.sets() : std::vector<TrayBackupSet>{};
  // Wraps a copy of a handler that may be empty; choosing such an item then does nothing instead
  // of throwing std::bad_function_call.
  auto call = [](const std::function<void()>& f) { return [f] { if (f) f(); }; };
  return {
      TrayMenuItem::item(QStringLiteral("Open"), call(handlers_.open)),
      TrayMenuItem::line(),
      TrayMenuItem::submenu(QStringLiteral("Backup"), backupSubmenu(sets, PowerAction::none)),
      TrayMenuItem::submenu(QStringLiteral("Backup and Logoff"), backupSubmenu(sets, PowerAction::logoff)),
      TrayMenuItem::submenu(QStringLiteral("Backup and Restart"), backupSubmenu(sets, PowerAction::restart)),
      TrayMenuItem::submenu(QStringLiteral("Backup and Shutdown"), backupSubmenu(sets, PowerAction::shutdown)),
      TrayMenuItem::submenu(QStringLiteral("Backup and Standby"), backupSubmenu(sets, PowerAction::standby)),
      TrayMenuItem::submenu(QStringLiteral("Backup and Hibernate"), backupSubmenu(sets, PowerAction::hibernate)),
      TrayMenuItem::line(),
      TrayMenuItem::item(QStringLiteral("Help"), call(handlers_.help)),
      TrayMenuItem::submenu(QStringLiteral("Stop Running Backup"), stopSubmenu(sets)),
      TrayMenuItem::line(),
      TrayMenuItem::item(QStringLiteral("Exit"), call(handlers_.exit)),
  };
}

std::vector<TrayMenuItem> TrayService::backupSubmenu(const std::vector<TrayBackupSet>& sets,
                                                     PowerAction action) const {
  if (sets.empty()) return {TrayMenuItem::item(QStringLiteral("No backup sets configured"), {}, false)};
  std::vector<std::string> startable;
  for (const auto& s : sets) {
    // Disabled and running sets are left out of the bulk item but still listed below, greyed out.
    if (s.enabled && !s.running) startable.push_back(s.id);
  }
  auto backup = handlers_.backup;
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(startable));
  std::vector<TrayMenuItem> items;
  items.push_back(TrayMenuItem::item(
      QStringLiteral("All Backup Sets"),
      [backup, ids, action] {
        if (!backup) return;
        forEachInOrder(ids, 0, [backup, action](const std::string& id, std::function<void()> done) {
          // The action goes along with every set, not just the last one.
          backup(id, action, std::move(done));
        });
      },
      !ids->empty()));
  items.push_back(TrayMenuItem::line());
  for (const auto& s : sets) {
    const QString label = s.running ? s.name + QStringLiteral(" (running)") : s.name;
    const std::string id = s.id;
    // Nothing follows a single backup, so its done is a no-op.
    items.push_back(TrayMenuItem::item(label, [backup, id, action] { if (backup) backup(id, action, [] {}); },
                                       s.enabled && !s.running));
  }
  return items;
}

std::vector<TrayMenuItem> TrayService::stopSubmenu(const std::vector<TrayBackupSet>& sets) const {
  std::vector<std::string> running;
  for (const auto& s : sets) {
    if (s.running) running.push_back(s.id);
  }
  if (running.empty()) return {TrayMenuItem::item(QStringLiteral("No backup is running"), {}, false)};
  auto stop = handlers_.stop;
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(running));
  std::vector<TrayMenuItem> items;
  // An empty stop handler needs no check here, as forEachInOrder returns on an empty step.
  items.push_back(TrayMenuItem::item(QStringLiteral("Stop All"), [stop, ids] { forEachInOrder(ids, 0, stop); }));
  items.push_back(TrayMenuItem::line());
  for (const auto& s : sets) {
    if (!s.running) continue;
    const std::string id = s.id;
    items.push_back(TrayMenuItem::item(s.name, [stop, id] { if (stop) stop(id, [] {}); }));
  }
  return items;
}

void TrayService::startAnimation() {
  // A live timer is left alone, so repeated status updates do not set the animation back. One
  // cancelled by a failing frame is started again by the next update that reports running work.
  if ((animation_.valid() && !animation_.cancelled()) || frames_.empty()) return;
  frame_ = 0;
  animation_ = bridge_.runEvery(std::chrono::milliseconds(150), this, [this] {
    // Advances before showing, so the first tick shows frame 1, not 0; with two frames the order
    // is 1, 0, 1. The modulo is never by zero, because no timer starts without frames.
    frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
    try {
      host_.setIcon(frames_[frame_]);
    } catch (const std::exception& e) {
      // The icon keeps the frame it has; a broken frame file is not retried 7 times a second.
      qDebug().noquote() << "TrayService: setImage failed:" << e.what();
      animation_.cancel();
    }
  });
}

void TrayService::stopAnimation() {
  animation_.cancel();
  animation_ = {};
  frame_ = 0;
  // A failing idle icon is logged and swallowed, so the status update that led here still returns
  // normally.
  try {
    host_.setIcon(idle_);
  } catch (const std::exception& e) {
    qDebug().noquote() << "TrayService: failed to restore idle icon:" << e.what();
  }
}

}  // namespace corvane::ui
