// The account pages' pure rules: the sign-up checks in their order, the
// device id's form and the reading of registration replies.
#include <gtest/gtest.h>

#include "ui/screens/login/account_rules.h"

namespace corvane::ui {
namespace {

// This is the baseline every row of the table below starts from, so it must pass all the checks
// itself. The spaces round the e-mail are deliberate: the unchanged form passes only if the check
// trims them.
SignUpForm validForm() {
  return SignUpForm{.busy = false,
                    .email = QStringLiteral("  new.user@example.com "),
                    .password = QStringLiteral("correct horse"),
                    .confirmation = QStringLiteral("correct horse"),
                    .agreedToTerms = true,
                    .hasCaptchaToken = true};
}

// Each row edits a fresh valid form and names the first check expected to fail. Rows that break
// two fields at once pin the order: busy with an empty e-mail reports busy, and a bad e-mail with
// an empty password reports email. The password rows fix the minimum at 12, since 11 characters
// fail and " abcdefghij " passes only because its two spaces count.
TEST(SignUpChecks, EachFailingCaseBlocksAndTheFullFormPasses) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SignUpForm&);
    SignUpBlock expected;
  } cases[] = {
      {"complete form, e-mail with surrounding spaces", [](SignUpForm&) {}, SignUpBlock::none},
      {"no dot after the at sign", [](SignUpForm& f) { f.email = QStringLiteral("user@example"); }, SignUpBlock::email},
      {"eleven-character password",
       [](SignUpForm& f) { f.password = f.confirmation = QStringLiteral("abcdefghijk"); }, SignUpBlock::passwordLength},
      {"confirmation differs in one character",
       [](SignUpForm& f) { f.confirmation = QStringLiteral("correct horsE"); }, SignUpBlock::confirmation},
      {"terms not agreed", [](SignUpForm& f) { f.agreedToTerms = false; }, SignUpBlock::terms},
      {"no captcha passed", [](SignUpForm& f) { f.hasCaptchaToken = false; }, SignUpBlock::captcha},
      {"busy comes first", [](SignUpForm& f) { f.busy = true; f.email.clear(); }, SignUpBlock::busy},
      {"e-mail is tested before the password",
       [](SignUpForm& f) { f.email = QStringLiteral("a b@c.d"); f.password.clear(); }, SignUpBlock::email},
      {"password counted untrimmed: 10 letters and 2 spaces pass",
       [](SignUpForm& f) { f.password = f.confirmation = QStringLiteral(" abcdefghij "); }, SignUpBlock::none},
  };
  for (const auto& c : cases) {
    // The form is rebuilt for each row, so one row's change cannot leak into the next.
    SignUpForm form = validForm();
    c.change(form);
    EXPECT_EQ(signUpBlock(form), c.expected) << c.name;
    // canSubmit must agree with signUpBlock in every row, not just in the passing one.
    EXPECT_EQ(canSubmit(form), c.expected == SignUpBlock::none) << c.name;
  }
}

TEST(SignUpChecks, EmailShape) {
  for (const char* ok : {"a@b.c", "first.last@sub.example.org", "x+tag@d.co"}) EXPECT_TRUE(looksLikeEmail(ok)) << ok;
  for (const char* bad : {"", "a@b", "@b.c", "a@.c", "a@b.", "a@@b.c", "a b@c.d", "a@b.c ", "ab.c"}) {
    EXPECT_FALSE(looksLikeEmail(bad)) << bad;
  }
}

TEST(SignUpChecks, OrganisationIsTrimmedOrAbsent) {
  // Blank text and a null QString both come back as absent, so an empty name is not sent.
  EXPECT_EQ(organizationToSend(QStringLiteral("   ")), std::nullopt);
  EXPECT_EQ(organizationToSend(QString()), std::nullopt);
  EXPECT_EQ(organizationToSend(QStringLiteral("  Acme Ltd ")), std::optional<std::string>("Acme Ltd"));
}

