/*
 * Builds the small widgets that the wizards' steps are put together from, styled through the
 * shared text, tile and box helpers. Child widgets get object names derived from the caller's,
 * such as ".button" and ".description", and the wizard tests find them by these, so a changed
 * suffix breaks the lookups.
 */
#include "ui/screens/server_backup/server_wizard_widgets.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/widgets/tinted_box.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

ChoiceTile makeChoiceTile(const QString& objectName, const QString& caption, const QString& description, bool check) {
  ChoiceTile t{};
  // Made without a parent; the caller has to place the tile in a layout or it has no owner.
  t.tile = new WizardTile(objectName);
  if (check)
    t.button = new QCheckBox;
  else
    t.button = new QRadioButton;
  t.button->setObjectName(objectName + QStringLiteral(".button"));
  // The button itself carries no text, so a screen reader needs the caption as its name.
  t.button->setAccessibleName(caption);
  // Each tile is a group of its own; the wizard decides which is chosen.
  t.button->setAutoExclusive(false);
  t.tile->row()->insertWidget(0, t.button, 0, Qt::AlignTop);
  t.caption = wizardText(caption, 13, QFont::DemiBold);
  t.tile->column()->addWidget(t.caption);
  t.description = wizardText(description, 12, QFont::Normal, true, true);
  t.description->setObjectName(objectName + QStringLiteral(".description"));
  t.description->setVisible(!description.isEmpty());
  t.tile->column()->addWidget(t.description);
  return t;
}

QWidget* noticeBox(const QString& objectName, const QColor& colour, const QString& icon, const QString& text) {
  auto* box = new TintedBox(colour, icon);
  box->setObjectName(objectName);
  auto* label = wizardText(text, 13, QFont::Normal, false, true);
  label->setObjectName(objectName + QStringLiteral(".text"));
  box->body()->addWidget(label);
  return box;
}

QLabel* sectionHeading(const QString& text) { return wizardText(text, 12, QFont::DemiBold, true); }

QVBoxLayout* bodyColumn(QWidget* body, int spacing) {
  // Giving the body to the constructor installs the layout on it, so the body must not have a
  // layout yet.
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

}  // namespace corvane::ui
