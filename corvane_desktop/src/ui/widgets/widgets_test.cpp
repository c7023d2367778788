// The shared widgets in each of their states, with a picture of each.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/app/page_host.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/connectivity_status_row.h"
#include "ui/widgets/message_bar.h"
#include "ui/widgets/missing_dependency_banner.h"

namespace corvane::ui::testing {
namespace {

// Starts the app for each test and adds a host page whose layout takes the widgets under test.
// Widgets added to layout_ become children of host_ and are deleted with it; layout_ itself
// belongs to host_ too, so it is not valid after TearDown().
class WidgetsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    startApp();
    host_ = std::make_unique<QWidget>();
    host_->setObjectName(QStringLiteral("host"));
    host_->setProperty("page", true);
    host_->setAttribute(Qt::WA_StyledBackground);
    layout_ = new QVBoxLayout(host_.get());
    layout_->setContentsMargins(24, 24, 24, 24);
  }
  void TearDown() override {
    // The host goes first, so its widgets, which were given the app's bridge or the fixture's
    // clipboard and presenter, are gone before the base fixture tears down.
    host_.reset();
    UiTest::TearDown();
  }
  std::unique_ptr<QWidget> host_;
  QVBoxLayout* layout_ = nullptr;
};

// Builds a test result at a fixed time, so the expected texts can spell out 14:07:09. Leaving out
// error and detail gives a failure with no reason, which the row words as an unknown error.
ConnectivityResult result(bool success, std::int64_t ms, std::optional<std::string> error = std::nullopt,
                          std::optional<std::string> detail = std::nullopt) {
  // 2026-03-05 14:07:09 local time (the tests run in UTC).
  const QDateTime at(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
  ConnectivityResult r;
  r.success = success;
  r.latencyMs = ms;
  r.testedAt = IsoTime::local(SystemTime(std::chrono::milliseconds(at.toMSecsSinceEpoch())));
  r.error = std::move(error);
  r.errorDetail = std::move(detail);
  return r;
}

TEST_F(WidgetsTest, ConnectivityRowShowsEachOfItsFourStates) {
  // The action only stores its completion callback, so the row stays busy until the test calls it.
  std::function<void(std::exception_ptr)> finish;
  auto* row = new ConnectivityStatusRow(app().bridge(), [&](std::function<void(std::exception_ptr)> done) {
    finish = std::move(done);
  });
  layout_->addWidget(row);
  host_->resize(560, 80);
  host_->show();
  auto* summary = row->findChild<QLabel*>(QStringLiteral("connectivityRow.summary"));
  auto* button = row->findChild<QToolButton*>(QStringLiteral("connectivityRow.test"));

  EXPECT_EQ(row->summaryText(), QStringLiteral("Never tested · click to test"));
  shoot(host_.get(), QStringLiteral("connectivity/never"), QSize(560, 80));

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(row->busy());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(row->summaryText(), QStringLiteral("Testing connectivity…"));
  shoot(host_.get(), QStringLiteral("connectivity/testing"), QSize(560, 80));
  // Copied before the second refresh(): if that did start the action again, finish would be
  // overwritten, while first still holds the callback of the original press.
  auto first = finish;
  row->refresh();  // a second press while busy does nothing
  ASSERT_TRUE(first);
  first(nullptr);
  EXPECT_FALSE(row->busy());
  EXPECT_TRUE(button->isEnabled());

  row->setResult(result(true, 87));
  EXPECT_EQ(row->summaryText(), QStringLiteral("Last test: SUCCESS · 87 ms · 2026-03-05 14:07:09"));
  shoot(host_.get(), QStringLiteral("connectivity/ok"), QSize(560, 80));

  // The tooltip takes the most specific text given: the detail, else the error, else a fixed
  // phrase. The summary line shows the error and leaves out the latency, as the three failures
  // below check.
  row->setResult(result(false, 0));
  EXPECT_EQ(row->summaryText(), QStringLiteral("FAILED · unknown error · 14:07:09"));
  EXPECT_EQ(summary->toolTip(), QStringLiteral("Unknown error"));
  row->setResult(result(false, 0, "timeout"));
  EXPECT_EQ(summary->toolTip(), QStringLiteral("timeout"));
  // The detail's angle brackets must come out escaped, since the tooltip is rich text with a
  // paragraph around it and would otherwise turn them into bold type.
  row->setResult(result(false, 0, "tls", "<b>certificate</b> expired"));
  EXPECT_EQ(row->summaryText(), QStringLiteral("FAILED · tls · 14:07:09"));
  EXPECT_EQ(summary->toolTip(), QStringLiteral("<p>&lt;b&gt;certificate&lt;/b&gt; expired</p>"));
  shoot(host_.get(), QStringLiteral("connectivity/failed"), QSize(560, 80));
}

// Warnings written while it lives.
class WarningLog {
 public:
  // The list is cleared here rather than in the destructor, so each log starts empty and its lines
  // can still be read after it ends.
  WarningLog() {
    lines().clear();
    // Qt takes a plain function pointer, so the lambda captures nothing and reaches the list
    // through the static lines(). It keeps messages of every severity, as the type is ignored.
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      lines() << text;
    });
  }
  // Puts back the handler that was in force before, so nested logs must end in the reverse order
  // of their start.
  ~WarningLog() { qInstallMessageHandler(previous_); }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }

 private:
  QtMessageHandler previous_;
};

