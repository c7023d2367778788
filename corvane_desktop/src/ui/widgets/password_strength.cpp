/*
 * Scores a typed text by its length and character classes, turns the resulting level into a label
 * and a colour, and separately compares a new pass phrase with its confirmation. The functions
 * share no state, and the checks do not consult the rating.
 */
#include "ui/widgets/password_strength.h"

#include "ui/theme/app_theme.h"

namespace corvane::ui {

PasswordStrength estimatePasswordStrength(const QString& text) {
  if (text.isEmpty()) return PasswordStrength::empty;
  int score = 0;
  const qsizetype length = text.size();
  if (length >= 8) ++score;
  if (length >= 12) ++score;
  if (length >= 16) ++score;
  // A class counts once however many of its characters occur. "Abcdefgh1!" has 10 units, so 1 for
  // length and 4 for the classes: 5, strong.
  bool lower = false, upper = false, digit = false, other = false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') lower = true;
    else if (u >= u'A' && u <= u'Z') upper = true;
    else if (u >= u'0' && u <= u'9') digit = true;
    else other = true;
  }
  score += int(lower) + int(upper) + int(digit) + int(other);
  if (score <= 2) return PasswordStrength::weak;
  if (score <= 4) return PasswordStrength::moderate;
  return PasswordStrength::strong;
}

QString strengthLabel(PasswordStrength level) {
  switch (level) {
    case PasswordStrength::empty: return QStringLiteral("—");
    case PasswordStrength::weak: return QStringLiteral("Weak");
    case PasswordStrength::moderate: return QStringLiteral("Moderate");
    case PasswordStrength::strong: return QStringLiteral("Strong");
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

QColor strengthColor(PasswordStrength level) {
  switch (level) {
    case PasswordStrength::empty: return AppTheme::border().darker(115);
    case PasswordStrength::weak: return AppTheme::error();
    case PasswordStrength::moderate: return AppTheme::warning();
    case PasswordStrength::strong: return AppTheme::success();
  }
  return AppTheme::muted();
}

std::optional<QString> checkNewPassphrase(const QString& passphrase, const QString& confirmation) {
  // Length comes first, so a short phrase gets this text even when the confirmation differs too.
  // Nothing is trimmed: twelve spaces pass.
  if (passphrase.size() < kMinNewPassphraseLength) return QStringLiteral("Passphrase must be at least 12 characters.");
  if (confirmation != passphrase) return QStringLiteral("Passphrases do not match.");
  return std::nullopt;
}

}  // namespace corvane::ui
