/*
 * Builds labels and buttons whose font is set directly but whose colours come from the
 * application's style sheet, through dynamic properties.
 */
#include "ui/theme/builders.h"

#include <QtGui/QIcon>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

QLabel* textLabel(const QString& text, int px, QFont::Weight weight) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(AppTheme::font(px, weight));
  return label;
}

QLabel* wrappedLabel(const QString& text, int px, QFont::Weight weight) {
  QLabel* label = textLabel(text, px, weight);
  label->setWordWrap(true);
  return label;
}

QLabel* muted(QLabel* label) {
  label->setProperty("muted", true);
  return label;
}

QPushButton* pushButton(const QString& text, const QString& kind) {
  auto* button = new QPushButton(text);
  button->setAutoDefault(false);
  // The kind is itself the property name: "filled" sets filled=true, which
  // QPushButton[filled="true"] matches. A kind the sheet does not know leaves the plain button.
  if (!kind.isEmpty()) button->setProperty(kind.toUtf8().constData(), true);
  return button;
}

QPushButton* withIcon(QPushButton* button, const QString& icon, int px, const QColor& colour) {
  button->setIcon(QIcon(iconPixmap(icon, px, colour)));
  return button;
}

}  // namespace corvane::ui
