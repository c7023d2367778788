/*
 * Turns a password level into a label and a style sheet built from one colour. The constructor
 * goes through setLevel() too, so the chip has text from the start.
 */
#include "ui/widgets/strength_chip.h"

#include "ui/theme/app_theme.h"

namespace corvane::ui {

StrengthChip::StrengthChip(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("strengthChip"));
  setTextFormat(Qt::PlainText);
  setFont(AppTheme::font(12, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setLevel(PasswordStrength::empty);
}

void StrengthChip::setLevel(PasswordStrength level) {
  // An unchanged level skips the restyling; the text check lets a first call through even when it
  // equals level_'s initial weak.
  if (level == level_ && !text().isEmpty()) return;
  level_ = level;
  const QColor c = strengthColor(level);
  setText(QStringLiteral("Strength: ") + strengthLabel(level));
  setAccessibleName(text());
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 26); border: 1px solid %1;"
                               " border-radius: 10px; padding: 2px 10px; }")
                    .arg(level == PasswordStrength::empty ? AppTheme::muted().name() : c.name())
                    .arg(c.red())
                    .arg(c.green())
                    .arg(c.blue()));
}

}  // namespace corvane::ui
