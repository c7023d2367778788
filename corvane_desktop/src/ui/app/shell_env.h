#pragma once
// ShellEnv: what the main window, its close rules and its offer reach the
// world through; built and owned by CorvaneApp. `mainShell` answers the main
// window that exists now (none while signed out): every step that needs it
// after a wait asks again. GUI thread.
#include <QtCore/QByteArray>

#include <functional>
#include <string>

#include "ui/platform/window_control.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

class MainShell;
class TrayService;

struct ShellEnv {
  AppStateBridge& bridge;
  PageContext& pages;
  WindowControl& window;
  TrayService& tray;
  // Locks the data key (EncryptionKeyService::lock in the product).
  std::function<void()> lockDataKey;
  // Ends the process once the window closed (the state is destroyed first).
  std::function<void()> endProcess;
  // Ends the process leaving the state alone: a run still holds it.
  std::function<void()> abandonProcess;
  std::function<MainShell*()> mainShell;
  // Creates the tray icon with handlers that reach the main window of the
  // moment (once per process; later calls do nothing).
  std::function<void()> initTray;
  // The image of the brand logo at an address, at most 1 MiB; blocking (a
  // worker's job). Empty: no download, the default logo.
  std::function<QByteArray(const std::string& url)> fetchLogo;
};

}  // namespace corvane::ui
