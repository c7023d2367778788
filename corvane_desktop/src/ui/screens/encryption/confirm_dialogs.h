#pragma once
// The confirmations of the encryption pages, all DecisionDialogs (a click
// outside and Escape decide nothing; only a button ends them):
//  - AcknowledgeDialog: an amber question whose amber "Continue" is enabled
//    only while its check box is ticked;
//  - TypedConfirmDialog: a field (focused, the word as hint) whose confirm
//    button is enabled only while the text, trimmed, equals the word in
//    capitals, re-checked after every edit;
//  - dangerDialog: a red question with a red confirming button.
// Each finishes with confirmedCode when its confirming button is pressed.
// GUI thread.
#include "ui/widgets/decision_dialog.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

inline constexpr int confirmedCode = 1;
inline constexpr int declinedCode = 0;

// The word test of a typed confirmation: leading and trailing white space
// removed, then equal to `word` exactly.
bool typedWordMatches(const QString& text, const QString& word);

struct AcknowledgeTexts {
  QString objectName;
  QString icon;
  QString title;
  QString text;
  QString smallText;  // grey, under the text; empty: none
  QString checkbox;
};

class AcknowledgeDialog : public DecisionDialog {
  Q_OBJECT
 public:
  explicit AcknowledgeDialog(const AcknowledgeTexts& texts, QWidget* parent = nullptr);
  QCheckBox* checkbox() const { return check_; }
  QPushButton* continueButton() const { return continue_; }

 private:
  QCheckBox* check_;
  QPushButton* continue_;
};

struct TypedConfirmTexts {
  QString objectName;
  QString title;
  QString instruction;
  QString word;
  QString confirmLabel;
  bool danger = false;  // a red confirm button
};

class TypedConfirmDialog : public DecisionDialog {
  Q_OBJECT
 public:
  explicit TypedConfirmDialog(const TypedConfirmTexts& texts, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QPushButton* confirmButton() const { return confirm_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* field_;
  QPushButton* confirm_;
};

// A red question: `text`, then "Cancel"-like `cancelLabel` and the red
// `confirmLabel`; with `icon` a red icon in the title row.
DecisionDialog* dangerDialog(const QString& objectName, const QString& title, const QString& text,
                             const QString& cancelLabel, const QString& confirmLabel, bool icon = true);

// The style of the amber and red filled confirming buttons.
void styleFilledButton(QPushButton* button, const QColor& colour);

}  // namespace corvane::ui
