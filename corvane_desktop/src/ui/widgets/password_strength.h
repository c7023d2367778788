#pragma once
// The one rating of a password or pass phrase while it is typed, and the
// checks of a new pass phrase. The rating is advice only: it never enables
// or disables a button. Lengths count UTF-16 code units (QString::size()),
// so a character outside the basic plane counts twice. Pure; any thread.
#include <QtCore/QString>
#include <QtGui/QColor>

#include <optional>

namespace corvane::ui {

enum class PasswordStrength { empty, weak, moderate, strong };

// Length: +1 at 8, 12 and 16 units; +1 for each class present (a-z, A-Z,
// 0-9, anything else); at most 2 weak, 3-4 moderate, 5 or more strong.
PasswordStrength estimatePasswordStrength(const QString& text);
// "—", "Weak", "Moderate", "Strong".
QString strengthLabel(PasswordStrength level);
// The level's colour class: the border grey, red, amber or green.
QColor strengthColor(PasswordStrength level);

// The checks of a pass phrase being set: at least 12 units, and a
// confirmation equal to it. Answers the first failing check's text, or
// nothing when both hold.
inline constexpr int kMinNewPassphraseLength = 12;
std::optional<QString> checkNewPassphrase(const QString& passphrase, const QString& confirmation);

}  // namespace corvane::ui
