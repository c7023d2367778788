#include "ui/theme/app_theme.h"

#include <QtCore/QDebug>
#include <QtGui/QFontDatabase>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QWidget>

namespace corvane::ui {

namespace {

QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

bool loadFont(const QString& resource) {
  if (QFontDatabase::addApplicationFont(resource) >= 0) return true;
  qWarning().noquote() << "AppTheme: cannot load font" << resource;
  return false;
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
  p.setColor(QPalette::Disabled, QPalette::Text, muted());
  p.setColor(QPalette::Disabled, QPalette::ButtonText, muted());
  p.setColor(QPalette::Disabled, QPalette::WindowText, muted());
  app.setPalette(p);
  app.setFont(font(14));
  app.setStyleSheet(styleSheet());
  return ok;
}

void AppTheme::keepRoomWhenHidden(QWidget* widget) {
  QSizePolicy policy = widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  widget->setSizePolicy(policy);
}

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
QToolTip { background: %6; color: white; border: none; border-radius: 6px; padding: 4px 8px; font-size: 12px; }
QFrame[inset="true"] { background: %1; border: 1px solid %2; border-radius: 8px; }
QFrame[wizardTile="true"] { background: white; border: 1px solid %2; border-radius: 10px; }
QFrame[wizardTile="true"][selected="true"] { background: rgba(6,96,193,18); border: 1.5px solid %3; }
QFrame[wizardTile="true"] QLabel { background: transparent; }
)")
      .arg(hex(surface()), hex(border()), hex(brand()), hex(muted()), hex(error()), hex(ink()));
}

}  // namespace corvane::ui
