// Signing out and in again in one run of the window, against the
// account-backend stand-in: sign-out forgets the session and nothing else
// (the backend and web-site addresses stay, so the security check loads and
// Sign In works at once), the tray offers no set while signed out, and the
// machine signs in again as the same device, whose sets stay its own.
#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "ui/app/main_shell.h"
#include "ui/screens/login/account_test_fixture.h"

namespace corvane::ui::testing {
namespace {

class SignOutAgainTest : public AccountPagesTest {
 protected:
  void signInThroughThePage() {
    type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
    type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
    passCaptcha(QStringLiteral("tok"));
    ASSERT_TRUE(enabled(QStringLiteral("login.signIn")));
    click(QStringLiteral("login.signIn"));
  }
  std::size_t devicesNamed(const std::string& name) {
    return server_->query("SELECT id FROM devices WHERE user_id = ? AND name = ?", nlohmann::json::array({userId_, name}))
        .size();
  }
  QString captchaAddress() const { return QString::fromStdString(server_->rootUrl()) + QStringLiteral("/en/embed/captcha"); }
};

TEST_F(SignOutAgainTest, SignOutKeepsTheSettingsAndTheNextSignInIsTheSameDevice) {
  markOnboarded();
  db_.saveSetting("bandwidth_limit_mbps", "7");
  db_.saveBackupSet(manualSet("1700000000001", "Documents"));
  startApp();
  ASSERT_EQ(app().home(), Home::login);
  ASSERT_NE(views_.last(), nullptr);
  EXPECT_EQ(views_.last()->loads.back().toString(), captchaAddress());

  // The first sign-in on this machine: the account already has a device of
  // this machine's name (registered before), and the machine is that device.
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), deviceId_);
  ASSERT_TRUE(pumpUntil([&] { return tray_.exists(); }));
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"All Backup Sets", "-", "Documents"}));

  // Log Out on the Settings page.
  click(QStringLiteral("nav.settings"));
  pump();
  click(QStringLiteral("settings.logout"));
  pump();
  ASSERT_EQ(app().home(), Home::login);
  const AppSettings& out = appState().settings();
  EXPECT_FALSE(out.isLoggedIn());
  EXPECT_FALSE(out.isDeviceRegistered());
  EXPECT_FALSE(out.accountUserId.has_value());
  EXPECT_EQ(out.supabaseUrl.value_or(""), server_->functionsUrl());
  EXPECT_EQ(out.websiteUrl, server_->rootUrl());
  EXPECT_EQ(out.bandwidthLimitMbps, 7);
  // The new sign-in page loads the check from the same web site...
  ASSERT_NE(views_.last(), nullptr);
  EXPECT_EQ(views_.last()->loads.back().toString(), captchaAddress());
  EXPECT_TRUE(bannerText(QStringLiteral("login.error")).isEmpty());
  // ...and the tray lists no set while nobody is signed in.
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"(disabled) No backup sets configured"}));
  EXPECT_FALSE(tray_.choose(QStringLiteral("Backup/Documents")));
  shot(nullptr, QStringLiteral("login/after_sign_out"));

  // Signing in again works without a restart and is the same device.
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), deviceId_);
  EXPECT_EQ(devicesNamed("PC-01"), 1u);
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"All Backup Sets", "-", "Documents"}));
  // The key handed out for the same device is good for its heartbeat.
  std::optional<AppState::HeartbeatAttempt> beat;
  appState().sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { beat = a; });
  ASSERT_TRUE(pumpUntil([&] { return beat.has_value(); }));
  EXPECT_EQ(beat->outcome, AppState::HeartbeatAttempt::Outcome::answered) << beat->error;
}

}  // namespace
}  // namespace corvane::ui::testing
