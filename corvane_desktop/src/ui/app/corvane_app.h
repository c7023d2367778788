#pragma once
// CorvaneApp: the root of the window. It owns the bridge (and so the one
// AppState), the one top-level window "Corvane" with its page host and
// message bar, the presenter, the tray service and the close rules. Its home
// (splash, sign-in page or main window) is chosen again at each changed();
// a new home deletes the old one, so signing out disposes the main window
// and its pending steps. The tray's handlers, created once, reach the main
// window of the moment through the root; with none, Open and Help show the
// sign-in page and the backup and stop items do nothing. The text caret
// rests after a while without input (CaretRest), so an idle window is
// still. GUI thread.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>

#include "ui/app/home_rule.h"
#include "ui/app/main_shell.h"
#include "ui/app/shell_env.h"
#include "ui/screens/login/account_seams.h"

class QWidget;

namespace corvane::ui {

class CaretRest;
class CloseRules;
class PageHost;
class TrayHost;
class TrayService;

struct CorvaneAppSeams {
  TrayHost& tray;
  ServiceControl& service;
  UrlOpener& urls;
  Clipboard& clipboard;
  std::function<void()> lockDataKey;
  std::function<void()> endProcess;
  std::function<void()> abandonProcess;
  std::function<QByteArray(const std::string& url)> fetchLogo{};  // empty: the default logo only
  Presenter* presenter = nullptr;  // null: the window's own presenter
  QString trayIconDir{};           // app_icon.ico and tray-animation/
  AccountSeams account{};          // the sign-in and sign-up pages' client, web view and keys
};

class CorvaneApp : public QObject {
  Q_OBJECT
 public:
  CorvaneApp(std::unique_ptr<AppStateBridge> bridge, CorvaneAppSeams ports);
  ~CorvaneApp() override;

  // Sets the prevent-close flag, shows the window (minimised with
  // "--tray-only", hidden once the tray icon exists) and starts the state's
  // initialisation when it has not run.
  void start(bool trayOnly);

  Home home() const { return home_; }
  MainShell* mainShell() const { return shell_; }
  QWidget& window() { return *window_; }
  WindowControl& windowControl() { return *windowControl_; }
  PageHost& pageHost() { return *host_; }
  AppStateBridge& bridge() { return *bridge_; }
  TrayService& tray() { return *tray_; }
  CloseRules& closeRules() { return *close_; }
  PageContext& pages() { return *pages_; }
  ShellEnv& env() { return *env_; }
  // The window's own presenter (message bar, pushed pages, dialogs over the window).
  Presenter& windowPresenter() { return *ownPresenter_; }
  // Gives up the state without destroying it (a run still holds it).
  void abandonState();

 private:
  void showHome();
  void initTray();

  CorvaneAppSeams ports_;
  std::unique_ptr<AppStateBridge> bridge_;
  std::unique_ptr<CaretRest> caretRest_;
  std::unique_ptr<QWidget> window_;
  PageHost* host_ = nullptr;
  std::unique_ptr<WindowControl> windowControl_;
  std::unique_ptr<Presenter> ownPresenter_;
  std::unique_ptr<PageContext> pages_;
  std::unique_ptr<TrayService> tray_;
  std::unique_ptr<ShellEnv> env_;
  std::unique_ptr<CloseRules> close_;
  QPointer<MainShell> shell_;
  Home home_ = Home::splash;
  bool homeShown_ = false;
  bool trayOnly_ = false;
};

}  // namespace corvane::ui
