// The sign-in page against the account-backend stand-in, with the fake web
// view: the checks before a sign-in, the token used once, failures that
// reset the captcha, the lost-session banner, the reset dialog, and the
// road from a sign-in to the main window.
#include <gtest/gtest.h>

#include <QtWidgets/QStackedWidget>

#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_test_fixture.h"

namespace corvane::ui::testing {
namespace {

// Starts the application signed out, so each test body begins with the sign-in page on screen.
// Tests that need a signed-in window drop app_, write the session into the settings table and call
// startApp() again.
class LoginScreenTest : public AccountPagesTest {
 protected:
  void SetUp() override {
    AccountPagesTest::SetUp();
    presenter_.setShotPrefix(QStringLiteral("login"));
    startApp();
    // A fatal failure in SetUp makes googletest skip the test body, so the bodies can call login()
    // without a null check.
    ASSERT_EQ(app().home(), Home::login);
    ASSERT_NE(login(), nullptr);
  }
};

// Covers the two guards of a sign-in: the messages shown when something is missing, and the button
// that is enabled while a captcha token is held. The cases also fix the order of the checks,
// because the empty fields are reported as such although the captcha is missing too.
TEST_F(LoginScreenTest, ChecksBeforeSigningInAndTheButtonFollowsTheCaptcha) {
  shot(nullptr, QStringLiteral("login/empty"));
  EXPECT_FALSE(enabled(QStringLiteral("login.signIn")));
  struct Case {
    const char* name;
    QString email, password;
    QString expected;
  } cases[] = {
      {"both empty", {}, {}, texts::needEmailAndPassword},
      {"no password", QStringLiteral("ada@example.com"), {}, texts::needEmailAndPassword},
      {"no e-mail", {}, QStringLiteral("secret"), texts::needEmailAndPassword},
      {"filled, no captcha", QStringLiteral("ada@example.com"), QStringLiteral("secret"), texts::needCaptcha},
      {"a password of spaces counts as filled", QStringLiteral("ada@example.com"), QStringLiteral("   "),
       texts::needCaptcha},
  };
  for (const auto& c : cases) {
    // Both fields are typed in each case, the empty ones included, because the page is shared by
    // all cases. The third case needs the e-mail of the second one gone again to get
    // needEmailAndPassword.
    type(QStringLiteral("login.email"), c.email);
    type(QStringLiteral("login.password"), c.password);
    // Without a captcha token the button is disabled and could not start an attempt. Return in the
    // password field still reaches the checks, which is how their messages come up.
    QTest::keyClick(field(QStringLiteral("login.password")), Qt::Key_Return);
    pump();
    EXPECT_EQ(bannerText(QStringLiteral("login.error")), c.expected) << c.name;
  }
  EXPECT_TRUE(requestsTo("/token").empty()) << "nothing is sent before the checks pass";
  shot(nullptr, QStringLiteral("login/error"));

  passCaptcha(QStringLiteral("tok-1"));
  EXPECT_TRUE(enabled(QStringLiteral("login.signIn")));
  // Expiry takes the token back after it was accepted, so the button must go from enabled to
  // disabled again. The error message that follows is checked for its banner text, since no token
  // is left to lose by then.
  views_.last()->post(QStringLiteral(R"({"type":"expired"})"));
  pump();
  EXPECT_FALSE(enabled(QStringLiteral("login.signIn")));
  views_.last()->post(QStringLiteral(R"({"type":"error"})"));
  pump();
  EXPECT_EQ(bannerText(QStringLiteral("login.error")), texts::captchaFailed);
}

// Follows one sign-in of an account that is already onboarded, so no data-region dialog comes
// between the password and the device registration.
TEST_F(LoginScreenTest, AnOnboardedSignInSpendsItsTokenOnceAndRegistersIntoTheMainWindow) {
  server_->setCaptcha(true);
  markOnboarded();
  // Counted before the attempt, so that the check below judges the tokens presented by this
  // sign-in and not earlier ones.
  const std::size_t before = server_->captchaPresentations().size();
  type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
  type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
  // The backend judges captcha tokens in this test, so the token has to be one it issued; a
  // made-up string like the "tok" of other tests would not get the "accepted" verdict expected
  // below.
  passCaptcha(issueToken());
  // No events are pumped between this click and the checks of the busy state, so they see the page
  // while the attempt is still under way.
  QTest::mouseClick(find<QPushButton>(QStringLiteral("login.signIn")), Qt::LeftButton);
  // Busy until the executor's work has run.
  EXPECT_TRUE(login()->busy());
  EXPECT_FALSE(login()->hasCaptchaToken()) << "the token is taken when the attempt starts";
  shot(nullptr, QStringLiteral("login/busy"));
  // The root leaves the sign-in page once an access token and a device id are both stored, so this
  // wait covers the registration as well as the sign-in.
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));

