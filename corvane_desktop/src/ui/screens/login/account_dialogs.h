#pragma once
// The dialogs of the sign-in page. Each runs its own request through the
// bridge with itself as the context, so closing it drops the answer.
//  - ForgotPasswordDialog: the request view (e-mail, "Send reset link") and
//    the sent view; Escape or "Cancel" closes it.
//  - CompleteAccountDialog: the data region of a new account; it closes only
//    by completing (result Accepted), never by Escape or the window.
//  - makeWelcomeDialog: "Device Registered", one "Got it".
// GUI thread.
#include <QtWidgets/QDialog>

#include <functional>
#include <memory>

#include "ui/widgets/decision_dialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace corvane {
class SupabaseAuth;
}

namespace corvane::ui {

class AppStateBridge;
class BusyButton;

class ForgotPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  ForgotPasswordDialog(AppStateBridge& bridge, std::shared_ptr<SupabaseAuth> auth, const QString& email,
                       QWidget* parent = nullptr);
  bool sending() const { return sending_; }

 private:
  void send();
  void setSending(bool sending);

  AppStateBridge& bridge_;
  std::shared_ptr<SupabaseAuth> auth_;
  QStackedWidget* views_;
  QLineEdit* email_;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* sendButton_;
  QLabel* sentText_;
  bool sending_ = false;
};

// The data regions offered, in order: code and label.
struct RegionOption {
  const char* code;
  const char* label;
};
inline constexpr RegionOption kRegions[] = {{"us", "United States"}, {"ca", "Canada"}, {"eu", "European Union"}};

class CompleteAccountDialog : public DecisionDialog {
  Q_OBJECT
 public:
  // `token`: the access token the region is saved with (may be empty).
  CompleteAccountDialog(AppStateBridge& bridge, std::shared_ptr<SupabaseAuth> auth, std::string token,
                        QWidget* parent = nullptr);
  QString region() const;
  bool saving() const { return saving_; }

 private:
  void save();

  AppStateBridge& bridge_;
  std::shared_ptr<SupabaseAuth> auth_;
  std::string token_;
  QComboBox* regions_;
  QLabel* error_;
  BusyButton* continue_;
  bool saving_ = false;
};

DecisionDialog* makeWelcomeDialog(const QString& deviceName);

}  // namespace corvane::ui
