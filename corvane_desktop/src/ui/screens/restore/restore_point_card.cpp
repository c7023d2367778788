/*
 * Builds the card once from a restore point and keeps only what a later update needs. The
 * constructor lays out title, badges, texts and button, with unavailable_ deciding whether the
 * button works and whether the card reacts to clicks. title_ and note_ are stored so that
 * accessibleText can rebuild the spoken text when showCounts replaces the "Most Recent Backup"
 * line. The button and mouseReleaseEvent both end in opened(), which leaves the next step to the
 * listener.
 */
#include "ui/screens/restore/restore_point_card.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "ui/helpers/restore_point_marks.h"
#include "ui/screens/restore/restore_point_rules.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui {

namespace {

// Plain text is forced because QLabel otherwise guesses the format, and a destination name holding
// something like "<b>" would be shown as markup.
QLabel* plainLabel(const QString& text, const QString& name, bool muted = false) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setProperty("muted", muted);
  return label;
}

// Decides only which icon the action button gets: a play arrow for these types, a forward arrow
// for others.
bool isServerType(const std::string& type) {
  return type == "hyperv" || type == "sql" || type == "sysstate" || type == "bmr";
}

}  // namespace

RestorePointCard::RestorePointCard(const ManifestInfo& point, std::int64_t backupsOfSet, QWidget* parent)
    : QFrame(parent), unavailable_(isCrossDeviceUnreachable(point)) {
  // "restore.card.set-1.0" for the first destination of set-1; "x" takes the index's place when
  // the point has none.
  setObjectName(QStringLiteral("restore.card.%1.%2")
                    .arg(QString::fromStdString(point.backupSetId))
                    .arg(point.destinationIndex ? QString::number(*point.destinationIndex) : QStringLiteral("x")));
  setProperty("card", true);
  // The hand cursor appears only where a click does something, in line with the check in
  // mouseReleaseEvent.
  setCursor(unavailable_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  row->addWidget(iconLabel(QStringLiteral("unarchive"), 28, AppTheme::brand()), 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(spacing::xs);
  auto* first = new QHBoxLayout;
  first->setSpacing(spacing::s);
  const QString title = restorePointTitle(point);
  title_ = title;
  auto* titleLabel = new ElidedLabel(title);
  titleLabel->setObjectName(QStringLiteral("restore.card.title"));
  titleLabel->setFont(AppTheme::font(15, QFont::DemiBold));
  // The stretch gives the title the spare width, while the chips after it keep their own.
  first->addWidget(titleLabel, 1);
  if (point.backupSet.ownedByAnotherDevice()) {
    auto* other = new Chip(QStringLiteral("Other device"), AppTheme::warning());
    other->setObjectName(QStringLiteral("restore.card.otherDevice"));
    first->addWidget(other);
  }
  // A single backup gets no badge; the count starts at "2 backups".
  if (backupsOfSet > 1) {
    auto* count = new Chip(QStringLiteral("%1 backups").arg(backupsOfSet), AppTheme::brand());
    count->setObjectName(QStringLiteral("restore.card.count"));
    first->addWidget(count);
  }
  // What restore list marks "!" and "*": a backup that failed, a clock that
  // ran ahead.
  const SystemTime now = std::chrono::system_clock::now();
  for (const QString& tag : restorePointTags(point, now)) {
    auto* chip = new Chip(tag, AppTheme::warning().darker(115), QStringLiteral("warning"));
    // The tag is told apart by its text, so a change of wording in restorePointTags has to be made
    // here too, or a failed backup's chip would be named "ahead".
    chip->setObjectName(tag == QStringLiteral("Backup failed") ? QStringLiteral("restore.card.failed")
                                                               : QStringLiteral("restore.card.ahead"));
    first->addWidget(chip);
  }
  column->addLayout(first);
  const QString destination = QStringLiteral("Destination: ") + QString::fromStdString(point.destination);
  column->addWidget(plainLabel(destination, QStringLiteral("restore.card.destination"), true));
  auto* recentRow = new QHBoxLayout;
  recentRow->setSpacing(0);
  // The heading is a label of its own because only it is bold, and because showCounts can then
  // replace the value alone.
  auto* recentHead = plainLabel(QStringLiteral("Most Recent Backup: "), QStringLiteral("restore.card.recentHead"));
  recentHead->setFont(AppTheme::font(13, QFont::Bold));
  recentRow->addWidget(recentHead);
  const QString recent = mostRecentBackupText(point);
  recent_ = plainLabel(recent, QStringLiteral("restore.card.recent"));
  recentRow->addWidget(recent_);
  recentRow->addStretch(1);
  column->addLayout(recentRow);
  // Stored before accessibleText runs at the end of the constructor, which reads it.
  note_ = restorePointNote(point, now);
  if (!note_.isEmpty()) {
    auto* note = plainLabel(note_, QStringLiteral("restore.card.note"));
    note->setWordWrap(true);
    note->setFont(AppTheme::font(12));
    note->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(150).name()));
    column->addWidget(note);
  }
  if (auto chipText = restoreTypeChipText(point.type)) {
    auto* chip = new Chip(*chipText, AppTheme::muted().darker(140));
    chip->setObjectName(QStringLiteral("restore.card.chip"));
    // Left alignment keeps the chip at its own width; without it the column would stretch it
    // across the card.
    column->addWidget(chip, 0, Qt::AlignLeft);
  }
  row->addLayout(column, 1);

  if (unavailable_) {
    // This button is not connected to opened(), and mouseReleaseEvent returns early as well, so an
    // unavailable card never emits it.
    action_ = new QPushButton(QIcon(iconPixmap(QStringLiteral("block"), 16, AppTheme::muted())),
                              QStringLiteral("Restore unavailable"));
    action_->setObjectName(QStringLiteral("restore.card.unavailable"));
    action_->setEnabled(false);
    action_->setToolTip(restoreUnavailableTooltip());
    action_->setAccessibleDescription(restoreUnavailableTooltip());
    // A disabled button shows no tooltip of its own: the card carries it too.
    setToolTip(restoreUnavailableTooltip());
  } else {
    const bool server = isServerType(point.type);
    action_ = new QPushButton(restoreActionLabel(point.type));
    action_->setObjectName(QStringLiteral("restore.card.action"));
    action_->setProperty("filled", true);
    action_->setIcon(QIcon(iconPixmap(server ? QStringLiteral("play_arrow") : QStringLiteral("arrow_forward"), 16,
                                      QColor(Qt::white))));
    // One signal is connected straight to the other, so a click on the button looks the same to
    // listeners as a click on the card.
    connect(action_, &QPushButton::clicked, this, &RestorePointCard::opened);
  }
  // Inside a dialog an auto-default button could be triggered by the Enter key; here it takes a
  // deliberate press.
  action_->setAutoDefault(false);
  // Cards share the same button texts, so the title is added to let a screen reader tell the
  // buttons apart.
  action_->setAccessibleName(action_->text() + QStringLiteral(": ") + title);
  row->addWidget(action_, 0, Qt::AlignVCenter);
  setAccessibleName(accessibleText(recent));
}

// Reads as "<title>. Most Recent Backup: <text>. <note>", with the last part left out when there
// is no note.
QString RestorePointCard::accessibleText(const QString& recent) const {
  QString text = title_ + QStringLiteral(". Most Recent Backup: ") + recent;
  if (!note_.isEmpty()) text += QStringLiteral(". ") + note_;
  return text;
}

// Updates only the recent line and the accessible name built from it. Title, badges, note and
// button stay as the constructor made them, so `point` should be the one the card was made for.
void RestorePointCard::showCounts(const ManifestInfo& point) {
  const QString recent = mostRecentBackupText(point);
  recent_->setText(recent);
  setAccessibleName(accessibleText(recent));
}

void RestorePointCard::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // Qt sends the release to the widget that was pressed even if the pointer has since left it, so
  // the rect check lets the user cancel a click by dragging off the card.
  if (unavailable_ || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  // Stays the last statement, so nothing here touches the card after the listeners have run.
  emit opened();
}

}  // namespace corvane::ui
