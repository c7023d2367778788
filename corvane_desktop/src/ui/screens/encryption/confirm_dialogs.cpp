#include "ui/screens/encryption/confirm_dialogs.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

bool typedWordMatches(const QString& text, const QString& word) { return text.trimmed() == word; }

void styleFilledButton(QPushButton* button, const QColor& colour) {
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }"
                                       " QPushButton:disabled { background: %2; color: %3; }")
                            .arg(colour.name(), AppTheme::border().name(), AppTheme::muted().name()));
}

AcknowledgeDialog::AcknowledgeDialog(const AcknowledgeTexts& texts, QWidget* parent)
    : DecisionDialog(texts.objectName, texts.title, parent) {
  setTitleIcon(texts.icon, AppTheme::warning());
  setFixedWidth(500);
  addText(texts.text);
  if (!texts.smallText.isEmpty()) addText(texts.smallText, true, 12);
  check_ = new QCheckBox(texts.checkbox);
  check_->setObjectName(texts.objectName + QStringLiteral(".check"));
  check_->setAccessibleName(texts.checkbox);
  body()->addSpacing(spacing::xs);
  body()->addWidget(check_);
  addButton(QStringLiteral("Cancel"), declinedCode);
  continue_ = addButton(QStringLiteral("Continue"), confirmedCode);
  styleFilledButton(continue_, AppTheme::warning());
  continue_->setEnabled(false);
  connect(check_, &QCheckBox::toggled, continue_, &QPushButton::setEnabled);
  check_->setFocus();
}

TypedConfirmDialog::TypedConfirmDialog(const TypedConfirmTexts& texts, QWidget* parent)
    : DecisionDialog(texts.objectName, texts.title, parent) {
  setFixedWidth(440);
  addText(texts.instruction);
  field_ = new QLineEdit;
  field_->setObjectName(texts.objectName + QStringLiteral(".field"));
  field_->setPlaceholderText(texts.word);
  field_->setAccessibleName(texts.instruction);
  body()->addWidget(field_);
  addButton(QStringLiteral("Cancel"), declinedCode);
  confirm_ = addButton(texts.confirmLabel, confirmedCode, texts.danger ? QString() : QStringLiteral("filled"));
  if (texts.danger) styleFilledButton(confirm_, AppTheme::error());
  confirm_->setEnabled(false);
  const QString word = texts.word;
  connect(field_, &QLineEdit::textChanged, this,
          [this, word](const QString& text) { confirm_->setEnabled(typedWordMatches(text, word)); });
  // Enter confirms only while the word matches.
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (confirm_->isEnabled()) confirm_->click();
  });
  field_->setFocus();
}

void TypedConfirmDialog::showEvent(QShowEvent* event) {
  DecisionDialog::showEvent(event);
  field_->setFocus();
}

DecisionDialog* dangerDialog(const QString& objectName, const QString& title, const QString& text,
                             const QString& cancelLabel, const QString& confirmLabel, bool icon) {
  auto* dialog = new DecisionDialog(objectName, title);
  if (icon) dialog->setTitleIcon(QStringLiteral("warning"), AppTheme::error());
  dialog->setFixedWidth(480);
  dialog->addText(text);
  dialog->addButton(cancelLabel, declinedCode);
  auto* confirm = dialog->addButton(confirmLabel, confirmedCode);
  styleFilledButton(confirm, AppTheme::error());
  return dialog;
}

}  // namespace corvane::ui
