#pragma once
// DeviceAliasDialog: "Edit Device Alias". It names the device's hostname,
// holds one field (focused, starting with the current alias, at most 64
// UTF-16 units with a counter) and the buttons "Cancel" and "Save". "Save"
// stays disabled, with a red line saying why, while the text holds a
// control character. It only asks; the page sends the alias. GUI thread.
#include "ui/widgets/decision_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

class DeviceAliasDialog : public DecisionDialog {
  Q_OBJECT
 public:
  static constexpr int cancelled = 0;
  static constexpr int saved = 1;

  DeviceAliasDialog(const QString& hostname, const QString& currentAlias, QWidget* parent = nullptr);
  // The field's text, trimmed.
  QString trimmedAlias() const;
  QLineEdit* field() const { return field_; }
  QPushButton* saveButton() const { return save_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void validate();

  QLineEdit* field_;
  QLabel* counter_;
  QLabel* refusal_;
  QPushButton* save_;
};

}  // namespace corvane::ui
