// The bridge's promises to pages: an answer reaches a page only while it
// lives (a page closed with its call pending hears nothing, with the work on
// a real worker thread), timers die with their page, and one changed() per
// turn of the loop names every area that changed in it.
#include <gtest/gtest.h>

#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>

#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

class AppStateBridgeTest : public UiTest {
 protected:
  AppStateBridge& bridge() { return app().bridge(); }
};

TEST_F(AppStateBridgeTest, APageClosedWithItsCallPendingHearsNothing) {
  useWorkerThreads();
  startApp();
  auto page = std::make_unique<QWidget>();
  // A member the answer would write to: after the page is gone, writing it
  // would be a use after free (AddressSanitizer names it).
  auto* label = new QWidget(page.get());
  std::atomic<bool> release{false};
  std::atomic<bool> workEnded{false};
  int answers = 0;
  bridge().call(
      [&] {
        while (!release) std::this_thread::yield();
        workEnded = true;
      },
      page.get(),
      [&answers, label](std::exception_ptr) {
        ++answers;
        label->setObjectName(QStringLiteral("answered"));
      });
  page.reset();  // the user left the page while its call runs
  release = true;
  ASSERT_TRUE(pumpUntil([&] { return workEnded.load(); }));
  pump();
  EXPECT_EQ(answers, 0);

  // A live page hears its answer, with the work's error.
  QWidget live;
  std::exception_ptr heard;
  bool answered = false;
  bridge().call([] { throw std::runtime_error("the backend is unreachable"); }, &live,
                [&](std::exception_ptr e) {
                  answered = true;
                  heard = e;
                });
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  ASSERT_TRUE(heard);
  EXPECT_THROW(std::rethrow_exception(heard), std::runtime_error);
}

TEST_F(AppStateBridgeTest, TimersOfAClosedPageNeverRun) {
  startApp();
  auto page = std::make_unique<QWidget>();
  int once = 0, ticks = 0;
  bridge().runAfter(std::chrono::milliseconds(500), page.get(), [&] { ++once; });
  bridge().runEvery(std::chrono::milliseconds(100), page.get(), [&] { ++ticks; });
  advance(std::chrono::milliseconds(250));
  EXPECT_EQ(ticks, 2);
  page.reset();
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(once, 0);
  EXPECT_EQ(ticks, 2);
}

TEST_F(AppStateBridgeTest, OneChangedPerTurnCarriesEveryAreaOfThatTurn) {
  startApp();
  std::vector<StateAreas> heard;
  QObject::connect(&bridge(), &AppStateBridge::changed, &bridge(), [&](StateAreas a) { heard.push_back(a); });
  // Two changes in one turn; the new set's upload to the account answers
  // in later turns (its own "sets" change).
  appState().updateSetting("minimize_to_tray", "0");
  appState().addBackupSet(manualSet("set-a", "A"));
  pump();
  ASSERT_GE(heard.size(), 1u);
  EXPECT_TRUE(heard[0].has(StateArea::settings)) << heard[0].toString();
  EXPECT_TRUE(heard[0].has(StateArea::sets)) << heard[0].toString();
  EXPECT_FALSE(heard[0].has(StateArea::restores)) << heard[0].toString();

  heard.clear();
  pump();
  EXPECT_TRUE(heard.empty()) << "a quiet turn emits nothing";
}

}  // namespace
}  // namespace corvane::ui::testing
