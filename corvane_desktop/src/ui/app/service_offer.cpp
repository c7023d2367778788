/*
 * Runs the offer as a chain of callbacks: the settings gate, a status query, a wait, the dialog
 * and, on acceptance, the install and its message. Each step starts the next from its own
 * callback, so nothing here blocks the window. The stored flag service_install_offered closes the
 * gate for later starts.
 */
#include "ui/app/service_offer.h"

#include <QtCore/QPointer>

#include <memory>

#include "ui/app/main_shell.h"
#include "ui/app/shell_dialogs.h"
#include "ui/app/shell_env.h"

namespace corvane::ui {

namespace {

bool mayOffer(const AppSettings& s) {
  return s.isLoggedIn() && s.isDeviceRegistered() && !s.serviceInstallOffered;
}

// The job captures only the service, since callFor runs it away from the GUI thread; bridge and
// presenter are touched in the result callback alone.
void installAndReport(ShellEnv& env, MainShell* shell) {
  ServiceControl& service = env.pages.service;
  Presenter& presenter = env.pages.presenter;
  AppStateBridge* bridge = &env.bridge;
  env.bridge.callFor<ServiceResult>([&service] { return service.requestElevatedInstall(); }, shell,
                                    [&presenter, bridge](ServiceResult result) {
                                      // Every page that shows the task's status reads it from the state.
                                      bridge->state().refreshServiceStatus();
                                      // Failure is tested first, so an unsuccessful result shows
                                      // as an error even if it also carries a warning.
                                      const MessageKind kind = !result.success ? MessageKind::error
                                                               : result.warning ? MessageKind::warning
                                                                                : MessageKind::success;
                                      presenter.showMessage(QString::fromStdString(result.message), kind,
                                                            std::chrono::seconds(5));
                                    });
}

void showOffer(ShellEnv& env, MainShell* shell) {
  QPointer<MainShell> alive(shell);
  env.pages.presenter.ask(makeServiceOfferDialog(), [&env, alive](int answer) {
    // Stored before the answer is looked at, so a skip counts as much as an install, even when the
    // shell has gone.
    env.bridge.state().updateSetting("service_install_offered", "1");
    if (answer == offerInstall && alive) installAndReport(env, alive);
  });
}

}  // namespace

void offerServiceInstallOnce(ShellEnv& env, MainShell* shell) {
  if (!mayOffer(env.bridge.state().settings())) return;
  ServiceControl& service = env.pages.service;
  env.bridge.callFor<ServiceStatus>([&service] { return service.status(); }, shell,
                                    [&env, shell](ServiceStatus status) {
                                      if (status.installed) {
                                        env.bridge.state().updateSetting("service_install_offered", "1");
                                        return;
                                      }
                                      // The raw shell pointer is usable in the callback because
                                      // shell is also the context that cancels the wait.
                                      env.bridge.runAfter(std::chrono::milliseconds(800), shell,
                                                          [&env, shell] { showOffer(env, shell); });
                                    });
}

}  // namespace corvane::ui
