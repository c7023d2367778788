// TurnstileCaptcha over the fake web view: each message kind to its signal,
// only its own page heard, start failures shown, reset before and after the
// load, and a picture of each state.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/captcha/turnstile_captcha.h"
#include "ui/testkit/fake_web_view_host.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/missing_dependency_banner.h"

namespace corvane::ui::testing {
namespace {

const QUrl kSite(QStringLiteral("https://www.corvane.example/en/embed/captcha"));

// Puts one captcha at a time on a small page with a fake engine. Settings on views_ must be made
// before make(), because the engine is started inside it.
class CaptchaTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    startApp();
    host_ = std::make_unique<QWidget>();
    host_->setProperty("page", true);
    host_->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(host_.get());
    layout->setContentsMargins(24, 24, 24, 24);
    // The stretch takes the spare height, so a captcha inserted at index 0 stays at the top.
    layout->addStretch();
  }
  void TearDown() override {
    // The captcha refers to the app's page context, so the page holding it goes before the base
    // class tears down.
    host_.reset();
    UiTest::TearDown();
  }
  // Returns a captcha whose start has already run: showing the page queues initialize() and pump()
  // lets it execute. The page's layout makes host_ its owner, so the pointer is valid until
  // TearDown() or an explicit delete.
  TurnstileCaptcha* make(const QUrl& site = kSite) {
    auto* captcha = new TurnstileCaptcha(app().pages(), views_.factory(), site);
    static_cast<QVBoxLayout*>(host_->layout())->insertWidget(0, captcha);
    host_->resize(420, 160);
    host_->show();
    pump();
    return captcha;
  }

  FakeWebViews views_;
  std::unique_ptr<QWidget> host_;
};

