#pragma once
// Small pieces the AI Assets tab and its wizard share: the tab's accent
// (deep purple), a badge (a short text on a tinted pill), a monospace
// one-line path cut with an ellipsis, and a rounded icon box. GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QLabel>

namespace corvane::ui {

class ElidedLabel;

inline QColor aiAccent() { return QColor(0x67, 0x3A, 0xB7); }

QLabel* aiBadge(const QString& objectName, const QString& text, const QColor& colour);
ElidedLabel* aiPathLabel(const QString& objectName, const QString& path);
// The type's icon in a 36-px rounded box: tinted with the accent when
// `live`, plain grey otherwise.
QLabel* aiIconBox(const QString& icon, bool live);

}  // namespace corvane::ui
