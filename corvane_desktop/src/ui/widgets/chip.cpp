#include "ui/widgets/chip.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

Chip::Chip(const QString& text, const QColor& colour, const QString& icon, QWidget* parent)
    : QFrame(parent), colour_(colour), icon_(icon) {
  setObjectName(QStringLiteral("chip"));
  setProperty("chipBox", true);  // styled by property, so callers may rename it
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedHeight(24);  // the radius below must stay within half the height
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::s + 2, 0, spacing::s + 2, 0);
  row->setSpacing(spacing::xs);
  icon_label_ = new QLabel;
  icon_label_->setFixedSize(14, 14);
  icon_label_->setVisible(!icon.isEmpty());
  row->addWidget(icon_label_);
  text_ = new QLabel(text);
  text_->setTextFormat(Qt::PlainText);
  text_->setFont(AppTheme::font(12, QFont::DemiBold));
  row->addWidget(text_);
  setAccessibleName(text);
  restyle();
}

void Chip::setText(const QString& text) {
  if (text_->text() == text) return;
  text_->setText(text);
  setAccessibleName(text);
}

void Chip::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  restyle();
}

QString Chip::text() const { return text_->text(); }

void Chip::restyle() {
  if (!icon_.isEmpty()) icon_label_->setPixmap(iconPixmap(icon_, 14, colour_));
  setStyleSheet(QStringLiteral("QFrame[chipBox=\"true\"] { background: rgba(%1,%2,%3,26); border-radius: 11px; }"
                               " QLabel { color: %4; background: transparent; }")
                    .arg(colour_.red()).arg(colour_.green()).arg(colour_.blue()).arg(colour_.name()));
}

}  // namespace corvane::ui
