#pragma once
// StrengthChip: "Strength: <label>" in small semi-bold type in the level's
// colour, on a rounded chip with a faint tint and a thin border of that
// colour. It has no state of its own: setLevel() repaints it in place.
// GUI thread.
#include <QtWidgets/QLabel>

#include "ui/widgets/password_strength.h"

namespace corvane::ui {

class StrengthChip : public QLabel {
  Q_OBJECT
 public:
  explicit StrengthChip(QWidget* parent = nullptr);
  void setLevel(PasswordStrength level);
  PasswordStrength level() const { return level_; }

 private:
  PasswordStrength level_ = PasswordStrength::weak;
};

}  // namespace corvane::ui
