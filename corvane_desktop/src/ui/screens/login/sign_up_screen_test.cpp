// The sign-up page against the stand-in, with the fake web view: the submit
// button and field errors as the user types, the values sent, both kinds of
// answer, resend, and Google sign-up through registration and the
// encryption step to the main window.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QRadioButton>

#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_test_fixture.h"
#include "ui/widgets/message_bar.h"
#include "ui/widgets/strength_chip.h"

namespace corvane::ui::testing {
namespace {

// Starts the whole app and opens the sign-up page from the sign-in page's own link, so a test
// begins with exactly one pushed page and the sign-in page beneath it. Tests that close the page
// can therefore wait for a pushed count of zero and then read the sign-in page's fields.
class SignUpTest : public AccountPagesTest {
 protected:
  void SetUp() override {
    AccountPagesTest::SetUp();
    startApp();
    click(QStringLiteral("login.signUp"));
    ASSERT_NE(signUp(), nullptr);
    ASSERT_EQ(presenter_.pushedTitles.size(), 1);
  }
  // Passes every check while keeping awkward spacing: blanks around the address, blanks around the
  // password and an organisation of blanks only. The sending test relies on these to tell a
  // trimmed value from an untouched one, so tidying them here would leave it proving nothing. The
  // captcha token is part of the valid state, since without one the button stays disabled.
  void fillValid() {
    type(QStringLiteral("signUp.email"), QStringLiteral("  new.user@example.com "));
    type(QStringLiteral("signUp.password"), QStringLiteral(" Correct-Horse1 "));
    type(QStringLiteral("signUp.confirm"), QStringLiteral(" Correct-Horse1 "));
    type(QStringLiteral("signUp.organization"), QStringLiteral("   "));
    find<QCheckBox>(QStringLiteral("signUp.terms"))->setChecked(true);
    passCaptcha(QStringLiteral("tok-signup"));
  }
  void replySignUp(int status, const std::string& body) {
    standin::AccountBackendFault f;
    f.method = "POST";
    f.pathPrefix = "/auth/v1/signup";
    f.status = status;
    f.body = body;
    server_->addFault(f);
  }
  // Reads the label's own hidden flag, not isVisible(), which would also be false whenever a
  // parent widget is not on screen.
  bool fieldErrorShown(const QString& name) { return !find<QLabel>(name)->isHidden(); }
};

// The terms line names both addresses, longer than the page's column: it
// wraps whole instead of being cut at the column's edge, and a click on its
// text ticks the box.
TEST_F(SignUpTest, TermsLineIsShownWholeAndItsTextTicksTheBox) {
  shot(nullptr, QStringLiteral("signup/terms"));
  auto* box = find<QCheckBox>(QStringLiteral("signUp.terms"));
  // A check box does not wrap its text, so a size hint wider than the widget means the text is
  // cut.
  EXPECT_LE(box->sizeHint().width(), box->width()) << "the check box's own text is cut";
  auto* text = find<QLabel>(QStringLiteral("signUp.termsText"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().contains(QStringLiteral("/terms")) && text->text().contains(QStringLiteral("/privacy")))
      << text->text().toStdString();
  // Lays the text out again at the label's real content width, with 10000 pixels of height so that
  // nothing limits the number of lines. The result is the room the wrapped text needs.
  const QRect needed = text->fontMetrics().boundingRect(QRect(0, 0, text->contentsRect().width(), 10000),
                                                         Qt::TextWordWrap, text->text());
  // Word wrap cannot break inside a long word, so an address wider than the column shows up here
  // as excess width, while too many lines show up as excess height.
  EXPECT_LE(needed.width(), text->contentsRect().width());
  EXPECT_LE(needed.height(), text->contentsRect().height());
  EXPECT_FALSE(box->isChecked());
  QTest::mouseClick(text, Qt::LeftButton);
  EXPECT_TRUE(box->isChecked());
}

TEST_F(SignUpTest, SubmitFollowsTheChecksAndFieldErrorsFollowTheTyping) {
  EXPECT_FALSE(enabled(QStringLiteral("signUp.submit")));
  type(QStringLiteral("signUp.email"), QStringLiteral("user@example"));
  // The two passwords differ only in the case of the last letter, k against K, so the confirm
  // error also proves that the comparison respects case.
  type(QStringLiteral("signUp.password"), QStringLiteral("abcdefghijk"));
  type(QStringLiteral("signUp.confirm"), QStringLiteral("abcdefghijK"));
  EXPECT_TRUE(fieldErrorShown(QStringLiteral("signUp.passwordError")));
  EXPECT_TRUE(fieldErrorShown(QStringLiteral("signUp.confirmError")));
  EXPECT_FALSE(enabled(QStringLiteral("signUp.submit")));
  shot(nullptr, QStringLiteral("signup/invalid"));

  fillValid();
  EXPECT_FALSE(fieldErrorShown(QStringLiteral("signUp.passwordError")));
  EXPECT_FALSE(fieldErrorShown(QStringLiteral("signUp.confirmError")));
  EXPECT_TRUE(enabled(QStringLiteral("signUp.submit")));
  shot(nullptr, QStringLiteral("signup/valid"));
  find<QCheckBox>(QStringLiteral("signUp.terms"))->setChecked(false);
  pump();
  EXPECT_FALSE(enabled(QStringLiteral("signUp.submit")));
  // The box is ticked again before the captcha expires, so the disabled button below can only come
  // from the lost token.
  find<QCheckBox>(QStringLiteral("signUp.terms"))->setChecked(true);
  views_.last()->post(QStringLiteral(R"({"type":"expired"})"));
  pump();
  EXPECT_FALSE(enabled(QStringLiteral("signUp.submit")));

  // Show and hide act on both fields; the tooltip names what a click does.
  auto* reveal = signUp()->findChild<QAction*>(QStringLiteral("signUp.reveal"));
  ASSERT_NE(reveal, nullptr);
  EXPECT_EQ(reveal->toolTip(), QStringLiteral("Show"));
  reveal->trigger();
  pump();
  EXPECT_EQ(field(QStringLiteral("signUp.confirm"))->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(reveal->toolTip(), QStringLiteral("Hide"));
}

// Types one sample for each level: nothing, seven lower-case letters, nine characters with a
// digit, and twelve mixing both cases, a digit and a symbol. The labels are matched to the samples
// by position, so both arrays must keep the same order.
TEST_F(SignUpTest, ChipShowsTheFourLevels) {
  auto* chip = find<StrengthChip>(QStringLiteral("strengthChip"));
  ASSERT_NE(chip, nullptr);
  const std::pair<QString, QString> levels[] = {{QString(), QStringLiteral("empty")},
                                                {QStringLiteral("abcdefg"), QStringLiteral("weak")},
                                                {QStringLiteral("abcdefgh1"), QStringLiteral("moderate")},
                                                {QStringLiteral("Abcdefghi1!x"), QStringLiteral("strong")}};
  const QString labels[] = {QStringLiteral("Strength: —"), QStringLiteral("Strength: Weak"),
                            QStringLiteral("Strength: Moderate"), QStringLiteral("Strength: Strong")};
  int i = 0;
  for (const auto& [password, name] : levels) {
    type(QStringLiteral("signUp.password"), password);
    EXPECT_EQ(chip->text(), labels[i++]);
    shoot(chip->parentWidget(), QStringLiteral("signup/chip-") + name, QSize(460, 300));
  }
}

TEST_F(SignUpTest, SendsTrimmedAddressTypedPasswordChosenRegionAndNoBlankOrganisation) {
  fillValid();
  // The page starts with region "ca", so picking another one proves that the choice is sent and
  // not the default.
  find<QRadioButton>(QStringLiteral("signUp.region.us"))->click();
  click(QStringLiteral("signUp.submit"));
  // Either answer ends the wait. The null test must come first, because a closed page has no
  // sent() to ask.
  ASSERT_TRUE(pumpUntil([&] { return signUp() == nullptr || signUp()->sent(); }));
  const auto sent = requestsTo("/signup");
  ASSERT_EQ(sent.size(), 1u);
  const auto& body = sent[0]["body"];
  EXPECT_EQ(body["email"], "new.user@example.com");
  EXPECT_EQ(body["password"], "[redacted]");
  // Searches without the surrounding spaces, so the password would be found anywhere in the body
  // whether it was trimmed or not.
  EXPECT_EQ(body.dump().find("Correct-Horse1"), std::string::npos);
  EXPECT_EQ(body["gotrue_meta_security"]["captcha_token"], "tok-signup");
  const std::string data = body.dump();
  EXPECT_NE(data.find("\"us\""), std::string::npos);
  // The pattern ends with the opening quote of a string value, so an empty or blank name fails the
  // test, while a missing key or a null passes.
  EXPECT_EQ(data.find("organization_name\":\""), std::string::npos) << data;
  // The stand-in kept the password as typed, spaces and all.
  server_->confirmUser("new.user@example.com");
  // The recorded request hides the password, so signing in with the spaced version is what proves
  // that it was not trimmed.
  EXPECT_NO_THROW(auth_->signIn(std::nullopt, "new.user@example.com", " Correct-Horse1 "));
}

TEST_F(SignUpTest, WithTokensThePageClosesWithTheGreenBar) {
  fillValid();
  // The tokens in this body are what make the page close instead of showing the confirmation view.
  replySignUp(200, R"({"access_token":"at","refresh_token":"rt","user":{"id":"u-1","email":"new.user@example.com"}})");
  click(QStringLiteral("signUp.submit"));
  ASSERT_TRUE(pumpUntil([&] { return pushedCount() == 0; }));
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, texts::accountCreated);
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_FALSE(appState().isLoggedIn()) << "those tokens are not kept";
  // The sign-in page beneath holds the address just registered.
  EXPECT_EQ(field(QStringLiteral("login.email"))->text(), QStringLiteral("new.user@example.com"));
  shot(nullptr, QStringLiteral("signup/closed-with-bar"));
}

TEST_F(SignUpTest, WithoutTokensTheConfirmationViewNamesTheBackendsAddressAndResends) {
  fillValid();
  // The address differs in case from the typed one, so the texts below show whether the page uses
  // the backend's spelling. There are no tokens, which selects the confirmation view.
  replySignUp(200, R"({"id":"u-2","user":{"id":"u-2","email":"New.User@Example.com"},"confirmation_sent_at":"x"})");
  click(QStringLiteral("signUp.submit"));
  ASSERT_TRUE(pumpUntil([&] { return signUp()->sent() && !signUp()->busy(); }));
  auto* text = find<QLabel>(QStringLiteral("signUp.confirmation.text"));
  EXPECT_EQ(text->text(), QStringLiteral("We've sent a verification email to New.User@Example.com. Click the link in "
                                         "that email to complete signup, then return here to log in."));
  shot(nullptr, QStringLiteral("signup/confirmed"));

  click(QStringLiteral("signUp.resend"));
  ASSERT_TRUE(pumpUntil([&] { return !signUp()->busy(); }));
  EXPECT_EQ(presenter_.messages.back().text, QStringLiteral("Verification email re-sent to New.User@Example.com"));
  // The fault is added only after the first resend has succeeded, so one test covers both outcomes
  // of the same button.
  standin::AccountBackendFault f;
  f.pathPrefix = "/auth/v1/resend";
  f.status = 429;
  f.body = R"({"msg":"Email rate limit exceeded"})";
  server_->addFault(f);
  click(QStringLiteral("signUp.resend"));
  ASSERT_TRUE(pumpUntil([&] { return !signUp()->busy(); }));
  // The failure appears in the confirmation view's own banner, not in the form's signUp.error.
  EXPECT_EQ(bannerText(QStringLiteral("signUp.confirmation.error")), QStringLiteral("Email rate limit exceeded"));
  click(QStringLiteral("signUp.back"));
  EXPECT_TRUE(pumpUntil([&] { return pushedCount() == 0; }));
  EXPECT_EQ(field(QStringLiteral("login.email"))->text(), QStringLiteral("New.User@Example.com"));
  shot(nullptr, QStringLiteral("signup/back-to-login-with-address"));
}

TEST_F(SignUpTest, AFailedSignUpShowsTheMessageAndNeedsANewCheck) {
  fillValid();
  // Taken after the form is filled, so only reloads caused by the failed attempt are counted.
  const int reloads = views_.last()->reloads;
  replySignUp(422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})");
  click(QStringLiteral("signUp.submit"));
  ASSERT_TRUE(pumpUntil([&] { return !signUp()->busy(); }));
  EXPECT_EQ(bannerText(QStringLiteral("signUp.error")), QStringLiteral("User already registered"));
  EXPECT_EQ(views_.last()->reloads, reloads + 1);
  // The form is still filled in, but the failed call used up its captcha token, so the button
  // waits for a new one.
  EXPECT_FALSE(enabled(QStringLiteral("signUp.submit")));
  type(QStringLiteral("signUp.email"), QStringLiteral("other@example.com"));
  EXPECT_EQ(bannerText(QStringLiteral("signUp.error")), QString()) << "typing clears the banner";
}

TEST_F(SignUpTest, GoogleSignUpGoesThroughRegistrationAndEncryptionToTheMainWindow) {
  // Chooses the account that the Google sign-in will yield, so it has to be set before the click.
  server_->setOAuthOutcome("grace@example.com");
  click(QStringLiteral("signUp.google"));
  // A fresh sign-in page of its own replaces the sign-up page; the new
  // account's region comes first.
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  EXPECT_EQ(signUp(), nullptr);
  ASSERT_NE(pushedLogin(), nullptr);
  EXPECT_EQ(presenter_.current()->objectName(), QStringLiteral("completeAccount"));
  QTest::mouseClick(presenter_.current()->findChild<QPushButton*>(QStringLiteral("completeAccount.continue")),
                    Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return pushedLogin()->step() == LoginScreen::Step::encryptionSetup; }));
  // The app already counts the main window as its home while the encryption step is still pushed
  // above it.
  EXPECT_EQ(app().home(), Home::main);
  advance(std::chrono::milliseconds(50));
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.current()->objectName(), QStringLiteral("deviceRegistered"));
  // The device notice is answered first, then the passphrase is entered on the page beneath it.
  presenter_.press(QStringLiteral("Got it"));
  pump();
  type(QStringLiteral("encryption.passphrase"), QStringLiteral("a long pass phrase"));
  type(QStringLiteral("encryption.confirm"), QStringLiteral("a long pass phrase"));
  click(QStringLiteral("encryption.submit"));
  // Only a finished encryption step removes the last pushed page. The checks after it confirm the
  // signed-in address, the configured keys and the visible main window.
  ASSERT_TRUE(pumpUntil([&] { return pushedCount() == 0; }));
  EXPECT_EQ(appState().settings().userEmail.value_or(""), "grace@example.com");
  EXPECT_TRUE(keys_->isConfigured());
  EXPECT_TRUE(app().mainShell()->isVisible());
}

}  // namespace
}  // namespace corvane::ui::testing
