// What the window knows of the server follows the sign-in: on the simulated
// server SRV01 (SQL Server and Windows Server Backup), a window started
// signed out detects nothing; once a sign-in completes (the sign-in page's
// login and device registration through the state) the state asks the
// host's tools and the Server Backup tab says Ready, without a restart.
#include <gtest/gtest.h>

#include "ui/screens/server_backup/server_backup_e2e_test_fixture.h"
#include "ui/screens/server_backup/server_card_grid.h"

namespace corvane::ui::testing {
namespace {

class SignInDetectionEndToEnd : public ServerBackupOnSim<SrvSimLayer> {
 protected:
  QString cardStatus(const char* workload) {
    auto* card = find<WorkloadCard>(QStringLiteral("serverBackup.card.") + QLatin1String(workload));
    return card ? card->statusText() : QStringLiteral("(no card)");
  }
  // Every call the window made to the host's tools.
  std::size_t hostCalls() { return sim().journal().size(); }
};

TEST_F(SignInDetectionEndToEnd, ACompletedSignInDetectsTheWorkloadsAndTheTabSaysReady) {
  const std::string deviceKey = db_.getSetting("device_key").value_or("");
  db_.clearAuth();  // a machine nobody has signed in on yet
  startApp();
  ASSERT_EQ(app().home(), Home::login);
  advance(std::chrono::seconds(2));
  EXPECT_EQ(appState().sqlServerStatus(), SqlServerStatus::notDetected);
  EXPECT_EQ(hostCalls(), 0u) << "signed out, the window asks the host nothing";

  // What the sign-in page does once the backend accepted the password and
  // the device registration answered.
  const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
  appState().login(session.accessToken, session.email, session.refreshToken, session.userId);
  appState().registerDevice(deviceId_, deviceKey);
  ASSERT_TRUE(pumpUntil([&] { return appState().sqlServerStatus() == SqlServerStatus::available; },
                        std::chrono::seconds(60)));
  EXPECT_GT(hostCalls(), 0u);
  EXPECT_EQ(appState().bmrStatus(), BmrStatus::available);

  auto* tab = new ServerBackupTab(app().pages(), machineServerWizardSeams());
  presenter_.push(tab, QStringLiteral("Server Backup"), {});
  pump();
  EXPECT_EQ(cardStatus("sql"), QStringLiteral("Ready"));
  EXPECT_EQ(cardStatus("bmr"), QStringLiteral("Ready"));
  shoot(tab, QStringLiteral("server_backup/after_sign_in"));
}

}  // namespace
}  // namespace corvane::ui::testing
