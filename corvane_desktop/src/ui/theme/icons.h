#pragma once
// Icons of the window: glyphs of the Material icon font by name, painted at
// a size and colour, and our own application icon from the resources (a
// shield glyph when the asset is missing). GUI thread.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

#include "models/backup_destination.h"

class QLabel;
class QWidget;

namespace corvane::ui {

// The glyph of a Material icon ("dashboard", "backup", ...); an unknown name
// gives the "help" glyph.
QString iconGlyph(const QString& name);
// The icon painted `px` square in `color`.
QPixmap iconPixmap(const QString& name, int px, const QColor& color);
// A label showing the icon; its accessible name is `name`.
QLabel* iconLabel(const QString& name, int px, const QColor& color, QWidget* parent = nullptr);
// ":/icons/app_icon.png", or null when the resources lack it.
QPixmap appIconPixmap(int px);
// The icon of a destination kind: "cloud" for the built-in cloud,
// "computer" for a local folder, "lan" for a network share, and so on.
QString destinationIconName(BackupDestination kind);
QIcon appIcon();

}  // namespace corvane::ui
