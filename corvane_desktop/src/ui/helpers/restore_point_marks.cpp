/*
 * Turns the notes about a restore point into interface text and fills the notice box that shows
 * it. The box is built hidden and filled later; the second step finds the label through the box's
 * object name, so that name must stay the same between the two.
 */
#include "ui/helpers/restore_point_marks.h"

#include <QtWidgets/QLabel>

#include "services/catalog/restore_point_notes.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

QStringList restorePointTags(const ManifestInfo& point, SystemTime now) {
  const RestorePointNotes notes = restorePointNotes(point, now);
  QStringList tags;
  if (notes.failedRun) tags << QStringLiteral("Backup failed");
  if (notes.clockAhead) tags << QStringLiteral("Dated ahead");
  return tags;
}

QString withRestorePointTags(const QString& text, const ManifestInfo& point, SystemTime now) {
  QString out = text;
  // A point with both notes turns "14:05" into "14:05  ·  Backup failed  ·  Dated ahead"; one with
  // none leaves the text as it was.
  for (const QString& tag : restorePointTags(point, now)) out += QStringLiteral("  ·  ") + tag;
  return out;
}

QString restorePointNote(const ManifestInfo& point, SystemTime now) {
  return QString::fromStdString(restorePointNotesText(point, now));
}

QString restorePointLacksSentence(const ManifestInfo& point) {
  QString text = QString::fromStdString(restorePointLacksText(point));
  if (text.isEmpty()) return text;
  // Valid only because the empty text has already returned above.
  text[0] = text[0].toUpper();
  return text + QLatin1Char('.');
}

TintedBox* restorePointNoteBox(const QString& name) {
  auto* box = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  box->setObjectName(name);
  QLabel* text = box->addText({});
  text->setObjectName(name + QStringLiteral(".text"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->hide();
  return box;
}

void showRestorePointNote(TintedBox* box, const QString& text) {
  if (auto* label = box->findChild<QLabel*>(box->objectName() + QStringLiteral(".text"))) label->setText(text);
  box->setAccessibleName(text);
  box->setVisible(!text.isEmpty());
}

}  // namespace corvane::ui
