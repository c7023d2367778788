// The strength rating and the new-pass-phrase checks, by table.
#include <gtest/gtest.h>

#include "ui/widgets/password_strength.h"

namespace corvane::ui {
namespace {

// The name goes into the failure message, because one test runs all the rows and the name tells
// which of them failed.
struct StrengthCase {
  const char* name;
  QString text;
  PasswordStrength expected;
};

// Rows stand on both sides of the limits: seven lower-case letters score 1 and eight score 2, both
// weak, while a digit after the eight makes 3, moderate. Sixteen letters of one class get 3 for
// length and 1 for the class, so length without variety stops at moderate.
TEST(PasswordStrength, RatesByLengthThresholdsAndCharacterClasses) {
  const StrengthCase cases[] = {
      {"empty", QString(), PasswordStrength::empty},
      {"seven lower: length scores nothing", QStringLiteral("abcdefg"), PasswordStrength::weak},
      {"eight lower: score 2", QStringLiteral("abcdefgh"), PasswordStrength::weak},
      {"eight lower and a digit: score 3", QStringLiteral("abcdefgh1"), PasswordStrength::moderate},
      {"sixteen lower: score 4, not strong", QStringLiteral("abcdefghijklmnop"), PasswordStrength::moderate},
      {"upper, seven lower, digit, punctuation: 5", QStringLiteral("Abcdefgh1!"), PasswordStrength::strong},
      {"twelve with all four classes: 6", QStringLiteral("Abcdefghi1!x"), PasswordStrength::strong},
      {"a space is another character", QStringLiteral("abcdefg h"), PasswordStrength::moderate},
      {"a letter outside basic Latin is another character", QStringLiteral("abcdefgé"), PasswordStrength::moderate},
      {"one character of each class: 4", QStringLiteral("aA1!"), PasswordStrength::moderate},
      {"digits only, seven", QStringLiteral("1234567"), PasswordStrength::weak},
  };
  for (const auto& c : cases) {
    // An EXPECT rather than an ASSERT, so the rows after a failing one still run.
    EXPECT_EQ(estimatePasswordStrength(c.text), c.expected) << c.name;
  }
}

// Each emoji is a surrogate pair, and both halves fall outside the three ASCII ranges, so they
// count as "other". Cutting the string at 4 units keeps two whole emoji.
TEST(PasswordStrength, CountsUtf16CodeUnits) {
  // Four emoji are eight UTF-16 units: +1 for length, +1 for "other".
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  // The ratings below rest on this size, so the test stops here if it does not hold.
  ASSERT_EQ(emoji.size(), 8);
  EXPECT_EQ(estimatePasswordStrength(emoji), PasswordStrength::weak);
  // Six emoji (12 units), a letter and a digit: 14 units score 5, strong;
  // counted in code points (8) they would score 4, moderate.
  EXPECT_EQ(estimatePasswordStrength(emoji + emoji.left(4) + QStringLiteral("a1")), PasswordStrength::strong);
}

// Pins the exact texts, so a change of wording in strengthLabel has to be made here too.
TEST(PasswordStrength, LabelsOfTheFourLevels) {
  EXPECT_EQ(strengthLabel(PasswordStrength::empty), QStringLiteral("—"));
  EXPECT_EQ(strengthLabel(PasswordStrength::weak), QStringLiteral("Weak"));
  EXPECT_EQ(strengthLabel(PasswordStrength::moderate), QStringLiteral("Moderate"));
  EXPECT_EQ(strengthLabel(PasswordStrength::strong), QStringLiteral("Strong"));
}

// The eleven-letter phrase gets the length text with an equal and with a different confirmation,
// which proves the order of the checks. At twelve units the length check passes, and then a
// difference in case alone, or an empty confirmation, is a mismatch.
TEST(NewPassphraseChecks, LengthFirstThenConfirmation) {
  struct Case {
    QString passphrase, confirmation;
    std::optional<QString> error;
  } cases[] = {
      {QStringLiteral("abcdefghijk"), QStringLiteral("abcdefghijk"),
       QStringLiteral("Passphrase must be at least 12 characters.")},
      {QStringLiteral("abcdefghijk"), QStringLiteral("other"), QStringLiteral("Passphrase must be at least 12 characters.")},
      {QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkL"), QStringLiteral("Passphrases do not match.")},
      {QStringLiteral("abcdefghijkl"), QString(), QStringLiteral("Passphrases do not match.")},
      {QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkl"), std::nullopt},
      {QStringLiteral("            "), QStringLiteral("            "), std::nullopt},
  };
  for (const auto& c : cases) {
    // Whole optionals are compared, so a row expecting nullopt fails on any error text.
    EXPECT_EQ(checkNewPassphrase(c.passphrase, c.confirmation), c.error) << c.passphrase.toStdString();
  }
}

}  // namespace
}  // namespace corvane::ui
