// The cloud connectivity row over the real state and the real test of the
// built-in cloud, pointed at the S3 peer: a success with its latency, a
// stopped peer, and a peer that answers only after 5 s while the window's
// loop keeps answering.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "services/app_state/production_seams.h"
#include "ui/helpers/cloud_connectivity_row.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/connectivity_status_row.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui::testing {
namespace {

// Runs the row in a plain host widget over a started app. Tests choose the endpoint with
// setCloud(), click with press(), then pump the loop until the row is no longer busy.
class CloudConnectivityRowTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Filled in before startApp(), so the app starts with the real test in place.
    work_.connectivityTest = connectivityTestWork();
    startApp();
    host_ = std::make_unique<QWidget>();
    host_->setProperty("page", true);
    host_->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(host_.get());
    layout->setContentsMargins(24, 24, 24, 24);
    // Made without a parent; addWidget() then hands it to host_, which owns it from there. row_ is
    // a plain pointer and is valid only while host_ lives.
    row_ = makeCloudConnectivityRow(app().bridge());
    layout->addWidget(row_);
    host_->resize(640, 90);
    host_->show();
  }
  void TearDown() override {
    // The row holds the app's bridge, so it is destroyed before the base class tears the rest
    // down.
    host_.reset();
    ScreensTest::TearDown();
  }
  // The last argument replaces a value already set. Tests call this after startApp() and before
  // press(), so it counts on the endpoint being read when the test runs.
  void setCloud(const std::string& endpoint) { ::setenv("CORVANE_CLOUD_ENDPOINT", endpoint.c_str(), 1); }
  void press() { QTest::mouseClick(row_->findChild<QToolButton*>(QStringLiteral("connectivityRow.test")), Qt::LeftButton); }
  QString tooltip() const { return row_->findChild<QLabel*>(QStringLiteral("connectivityRow.summary"))->toolTip(); }
  QColor dot() const { return row_->findChild<StatusDot*>(QStringLiteral("connectivityRow.dot"))->colour(); }

  std::unique_ptr<QWidget> host_;
  ConnectivityStatusRow* row_ = nullptr;
};

TEST_F(CloudConnectivityRowTest, ASuccessShowsItsLatencyAndTime) {
  EXPECT_EQ(row_->summaryText(), QStringLiteral("Never tested · click to test"));
  press();
  // Checked with no pump() in between: the click itself must make the row busy.
  EXPECT_TRUE(row_->busy());
  ASSERT_TRUE(pumpUntil([&] { return !row_->busy(); }, std::chrono::seconds(30)));
  const auto result = appState().lastConnectivityResult();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->success) << result->errorDetail.value_or("");
  EXPECT_EQ(row_->summaryText(), QStringLiteral("Last test: SUCCESS · %1 ms · %2")
                                     .arg(result->latencyMs)
                                     .arg(ConnectivityStatusRow::formatTimestamp(result->testedAt.time)));
  EXPECT_EQ(dot(), AppTheme::success());
  shoot(host_.get(), QStringLiteral("cloud_row/success"));
}

TEST_F(CloudConnectivityRowTest, AStoppedPeerFailsWithTheTransportsText) {
  auto peer = ownS3Peer();
  // The address is taken while the peer still lives. Destroying the peer on the next line leaves
  // nothing answering there, so the upload fails.
  setCloud(peer->baseUrl());
  peer.reset();
  press();
  ASSERT_TRUE(pumpUntil([&] { return !row_->busy(); }, std::chrono::seconds(60)));
  const auto result = appState().lastConnectivityResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->success);
  EXPECT_TRUE(row_->summaryText().startsWith(QStringLiteral("FAILED · PUT failed · "))) << row_->summaryText().toStdString();
  EXPECT_EQ(tooltip().toStdString(), result->errorDetail.value_or("<none>"));
  EXPECT_NE(tooltip(), QStringLiteral("Unknown error"));
  EXPECT_EQ(dot(), AppTheme::error());
  shoot(host_.get(), QStringLiteral("cloud_row/failed"));
}

TEST_F(CloudConnectivityRowTest, ASlowPeerLeavesTheLoopAnswering) {
  setCloud(silentPeer(std::chrono::seconds(5)));
  press();
  // Without a busy row the loop below would end at once and measure nothing.
  ASSERT_TRUE(row_->busy());
  const auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds longestTurn{0};
  int turns = 0;
  // The 60 s limit ends the loop even if the row stays busy; the check after it then reports that.
  while (row_->busy() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
    const auto before = std::chrono::steady_clock::now();
    pump();
    ++turns;
    longestTurn = std::max(longestTurn,
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
    QTest::qWait(5);
  }
  EXPECT_FALSE(row_->busy());
  // One second under the peer's 5 s, to leave room for timing. It shows that the wait really took
  // place.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "the peer held the test";
  // Each turn of the loop is short while the test waits on a worker; a
  // blocked loop would show one turn of about five seconds.
  EXPECT_LT(longestTurn, std::chrono::seconds(1)) << turns << " turns";
  // A loose lower bound: 5 s over 50 turns is 100 ms a turn, while the pause between turns is only
  // 5 ms.
  EXPECT_GT(turns, 50);
}

}  // namespace
}  // namespace corvane::ui::testing