// A success counts only with a non-empty text token: a missing, empty or numeric one raises no
// signal. The top level must be an object too, so an array, or a string that itself contains JSON,
// is dropped.
TEST_F(CaptchaTest, EachMessageKindReachesOnlyItsSignal) {
  auto* captcha = make();
  ASSERT_TRUE(captcha->isReady());
  QSignalSpy passed(captcha, &TurnstileCaptcha::passed);
  QSignalSpy failed(captcha, &TurnstileCaptcha::failed);
  QSignalSpy expired(captcha, &TurnstileCaptcha::expired);
  QSignalSpy ready(captcha, &TurnstileCaptcha::pageReady);
  struct Case {
    const char* text;
    int passed, failed, expired, ready;
  } cases[] = {
      {R"({"type":"success","token":"tok-1"})", 1, 0, 0, 0},
      {R"({"type":"success","token":""})", 0, 0, 0, 0},
      {R"({"type":"success"})", 0, 0, 0, 0},
      {R"({"type":"success","token":42})", 0, 0, 0, 0},
      {R"({"type":"ready"})", 0, 0, 0, 1},
      {R"({"type":"error"})", 0, 1, 0, 0},
      {R"({"type":"expired"})", 0, 0, 1, 0},
      {"not json {", 0, 0, 0, 0},
      {R"(["success","tok"])", 0, 0, 0, 0},
      {R"("{\"type\":\"error\"}")", 0, 0, 0, 0},
      {R"({"type":"confetti"})", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the counts below belong to that row's message alone.
    passed.clear(), failed.clear(), expired.clear(), ready.clear();
    views_.last()->post(QString::fromUtf8(c.text));
    EXPECT_EQ(passed.size(), c.passed) << c.text;
    EXPECT_EQ(failed.size(), c.failed) << c.text;
    EXPECT_EQ(expired.size(), c.expired) << c.text;
    EXPECT_EQ(ready.size(), c.ready) << c.text;
  }
  // The table checks only how often a signal fires; this checks that the token arrives unchanged.
  views_.last()->post(QStringLiteral(R"({"type":"success","token":"tok-2"})"));
  ASSERT_EQ(passed.size(), 1);
  EXPECT_EQ(passed.front().front().toString(), QStringLiteral("tok-2"));
}

TEST_F(CaptchaTest, HearsOnlyTheMainFrameOfItsOwnOriginAndKeepsTheFrameThere) {
  auto* captcha = make();
  QSignalSpy passed(captcha, &TurnstileCaptcha::passed);
  const QString success = QStringLiteral(R"({"type":"success","token":"forged"})");
  // Each of these three differs from an accepted message in one respect: the host, then the
  // scheme, then the frame being a sub-frame.
  views_.last()->postFrom(success, QUrl(QStringLiteral("https://evil.example/en/embed/captcha")), true);
  views_.last()->postFrom(success, QUrl(QStringLiteral("http://www.corvane.example/en/embed/captcha")), true);
  views_.last()->postFrom(success, kSite, false);
  EXPECT_EQ(passed.size(), 0);

  // A different query stays within the origin and may load, while port 444 on the same host is
  // already another origin.
  EXPECT_TRUE(views_.last()->navigate(QUrl(QStringLiteral("https://www.corvane.example/en/embed/captcha?retry=1"))));
  EXPECT_FALSE(views_.last()->navigate(QUrl(QStringLiteral("https://www.corvane.example:444/"))));
  EXPECT_FALSE(views_.last()->navigate(QUrl(QStringLiteral("https://www.cloudflare.com/privacypolicy/"))));
  EXPECT_FALSE(views_.last()->navigate(QUrl(QStringLiteral("file:///etc/passwd"))));
  // Refused web links open in the browser; other schemes go nowhere.
  EXPECT_EQ(urls_.opened, (std::vector<std::string>{"https://www.corvane.example:444/",
                                                    "https://www.cloudflare.com/privacypolicy/"}));
}

TEST_F(CaptchaTest, ResetReloadsOnlyALoadedPage) {
  // Set before make(), or the load would be finished by the time it returns and the waiting state
  // could not be seen.
  views_.loadsAtOnce = false;
  auto* captcha = make();
  ASSERT_NE(views_.last(), nullptr);
  EXPECT_FALSE(captcha->isReady());
  EXPECT_TRUE(captcha->findChild<QWidget*>(QStringLiteral("captcha.loading"))->isVisible());
  shoot(host_.get(), QStringLiteral("captcha/loading"));
  // Nothing has loaded yet, so this call must not reach the host.
  captcha->reset();
  EXPECT_EQ(views_.last()->reloads, 0);

  views_.last()->finishLoad(true);
  EXPECT_TRUE(captcha->isReady());
  EXPECT_TRUE(captcha->findChild<QWidget*>(QStringLiteral("captcha.view"))->isVisible());
  EXPECT_EQ(captcha->findChild<QWidget*>(QStringLiteral("captcha.view"))->height(), TurnstileCaptcha::kHeight);
  shoot(host_.get(), QStringLiteral("captcha/loaded"));
  captcha->reset();
  EXPECT_EQ(views_.last()->reloads, 1);
  // The reset went through reload(), so the address was still loaded only once.
  ASSERT_EQ(views_.last()->loads.size(), 1u);
  EXPECT_EQ(views_.last()->loads.front(), kSite);
}

TEST_F(CaptchaTest, StartFailuresShowTheBannerOrTheBox) {
  // The first row has no error at all: the factory yields no host and the control raises its own.
  // The third has missingRuntime false and still expects the banner, because its text is
  // recognised. Only the last gets the box, with the engine's words after the fixed opening.
  struct Case {
    const char* name;
    std::optional<WebViewStartError> error;
    bool noEngine;
    bool banner;
    QString boxText;
  } cases[] = {
      {"no engine in the build", std::nullopt, true, true, {}},
      {"engine missing", WebViewStartError("Qt WebEngine resources not found", true), false, true, {}},
      {"environment_creation_failed", WebViewStartError("environment_creation_failed", false), false, true, {}},
      {"other failure", WebViewStartError("zygote died", false), false, false,
       QStringLiteral("Could not load the security check: zygote died")},
  };
  for (const auto& c : cases) {
    // Both are assigned for every row, so no setting carries over from the row before.
    views_.startError = c.error;
    views_.noEngine = c.noEngine;
    auto* captcha = make();
    ASSERT_TRUE(captcha->initError().has_value()) << c.name;
    EXPECT_FALSE(captcha->isReady());
    auto* banner = captcha->findChild<MissingDependencyBanner*>();
    auto* box = captcha->findChild<QLabel*>(QStringLiteral("captcha.failure.text"));
    EXPECT_EQ(banner != nullptr, c.banner) << c.name;
    if (c.banner) {
      EXPECT_FALSE(banner->copyLabel().isEmpty());
      EXPECT_TRUE(banner->isVisible());
      shoot(host_.get(), QStringLiteral("captcha/failed-missing-engine"), QSize(420, 260));
    } else {
      ASSERT_NE(box, nullptr) << c.name;
      EXPECT_EQ(box->text(), c.boxText);
      shoot(host_.get(), QStringLiteral("captcha/failed-other"));
    }
    EXPECT_FALSE(captcha->findChild<QWidget*>(QStringLiteral("captcha.loading"))->isVisible());
    // Deleting it also takes it out of the page's layout, so the next row's captcha stands alone
    // in its picture.
    delete captcha;
  }
}

TEST_F(CaptchaTest, PlainHttpOffLoopbackIsRefusedBeforeAnyEngineStarts) {
  auto* captcha = make(QUrl(QStringLiteral("http://www.corvane.example/en/embed/captcha")));
  // No host was made at all, which shows the address is checked before the factory is called.
  EXPECT_EQ(views_.created(), 0);
  ASSERT_TRUE(captcha->initError().has_value());
  // The address itself starts with http:, so "https" can come only from the stated reason.
  EXPECT_TRUE(captcha->initError()->message.contains(QStringLiteral("https")));
}

}  // namespace
}  // namespace corvane::ui::testing
