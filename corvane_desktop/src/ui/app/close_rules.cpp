/*
 * Turns close requests, the tray's Exit and direct quits into one of three results: the window
 * stays, goes out of sight, or the process ends. Dialog answers come back through callbacks, and
 * asking_ is set from the question to its callback, so a close request or tray Exit in between is
 * dropped. The ways out of the process meet in quit(), which sets quitting_ for good, and finish
 * in endAfterRuns().
 */
#include "ui/app/close_rules.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include "ui/app/main_shell.h"
#include "ui/app/run_cancellation.h"
#include "ui/app/shell_dialogs.h"
#include "ui/app/shell_env.h"
#include "ui/app/tray_service.h"

namespace corvane::ui {

namespace {

QStringList runningSetNames(const AppState& state) {
  QStringList names;
  for (const auto& job : state.activeJobs()) names << QString::fromStdString(job.backupSetName());
  return names;
}

}  // namespace

CloseRules::CloseRules(ShellEnv& env) : env_(env) {}

void CloseRules::onWindowClose() {
  if (asking_ || quitting_) return;
  if (!env_.mainShell()) {
    quit();
    return;
  }
  if (!env_.bridge.state().activeJobs().empty()) {
    guard(false);
    return;
  }
  askScheduleWontRun();
}

void CloseRules::trayExit() {
  if (asking_ || quitting_) return;
  if (env_.bridge.state().activeJobs().empty()) {
    quit();
    return;
  }
  // The window comes back before the question, which would otherwise open over a hidden one.
  env_.window.show();
  env_.window.focus();
  if (!env_.mainShell()) return;
  guard(true);
}

void CloseRules::guard(bool fromTray) {
  asking_ = true;
  // Chooses the button's label only; hideOrMinimize() looks at the icon again when the answer
  // comes.
  const bool tray = env_.tray.iconExists();
  auto* dialog = makeCloseGuardDialog(runningSetNames(env_.bridge.state()),
                                      tray ? QStringLiteral("Minimize to Tray") : QStringLiteral("Minimize"));
  env_.pages.presenter.ask(dialog, [this, fromTray](int answer) {
    asking_ = false;
    if (answer == closeQuit) {
      quit();
    } else if (answer == closeMinimize) {
      hideOrMinimize();
    } else if (!fromTray) {
      // "Keep Open", or the dialog ended without a choice: the window stays.
    }
  });
}

void CloseRules::askScheduleWontRun() {
  const AppState& state = env_.bridge.state();
  const auto& status = state.serviceStatus();
  // An unknown status asks nothing: the prompt needs a status that says the service is not
  // installed.
  const bool prompt = !state.settings().serviceInstallOffered && state.hasScheduledBackupSets() && status &&
                      !status->installed;
  if (!prompt) {
    toTrayOrQuit();
    return;
  }
  asking_ = true;
  env_.pages.presenter.ask(makeServiceInstallPrompt(), [this](int answer) {
    asking_ = false;
    if (answer == promptDontAsk) {
      env_.bridge.state().markServiceInstallPromptDismissed();
      toTrayOrQuit();
    } else if (answer == promptInstallNow) {
      // Set again for the length of the install call, so a second close request waits for its
      // result as it does for a dialog.
      asking_ = true;
      ServiceControl& service = env_.pages.service;
      env_.bridge.call([&service] { service.requestElevatedInstall(); }, this, [this](std::exception_ptr error) {
        asking_ = false;
        // A failed install is only logged; the offer still counts as made and the close goes on.
        if (error) AppStateBridge::logError(error);
        env_.bridge.state().refreshServiceStatus();
        env_.bridge.state().markServiceInstallPromptDismissed();
        toTrayOrQuit();
      });
    }
  });
}

void CloseRules::toTrayOrQuit() {
  const bool keepInTray = env_.bridge.state().settings().minimizeToTray;
  if (env_.tray.iconExists() && keepInTray) {
    env_.window.hide();
    return;
  }
  quit();
}

void CloseRules::hideOrMinimize() {
  if (env_.tray.iconExists()) env_.window.hide();
  else env_.window.minimize();
}

void CloseRules::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (env_.bridge.state().activeJobs().empty()) {
    endAfterRuns(true);
    return;
  }
  env_.window.hide();
  cancelRunsThen(env_.bridge, this, std::chrono::seconds(10), [this](bool ended) { endAfterRuns(ended); });
}

void CloseRules::endAfterRuns(bool runsEnded) {
  // Comes after the wait for the runs, so the key is not locked while they are still being
  // cancelled within their 10 s.
  env_.lockDataKey();
  env_.tray.dispose();
  // Has to come before close(), which the flag would hold back like a user's request.
  env_.window.setPreventClose(false);
  env_.window.close();
  if (runsEnded) {
    env_.endProcess();
  } else {
    qWarning().noquote() << "CloseRules: backups did not end within 10 s; ending without waiting for them";
    env_.abandonProcess();
  }
}

}  // namespace corvane::ui
