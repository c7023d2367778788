// Registration after a sign-in, when resuming and by hand; the welcome
// dialog; the encryption step of a pushed sign-in page; and pages closed
// while their work is under way.
#include <gtest/gtest.h>

#include "account_backend/token_signer.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_test_fixture.h"

namespace corvane::ui::testing {
namespace {

const std::string kUpperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A reply scripted for the page's registration is set after startApp():
// the state's start-up sends a registration of its own while no device id
// is stored (see quietHealing()).
class RegistrationTest : public AccountPagesTest {
 protected:
  // Signs in through the page (captcha passed, account onboarded).
  void signInThroughThePage() {
    markOnboarded();
    type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
    type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
    passCaptcha(QStringLiteral("tok"));
    click(QStringLiteral("login.signIn"));
  }
  // A token stored without a device id: the next page resumes.
  void storeSessionOnly() {
    const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
    db_.saveSetting("access_token", session.accessToken);
    db_.saveSetting("refresh_token", session.refreshToken);
    db_.saveSetting("account_user_id", session.userId);
  }
  // Signed in through the window's state after the root's page has shown
  // (as a Google sign-up leaves it): the root's page stays at sign-in.
  void signInState() {
    const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
    appState().login(session.accessToken, session.email, session.refreshToken, session.userId);
    pump();
  }
  // At start the state heals a missing device id by itself (adopting a
  // device of this machine's name, else registering one); these tests keep
  // the registration to the page: no device to adopt, and the state's own
  // request refused.
  void quietHealing() {
    server_->query("DELETE FROM devices");
    replyOnce("POST", "/register-device", R"({"error":"not now"})", 400);
  }
  // The device and key a scripted registration reply hands out, held by the
  // account as a real registration leaves them: the window's calls with
  // them are answered, not refused as coming from a device the account does
  // not know (which has the window register again).
  void accountKnows(const std::string& deviceId, const std::string& key) {
    const nlohmann::json users = server_->query("SELECT id FROM users WHERE email = ?", nlohmann::json::array({kEmail}));
    server_->query("INSERT OR REPLACE INTO devices (id, user_id, name, platform, key_hash, created_at) VALUES "
                   "(?, ?, 'PC-01', 'linux', ?, '2026-01-01T00:00:00Z')",
                   nlohmann::json::array({deviceId, users[0]["id"], standin::sha256Hex(key)}));
  }
  // A sign-in page of its own over the home (as after a Google sign-up).
  LoginScreen* pushLogin() {
    auto* page = new LoginScreen(app().pages(), accountPorts_, true);
    app().pages().presenter.push(page, QStringLiteral("Sign in"));
    pump();
    return page;
  }
};

TEST_F(RegistrationTest, UpperCaseDataIdWithoutAStoredKeyIsAdopted) {
  startApp();
  accountKnows(kUpperId, "adopted");
  replyOnce("POST", "/register-device", R"({"data":{"id":")" + kUpperId + R"("}})");
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), kUpperId);
  EXPECT_EQ(appState().settings().deviceKey.value_or(""), "adopted");
}

TEST_F(RegistrationTest, DeviceId42FailsTheAutomaticPathSilentlyAndTheManualPathWithItsText) {
  startApp();
  replyOnce("POST", "/register-device", R"({"data":{"device_id":42}})");
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return login()->step() == LoginScreen::Step::deviceRegister && !login()->busy(); }));
  EXPECT_EQ(bannerText(QStringLiteral("register.error")), QString()) << "no text after a sign-in";
  EXPECT_EQ(find<QLabel>(QStringLiteral("register.deviceName"))->text(), QStringLiteral("PC-01"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("register.agent"))->text(), QStringLiteral("v1.27.3"));
  shot(nullptr, QStringLiteral("login/register-step"));

  replyOnce("POST", "/register-device", R"({"data":{"device_id":42,"reused":false}})");
  click(QStringLiteral("register.submit"));
  ASSERT_TRUE(pumpUntil([&] { return !login()->busy(); }));
  EXPECT_EQ(bannerText(QStringLiteral("register.error")),
            QStringLiteral("Device registration failed: register-device returned an invalid device_id: \"42\". "
                           "Response keys: device_id, reused"));
  shot(nullptr, QStringLiteral("login/register-failed"));
  EXPECT_FALSE(appState().isDeviceRegistered());
  EXPECT_EQ(app().home(), Home::login);
}

