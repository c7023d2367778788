#pragma once
// AppTheme: the one light look of the window. The colour classes below carry
// the same meaning on every page (success green, failure red, warning amber,
// running work blue, anything else grey); apply() installs Fusion with this
// palette (the platform's theme is ignored), loads Inter and the Material
// icon font from the resources, and sets the shared style sheet: white flat
// cards with a 1-px border, dense white inputs with a brand border while
// focused, filled brand buttons, the white navigation rail, dark tooltips,
// drop-downs whose open list tints the highlighted entry (ink on a light
// brand tint) and whose arrow is a muted chevron on the box's white, and
// slim scroll bars with a grey handle on no track.
// GUI thread; apply() once, after the QApplication exists.
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtCore/QMargins>
#include <QtCore/QString>

class QApplication;
class QWidget;

namespace corvane::ui {

struct AppTheme {
  static QColor brand() { return QColor(0x06, 0x60, 0xC1); }
  static QColor success() { return QColor(0x22, 0xC5, 0x5E); }
  static QColor warning() { return QColor(0xF5, 0x9E, 0x0B); }
  static QColor error() { return QColor(0xEF, 0x44, 0x44); }
  static QColor muted() { return QColor(0x87, 0x90, 0x8D); }
  static QColor ink() { return QColor(0x1A, 0x1A, 0x2E); }
  static QColor border() { return QColor(0xE4, 0xED, 0xF7); }
  static QColor surface() { return QColor(0xF1, 0xF6, 0xFB); }

  // The text family ("Inter", loaded from the resources) and the icon family.
  static QString fontFamily();
  static QString iconFamily();
  // Inter at `pixels` (pixel sizes keep pictures alike on every screen).
  static QFont font(int pixels, QFont::Weight weight = QFont::Normal);

  // Fusion, the palette, the fonts and the style sheet; answers false (and
  // logs "AppTheme: ...") when a font could not be loaded.
  static bool apply(QApplication& app);
  static QString styleSheet();

  // A line that comes and goes (a dialog's error) keeps its room while it is
  // hidden, so showing it moves nothing below it (a dialog's buttons).
  static void keepRoomWhenHidden(QWidget* widget);
};

// One spacing scale for every page.
namespace spacing {
inline constexpr int xs = 4;
inline constexpr int s = 8;
inline constexpr int m = 12;
inline constexpr int l = 16;
inline constexpr int xl = 24;
// Around a page's column: wider at the sides than above and below.
inline constexpr QMargins page{xl + 8, xl, xl + 8, xl};
}  // namespace spacing

}  // namespace corvane::ui
