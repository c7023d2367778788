// The account pages with the real web engine against the stand-in, which
// also plays the web site: its captcha page posts through the injected
// window.chrome.webview channel, and its token rules hold for real.
// Run as root, the engine needs QTWEBENGINE_DISABLE_SANDBOX=1: this test
// program sets it for itself.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QComboBox>

#include <unistd.h>

#include "ui/captcha/web_view_module.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_test_fixture.h"

namespace corvane::ui::testing {
namespace {

// Before the QApplication exists: the engine shares GL contexts with it,
// draws without a GPU, and (as root, in tests only) runs without its sandbox,
// which cannot start for root.
const bool kEngineSetUp = [] {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  return true;
}();

class WebEngineE2eTest : public AccountPagesTest {
 protected:
  void SetUp() override {
    AccountPagesTest::SetUp();
    if (!webEngineRuntimePresent()) GTEST_SKIP() << "Qt WebEngine is not installed";
    accountPorts_.webView = webViewFromModule();
    useWorkerThreads();
  }
  TurnstileCaptcha* captcha() const { return find<TurnstileCaptcha>(QStringLiteral("captcha")); }
  bool waitForToken(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return pumpUntil([&] { return login() && login()->hasCaptchaToken(); }, deadline);
  }
};

TEST_F(WebEngineE2eTest, AutoCaptchaSignInOfANewAccountReachesTheMainWindow) {
  server_->setCaptcha(true, "auto");
  const std::size_t before = server_->captchaPresentations().size();
  startApp();
  ASSERT_TRUE(waitForToken()) << "the page's token never arrived";
  shot(nullptr, QStringLiteral("webengine/captcha-loaded"));
  type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
  type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
  click(QStringLiteral("login.signIn"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  ASSERT_EQ(presenter_.current()->objectName(), QStringLiteral("completeAccount"));
  QTest::mouseClick(presenter_.current()->findChild<QPushButton*>(QStringLiteral("completeAccount.continue")),
                    Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  ASSERT_EQ(server_->captchaPresentations().size(), before + 1);
  EXPECT_EQ(server_->captchaPresentations().back()["verdict"], "accepted");
}

TEST_F(WebEngineE2eTest, AWrongPasswordReloadsThePageAndTheSpentTokenIsRefused) {
  server_->setCaptcha(true, "auto");
  startApp();
  QSignalSpy tokens(captcha(), &TurnstileCaptcha::passed);
  ASSERT_TRUE(waitForToken());
  type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
  type(QStringLiteral("login.password"), QStringLiteral("wrong password"));
  click(QStringLiteral("login.signIn"));
  ASSERT_TRUE(pumpUntil([&] { return !login()->busy(); }, std::chrono::seconds(20)));
  EXPECT_EQ(bannerText(QStringLiteral("login.error")), QStringLiteral("Invalid login credentials"));
  // The reloaded page passes a fresh check by itself.
  ASSERT_TRUE(waitForToken());
  ASSERT_GE(tokens.size(), 2);
  EXPECT_NE(tokens.at(0).at(0).toString(), tokens.at(1).at(0).toString());
  EXPECT_THROW(auth_->signIn(tokens.at(0).at(0).toString().toStdString(), kEmail, kPassword), AuthException);
  EXPECT_EQ(server_->captchaPresentations().back()["verdict"], "spent");
}

TEST_F(WebEngineE2eTest, FailingAndSilentPagesShowNoTokenAndAMalformedOneIsIgnored) {
  for (const char* mode : {"fail", "malformed", "never-ready"}) {
    SCOPED_TRACE(mode);
    server_->setCaptcha(true, mode);
    startApp();
    QSignalSpy failed(captcha(), &TurnstileCaptcha::failed);
    QSignalSpy ready(captcha(), &TurnstileCaptcha::pageReady);
    if (std::string(mode) == "fail") {
      ASSERT_TRUE(pumpUntil([&] { return failed.size() > 0; }, std::chrono::seconds(20)));
      EXPECT_EQ(bannerText(QStringLiteral("login.error")), texts::captchaFailed);
      shot(nullptr, QStringLiteral("webengine/captcha-failed"));
    } else if (std::string(mode) == "malformed") {
      ASSERT_TRUE(pumpUntil([&] { return ready.size() > 0; }, std::chrono::seconds(20)));
    } else {
      ASSERT_TRUE(pumpUntil([&] { return captcha()->isReady(); }, std::chrono::seconds(20)));
      EXPECT_EQ(ready.size(), 0);
    }
    EXPECT_FALSE(login()->hasCaptchaToken());
    EXPECT_FALSE(enabled(QStringLiteral("login.signIn")));
    app_.reset();
    pump();
  }
}

TEST_F(WebEngineE2eTest, ATokenStoredWithoutADeviceResumes) {
  const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
  db_.saveSetting("access_token", session.accessToken);
  db_.saveSetting("refresh_token", session.refreshToken);
  markOnboarded();
  // The state's own healing at start finds nothing to adopt and is refused:
  // the page registers.
  server_->query("DELETE FROM devices");
  replyOnce("POST", "/register-device", R"({"error":"not now"})", 400);
  startApp();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }, std::chrono::seconds(20)));
  EXPECT_TRUE(appState().isDeviceRegistered());
  EXPECT_EQ(requestsTo("/register-device").size(), 2u);
}

}  // namespace
}  // namespace corvane::ui::testing
