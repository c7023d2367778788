#pragma once
// TeamInviteCard: the Team page's form "Invite a New User": the e-mail and
// optional name fields side by side, three role cards (the chosen one
// outlined in blue on a faint blue fill) and the buttons "Cancel" and "Send
// Invitation". It only holds what is typed and chosen; the page decides what
// a button does. GUI thread.
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>

class QButtonGroup;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

// One role card: a bold title over a muted line; checkable, and reachable
// by keyboard like any button.
class TeamRoleOption : public QAbstractButton {
  Q_OBJECT
 public:
  TeamRoleOption(const QString& role, const QString& title, const QString& line, QWidget* parent = nullptr);
  const QString& role() const { return role_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString role_;
  QString line_;
};

class TeamInviteCard : public QFrame {
  Q_OBJECT
 public:
  explicit TeamInviteCard(QWidget* parent = nullptr);

  QLineEdit* emailField() const { return email_; }
  QLineEdit* nameField() const { return name_; }
  QString chosenRole() const;
  void chooseRole(const QString& role);
  // Empties both fields and chooses "viewer".
  void reset();
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* sendButton() const { return send_; }

 private:
  QLineEdit* email_;
  QLineEdit* name_;
  QButtonGroup* roles_;
  QPushButton* cancel_;
  QPushButton* send_;
};

}  // namespace corvane::ui