// An action can fail in two ways: by passing an exception to done, or by throwing without calling
// done. Both must leave the row idle, its button enabled and its summary unchanged by the time
// refresh() returns, with the reason in the log.
TEST_F(WidgetsTest, ConnectivityRowEndsBusyAndLogsWhenTheActionFails) {
  const std::vector<std::pair<const char*, ConnectivityStatusRow::RefreshAction>> actions = {
      {"completes with an error",
       [](std::function<void(std::exception_ptr)> done) {
         done(std::make_exception_ptr(std::runtime_error("no route to host")));
       }},
      {"raises", [](std::function<void(std::exception_ptr)>) { throw std::runtime_error("no route to host"); }},
  };
  for (const auto& [name, action] : actions) {
    auto* row = new ConnectivityStatusRow(app().bridge(), action);
    layout_->addWidget(row);
    // One log per case: the first case's line cannot satisfy the second's check, though both
    // expect the same text.
    WarningLog log;
    row->refresh();
    EXPECT_FALSE(row->busy()) << name;
    EXPECT_TRUE(row->findChild<QToolButton*>(QStringLiteral("connectivityRow.test"))->isEnabled()) << name;
    EXPECT_EQ(row->summaryText(), QStringLiteral("Never tested · click to test")) << name;
    EXPECT_TRUE(WarningLog::lines().contains(QStringLiteral("ConnectivityStatusRow: no route to host")))
        << name << ": " << WarningLog::lines().join(QLatin1Char('|')).toStdString();
  }
}

TEST_F(WidgetsTest, BannerCopiesTheLinkAndConfirmsWithItsLabel) {
  auto* banner = new MissingDependencyBanner(
      QStringLiteral("The Microsoft Edge WebView2 runtime is missing, so the sign-in check cannot be shown."),
      QStringLiteral("https://go.microsoft.com/fwlink/p/?LinkId=2124703"), clipboard_, presenter_);
  auto* labelled = new MissingDependencyBanner(QStringLiteral("A component is missing & needed."),
                                               QStringLiteral("https://example.test/get"), clipboard_, presenter_,
                                               QStringLiteral("Runtime link"));
  layout_->addWidget(banner);
  layout_->addWidget(labelled);
  host_->resize(640, 320);
  host_->show();
  QTest::mouseClick(banner->findChild<QToolButton*>(QStringLiteral("missingDependency.copy")), Qt::LeftButton);
  ASSERT_EQ(clipboard_.texts, QStringList({"https://go.microsoft.com/fwlink/p/?LinkId=2124703"}));
  ASSERT_EQ(presenter_.messages.size(), 1u);
  EXPECT_EQ(presenter_.messages[0].text, QStringLiteral("Download link copied to clipboard"));
  EXPECT_EQ(presenter_.messages[0].duration, std::chrono::seconds(2));
  labelled->copyToClipboard();
  EXPECT_EQ(presenter_.messages.back().text, QStringLiteral("Runtime link copied to clipboard"));
  EXPECT_TRUE(urls_.opened.empty()) << "the banner never opens the link";
  shoot(host_.get(), QStringLiteral("banner"), QSize(640, 320));

  // Three copies have been made by the end but only two messages shown: a hidden banner still
  // writes to the clipboard, and only its confirmation is dropped.
  host_->hide();
  banner->copyToClipboard();
  EXPECT_EQ(clipboard_.texts.size(), 3);
  EXPECT_EQ(presenter_.messages.size(), 2u) << "no confirmation once the banner is not shown";
}

