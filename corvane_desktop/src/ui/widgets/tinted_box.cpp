/*
 * Builds a frame whose style sheet comes from one colour, with an icon beside a column that
 * addText() or the caller's own widgets fill. The sheet is set once, in the constructor, and
 * nothing here changes the colour later.
 */
#include "ui/widgets/tinted_box.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

TintedBox::TintedBox(const QColor& colour, const QString& icon, QWidget* parent) : QFrame(parent), colour_(colour) {
  setObjectName(QStringLiteral("tintedBox"));
  setProperty("tintedBox", true);  // styled by property, so callers may rename it
  // Each marker occurs twice and arg() fills both, so fill and border share the same red, green
  // and blue.
  setStyleSheet(QStringLiteral("QFrame[tintedBox=\"true\"] { background: rgba(%1,%2,%3,20); border: 1px solid rgba(%1,%2,%3,100);"
                               " border-radius: 10px; } QFrame[tintedBox=\"true\"] QLabel { background: transparent; }")
                    .arg(colour.red()).arg(colour.green()).arg(colour.blue()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  row->setSpacing(spacing::s + 2);
  if (!icon.isEmpty()) row->addWidget(iconLabel(icon, 20, colour), 0, Qt::AlignTop);
  body_ = new QVBoxLayout;
  body_->setSpacing(spacing::xs);
  row->addLayout(body_, 1);
}

QLabel* TintedBox::addText(const QString& text, const QColor& textColour, int px) {
  auto* label = wrappedLabel(text, px);
  if (textColour.isValid()) label->setStyleSheet(QStringLiteral("color: %1;").arg(textColour.name()));
  body_->addWidget(label);
  return label;
}

}  // namespace corvane::ui
