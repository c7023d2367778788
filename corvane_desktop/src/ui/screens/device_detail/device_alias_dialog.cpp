/*
 * Builds the alias form and keeps its counter, refusal line and Save button in step with the text.
 * Every edit runs validate(), the one place that updates all three, and Return goes through the
 * Save button so that the same check covers it. The caller tells the outcome from the result codes
 * given to the buttons and reads the new alias with trimmedAlias().
 */
#include "ui/screens/device_detail/device_alias_dialog.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/device_detail/device_detail_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"

namespace corvane::ui {

DeviceAliasDialog::DeviceAliasDialog(const QString& hostname, const QString& currentAlias, QWidget* parent)
    : DecisionDialog(QStringLiteral("device.aliasDialog"), QStringLiteral("Edit Device Alias"), parent) {
  setMinimumWidth(460);
  addText(QStringLiteral("Choose a friendly name for \"%1\". Leave empty to remove the alias and fall back to the hostname.")
              .arg(hostname),
          true);
  auto* caption = textLabel(QStringLiteral("Alias"), 13, QFont::DemiBold);
  body()->addSpacing(spacing::xs);
  body()->addWidget(caption);
  field_ = new QLineEdit;
  field_->setObjectName(QStringLiteral("device.aliasDialog.field"));
  field_->setAccessibleName(QStringLiteral("Alias"));
  field_->setPlaceholderText(QStringLiteral("e.g. Office PC, Reception Workstation"));
  // The limit counts UTF-16 units, so an emoji outside the basic plane uses two of the 64. A
  // longer current alias is cut to fit.
  field_->setMaxLength(kAliasMaxLength);
  field_->setMinimumHeight(38);
  field_->setText(currentAlias);
  caption->setBuddy(field_);
  body()->addWidget(field_);
  auto* under = new QHBoxLayout;
  refusal_ = named(wrappedLabel(QString(), 12), QStringLiteral("device.aliasDialog.refusal"));
  refusal_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  under->addWidget(refusal_, 1);
  counter_ = named(muted(textLabel(QString(), 12)), QStringLiteral("device.aliasDialog.counter"));
  under->addWidget(counter_, 0, Qt::AlignTop | Qt::AlignRight);
  body()->addLayout(under);

  addButton(QStringLiteral("Cancel"), cancelled);
  save_ = addButton(QStringLiteral("Save"), saved, QStringLiteral("filled"));
  // Connected only after the labels and the Save button exist, because validate() uses all three;
  // the setText() above must not reach it.
  connect(field_, &QLineEdit::textChanged, this, [this] { validate(); });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (save_->isEnabled()) save_->click();
  });
  // No edit has happened since the connection was made, so this first call fills the counter and
  // sets Save for the starting alias.
  validate();
}

// Only the ends are trimmed, while the counter works on the raw text: "  Reception <b>PC</b>  "
// counts as 23 but returns 19 units.
QString DeviceAliasDialog::trimmedAlias() const { return field_->text().trimmed(); }

void DeviceAliasDialog::showEvent(QShowEvent* event) {
  // The base class goes first, so the field gets the focus even if the base has placed it
  // elsewhere.
  DecisionDialog::showEvent(event);
  field_->setFocus(Qt::OtherFocusReason);
}

void DeviceAliasDialog::validate() {
  counter_->setText(QStringLiteral("%1/%2").arg(field_->text().size()).arg(kAliasMaxLength));
  // An empty refusal means the text is allowed; that one string decides both the red line and the
  // Save button.
  const QString refusal = aliasRefusal(field_->text());
  refusal_->setText(refusal);
  refusal_->setVisible(!refusal.isEmpty());
  save_->setEnabled(refusal.isEmpty());
}

}  // namespace corvane::ui
