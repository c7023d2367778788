/*
 * Builds three small display widgets whose parent is not set here: the caller puts them into a
 * layout, and the widget holding that layout then owns them. Badge and icon box get their colours
 * when they are built, so a change of state needs a new one.
 */
#include "ui/screens/ai_assets/ai_pieces.h"

#include <QtGui/QFontDatabase>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui {

QLabel* aiBadge(const QString& objectName, const QString& text, const QColor& colour) {
  auto* badge = named(textLabel(text, 11, QFont::DemiBold), objectName);
  // The pill's background is the text colour at alpha 28 of 255, about 11 percent.
  badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,28); border-radius: 6px;"
                                      " padding: 1px 6px; }")
                           .arg(colour.name())
                           .arg(colour.red())
                           .arg(colour.green())
                           .arg(colour.blue()));
  // Keeps a layout from stretching the pill beyond its text.
  badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return badge;
}

ElidedLabel* aiPathLabel(const QString& objectName, const QString& path) {
  auto* label = new ElidedLabel(path);
  label->setObjectName(objectName);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The system's fixed font comes with a size of its own; 11 px matches the badge text.
  mono.setPixelSize(11);
  label->setFont(mono);
  label->setColor(AppTheme::muted());
  return label;
}

QLabel* aiIconBox(const QString& icon, bool live) {
  auto* box = new QLabel;
  box->setFixedSize(36, 36);
  box->setAlignment(Qt::AlignCenter);
  const QColor c = live ? aiAccent() : AppTheme::muted();
  box->setPixmap(iconPixmap(icon, 20, c));
  box->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,%2,%3,%4); border-radius: 8px; }")
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue())
                         .arg(live ? 28 : 20));
  // A pixmap has no text for a screen reader, so the icon's name is given instead.
  box->setAccessibleName(icon);
  return box;
}

}  // namespace corvane::ui