TEST(DeviceIdForm, UuidInEitherCaseWithoutTrimming) {
  EXPECT_TRUE(looksLikeUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(looksLikeUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(looksLikeUuid(" 0f8fad5b-d9cb-469f-a165-70867728950e"));
  // In many regex dialects "$" also matches just before a final newline, and a check relying on
  // that would let this text through.
  EXPECT_FALSE(looksLikeUuid("0f8fad5b-d9cb-469f-a165-70867728950e\n"));
  // These are the same 32 hex digits without hyphens, so the grouping is required and not only the
  // digits.
  EXPECT_FALSE(looksLikeUuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(looksLikeUuid("42"));
  EXPECT_FALSE(looksLikeUuid(""));
}

// The id and idText columns differ on purpose. For 42, as number or text, idText keeps "42" for
// the error message while id stays empty because it is no UUID. Letter case is kept as received,
// and the text "true" does not count as reused.
TEST(RegistrationReply, ReadsDataObjectElseTheReply) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> id;
    std::optional<std::string> idText;
    std::optional<std::string> key;
    bool reused;
  } cases[] = {
      {"data.id in upper case", Json{{"data", {{"id", upper}}}}, upper, upper, std::nullopt, false},
      {"device_id wins over id",
       Json{{"data", {{"id", "x"}, {"device_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"device_key", "k1"}}}},
       "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e", "k1", false},
      {"top-level fields when data is not an object",
       Json{{"data", "nope"}, {"device_id", upper}, {"reused", true}}, upper, upper, std::nullopt, true},
      {"device_id the number 42", Json{{"data", {{"device_id", 42}}}}, std::nullopt, "42", std::nullopt, false},
      {"device_id the text 42", Json{{"device_id", "42"}}, std::nullopt, "42", std::nullopt, false},
      {"reused that is not a boolean", Json{{"device_id", upper}, {"reused", "true"}}, upper, upper, std::nullopt, false},
      {"not an object", Json::array(), std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const RegistrationReply r = readRegistrationReply(c.reply);
    EXPECT_EQ(r.deviceId, c.id) << c.name;
    EXPECT_EQ(r.deviceIdText, c.idText) << c.name;
    EXPECT_EQ(r.deviceKey, c.key) << c.name;
    EXPECT_EQ(r.reused, c.reused) << c.name;
  }
}

TEST(RegistrationReply, KeyRulesOfTheTwoPaths) {
  RegistrationReply withKey;
  withKey.deviceKey = "from-reply";
  const RegistrationReply without;
  EXPECT_EQ(autoRegistrationKey(withKey, std::string("stored")), "from-reply");
  EXPECT_EQ(autoRegistrationKey(without, std::string("stored")), "stored");
  EXPECT_EQ(autoRegistrationKey(without, std::nullopt), "adopted");
  // An empty stored key counts as no key, so the result is "adopted" and not an empty string.
  EXPECT_EQ(autoRegistrationKey(without, std::string()), "adopted");
  EXPECT_EQ(manualRegistrationKey(withKey, 1765000000123), "from-reply");
  // The clock value is passed in, which makes the generated key predictable here.
  EXPECT_EQ(manualRegistrationKey(without, 1765000000123), "key-1765000000123");
}

TEST(RegistrationReply, InvalidIdMessageNamesTheIdAndTheFields) {
  // The keys listed are those inside "data", because that is the object that was read; "data"
  // itself is not named.
  EXPECT_EQ(invalidDeviceIdMessage(readRegistrationReply(Json{{"data", {{"device_id", 42}, {"reused", false}}}})),
            "register-device returned an invalid device_id: \"42\". Response keys: device_id, reused");
  // With no id at all the message says "null", and the keys come from the reply itself because it
  // has no "data".
  EXPECT_EQ(invalidDeviceIdMessage(readRegistrationReply(Json{{"ok", true}})),
            "register-device returned an invalid device_id: \"null\". Response keys: ok");
}

}  // namespace
}  // namespace corvane::ui
