/*
 * Gives a fresh QApplication its look: apply() registers the fonts, installs Fusion, then sets the
 * palette, the default font and the style sheet. The sheet is one template whose colour slots
 * styleSheet() fills, followed by the rules of comboArrowRules(). Those rules need two pictures
 * painted with the icon font and written to disk, so the fonts have to come first. Widgets opt
 * into many of the looks through dynamic properties such as card or filled.
 */
#include "ui/theme/app_theme.h"

#include <QtCore/QDebug>
#include <QtGui/QFontDatabase>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>
#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QWidget>

#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// Writes a colour as #rrggbb, so brand() becomes #0660c1; any alpha is dropped.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

bool loadFont(const QString& resource) {
  if (QFontDatabase::addApplicationFont(resource) >= 0) return true;
  qWarning().noquote() << "AppTheme: cannot load font" << resource;
  return false;
}

// The drop-down's arrow: the chevron of the icon font on the box's own
// white (the style's own arrow sits on a bevelled square of its own). A
// style sheet takes an arrow only as an image file, so the two colours are
// painted into the user's cache folder at start; without it the style's
// own arrow stays.
QString comboArrowRules() {
  const QString dir =
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/corvane/theme");
  const auto paint = [&dir](const QString& name, const QColor& color) -> QString {
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    // mkpath() also succeeds when the folder exists already, and || skips the painting when it
    // fails. save() takes the PNG format from the file's suffix.
    if (!QDir().mkpath(dir) || !iconPixmap(QStringLiteral("expand_more"), 20, color).save(path)) {
      qWarning().noquote() << "AppTheme: cannot write the drop-down arrow" << path;
      return {};
    }
    return path;
  };
  const QString arrow = paint(QStringLiteral("combo-arrow"), AppTheme::muted());
  // darker(130) divides the HSV value of border() by 1.3, from 247 to about 190, so the disabled
  // chevron still shows on white.
  const QString disabled = paint(QStringLiteral("combo-arrow-disabled"), AppTheme::border().darker(130));
  // Both pictures or neither: with one missing, no rule is added and the style draws its own arrow
  // in both states.
  if (arrow.isEmpty() || disabled.isEmpty()) return {};
  // One arg() call with both paths replaces them in a single pass, so a path that happens to
  // contain %2 is not expanded again.
  return QStringLiteral(R"(
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 26px; border: none;
  background: transparent; }
QComboBox::down-arrow { image: url(%1); width: 20px; height: 20px; }
QComboBox::down-arrow:disabled { image: url(%2); }
)")
      .arg(arrow, disabled);
}

}  // namespace

QString AppTheme::fontFamily() { return QStringLiteral("Inter"); }
QString AppTheme::iconFamily() { return QStringLiteral("Material Icons"); }

QFont AppTheme::font(int pixels, QFont::Weight weight) {
  QFont f(fontFamily());
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

bool AppTheme::apply(QApplication& app) {
  bool ok = true;
  for (const char* name : {"Inter-Regular.otf", "Inter-SemiBold.otf", "Inter-Bold.otf", "MaterialIcons-Regular.ttf"}) {
    // loadFont() stands left of &&, so one failed font does not keep the later ones from being
    // tried and logged.
    ok = loadFont(QStringLiteral(":/fonts/") + QString::fromLatin1(name)) && ok;
  }
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, surface());
  p.setColor(QPalette::WindowText, ink());
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, surface());
  p.setColor(QPalette::Text, ink());
  p.setColor(QPalette::Button, Qt::white);
  p.setColor(QPalette::ButtonText, brand());
  p.setColor(QPalette::Highlight, brand());
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, ink());
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::PlaceholderText, muted());
  p.setColor(QPalette::Link, brand());
  // setColor() without a group writes the active, inactive and disabled groups alike, so these
  // three calls must follow the ones above or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, muted());
  p.setColor(QPalette::Disabled, QPalette::ButtonText, muted());
  p.setColor(QPalette::Disabled, QPalette::WindowText, muted());
  app.setPalette(p);
  app.setFont(font(14));
  // Needs the icon font registered above: building the sheet paints the chevrons, and iconPixmap()
  // would otherwise cache a substitute glyph.
  app.setStyleSheet(styleSheet());
  return ok;
}