  const auto presented = server_->captchaPresentations();
  ASSERT_EQ(presented.size(), before + 1) << "one attempt, one token";
  EXPECT_EQ(presented.back()["verdict"], "accepted");
  const AppSettings& s = appState().settings();
  EXPECT_EQ(s.userEmail.value_or(""), kEmail);
  EXPECT_EQ(s.storageUsedBytes, 4096);
  // The id and the key are both results of the registration; the sign-in itself yields the session
  // and the account's details.
  EXPECT_TRUE(AppState::isValidDeviceId(s.deviceId.value_or("")));
  EXPECT_FALSE(s.deviceKey.value_or("").empty());
  // The root's own page gave way: no welcome dialog, no second page.
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(presenter_.current(), nullptr);
  // The password never reaches the request log in clear.
  for (const auto& r : requestsTo("/token")) EXPECT_EQ(r["body"].dump().find(kPassword), std::string::npos);
}

// Runs two kinds of failure through the same page: a refusal whose message is shown as the backend
// worded it, and an unreadable reply, whose text gets the "Login failed: " prefix. The first case
// arranges nothing, because the wrong password typed below is enough.
TEST_F(LoginScreenTest, FailuresShowTheirTextAndResetTheCaptcha) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString expected;
  } cases[] = {
      {"wrong password (AuthException)", [] {}, QStringLiteral("Invalid login credentials")},
      {"a reply that is not JSON",
       [this] {
         standin::AccountBackendFault f;
         f.pathPrefix = "/auth/v1/token";
         f.status = 502;
         f.body = "<html>bad gateway</html>";
         f.contentType = "text/html";
         server_->addFault(f);
       },
       QStringLiteral("Login failed: ")},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Resetting the captcha reloads its web view. The count is taken anew per case, because the
    // page and its view live through both, and exactly one more reload is expected after each
    // failure.
    const int reloads = views_.last()->reloads;
    type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
    type(QStringLiteral("login.password"), QStringLiteral("not the password"));
    passCaptcha(QStringLiteral("tok"));
    click(QStringLiteral("login.signIn"));
    ASSERT_TRUE(pumpUntil([&] { return !login()->busy(); })) << c.name;
    // Compared by its beginning, since what follows "Login failed: " is the wording of the
    // underlying error.
    EXPECT_TRUE(bannerText(QStringLiteral("login.error")).startsWith(c.expected))
        << c.name << ": " << bannerText(QStringLiteral("login.error")).toStdString();
    EXPECT_EQ(views_.last()->reloads, reloads + 1) << c.name;
    EXPECT_FALSE(enabled(QStringLiteral("login.signIn"))) << c.name << ": a new check is needed";
    EXPECT_EQ(app().home(), Home::login);
  }
}

