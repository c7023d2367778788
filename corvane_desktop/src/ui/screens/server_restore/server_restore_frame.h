#pragma once
// The pieces the three server restore pages and their rules share: the
// scrolling column (at most 880 px wide, centred) that holds a page's
// panels, plain-text labels, the page's buttons, the restore point's date
// ("YYYY-MM-DD HH:MM", local time), a manifest map's text, "s" for a count
// other than 1, and the result box (green with a check or red with an error
// icon, a bold title and a line). GUI thread; the texts any thread.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include <cstdint>

#include "models/iso_time.h"
#include "models/json_reading.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace corvane::ui {

class TintedBox;

// The page's column inside a scroll area that fills `page`; object names
// "<prefix>.scroll" and "<prefix>.column".
QVBoxLayout* addRestoreColumn(QWidget* page, const QString& prefix);

// A wrapped plain-text label.
QLabel* restoreLabel(const QString& name, const QString& text = {}, int px = 14, QFont::Weight weight = QFont::Normal,
                     const QColor& colour = {});

// A push button with its accessible name; kind "filled", "danger" (red
// text, red outline) or plain; an optional leading icon.
QPushButton* restoreButton(const QString& name, const QString& text, const QString& kind = {},
                           const QString& icon = {});

// A panel of the column: a plain widget with a zero-margin column.
QWidget* restorePanel(const QString& name, QVBoxLayout** layout);

// Lays `root` and every shown widget inside it out now, innermost first.
// Qt hands a change of what a widget shows (a part shown or hidden, a text
// set) to the layout around it one level per turn of the event loop, so a
// card painted meanwhile keeps its old height and shows a blank band where
// the change was; a page calls this once it has brought its widgets up to
// date. Cheap where nothing changed: a layout already laid out is left as
// it is.
void layOutNow(QWidget* root);

QString restorePointDate(const IsoTime& time);
// The text at `key` of a manifest map; empty when `map` is no map or the
// value no text.
QString manifestText(const Json& map, const char* key);
inline QString pluralS(std::int64_t n) { return n == 1 ? QString() : QStringLiteral("s"); }

// The result summary box: green with a check icon on success, else red
// with an error icon; the title in bold and the line under it. Object
// names "<prefix>.resultBox", ".resultTitle", ".resultLine".
TintedBox* makeResultBox(const QString& prefix, bool success, const QString& title, const QString& line);

}  // namespace corvane::ui
