#pragma once
// PassphraseDialog: the one dialog through which the window asks for an
// encryption pass phrase. `unlock` asks for an existing one (any non-empty
// text); `setNew` asks for a new one twice, rates it with a strength bar and
// wants at least 12 UTF-16 units and an exact confirmation. Text is taken as
// typed (blanks count). A failed submit shows one red error that the next
// change of either field (text, cursor or selection) clears. Enter in the
// first field submits in `unlock` mode and moves to the confirmation in
// `setNew` mode; Enter in the confirmation submits. "Cancel", Escape and a
// click outside end it without a pass phrase. It calls no service, stores
// and logs nothing; askPassphrase hands the text to the caller. GUI thread.
#include <QtWidgets/QDialog>

#include <functional>
#include <optional>

#include "ui/widgets/password_strength.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class Presenter;
class TintedBox;

enum class PassphraseDialogMode { unlock, setNew };

struct PassphrasePrompt {
  PassphraseDialogMode mode;
  QString title;
  QString description;
  QString confirmLabel;
};

// The refusal of a submit, or none: `unlock` wants a non-empty text,
// `setNew` the checks of checkNewPassphrase. No trimming.
std::optional<QString> passphraseRefusal(PassphraseDialogMode mode, const QString& passphrase,
                                         const QString& confirmation);

// The strength bar: a rounded track filled to the level's share (0, 0.33,
// 0.66, 1) in its colour, and its label beside it.
class StrengthMeter : public QWidget {
  Q_OBJECT
 public:
  explicit StrengthMeter(QWidget* parent = nullptr);
  void setLevel(PasswordStrength level);
  PasswordStrength level() const { return level_; }
  double fill() const;
  QString label() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PasswordStrength level_ = PasswordStrength::empty;
  QLabel* label_;
};

class PassphraseDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int submittedCode = 1;

  explicit PassphraseDialog(PassphrasePrompt prompt, QWidget* parent = nullptr);

  PassphraseDialogMode mode() const { return prompt_.mode; }
  // The pass phrase once submitted (as typed); empty before.
  const QString& passphrase() const { return submitted_; }
  QString errorText() const;

  QLineEdit* field() const { return field_; }
  QLineEdit* confirmField() const { return confirm_; }
  StrengthMeter* meter() const { return meter_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Buttons {
    QPushButton* cancel;
    QPushButton* confirm;
  };
  // The constructor's steps, top to bottom; each adds its widgets in place.
  QVBoxLayout* buildTitle();
  void buildDescription(QVBoxLayout* body);
  QToolButton* buildField(QVBoxLayout* body);         // answers its reveal button
  QToolButton* buildConfirmation(QVBoxLayout* body);  // `setNew` only; answers its reveal button
  // A titled pass phrase entry (hidden text) with its reveal button, added
  // to `body`; answers the button.
  QToolButton* addSecretField(QVBoxLayout* body, QLineEdit* field, const QString& title, const QString& name,
                              const QString& revealName);
  void buildErrorBox(QVBoxLayout* body);
  Buttons buildButtons(QVBoxLayout* outer);
  void connectFields();
  void submit();
  void setError(const QString& text);
  void clearError();
  QToolButton* revealButton(QLineEdit* field, const QString& name);

  PassphrasePrompt prompt_;
  QLineEdit* field_;
  QLineEdit* confirm_ = nullptr;
  StrengthMeter* meter_ = nullptr;
  TintedBox* errorBox_;
  QLabel* errorLabel_;
  QString submitted_;
};

// Opens the dialog through the presenter; `done` hears the pass phrase, or
// nothing when the dialog ended otherwise.
void askPassphrase(Presenter& presenter, PassphrasePrompt prompt,
                   std::function<void(std::optional<QString>)> done);

}  // namespace corvane::ui
