#pragma once
// FirstEncryptionPromptDialog: the one-time question, before a backup runs
// on a machine without encryption, whether to set encryption up first. It
// ends only through its two buttons ("Configure Encryption", "Skip
// (insecure)"): a click outside and Escape do nothing. It only returns the
// choice; the caller acts on it (run_now_gate.h). GUI thread.
#include <optional>

#include "ui/widgets/decision_dialog.h"

namespace corvane::ui {

enum class FirstEncryptionChoice { configureNow, skip };

class FirstEncryptionPromptDialog : public DecisionDialog {
  Q_OBJECT
 public:
  // The dialog's result codes.
  static constexpr int configureNowCode = 1;
  static constexpr int skipCode = 2;

  explicit FirstEncryptionPromptDialog(QWidget* parent = nullptr);

  // The choice a result code stands for; none when the dialog ended without one.
  static std::optional<FirstEncryptionChoice> choiceOf(int code);
};

}  // namespace corvane::ui