// The account is not marked as onboarded here, so the sign-in stops at the data-region dialog. The
// test lets the first save fail and the second succeed, and the main window may appear after the
// second one alone.
TEST_F(LoginScreenTest, ANewAccountSavesItsRegionBeforeRegistering) {
  type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
  type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
  passCaptcha(QStringLiteral("tok"));
  // Answers the first PATCH of the profile with a 500 and a JSON message, which the dialog must
  // show. The second click on Continue counts on the fault being used up by that one request.
  standin::AccountBackendFault slow;
  slow.pathPrefix = "/rest/v1/profiles";
  slow.method = "PATCH";
  slow.status = 500;
  slow.body = R"({"message":"database is read-only"})";
  server_->addFault(slow);
  click(QStringLiteral("login.signIn"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  QDialog* dialog = presenter_.current();
  EXPECT_EQ(dialog->objectName(), QStringLiteral("completeAccount"));
  auto* region = dialog->findChild<QComboBox*>(QStringLiteral("completeAccount.region"));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->currentText(), QStringLiteral("Canada"));
  // Picks an entry other than the preselected Canada. It is the one stored as "eu", so the row
  // read at the end proves that the choice was sent and not the default.
  region->setCurrentIndex(2);
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("completeAccount.continue")), Qt::LeftButton);
  EXPECT_FALSE(region->isEnabled()) << "the region cannot change while saving";
  shoot(dialog, QStringLiteral("login/complete-saving"));
  // The list is enabled again when the save has come back, which makes it the sign that the
  // failure has been handled.
  ASSERT_TRUE(pumpUntil([&] { return region->isEnabled(); }));
  auto* error = dialog->findChild<QLabel*>(QStringLiteral("completeAccount.error"));
  EXPECT_EQ(error->text(), QStringLiteral("database is read-only"));
  shoot(dialog, QStringLiteral("login/complete-failed"));
  EXPECT_EQ(presenter_.current(), dialog) << "it stays open after a failure";

  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("completeAccount.continue")), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  // Reads the row from the backend's own database: the region must have arrived, and a filled
  // onboarded_at marks the account as completed.
  const auto row = server_->query("SELECT storage_region, onboarded_at FROM profiles WHERE email = ?",
                                  nlohmann::json::array({kEmail}));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["storage_region"], "eu");
  EXPECT_FALSE(row[0]["onboarded_at"].is_null());
}

TEST_F(LoginScreenTest, TheLostSessionBannerShowsAfterARefusedRefreshAndCloses) {
  // A signed-in window whose tokens the backend no longer honours.
  app_.reset();
  pump();
  const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
  // With an access token and a device id in the settings, the next startApp() opens the main
  // window straight away and needs no sign-in through the page.
  db_.saveSetting("access_token", session.accessToken);
  db_.saveSetting("refresh_token", session.refreshToken);
  db_.saveSetting("device_id", deviceId_);
  db_.saveSetting("device_key", api_->deviceKey().value_or(""));
  startApp();
  ASSERT_EQ(app().home(), Home::main);
  server_->expireTokens();
  // Expired access tokens alone could be renewed. Marking the refresh tokens as used makes the
  // renewal fail as well, and that is what ends the session.
  server_->query("UPDATE refresh_tokens SET used = 1");
  EXPECT_THROW(appState().api()->post("/heartbeat", Json{{"device_id", deviceId_}}), std::exception);
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::login; }));
  EXPECT_TRUE(appState().authExpired());
  auto* banner = find<QWidget>(QStringLiteral("login.expired"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  shot(nullptr, QStringLiteral("login/expired-banner"));
  click(QStringLiteral("login.expired.close"));
  // The close button must clear the state behind the banner and not just hide the widget, or the
  // next sync of the page could bring it back.
  EXPECT_FALSE(appState().authExpired());
  EXPECT_FALSE(banner->isVisible());
}

// The device was removed at the account and the account refuses to register
// it again: the window signs out and the banner says why, in its own words,
// instead of a lost session.
TEST_F(LoginScreenTest, ADeviceRemovedAtTheAccountThatCannotRegisterAgainSaysSoOnTheBanner) {
  app_.reset();
  pump();
  const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
  db_.saveSetting("access_token", session.accessToken);
  db_.saveSetting("refresh_token", session.refreshToken);
  db_.saveSetting("device_id", deviceId_);
  db_.saveSetting("device_key", api_->deviceKey().value_or(""));
  startApp();
  ASSERT_EQ(app().home(), Home::main);
  // Revokes the device and leaves the tokens alone, so the heartbeat fails because of the device
  // and not because of the session.
  server_->query("UPDATE devices SET status = 'revoked' WHERE id = ?", nlohmann::json::array({deviceId_}));
  // The client answers a removed device by registering it again. This one 403 refuses that
  // attempt, and its error text must turn up in brackets in the banner below.
  replyOnce("POST", "/register-device", R"({"error":"Device limit reached for this plan"})", 403);
  EXPECT_THROW(appState().api()->post("/device-heartbeat", Json{{"device_id", deviceId_}}), DeviceNotRegisteredError);
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::login; }));
  auto* text = find<QLabel>(QStringLiteral("login.expired.text"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(find<QWidget>(QStringLiteral("login.expired"))->isVisible());
  EXPECT_EQ(text->text(), QStringLiteral("This device was removed from your Corvane account, and the account refused to "
                                         "register it again (Device limit reached for this plan). Sign in to register "
                                         "it again."));
  shot(nullptr, QStringLiteral("login/device-removed-banner"));
  click(QStringLiteral("login.expired.close"));
  EXPECT_FALSE(appState().signedOutBecause());
}

// Walks the dialog through a local refusal, a refusal by the backend and a success. The address is
// taken over from the sign-in page as typed, spaces included, and is trimmed when it is sent.
TEST_F(LoginScreenTest, ResetDialogRefusesAnAddressWithoutAtAndShowsBothViews) {
  type(QStringLiteral("login.email"), QStringLiteral("  ada-example.com "));
  click(QStringLiteral("login.forgotPassword"));
  QDialog* dialog = presenter_.current();
  ASSERT_NE(dialog, nullptr);
  auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("forgotPassword.email"));
  EXPECT_EQ(email->text(), QStringLiteral("  ada-example.com "));
  auto send = [&] {
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("forgotPassword.send")), Qt::LeftButton);
  };
  auto error = [&] { return dialog->findChild<QLabel*>(QStringLiteral("forgotPassword.error")); };
  send();
  pump();
  EXPECT_EQ(error()->text(), texts::invalidResetEmail);
  EXPECT_TRUE(requestsTo("/recover").empty());

  standin::AccountBackendFault f;
  f.pathPrefix = "/auth/v1/recover";
  f.status = 429;
  f.body = R"({"msg":"For security purposes, you can only request this after 60 seconds."})";
  server_->addFault(f);
  email->setText(QStringLiteral(" ada@example.com "));
  send();
  EXPECT_FALSE(email->isEnabled()) << "the field is locked while sending";
  ASSERT_TRUE(pumpUntil([&] { return email->isEnabled(); }));
  EXPECT_EQ(error()->text(), QStringLiteral("For security purposes, you can only request this after 60 seconds."));
  shoot(dialog, QStringLiteral("login/reset-request"));

  send();
  auto* sentText = dialog->findChild<QLabel*>(QStringLiteral("forgotPassword.sentText"));
  ASSERT_TRUE(pumpUntil([&] { return sentText->isVisible(); }));
  EXPECT_TRUE(sentText->text().startsWith(QStringLiteral("If an account exists for ada@example.com, we've sent")));
  // The refused request and the successful one make two; the address checked locally never became
  // a request. Index 1 is therefore the successful one, and its address has lost the spaces typed
  // around it.
  ASSERT_EQ(requestsTo("/recover").size(), 2u);
  EXPECT_EQ(requestsTo("/recover")[1]["body"]["email"], "ada@example.com");
  shoot(dialog, QStringLiteral("login/reset-sent"));
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("forgotPassword.done")), Qt::LeftButton);
  pump();
  EXPECT_EQ(presenter_.current(), nullptr);
}