TEST_F(WidgetsTest, MessageBarTakesTheOutcomeColourAndHidesAfterItsDuration) {
  auto& bar = *app().window().findChild<MessageBar*>(QStringLiteral("messageBar"));
  const std::vector<std::pair<MessageKind, const char*>> kinds = {{MessageKind::success, "success"},
                                                                  {MessageKind::warning, "warning"},
                                                                  {MessageKind::error, "error"},
                                                                  {MessageKind::neutral, "neutral"}};
  for (const auto& [kind, name] : kinds) {
    app().windowPresenter().showMessage(QStringLiteral("Background service installed"), kind, std::chrono::seconds(5));
    pump();
    EXPECT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.kind(), kind);
    shoot(&app().window(), QStringLiteral("message/") + QLatin1String(name));
  }
  // 4900 ms is just short of the last message's 5 s duration; 200 ms more makes 5100 ms, just past
  // it.
  advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(bar.isVisible());
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(bar.isVisible());
}

// A message over a page whose last buttons sit at its bottom (a wizard's or
// a dialog page's footer): the page ends above the bar while it shows, so
// nothing is covered; when it hides the page takes its full height again.
TEST_F(WidgetsTest, MessageBarNeverCoversThePagesBottomButtons) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("footerPage"));
  auto* column = new QVBoxLayout(page);
  // The stretch pushes the button to the bottom edge, where a bar would cover it first.
  column->addStretch(1);
  auto* footer = new QPushButton(QStringLiteral("Continue"));
  column->addWidget(footer);
  app().pageHost().push(page, QStringLiteral("Footer"), {});
  app().window().resize(1120, 720);
  app().window().show();
  pump();
  auto& bar = *app().window().findChild<MessageBar*>(QStringLiteral("messageBar"));
  // Measured anew at each call, because the layout moves the button when the bar shows or hides.
  // geometry() below is relative to the bar's parent, so the comparison needs the bar and the page
  // host to share an origin.
  const auto footerRect = [&] { return QRect(footer->mapTo(&app().pageHost(), QPoint(0, 0)), footer->size()); };
  const QRect alone = footerRect();
  for (const QString& text : {QStringLiteral("Saved"),
                              QStringLiteral("A much longer message that wraps over more than one line of the bar, "
                                             "as a failure's reason with a path and the destination's own words "
                                             "sometimes does, and must not cover the buttons either.")}) {
    app().windowPresenter().showMessage(text, MessageKind::error, std::chrono::seconds(5));
    pump();
    ASSERT_TRUE(bar.isVisible());
    EXPECT_FALSE(footerRect().intersects(bar.geometry())) << text.toStdString();
    // Avoiding the bar is not enough: the button must also stay within the page host rather than
    // be pushed out of it.
    EXPECT_TRUE(app().pageHost().rect().contains(footerRect()));
  }
  shoot(&app().window(), QStringLiteral("message/over_footer"));
  advance(std::chrono::seconds(6));
  EXPECT_FALSE(bar.isVisible());
  pump();
  EXPECT_EQ(footerRect(), alone);
  app().pageHost().pop();
  pump();
}

}  // namespace
}  // namespace corvane::ui::testing
