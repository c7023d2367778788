/*
 * Builds the objects behind the window and keeps what it shows in step with the state. The
 * constructor wires them to one another by reference, in the order they need each other, and shows
 * a first home. From then on each changed() runs showHome(), which swaps the page only when the
 * session calls for another. start() follows construction and posts the state's initialisation;
 * the tray gets its handlers later, when the environment's callback runs initTray().
 */
#include "ui/app/corvane_app.h"

#include <QtCore/QDebug>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "ui/app/caret_rest.h"
#include "ui/app/close_rules.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/app/page_host.h"
#include "ui/app/splash_screen.h"
#include "ui/app/tray_service.h"
#include "ui/app/window_presenter.h"
#include "ui/platform/qt_window_control.h"
#include "ui/screens/login/login_screen.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

// bridge_ is declared before caretRest_ and the other members that refer to it, so it is built
// before them and destroyed after them.
CorvaneApp::CorvaneApp(std::unique_ptr<AppStateBridge> bridge, CorvaneAppSeams ports)
    : ports_(std::move(ports)), bridge_(std::move(bridge)), caretRest_(std::make_unique<CaretRest>(*bridge_)) {
  window_ = std::make_unique<QWidget>();
  window_->setObjectName(QStringLiteral("corvane.window"));
  window_->setWindowTitle(QStringLiteral("Corvane"));
  window_->setAccessibleName(QStringLiteral("Corvane"));
  window_->setWindowIcon(appIcon());
  window_->setMinimumSize(860, 560);
  window_->resize(1120, 720);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // Owned by the window once the layout takes it in; host_ is only a plain pointer to it.
  host_ = new PageHost(*bridge_);
  layout->addWidget(host_);
  windowControl_ = std::make_unique<QtWindowControl>(window_.get());
  ownPresenter_ = std::make_unique<WindowPresenter>(window_.get(), *host_);
  Presenter* presenter = ports_.presenter ? ports_.presenter : ownPresenter_.get();
  pages_ = std::make_unique<PageContext>(
      PageContext{*bridge_, *presenter, ports_.urls, ports_.clipboard, ports_.service});
  tray_ = std::make_unique<TrayService>(ports_.tray, *bridge_, ports_.trayIconDir);
  env_ = std::make_unique<ShellEnv>(ShellEnv{*bridge_, *pages_, *windowControl_, *tray_, ports_.lockDataKey,
                                             ports_.endProcess, ports_.abandonProcess,
                                             [this] { return shell_.data(); }, [this] { initTray(); },
                                             ports_.fetchLogo});
  close_ = std::make_unique<CloseRules>(*env_);
  // Filled in afterwards, because CloseRules needs env_ and env_ needs pages_, so there is no
  // close_ yet when the context is made.
  pages_->quit = [this] { close_->quit(); };
  windowControl_->setOnWindowClose([this] { close_->onWindowClose(); });
  connect(bridge_.get(), &AppStateBridge::changed, this, [this] { showHome(); });
  showHome();
}

CorvaneApp::~CorvaneApp() {
  // Pages go before the state they read; the tray before its handlers' owner.
  host_->setHome(new QWidget);
  tray_->dispose();
  // The handler calls into close_, so it is taken off before the window is destroyed.
  windowControl_->setOnWindowClose({});
  window_.reset();
}

void CorvaneApp::start(bool trayOnly) {
  trayOnly_ = trayOnly;
  // Set before the window shows, so that even the first close request is left to CloseRules.
  windowControl_->setPreventClose(true);
  if (trayOnly) window_->showMinimized();
  else {
    windowControl_->show();
    windowControl_->focus();
  }
  if (!bridge_->state().initialized()) {
    // After the splash's first frame: initialisation reads the database.
    QPointer<CorvaneApp> self(this);
    // The QPointer turns the posted step into nothing when the root is deleted before the loop
    // reaches it.
    bridge_->loop().post([self] {
      if (self) self->bridge_->state().initialize();
    });
  }
}

