#pragma once
// Small pieces both tabs of the Reports page are built from: the title row with the
// "Refresh" icon button, the checkable choice buttons of presets, status
// chips and periods, and the empty state of a card. GUI thread.
#include <QtCore/QString>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace corvane::ui {

// Title (24 px bold), subtitle (muted) and, on the right, the refresh icon
// button "<prefix>.refresh" (tooltip "Refresh"), which it returns.
QToolButton* addTitleRow(QVBoxLayout* layout, const QString& title, const QString& subtitle, const QString& prefix);
// A rounded checkable button: outlined, filled pale blue when checked.
QPushButton* choiceButton(const QString& text, const QString& name);
// A centred icon, a title and a hint line (returned through `hint`).
QWidget* emptyState(const QString& name, const QString& icon, const QString& title, QLabel** hint);

}  // namespace corvane::ui