void AppTheme::keepRoomWhenHidden(QWidget* widget) {
  // Edited as a copy and set back, so the widget's other size rules stay as they were.
  QSizePolicy policy = widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  widget->setSizePolicy(policy);
}

// The slots follow the order of arg(): %1 surface, %2 border, %3 brand, %4 muted, %5 error, %6
// ink. The rgba(6,96,193,...) tints are brand() in decimal (0x06, 0x60, 0xC1), since hex() carries
// no alpha; a new brand colour has to be changed there too. Property selectors are matched when a
// widget is polished, so a property changed later, such as running or selected, needs another
// polish to show.
QString AppTheme::styleSheet() {
  return QStringLiteral(R"(
QWidget[page="true"] { background: %1; }
QFrame[card="true"] { background: white; border: 1px solid %2; border-radius: 12px; }
QFrame[card="true"][running="true"] { background: rgba(6,96,193,14); }
QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox {
  background: white; border: 1px solid %2; border-radius: 8px; padding: 6px 8px; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QComboBox:focus {
  border: 2px solid %3; }
QPushButton { background: white; color: %3; border: 1px solid %2; border-radius: 8px;
  padding: 8px 18px; font-weight: 600; }
QPushButton:hover { background: %1; }
QPushButton:focus { border: 1px solid %3; }
QPushButton:disabled { color: %4; }
QPushButton[filled="true"] { background: %3; color: white; border: none; }
QPushButton[filled="true"]:disabled { background: %2; color: %4; }
QPushButton[danger="true"] { color: %5; }
QPushButton[quiet="true"] { color: %4; border: none; background: transparent; }
QPushButton[quiet="true"][inlineLink="true"] { padding: 2px 0px; font-size: 12px; color: %3; }
QFrame#rail { background: white; border: none; border-right: 1px solid %2; }
QToolButton[navItem="true"] { border: none; border-radius: 12px; color: %4; font-size: 11px;
  padding: 4px 2px; background: transparent; }
QToolButton[navItem="true"]:checked { color: %3; font-weight: 600; font-size: 12px; background: rgba(6, 96, 193, 26); }
QToolButton[navItem="true"]:focus { border: 1px solid %3; }
QFrame[divider="true"] { background: %2; border: none; max-height: 1px; min-height: 1px; }
QLabel[muted="true"] { color: %4; }
QLabel[error="true"] { color: %5; }
QToolTip { background: %6; color: white; border: none; border-radius: 6px; padding: 4px 8px; font-size: 12px; }
QFrame[inset="true"] { background: %1; border: 1px solid %2; border-radius: 8px; }
QFrame[wizardTile="true"] { background: white; border: 1px solid %2; border-radius: 10px; }
QFrame[wizardTile="true"][selected="true"] { background: rgba(6,96,193,18); border: 1.5px solid %3; }
QFrame[wizardTile="true"] QLabel { background: transparent; }
QComboBox { selection-background-color: rgba(6, 96, 193, 31); selection-color: %6; }
QComboBox QAbstractItemView { background: white; color: %6; border: 1px solid %2; outline: none;
  selection-background-color: rgba(6, 96, 193, 31); selection-color: %6; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px; }
QScrollBar::handle:vertical { background: #b4bfcc; border-radius: 4px; min-height: 32px; }
QScrollBar::handle:horizontal { background: #b4bfcc; border-radius: 4px; min-width: 32px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %4; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)")
      .arg(hex(surface()), hex(border()), hex(brand()), hex(muted()), hex(error()), hex(ink()))
      + comboArrowRules();
}

}  // namespace corvane::ui
