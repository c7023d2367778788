#pragma once
// Window tests of the account pages: the root over a signed-out state (no
// tokens, no device) against the account-backend stand-in, whose web site
// serves the captcha page; the fake web view in place of the engine; a key
// service of its own with cheap Argon2id costs; a browser that follows the
// stand-in's Google redirect; a fixed clock for the manual registration key.
#include <QtTest/QTest>
#include <QtWidgets/QComboBox>

#include <fstream>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "net/http_transport.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/app/page_host.h"
#include "ui/captcha/turnstile_captcha.h"
#include "ui/screens/login/account_widgets.h"
#include "ui/screens/login/login_screen.h"
#include "ui/screens/login/sign_up_screen.h"
#include "ui/testkit/fake_web_view_host.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {

inline constexpr std::int64_t kFixedNowMs = 1765000000123;

class AccountPagesTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    for (const char* key : {"access_token", "refresh_token", "device_id", "device_key"}) db_.saveSetting(key, "");
    db_.saveSetting("website_url", server_->rootUrl());
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    accountPorts_.auth = [this](const AppSettings&) {
      return std::make_shared<SupabaseAuth>(endpoint_, transport_, [this](const std::string& url) { browse(url); });
    };
    accountPorts_.webView = views_.factory();
    accountPorts_.keys = keys_.get();
    accountPorts_.nowMs = [] { return kFixedNowMs; };
    accountPorts_.googleTimeout = std::chrono::seconds(10);
    server_->clearRequests();
  }
  void TearDown() override {
    UiTest::TearDown();
    keys_.reset();
  }

  // Plays the browser of a Google sign-in: the authorisation address, then
  // its redirect to the loopback callback.
  void browse(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = std::chrono::seconds(5);
    HttpResponse authorize = transport_->send(r);
    r.url = authorize.header("Location").value_or("");
    transport_->send(r);
  }

  void markOnboarded(const std::string& email = kEmail) {
    server_->query("UPDATE profiles SET onboarded_at = '2026-01-01T00:00:00Z', storage_used_bytes = 4096 WHERE email = ?",
                   nlohmann::json::array({email}));
  }
  // A token the stand-in's captcha issued (good once).
  QString issueToken() {
    HttpRequest r;
    r.method = "POST";
    r.url = server_->rootUrl() + "/captcha/v1/issue";
    r.body = toBytes("{}");
    const HttpResponse reply = transport_->send(r);
    return QString::fromStdString(nlohmann::json::parse(toString(reply.body))["token"].get<std::string>());
  }

  LoginScreen* login() const { return find<LoginScreen>(QStringLiteral("screen.login")); }
  // The sign-in page pushed over the home and shown, when there is one (a
  // closed page is only deleted later).
  LoginScreen* pushedLogin() const {
    for (auto* page : app_->window().findChildren<LoginScreen*>()) {
      if (page->property("keepOverNewHome").toBool() && page->isVisible()) return page;
    }
    return nullptr;
  }
  // The sign-up page while it is shown.
  SignUpScreen* signUp() const {
    auto* page = find<SignUpScreen>(QStringLiteral("screen.signUp"));
    return page && page->isVisible() ? page : nullptr;
  }
  int pushedCount() const { return app_->pageHost().pushedCount(); }
  QLineEdit* field(const QString& name) const { return find<QLineEdit>(name); }
  QString bannerText(const QString& name) const {
    auto* banner = find<ErrorBanner>(name);
    return banner && !banner->isHidden() ? banner->findChild<QLabel*>(name + QStringLiteral(".text"))->text() : QString();
  }
  bool enabled(const QString& name) const {
    auto* w = find<QWidget>(name);
    return w && w->isEnabled();
  }
  void type(const QString& name, const QString& text) {
    auto* f = field(name);
    ASSERT_NE(f, nullptr) << name.toStdString();
    f->setText(text);
    pump();
  }
  // The captcha of the page on top passes with `token`.
  void passCaptcha(const QString& token) {
    ASSERT_NE(views_.last(), nullptr);
    views_.last()->pass(token);
    pump();
  }
  QString shot(QWidget* w, const QString& name) { return shoot(w ? w : &app().window(), name, QSize(1120, 720)); }

  FakeWebViews views_;
  LocalMachineProtector protector_;
  EncryptionAuditService audit_{db_, [] { return std::string("native=portable"); }};
  std::unique_ptr<EncryptionKeyService> keys_;
};

}  // namespace corvane::ui::testing
