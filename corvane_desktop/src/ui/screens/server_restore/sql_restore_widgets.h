#pragma once
// Small pieces the SQL Server restore page's panels share: its cards, the
// conversion of the models' times to local QDateTime and back, and the text
// of a raised error. GUI thread (the conversions: any thread).
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <exception>
#include <string>

#include "common/time_format.h"

class QCheckBox;
class QColor;
class QFrame;
class QWidget;
class QVBoxLayout;

namespace corvane::ui {

// A column at most 880 px wide centred in `holder` (which it lays out), with
// the page's outer margins and `gap` between its items.
QVBoxLayout* sqlCentredColumn(QWidget* holder, int gap);

// A white card with a bold heading; `body` receives its column.
QFrame* sqlCard(const QString& objectName, const QString& heading, QVBoxLayout** body);

// The colour of a backup type's chip, the same on the selection's tiles and
// the result's: log, differential, and a third for every other type.
QColor sqlTypeColour(const std::string& backupType);

// A tappable row: `box` (its accessible name the text) beside the text
// wrapped; a click on the text toggles the box.
QWidget* sqlCheckRow(QCheckBox* box, const QString& text);

QDateTime qDateTime(SystemTime t);       // local time
SystemTime fromQDateTime(const QDateTime& t);

std::string sqlErrorText(std::exception_ptr error);

}  // namespace corvane::ui
