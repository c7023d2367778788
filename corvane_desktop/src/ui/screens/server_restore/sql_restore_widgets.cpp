/*
 * Builds the widgets the SQL Server restore panels are made of and converts times between the
 * models and Qt. The layout helpers make each widget without a parent and hand back the layout or
 * widget the caller fills or places, so ownership passes to Qt once it is added to a layout. A
 * check row pairs a caller's box with a clickable label that drives it. Nothing here keeps state
 * between calls.
 */
#include "ui/screens/server_restore/sql_restore_widgets.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/helpers/restore_run.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {

// `holder` must not have a layout yet. The side stretches take what the capped column cannot: a
// holder 1280 px wide leaves about 200 px on each side.
QVBoxLayout* sqlCentredColumn(QWidget* holder, int gap) {
  auto* centre = new QHBoxLayout(holder);
  auto* columnWidget = new QWidget;
  columnWidget->setMaximumWidth(880);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  column->setSpacing(gap);
  centre->addStretch();
  centre->addWidget(columnWidget, 1);
  centre->addStretch();
  return column;
}

QFrame* sqlCard(const QString& objectName, const QString& heading, QVBoxLayout** body) {
  auto* card = new QFrame;
  card->setObjectName(objectName);
  card->setProperty("card", true);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  layout->setSpacing(spacing::s);
  auto* title = new QLabel(heading);
  title->setFont(AppTheme::font(15, QFont::DemiBold));
  title->setWordWrap(true);
  layout->addWidget(title);
  *body = layout;
  return card;
}

namespace {

// The text of a check row: a click toggles its box.
class RowText : public QLabel {
 public:
  RowText(const QString& text, QCheckBox* box) : QLabel(text), box_(box) {
    setWordWrap(true);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // toggle() emits toggled but not clicked, so code that reacts to the box must listen to toggled.
  // A disabled box ignores the text as well.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && box_->isEnabled()) box_->toggle();
    QLabel::mouseReleaseEvent(event);
  }

 private:
  QCheckBox* box_;
};

}  // namespace

// Name the box before calling: the label's object name is derived from it here, "x" giving
// "x.text".
QWidget* sqlCheckRow(QCheckBox* box, const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::s);
  box->setAccessibleName(text);
  layout->addWidget(box, 0, Qt::AlignTop);
  auto* label = new RowText(text, box);
  label->setObjectName(box->objectName() + QStringLiteral(".text"));
  layout->addWidget(label, 1);
  return row;
}

QColor sqlTypeColour(const std::string& backupType) {
  const std::string type = QString::fromStdString(backupType).toLower().toStdString();
  if (type == "log") return AppTheme::warning();
  if (type == "differential") return QColor(0x67, 0x3A, 0xB7);
  return AppTheme::brand();
}

// Anything below a millisecond is dropped, so a time sent through both conversions can come back
// slightly earlier.
QDateTime qDateTime(SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

SystemTime fromQDateTime(const QDateTime& t) {
  return SystemTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

std::string sqlErrorText(std::exception_ptr error) { return exceptionWhat(error); }

}  // namespace corvane::ui
