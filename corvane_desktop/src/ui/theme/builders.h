#pragma once
// The labels and buttons every page is built from, so one text role looks
// the same everywhere: plain-text labels (a name from the server is never
// read as markup) in Inter at a pixel size, muted ink through the sheet's
// "muted" property, and push buttons that never act on Enter in a dialog
// and take their look from the sheet's kinds ("filled", "danger",
// "quiet"). They compose: named(muted(wrappedLabel(text, 13)), "x.hint").
// GUI thread.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>

class QLabel;
class QPushButton;

namespace corvane::ui {

// Plain text in Inter at `px` and `weight`, on one line.
QLabel* textLabel(const QString& text, int px, QFont::Weight weight = QFont::Normal);
// The same, wrapping at the width the layout gives it.
QLabel* wrappedLabel(const QString& text, int px, QFont::Weight weight = QFont::Normal);
// Gives the label the muted ink of secondary text; answers it.
QLabel* muted(QLabel* label);

// A push button with `text` that does not act on Enter; `kind` is one of the
// sheet's button kinds, or empty for the plain outlined button.
QPushButton* pushButton(const QString& text, const QString& kind = {});
// Puts the icon font's `icon` at `px` in `colour` before the button's text;
// answers the button.
QPushButton* withIcon(QPushButton* button, const QString& icon, int px, const QColor& colour);

// Sets the object name tests and accessibility find the widget by; answers
// the widget.
template <typename Widget>
Widget* named(Widget* widget, const QString& name) {
  widget->setObjectName(name);
  return widget;
}

}  // namespace corvane::ui