TEST_F(LoginScreenTest, ClosingTheWindowOnTheSignInPageEndsTheApplication) {
  app().window().close();
  pump();
  EXPECT_EQ(processEnds_, 1);
}

TEST_F(LoginScreenTest, VersionLineAndKeyboardOrder) {
  EXPECT_EQ(find<QLabel>(QStringLiteral("login.version"))->text(), QStringLiteral("Corvane v1.27.3"));
  QWidget* w = field(QStringLiteral("login.email"));
  QStringList order;
  // Collects six stops of the Tab key, starting at the e-mail field. nextInFocusChain() also
  // returns widgets that take no Tab focus, which the inner loop skips, and disabled ones, which
  // stay in the list.
  for (int i = 0; i < 6; ++i) {
    order << w->objectName();
    w = w->nextInFocusChain();
    while (w && (w->focusPolicy() & Qt::TabFocus) == 0) w = w->nextInFocusChain();
  }
  EXPECT_EQ(order.mid(0, 2), (QStringList{QStringLiteral("login.email"), QStringLiteral("login.password")}));
  EXPECT_TRUE(order.contains(QStringLiteral("login.google")));
  for (const char* name : {"login.email", "login.password", "login.signIn", "login.google", "login.forgotPassword",
                           "login.signUp", "captcha"}) {
    EXPECT_FALSE(find<QWidget>(QString::fromUtf8(name))->accessibleName().isEmpty()) << name;
  }
}

}  // namespace
}  // namespace corvane::ui::testing