TEST_F(RegistrationTest, ResumingShowsItsFailureAndTheManualPathStoresATimedKey) {
  storeSessionOnly();
  markOnboarded();
  quietHealing();
  replyOnce("POST", "/register-device", R"({"data":{"device_id":42}})");
  startApp();
  ASSERT_TRUE(pumpUntil([&] { return login() && !login()->busy(); }));
  EXPECT_EQ(login()->step(), LoginScreen::Step::deviceRegister);
  EXPECT_EQ(bannerText(QStringLiteral("register.error")),
            QStringLiteral("Could not register this device: register-device returned no device id"));

  accountKnows("0f8fad5b-d9cb-469f-a165-70867728950e", "key-" + std::to_string(kFixedNowMs));
  replyOnce("POST", "/register-device", R"({"data":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})");
  click(QStringLiteral("register.submit"));
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceKey.value_or(""), "key-" + std::to_string(kFixedNowMs));
}

TEST_F(RegistrationTest, APushedPageWelcomesANewDeviceButNotAReusedOne) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused" : "new");
    markOnboarded();
    startApp();
    signInState();
    accountKnows("0f8fad5b-d9cb-469f-a165-70867728950e", "dk-1");
    replyOnce("POST", "/register-device",
              std::string(R"({"data":{"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","device_key":"dk-1","reused":)") +
                  (reused ? "true" : "false") + "}}");
    LoginScreen* page = pushLogin();
    ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
    advance(std::chrono::milliseconds(50));
    ASSERT_EQ(pushedLogin(), page) << "a pushed page survives the new home";
    ASSERT_TRUE(pumpUntil([&] { return page->step() == LoginScreen::Step::encryptionSetup; }));
    EXPECT_EQ(appState().settings().deviceKey.value_or(""), "dk-1");
    if (reused) {
      EXPECT_EQ(presenter_.current(), nullptr);
    } else {
      ASSERT_NE(presenter_.current(), nullptr);
      EXPECT_EQ(presenter_.current()->objectName(), QStringLiteral("deviceRegistered"));
      EXPECT_TRUE(presenter_.journal.back().labels.join(' ').contains(
          QStringLiteral("Welcome — \"PC-01\" has been registered to your account.")));
      shoot(presenter_.current(), QStringLiteral("login/welcome"));
      presenter_.press(QStringLiteral("Got it"));
      pump();
    }
    app_.reset();
    pump();
    for (const char* key : {"access_token", "refresh_token", "device_id", "device_key"}) db_.saveSetting(key, "");
  }
}

class EncryptionStepTest : public RegistrationTest {
 protected:
  void SetUp() override {
    RegistrationTest::SetUp();
    markOnboarded();
  }
  LoginScreen* reachEncryptionStep() {
    startApp();
    signInState();
    LoginScreen* page = pushLogin();
    EXPECT_TRUE(pumpUntil([&] { return page->step() == LoginScreen::Step::encryptionSetup && !page->busy(); }));
    advance(std::chrono::milliseconds(50));
    while (presenter_.current()) {
      presenter_.press(QStringLiteral("Got it"));
      pump();
    }
    return page;
  }
  void submit(const QString& passphrase, const QString& confirmation) {
    type(QStringLiteral("encryption.passphrase"), passphrase);
    type(QStringLiteral("encryption.confirm"), confirmation);
    click(QStringLiteral("encryption.submit"));
  }
};

