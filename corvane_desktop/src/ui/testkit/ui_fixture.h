#pragma once
// UiTest: window tests over a real AppState on a scratch database against
// the account-backend stand-in (one signed-in user, one registered device),
// driven by the manual loop and executor: pump() runs the loop's tasks and
// Qt's posted events until both are idle; advance() moves virtual time. The
// root runs with the fakes of every seam: the journaling presenter (which
// forwards messages to the window's own bar), FakeTrayHost, the URL opener,
// clipboard and background-task control; key locks and process ends are
// counted instead of done.
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

#include "services/app_state/app_state_standin_test_fixture.h"
#include "services/runtime/thread_executor.h"
#include "ui/app/corvane_app.h"
#include "ui/testkit/fake_seams.h"
#include "ui/testkit/fake_tray_host.h"
#include "ui/testkit/journaling_presenter.h"

namespace corvane::ui::testing {

class UiTest : public corvane::testing::AppStateStandinTest {
 protected:
  void TearDown() override;

  // The state with the fixture's deps; initialised (and its start-up work
  // run) unless `initialize` is false.
  std::unique_ptr<AppState> makeState(bool initialize = true);
  // The root over a state (made by makeState() when none is given), started
  // and (unless `pumped` is false) pumped; the window shown at 1120 x 720.
  CorvaneApp& startApp(std::unique_ptr<AppState> state = nullptr, bool pumped = true);
  CorvaneApp& app() { return *app_; }
  AppState& appState() { return app_->bridge().state(); }

  void pump();
  void advance(std::chrono::milliseconds d);
  // Blocking work of states made from now on runs on worker threads (the
  // loop stays the test's): for runs that stay open across test steps.
  void useWorkerThreads();
  // Pumps until `condition` holds; false when the deadline passed first.
  // The deadline is at least two minutes whatever the caller names: a
  // condition that holds returns at once, and a loaded two-core machine
  // (a parallel test stage, a window starting its web engine) can need many
  // times what a quiet one does; only a true hang waits it out.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

  template <class W = QWidget>
  W* find(const QString& objectName) const {
    return app_->window().findChild<W*>(objectName);
  }
  // Clicks the widget with this object name; fails the test when it is missing.
  void click(const QString& objectName);

  JournalingPresenter presenter_;
  FakeTrayHost tray_;
  FakeUrlOpener urls_;
  FakeClipboard clipboard_;
  FakeServiceControl service_;
  // A real background-task control (set before makeState and startApp)
  // takes service_'s place for the root and the state's probe.
  ServiceControl* realService_ = nullptr;
  // The state's probe of the task's status answers what the control says.
  struct Probe : ServiceStatusProbe {
    UiTest* test;
    explicit Probe(UiTest* t) : test(t) {}
    ServiceStatus status() override {
      return test->realService_ ? test->realService_->status() : test->service_.current;
    }
  } probe_{this};
  // The state's power actions (none: not carried out); set before makeState.
  PowerActionsService* powerActions_ = nullptr;
  // The account pages' ports (the root gets them as they are at startApp).
  AccountSeams accountPorts_;
  int keyLocks_ = 0;
  int processEnds_ = 0;
  int processAbandons_ = 0;
  // Last changes to the state's deps before makeState() builds it.
  std::function<void(AppStateDeps&)> adjustDeps_;
  std::unique_ptr<runtime::ThreadExecutor> threads_;
  std::unique_ptr<CorvaneApp> app_;
};

}  // namespace corvane::ui::testing
