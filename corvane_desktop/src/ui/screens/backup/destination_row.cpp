/*
 * Draws one destination of a backup set as a clickable card: a checkbox, an icon and a label, and
 * under them a path field, a browse button and a note. The row decides nothing itself: clicks and
 * typing leave it as signals, and its owner answers by calling show() with the state to draw.
 * ticked_ holds the last state given to show(), and both ways of toggling, checkbox and card, work
 * from it.
 */
#include "ui/screens/backup/destination_row.h"

#include <QtCore/QSignalBlocker>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/helpers/destination_choices.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// There is no default case, so a compiler that checks enum switches can point out a kind without
// an icon; the return after the switch covers a value outside the enumerators.
QString iconOf(BackupDestination kind) {
  switch (kind) {
    case BackupDestination::cloud:
      return QStringLiteral("cloud");
    case BackupDestination::localPc:
      return QStringLiteral("computer");
    case BackupDestination::networkPc:
      return QStringLiteral("lan");
    case BackupDestination::googleDrive:
      return QStringLiteral("add_to_drive");
    case BackupDestination::oneDrive:
      return QStringLiteral("cloud_queue");
    case BackupDestination::s3Compatible:
      return QStringLiteral("storage");
    case BackupDestination::azureBlob:
      return QStringLiteral("cloud_circle");
  }
  return QStringLiteral("cloud");
}

}  // namespace

DestinationRow::DestinationRow(BackupDestination kind, QWidget* parent) : QFrame(parent), kind_(kind) {
  const QString id = QString::fromStdString(destinationStoredId(kind));
  const DestinationRowTexts texts = destinationRowTexts(kind);
  setObjectName(QStringLiteral("editor.dest.") + id);
  setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::m, spacing::s, spacing::m, spacing::s);
  column->setSpacing(spacing::s);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  check_ = new QCheckBox;
  check_->setObjectName(QStringLiteral("editor.dest.") + id + QStringLiteral(".check"));
  check_->setAccessibleName(texts.label);
  // QCheckBox has already flipped itself when clicked arrives, so the box is put back to the last
  // confirmed state. With ticked_ false, a click brings on = true, the box returns to unticked,
  // toggleWanted(true) goes out, and only show(true, ...) ticks it.
  connect(check_, &QCheckBox::clicked, this, [this](bool on) {
    const QSignalBlocker block(check_);
    check_->setChecked(ticked_);  // the editor's answer redraws it
    emit toggleWanted(on);
  });
  head->addWidget(check_);
  head->addWidget(iconLabel(iconOf(kind), 20, AppTheme::brand()));
  auto* label = textLabel(texts.label, 14, QFont::Medium);
  head->addWidget(label, 1);
  column->addLayout(head);

  pathLine_ = new QWidget;
  auto* pathColumn = new QVBoxLayout(pathLine_);
  pathColumn->setContentsMargins(spacing::xl + spacing::s, 0, 0, 0);
  pathColumn->setSpacing(spacing::xs);
  auto* caption = muted(textLabel(texts.pathLabel, 12, QFont::DemiBold));
  pathColumn->addWidget(caption);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(spacing::s);
  path_ = new QLineEdit;
  path_->setObjectName(QStringLiteral("editor.dest.") + id + QStringLiteral(".path"));
  path_->setPlaceholderText(texts.hint);
  path_->setAccessibleName(texts.label + QStringLiteral(": ") + texts.pathLabel);
  caption->setBuddy(path_);
  // textEdited comes only from the user's edits, not from setText(), so a path written by show()
  // is not reported back as typed.
  connect(path_, &QLineEdit::textEdited, this, &DestinationRow::pathEdited);
  fieldRow->addWidget(path_, 1);
  browse_ = new QPushButton(QStringLiteral("Browse"));
  browse_->setObjectName(QStringLiteral("editor.dest.") + id + QStringLiteral(".browse"));
  browse_->setAccessibleName(QStringLiteral("Browse for ") + texts.label);
  browse_->setAutoDefault(false);
  browse_->setIcon(QIcon(iconPixmap(QStringLiteral("folder_open"), 16, AppTheme::ink())));
  connect(browse_, &QPushButton::clicked, this, &DestinationRow::browseClicked);
  fieldRow->addWidget(browse_);
  pathColumn->addLayout(fieldRow);
  note_ = named(muted(wrappedLabel(QString(), 12)), QStringLiteral("editor.dest.") + id + QStringLiteral(".note"));
  pathColumn->addWidget(note_);
  column->addWidget(pathLine_);
  // The path of such a kind can be read and copied here but not changed; its checkbox still works.
  if (isCommandLineOnlyKind(kind)) {
    path_->setReadOnly(true);
    path_->setToolTip(QStringLiteral("Set with the command line"));
    browse_->setEnabled(false);
    browse_->setToolTip(QStringLiteral("Set with the command line"));
  }
  // Must stay last: show() uses the checkbox, path line, field and note created above.
  show(false, QString());
}

void DestinationRow::show(bool ticked, const QString& path) {
  ticked_ = ticked;
  {
    const QSignalBlocker block(check_);
    check_->setChecked(ticked);
  }
  // The style sheet is set again only when the ticked state changes, so a new path alone does not
  // restyle the row.
  if (styled_ != static_cast<int>(ticked)) {
    styled_ = static_cast<int>(ticked);
    // Dots in the object name are escaped, since a style sheet would read them as class selectors.
    // Selecting by name also keeps the border off the labels inside, which are QFrames too.
    const QString selector = QStringLiteral("QFrame#") + objectName().replace(QLatin1Char('.'), QStringLiteral("\\."));
    setStyleSheet(ticked ? selector + QStringLiteral(" { background: rgba(6, 96, 193, 14); border: 2px solid %1;"
                                                     " border-radius: 10px; }")
                                          .arg(AppTheme::brand().name())
                         : selector + QStringLiteral(" { background: white; border: 1px solid %1; border-radius: 10px; }")
                                          .arg(AppTheme::border().name()));
  }
  pathLine_->setVisible(ticked && kind_ != BackupDestination::cloud);
  // Setting equal text would still move the cursor to the end, which would disturb typing in the
  // middle when the owner sends the typed path back.
  if (path_->text() != path) {
    const QSignalBlocker block(path_);
    path_->setText(path);
  }
  QString note;
  if (kind_ == BackupDestination::networkPc) note = destinationRowTexts(kind_).tip;
  // Worked out from the path on each call; where a kind has both texts, this one replaces the tip.
  if (hasSyncNote(kind_)) note = syncNote(kind_, path);
  note_->setText(note);
  note_->setVisible(!note.isEmpty());
}

// Labels let a press through to the row, while the checkbox and the field take their own, so one
// click does not toggle twice.
void DestinationRow::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  // A click on the path line's captions and notes is not a click on the row.
  if (pathLine_->isVisible() && pathLine_->geometry().contains(event->position().toPoint())) return;
  emit toggleWanted(!ticked_);
}

}  // namespace corvane::ui