// Releasing the unique_ptr deletes nothing, so the bridge that caretRest_ and others refer to
// stays alive. The home is replaced first, because its pages read the state.
void CorvaneApp::abandonState() {
  host_->setHome(new QWidget);
  bridge_->release();
  (void)bridge_.release();  // the bridge's state pointer was handed over; neither is destroyed
}

void CorvaneApp::showHome() {
  const AppState& state = bridge_->state();
  const AppSettings& s = state.settings();
  const Home next = chooseHome(state.initialized(), s.accessToken.value_or(""), s.deviceId.value_or(""));
  // home_ starts as splash, so without homeShown_ the first call would take the splash for shown
  // already. While the home stays the same, an existing main window is synced and not built anew.
  if (homeShown_ && next == home_) {
    if (shell_) shell_->sync();
    return;
  }
  homeShown_ = true;
  home_ = next;
  // Cleared before the home is replaced, so whatever asks for the main window meanwhile gets null.
  // The same holds for env_ while the new MainShell is being constructed.
  shell_ = nullptr;
  switch (next) {
    case Home::splash:
      host_->setHome(new SplashScreen(*bridge_));
      break;
    case Home::login:
      host_->setHome(new LoginScreen(*pages_, ports_.account));
      break;
    case Home::main: {
      auto* shell = new MainShell(*env_);
      shell_ = shell;
      host_->setHome(shell);
      break;
    }
  }
  // The window's role names what it shows ("corvane.splash", ".login",
  // ".main"): invisible to the user, it lets a tool on the desktop (and the
  // virtual-display test) tell start-up from a settled window.
  static const char* const roles[] = {"corvane.splash", "corvane.login", "corvane.main"};
  window_->setWindowRole(QString::fromLatin1(roles[next == Home::splash ? 0 : next == Home::login ? 1 : 2]));
  // The tray outlives the main window: its set list follows the session.
  tray_->refreshMenu();
}

void CorvaneApp::initTray() {
  if (tray_->initialized()) return;
  TrayHandlers h;
  h.sets = [this] {
    std::vector<TrayBackupSet> sets;
    // Signed out (no main window) the tray offers no set: none could run.
    if (!shell_) return sets;
    for (const auto& set : bridge_->state().backupSets()) {
      sets.push_back({set.id(), QString::fromStdString(set.name()), set.enabled(), bridge_->state().isSetRunning(set.id())});
    }
    return sets;
  };
  h.open = [this] {
    windowControl_->show();
    windowControl_->focus();
  };
  h.help = [this] {
    windowControl_->show();
    windowControl_->focus();
    if (shell_) shell_->select(navIndexOf(QStringLiteral("settings")));
  };
  // done() is called on each path: at once when the set or the main window is gone, from the
  // callback with or without a refusal, and after a caught exception. The callback holds its own
  // copy, as it may run after this handler has returned.
  h.backup = [this](const std::string& setId, PowerAction action, std::function<void()> done) {
    const auto& sets = bridge_->state().backupSets();
    auto it = std::find_if(sets.begin(), sets.end(), [&](const BackupSet& s) { return s.id() == setId; });
    if (!shell_ || it == sets.end()) {
      // The menu was built before the set was deleted (or the session ended): nothing starts.
      if (shell_) qDebug().noquote() << "TrayService: backup set" << QString::fromStdString(setId) << "no longer exists";
      done();
      return;
    }
    try {
      bridge_->state().runBackupWithAction(*it, action, [done](std::exception_ptr refusal) {
        if (refusal) AppStateBridge::logError(refusal);
        done();
      });
    } catch (const std::exception& e) {
      qDebug().noquote() << "TrayService: backup not started:" << e.what();
      done();
    }
  };
  h.stop = [this](const std::string& setId, std::function<void()> done) {
    if (shell_) bridge_->state().cancelBackup(setId);
    done();
  };
  h.exit = [this] { close_->trayExit(); };
  // A tray-only start shows the window minimised and hides it only here; when initialize() returns
  // false it stays minimised, where the user can still reach it.
  if (tray_->initialize(std::move(h)) && trayOnly_) windowControl_->hide();
}

}  // namespace corvane::ui
