// The wizard frame through its widgets in the real window: the rail, Back
// and the primary button by step, a blocked step, a busy frame, clicks
// outside, Escape, the size inside the window, the sonar's timer, and the
// keyboard's order.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/spinner.h"
#include "ui/wizard/wizard_rail.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_shell.h"

namespace corvane::ui::testing {
namespace {

// Plays the wizard's owner: it holds the step, the busy flag and the bodies, and builds a fresh
// frame from them in render. A step request is logged, stored and rendered within the same call,
// so the shell already shows the new step when a click returns.
class WizardShellTest : public UiTest {
 protected:
  // A frame whose owner keeps the index, as every wizard does.
  void open(int steps, std::vector<bool> canProceed = {}) {
    startApp();
    shell_ = new WizardShell(app().bridge(), QStringLiteral("testWizard"), QStringLiteral("Test Wizard"),
                             QStringLiteral("A frame with plain bodies."), QStringLiteral("dns"),
                             QStringLiteral("Create Backup Set"));
    for (int i = 0; i < steps; ++i) {
      auto* body = new QLineEdit;
      body->setObjectName(QStringLiteral("body.%1").arg(i));
      // These are plain pointers: once rendered, the bodies belong to the shell's pages and must
      // not be used after the shell is gone.
      bodies_.push_back(body);
    }
    // An empty list means that every step can proceed; otherwise it needs one entry per step,
    // since render indexes it by step.
    canProceed_ = canProceed.empty() ? std::vector<bool>(static_cast<std::size_t>(steps), true) : canProceed;
    shell_->onStepChanged = [this](int index) {
      requests_.push_back(index);
      // Needs no range check, as the shell asks only for steps inside the frame.
      current_ = index;
      render();
    };
    shell_->onFinish = [this] { ++finishes_; };
    // Rendered before it is shown, so the dialog opens with its first step in place.
    render();
    showWizard(presenter_, shell_, [this](bool saved) { result_ = saved; });
    pump();
  }
  void render() {
    WizardFrame frame;
    // Titles count from 1 while indexes count from 0, so index 2 is "Step 3".
    for (std::size_t i = 0; i < bodies_.size(); ++i)
      frame.steps.push_back({QStringLiteral("Step %1").arg(i + 1), QStringLiteral("Subtitle %1").arg(i + 1), bodies_[i],
                             canProceed_[i]});
    frame.currentStep = current_;
    frame.busy = busy_;
    shell_->render(frame);
  }
  bool tappable(int i) { return shell_->railItem(i)->isEnabled(); }