TEST_F(EncryptionStepTest, ChecksTheNewPassphraseThenSetsUpTheKeyAndGivesWay) {
  LoginScreen* page = reachEncryptionStep();
  ASSERT_NE(page, nullptr);
  shot(nullptr, QStringLiteral("login/encryption-step"));
  submit(QStringLiteral("abcdefghijk"), QStringLiteral("abcdefghijk"));
  EXPECT_EQ(bannerText(QStringLiteral("encryption.error")), QStringLiteral("Passphrase must be at least 12 characters."));
  submit(QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkm"));
  EXPECT_EQ(bannerText(QStringLiteral("encryption.error")), QStringLiteral("Passphrases do not match."));
  shot(nullptr, QStringLiteral("login/encryption-error"));
  EXPECT_FALSE(keys_->isConfigured());

  db_.saveSetting("encryption_mode", "none");
  submit(QStringLiteral("correct horse battery"), QStringLiteral("correct horse battery"));
  ASSERT_TRUE(pumpUntil([&] { return pushedCount() == 0; }));
  EXPECT_TRUE(keys_->isConfigured());
  EXPECT_TRUE(keys_->isUnlocked());
  EXPECT_TRUE(std::filesystem::exists(keys_->keyFilePaths().kdfParamsPath));
  EXPECT_EQ(appState().settings().encryptionMode, "zero-knowledge");
  EXPECT_EQ(app().home(), Home::main);
  EXPECT_TRUE(app().mainShell()->isVisible());
}

TEST_F(EncryptionStepTest, AConfiguredKeyPassesTheStepOver) {
  keys_->setPassphrase("already set up here");
  startApp();
  signInState();
  pushLogin();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main && pushedCount() == 0; }));
}

TEST_F(EncryptionStepTest, AKeyServiceFailureShowsInTheBanner) {
  LoginScreen* page = reachEncryptionStep();
  ASSERT_NE(page, nullptr);
  // The key files' folder cannot be made: a file stands where it would be.
  const auto blocker = scratch_ / "blocked-keys";
  std::ofstream(blocker) << "x";
  keys_->setStorageRoot(blocker / "sub");
  submit(QStringLiteral("correct horse battery"), QStringLiteral("correct horse battery"));
  ASSERT_TRUE(pumpUntil([&] { return !page->busy(); }));
  EXPECT_FALSE(bannerText(QStringLiteral("encryption.error")).isEmpty());
  EXPECT_EQ(pushedLogin(), page) << "the page stays for another try";
}

// Each awaited step, with its page closed before the answer: nothing shows
// and nothing runs on the closed page.
TEST_F(RegistrationTest, APageClosedDuringEachAwaitedStepHearsNothing) {
  struct Case {
    const char* name;
    std::function<void()> start;
  } cases[] = {
      {"sign-in",
       [this] {
         markOnboarded();
         type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
         type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
         passCaptcha(QStringLiteral("tok"));
         QTest::mouseClick(find<QPushButton>(QStringLiteral("login.signIn")), Qt::LeftButton);
       }},
      {"Google sign-in", [this] { QTest::mouseClick(find<QPushButton>(QStringLiteral("login.google")), Qt::LeftButton); }},
      {"password-reset request",
       [this] {
         click(QStringLiteral("login.forgotPassword"));
         QDialog* dialog = presenter_.current();
         dialog->findChild<QLineEdit*>(QStringLiteral("forgotPassword.email"))->setText(QStringLiteral("ada@example.com"));
         QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("forgotPassword.send")), Qt::LeftButton);
         dialog->reject();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startApp();
    c.start();
    // The home is replaced before the executor has answered.
    app().pageHost().setHome(new QWidget);
    pump();
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(presenter_.current(), nullptr);
    app_.reset();
    pump();
    for (const char* key : {"access_token", "refresh_token", "device_id", "device_key"}) db_.saveSetting(key, "");
  }
}

}  // namespace
}  // namespace corvane::ui::testing
