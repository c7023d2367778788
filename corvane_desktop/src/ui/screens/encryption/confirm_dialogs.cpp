/*
 * Builds dialogs that ask for a deliberate step before an action goes ahead: ticking a box, typing
 * a word or pressing a red button. Each adds its declining button with declinedCode and its
 * confirming button with confirmedCode, so a caller can tell the outcomes apart by the code. In
 * the two dialog classes the confirming button starts disabled and a signal from the input widget
 * switches it, so its enabled state records whether the condition holds. The check box measures
 * and paints itself, and both jobs must use the same label offset and wrapping.
 */
#include "ui/screens/encryption/confirm_dialogs.h"

#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {

// A check box whose label wraps onto further lines at the width it is given
// (a plain QCheckBox draws its label on one line and cuts it at the edge).
// The indicator stays beside the first line; the whole box is clickable.
class WrappingCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // The height of 1 << 20 stands for no limit, so only the width breaks lines. The label gets
    // what the indicator and its spacing leave, but at least 1: with an offset of 22, a width of
    // 200 wraps at 178 and a width of 10 wraps at 1 instead of a negative number.
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - labelOffset()), 1 << 20),
                                                  Qt::TextWordWrap, this->text());
    return std::max(text.height(), indicatorSize().height());
  }
  QSize sizeHint() const override {
    // The one-line width is capped at 320, so a long label asks for more height instead of a wider
    // dialog.
    const int width = std::min(QCheckBox::sizeHint().width(), 320);
    return {width, heightForWidth(width)};
  }
  QSize minimumSizeHint() const override { return {labelOffset() + 40, indicatorSize().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QSize indicator = indicatorSize();
    const int firstLine = fontMetrics().height();
    option.rect = QRect(0, std::max(0, (firstLine - indicator.height()) / 2), indicator.width(), indicator.height());
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect().adjusted(labelOffset(), 0, 0, 0), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text());
  }
  // The base class takes its clickable area from the style, which does not know about the further
  // lines painted here.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  QSize indicatorSize() const {
    return {style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this),
            style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this)};
  }
  int labelOffset() const {
    return indicatorSize().width() + style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
  }
};

}  // namespace

// Case counts, and only `text` is trimmed: " DELETE " matches "DELETE", "delete" does not, and a
// `word` with outer spaces could not be matched.
bool typedWordMatches(const QString& text, const QString& word) { return text.trimmed() == word; }

// Replaces any style sheet set on the button itself. The disabled rule is needed because these
// buttons start disabled in the dialog classes and would otherwise look ready to press.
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
  check_ = new WrappingCheckBox(texts.checkbox);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  check_->setSizePolicy(policy);
  check_->setObjectName(texts.objectName + QStringLiteral(".check"));
  check_->setAccessibleName(texts.checkbox);
  body()->addSpacing(spacing::xs);
  body()->addWidget(check_);
  addButton(QStringLiteral("Cancel"), declinedCode);
  continue_ = addButton(QStringLiteral("Continue"), confirmedCode);
  styleFilledButton(continue_, AppTheme::warning());
  // Set by hand, because toggled is emitted only on a change and a new box starts unticked without
  // emitting it.
  continue_->setEnabled(false);
  connect(check_, &QCheckBox::toggled, continue_, &QPushButton::setEnabled);
  check_->setFocus();
  fitHeightToWidth();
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
  // Copied for the lambda, since `texts` is a reference that may be gone when the first edit
  // arrives.
  const QString word = texts.word;
  connect(field_, &QLineEdit::textChanged, this,
          [this, word](const QString& text) { confirm_->setEnabled(typedWordMatches(text, word)); });
  // Enter confirms only while the word matches.
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    // Going through click() makes Enter end the dialog by the same path, and with the same code,
    // as a press of the button.
    if (confirm_->isEnabled()) confirm_->click();
  });
  field_->setFocus();
}

void TypedConfirmDialog::showEvent(QShowEvent* event) {
  DecisionDialog::showEvent(event);
  // Asked for again after the base class has handled the event, so typing goes to the field each
  // time the dialog is shown.
  field_->setFocus();
}

// Returns a dialog without a parent that has not been shown yet; showing it and seeing to its
// deletion is left to the caller. Unlike in the two classes above, the confirming button can be
// pressed at once.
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