  WizardShell* shell_ = nullptr;
  std::vector<QWidget*> bodies_;
  std::vector<bool> canProceed_;
  std::vector<int> requests_;
  int current_ = 0;
  bool busy_ = false;
  int finishes_ = 0;
  // Empty while the wizard is open, then true after a save or false after a cancel; tests use the
  // empty state to show that it has not ended.
  std::optional<bool> result_;
};

// A single step is first and last at once, so Back is hidden and the primary button finishes. The
// finish click only raises the count; closeSaved is what ends the dialog and sets the result.
TEST_F(WizardShellTest, OneStepShowsTheFinishButtonAtOnceAndNoBack) {
  open(1);
  EXPECT_TRUE(shell_->isVisible());
  EXPECT_FALSE(shell_->backButton()->isVisible());
  EXPECT_EQ(shell_->primaryButton()->text(), "Create Backup Set");
  click(QStringLiteral("testWizard.next"));
  EXPECT_EQ(finishes_, 1);
  EXPECT_TRUE(requests_.empty());
  shell_->closeSaved();
  pump();
  EXPECT_EQ(result_, true);
}

TEST_F(WizardShellTest, StepsMoveOnlyThroughTheOwnerAndTheRailReachesOnlyCompletedSteps) {
  open(4);
  EXPECT_FALSE(shell_->backButton()->isVisible());  // absent, not merely disabled
  EXPECT_EQ(shell_->primaryButton()->text(), "Next");
  // On the first step nothing is completed, so no item is tappable, the current one included.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(tappable(i)) << i;
  click(QStringLiteral("testWizard.next"));
  click(QStringLiteral("testWizard.next"));
  EXPECT_EQ(requests_, (std::vector<int>{1, 2}));
  EXPECT_EQ(find<QLabel>(QStringLiteral("testWizard.stepTitle"))->text(), "Step 3");
  EXPECT_TRUE(shell_->backButton()->isVisible());
  struct Expect {
    RailPosition position;
    bool tappable;
  };
  // Expected rail at index 2, after two clicks on Next: two steps behind, the current one, and one
  // ahead.
  const Expect expected[] = {{RailPosition::completed, true}, {RailPosition::completed, true},
                             {RailPosition::current, false}, {RailPosition::ahead, false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shell_->railItem(i)->position(), expected[i].position) << i;
    EXPECT_EQ(tappable(i), expected[i].tappable) << i;
  }
  shoot(shell_, QStringLiteral("wizard/frame_step3"));
  // Clicking a later step does nothing, even though its step could proceed.
  QTest::mouseClick(shell_->railItem(3), Qt::LeftButton);
  pump();
  EXPECT_EQ(requests_.size(), 2u);
  // From here the requests run 0 by the rail, 1 by Next, 0 by Back, then 1, 2 and 3, which is the
  // last step and brings the finish label.
  QTest::mouseClick(shell_->railItem(0), Qt::LeftButton);
  pump();
  EXPECT_EQ(requests_.back(), 0);
  EXPECT_EQ(bodies_[0]->isVisible(), true);
  click(QStringLiteral("testWizard.next"));
  click(QStringLiteral("testWizard.back"));
  EXPECT_EQ(requests_.back(), 0);
  for (int i = 0; i < 3; ++i) click(QStringLiteral("testWizard.next"));
  EXPECT_EQ(shell_->primaryButton()->text(), "Create Backup Set");
}

// Only index 1 is blocked, so the first Next still works. The click on the disabled button must
// add no request, which leaves the log at the single 1, and Cancel must still end the wizard.
TEST_F(WizardShellTest, ABlockedStepDisablesOnlyThePrimaryButton) {
  open(3, {true, false, true});
  click(QStringLiteral("testWizard.next"));
  EXPECT_FALSE(shell_->primaryButton()->isEnabled());
  EXPECT_TRUE(shell_->backButton()->isEnabled());
  EXPECT_TRUE(shell_->cancelButton()->isEnabled());
  QTest::mouseClick(shell_->primaryButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(requests_, std::vector<int>{1});
  click(QStringLiteral("testWizard.cancel"));
  EXPECT_EQ(result_, false);
}

// Goes busy on the last of two steps, so Back and a completed rail item are there to be seen
// disabled. The same Escape that fails while busy must cancel once the frame is idle again.
TEST_F(WizardShellTest, ABusyFrameCannotBeLeftAndTurnsItsSpinner) {
  open(2);
  click(QStringLiteral("testWizard.next"));
  busy_ = true;
  render();
  pump();
  EXPECT_EQ(shell_->primaryButton()->text(), "Create Backup Set");
  EXPECT_FALSE(shell_->primaryButton()->isEnabled());
  EXPECT_FALSE(shell_->backButton()->isEnabled());
  EXPECT_FALSE(shell_->cancelButton()->isEnabled());
  EXPECT_FALSE(shell_->closeButton()->isEnabled());
  EXPECT_FALSE(tappable(0));
  auto* spinner = shell_->primaryButton()->findChild<Spinner*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  shoot(shell_, QStringLiteral("wizard/frame_busy"));
  // Two separate routes are tried: Escape goes through keyPressEvent, close() through closeEvent.
  QTest::keyClick(shell_, Qt::Key_Escape);
  shell_->close();
  pump();
  EXPECT_TRUE(shell_->isVisible());
  EXPECT_FALSE(result_.has_value());
  busy_ = false;
  render();
  EXPECT_FALSE(spinner->isVisible());
  QTest::keyClick(shell_, Qt::Key_Escape);
  pump();
  EXPECT_EQ(result_, false);
}

TEST_F(WizardShellTest, AClickOutsideLeavesItOpenAndItFitsInsideTheWindow) {
  open(2);
  // The full size needs an application window of at least 880 x 720, as 120 and 80 are taken off.
  EXPECT_EQ(shell_->size(), QSize(760, 640));
  QTest::mouseClick(&app().window(), Qt::LeftButton, {}, QPoint(5, 5));
  pump();
  EXPECT_TRUE(shell_->isVisible());
  EXPECT_FALSE(result_.has_value());
  click(QStringLiteral("testWizard.close"));
  EXPECT_EQ(result_, false);
  // A smaller window keeps the insets: 60 left and right, 40 top and bottom.
  app().window().resize(700, 560);
  shell_ = new WizardShell(app().bridge(), QStringLiteral("small"), QStringLiteral("Small"), QString(),
                           QStringLiteral("dns"), QStringLiteral("Done"));
  // This shell has no callbacks, no step subtitle and no `done`, so it also runs the paths where
  // those are absent.
  shell_->render({{{QStringLiteral("Only"), std::nullopt, new QLabel(QStringLiteral("x")), true}}, 0, false});
  showWizard(presenter_, shell_);
  pump();
  // The size is read back instead of assumed to be the one asked for. At 700 x 560 the expected
  // dialog is 580 x 480.
  const QSize window = app().window().size();
  EXPECT_EQ(shell_->size(), QSize(std::min(760, window.width() - 120), std::min(640, window.height() - 80)));
}

// Moves to index 1 first, because on the first step Back is hidden and the walk would pass over
// it.
TEST_F(WizardShellTest, TheKeyboardGoesCloseRailBodyThenTheActionRow) {
  open(3);
  click(QStringLiteral("testWizard.next"));
  // A body widget added after the frame was built still comes before the actions.
  auto* late = new QLineEdit(bodies_[1]);
  late->setObjectName(QStringLiteral("late"));
  render();
  QStringList order;
  QWidget* w = shell_->closeButton();
  // Tab's walk: visible widgets that take focus by Tab, once round.
  for (int i = 0; i < 40 && w; ++i) {
    order << w->objectName();
    do {
      // Steps over hidden widgets and those that Tab does not reach, and stops on coming back to
      // the close button. The outer limit of 40 ends the walk if it never gets back there.
      w = w->nextInFocusChain();
    } while (w && w != shell_->closeButton() && (!w->isVisible() || (w->focusPolicy() & Qt::TabFocus) == 0));
    if (w == shell_->closeButton()) break;
  }
  // A name that was not met gives -1, so the check for more than 0 also fails when the rail item
  // is missing.
  const int rail = order.indexOf(QStringLiteral("testWizard.rail.0"));
  const int body = order.indexOf(QStringLiteral("body.1"));
  const int back = order.indexOf(QStringLiteral("testWizard.back"));
  const int next = order.indexOf(QStringLiteral("testWizard.next"));
  ASSERT_FALSE(order.isEmpty());
  SCOPED_TRACE(order.join(",").toStdString());
  EXPECT_EQ(order.first(), "testWizard.close");
  EXPECT_GT(rail, 0) << order.join(",").toStdString();
  EXPECT_GT(body, rail) << order.join(",").toStdString();
  EXPECT_GT(back, order.indexOf(QStringLiteral("late"))) << order.join(",").toStdString();
  // Exact neighbours are expected here: nothing may take focus between Back, Cancel and the
  // primary button.
  EXPECT_EQ(order.indexOf(QStringLiteral("testWizard.cancel")), back + 1);
  EXPECT_EQ(next, back + 2);
  EXPECT_FALSE(shell_->railItem(0)->accessibleName().isEmpty());
}

// Renders its own frame straight to the shell, which adopts the placeholder as a second page and
// switches to it. The fixture's render would bring back the plain body, so it is not called again.
TEST_F(WizardShellTest, TheSonarRunsOnVirtualTimeOnlyWhileShown) {
  open(1);
  auto* placeholder = new WizardScanningPlaceholder(app().bridge(), QStringLiteral("storage"),
                                                    QStringLiteral("Scanning for SQL Server instances…"),
                                                    QStringLiteral("Querying Windows services."));
  shell_->render({{{QStringLiteral("Pick"), std::nullopt, placeholder, false}}, 0, false});
  pump();
  SonarView* sonar = placeholder->sonar();
  EXPECT_TRUE(sonar->running());
  const double before = sonar->value();
  advance(std::chrono::milliseconds(900));
  // 900 of 1,800 ms is half a loop, so the value rises by 0.5; the next 900 ms complete the loop
  // and bring it back near 0.
  EXPECT_NEAR(sonar->value(), before + 0.5, 0.05);
  shoot(shell_, QStringLiteral("wizard/scanning"));
  advance(std::chrono::milliseconds(900));
  EXPECT_LT(sonar->value(), 0.1);  // one loop is 1,800 ms
  const std::size_t timersWhileShown = loop_.pendingTimers();
  click(QStringLiteral("testWizard.cancel"));
  pump();
  advance(std::chrono::milliseconds(100));
  // Compares counts instead of expecting zero, since other timers may still be pending on the
  // loop.
  EXPECT_LT(loop_.pendingTimers(), timersWhileShown);
}

}  // namespace
}  // namespace corvane::ui::testing
